import type { AttachmentMeta } from '../native/types';
import { callLogOf, messagePreviewText, parsePoll, type CallLogSource } from '../polls/inBand';

export interface GalleryMessage extends CallLogSource {
  id: string;
  sent_at_ms: number;
  is_deleted: boolean;
  attachment: AttachmentMeta | null;
}

export interface AttachmentItem {
  msgId: string;
  sentAt: number;
  att: AttachmentMeta;
}

export interface LinkItem {
  msgId: string;
  offset: number;
  sentAt: number;
  url: string;
  snippet: string;
}

export interface GalleryLists {
  images: AttachmentItem[];
  audio: AttachmentItem[];
  files: AttachmentItem[];
  links: LinkItem[];
}

const SNIPPET_LENGTH = 96;
// Narrower than the message markup's links: quotes and brackets end a gallery link too.
const GALLERY_LINK = /https?:\/\/[^\s<>()"'[\]{}]+/g;

/** What a conversation shared, newest first; deleted messages and call rows give nothing. */
export function buildGalleryLists(messages: readonly GalleryMessage[]): GalleryLists {
  const lists: GalleryLists = { images: [], audio: [], files: [], links: [] };
  for (let i = messages.length - 1; i >= 0; i -= 1) {
    const m = messages[i]!;
    if (m.is_deleted) continue;
    if (m.attachment) {
      const item = { msgId: m.id, sentAt: m.sent_at_ms, att: m.attachment };
      const type = m.attachment.mime_type;
      if (type.startsWith('image/')) lists.images.push(item);
      else if (type.startsWith('audio/')) lists.audio.push(item);
      else lists.files.push(item);
    }
    if (!m.text || callLogOf(m)) continue;
    const poll = parsePoll(m.text);
    const searchable = poll ? `${poll.question} ${poll.options.join(' ')}` : m.text;
    const snippet = messagePreviewText(m.text).slice(0, SNIPPET_LENGTH);
    for (const match of searchable.matchAll(GALLERY_LINK)) {
      const url = match[0].replace(/[.,;:!?]+$/, '');
      lists.links.push({ msgId: m.id, offset: match.index, sentAt: m.sent_at_ms, url, snippet });
    }
  }
  return lists;
}
