import { useEffect, useReducer, useState, type RefObject } from 'react';
import { fetchAttachmentContent, type AttachmentRefusal } from '../native';

// The contents of attachments the page shows or plays, as object URLs. Rows carry no file
// contents: a view holds the content while it is near the screen and lets go when it leaves, and
// the last to let go aborts the fetch or revokes the URL, so the page keeps the bytes of what is
// on screen only, however many photos a conversation has. A read the shell had no room for is
// asked again shortly while it is held, so a photo on screen never stays replaced by that.

/** Why a held content cannot be shown: the shell's refusals that asking again does not mend. */
export type AttachmentProblem = Exclude<AttachmentRefusal, 'busy'>;

export interface AttachmentSourceState {
  /** An object URL of the content; null while it loads, after a refusal, or when not held. */
  url: string | null;
  /** The shell's final refusal, for the view to say. */
  problem: AttachmentProblem | null;
}

export interface AttachmentSources {
  /**
   * Holds the content of attachment `id`, fetching it on the first hold; `onChange` hears when it
   * arrives or is refused. Returns the release; call it once.
   */
  hold(id: string, mimeType: string, onChange: () => void): () => void;
  state(id: string): AttachmentSourceState;
  /** How many contents are held (fetching or fetched). */
  heldCount(): number;
}

/** Fetches one content; rejects with an `AttachmentRefusal` (anything else counts as `failed`). */
export type FetchContent = (id: string, signal: AbortSignal) => Promise<Blob>;

export interface ObjectUrls {
  create(blob: Blob): string;
  revoke(url: string): void;
}

/** The pause before asking again for a content the shell was too busy to read; it doubles up to the last. */
export const BUSY_RETRY_FIRST_MS = 200;
export const BUSY_RETRY_LAST_MS = 3_200;

const NOT_HELD: AttachmentSourceState = { url: null, problem: null };

const REFUSALS: readonly AttachmentRefusal[] = ['gone', 'locked', 'busy', 'failed'];

const refusalOf = (reason: unknown): AttachmentRefusal =>
  REFUSALS.find((refusal) => refusal === reason) ?? 'failed';

interface Entry {
  listeners: Set<() => void>;
  abort: AbortController;
  state: AttachmentSourceState;
  retry: ReturnType<typeof setTimeout> | null;
  retryMs: number;
}

export function createAttachmentSources(fetchContent: FetchContent, urls: ObjectUrls): AttachmentSources {
  const entries = new Map<string, Entry>();

  const settle = (entry: Entry, state: AttachmentSourceState) => {
    entry.state = state;
    for (const listener of [...entry.listeners]) listener();
  };

  const load = (id: string, mimeType: string, entry: Entry) => {
    fetchContent(id, entry.abort.signal).then(
      // The bytes keep the type the row names: the shell serves them as a generic type.
      (blob) => {
        if (entry.abort.signal.aborted) return;
        settle(entry, { url: urls.create(blob.slice(0, blob.size, mimeType)), problem: null });
      },
      (reason: unknown) => {
        if (entry.abort.signal.aborted) return;
        const refusal = refusalOf(reason);
        if (refusal !== 'busy') {
          settle(entry, { url: null, problem: refusal });
          return;
        }
        entry.retry = setTimeout(() => {
          entry.retry = null;
          load(id, mimeType, entry);
        }, entry.retryMs);
        entry.retryMs = Math.min(entry.retryMs * 2, BUSY_RETRY_LAST_MS);
      },
    );
  };

  return {
    hold(id, mimeType, onChange) {
      let entry = entries.get(id);
      if (!entry) {
        entry = { listeners: new Set(), abort: new AbortController(), state: NOT_HELD, retry: null, retryMs: BUSY_RETRY_FIRST_MS };
        entries.set(id, entry);
        load(id, mimeType, entry);
      }
      const held = entry;
      // A listener of its own per hold, so two views of one photo each count.
      const listener = () => onChange();
      held.listeners.add(listener);
      return () => {
        if (!held.listeners.delete(listener) || held.listeners.size > 0) return;
        entries.delete(id);
        held.abort.abort();
        if (held.retry !== null) clearTimeout(held.retry);
        if (held.state.url !== null) urls.revoke(held.state.url);
      };
    },
    state: (id) => entries.get(id)?.state ?? NOT_HELD,
    heldCount: () => entries.size,
  };
}

/** The page's contents, fetched from the shell. */
export const pageAttachmentSources = createAttachmentSources((id, signal) => fetchAttachmentContent(id, signal), {
  create: (blob) => URL.createObjectURL(blob),
  revoke: (url) => URL.revokeObjectURL(url),
});

/** The content of an attachment while `wanted`, held from `sources` and released when no longer wanted. */
export function useAttachmentSource(
  id: string,
  mimeType: string,
  wanted: boolean,
  sources: AttachmentSources = pageAttachmentSources,
): AttachmentSourceState {
  const [, changed] = useReducer((n: number) => n + 1, 0);
  useEffect(() => (wanted ? sources.hold(id, mimeType, changed) : undefined), [id, mimeType, wanted, sources]);
  return wanted ? sources.state(id) : NOT_HELD;
}

/** How far beyond its list's visible part a view still counts as near (about a screen of rows). */
export const NEAR_VIEW_MARGIN_PX = 400;

/**
 * Whether the element is within NEAR_VIEW_MARGIN_PX of the visible part of the list that scrolls
 * it (its nearest ".scroller"; the window when none). Where the browser cannot tell, it counts as
 * near.
 */
export function useNearView(ref: RefObject<Element | null>): boolean {
  const observable = typeof IntersectionObserver !== 'undefined';
  const [near, setNear] = useState(!observable);
  useEffect(() => {
    const element = ref.current;
    if (!element || !observable) return;
    const observer = new IntersectionObserver((entries) => setNear(entries[entries.length - 1]!.isIntersecting), {
      root: element.closest('.scroller'),
      rootMargin: `${NEAR_VIEW_MARGIN_PX}px 0px`,
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, [ref, observable]);
  return near;
}
