import { useMemo, useState } from 'react';
import { FileText, Images, Link2, Mic } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { AttachmentView } from '../attachments/AttachmentView';
import { ModalDialog } from '../components/ModalDialog';
import { TabRow } from '../components/TabRow';
import { openExternalLink } from '../message/MessageMarkup';
import { buildGalleryLists, type AttachmentItem, type GalleryMessage } from './galleryItems';

type Tab = 'images' | 'audio' | 'files' | 'links';

const TABS = [
  { tab: 'images', label: 'v8.tabImages', Icon: Images },
  { tab: 'audio', label: 'v8.tabVoice', Icon: Mic },
  { tab: 'files', label: 'v8.tabFiles', Icon: FileText },
  { tab: 'links', label: 'v8.tabLinks', Icon: Link2 },
] as const;

const NO_ITEMS = buildGalleryLists([]);

/** Images, voice notes, files and links of the loaded messages, in four tabs. */
export function MediaGallery(props: {
  open: boolean;
  title: string;
  messages: readonly GalleryMessage[];
  onClose: () => void;
  onJumpToMessage: (messageId: string) => void;
}) {
  const { t } = useTranslation();
  const [tab, setTab] = useState<Tab>('images');
  // Built only while shown: the closed gallery must not cost every message that arrives.
  const lists = useMemo(() => (props.open ? buildGalleryLists(props.messages) : NO_ITEMS), [props.open, props.messages]);

  const jump = (msgId: string) => {
    props.onClose();
    props.onJumpToMessage(msgId);
  };
  const jumpLink = (msgId: string) => (
    <button type="button" className="gallery-jump-link" onClick={() => jump(msgId)}>
      {t('v8.jumpToMessage')}
    </button>
  );
  const attachmentCells = (items: AttachmentItem[], grid: boolean) => (
    <div className={grid ? 'gallery-grid' : ''} style={grid ? undefined : { display: 'grid', gap: 8 }}>
      {items.map((item) => (
        <div key={item.msgId} className="gallery-cell">
          <AttachmentView attachment={item.att} />
          {jumpLink(item.msgId)}
        </div>
      ))}
    </div>
  );

  const count = (id: Tab) => lists[id].length;
  let body;
  if (count(tab) === 0) body = <p className="gallery-empty">{t('v8.galleryEmpty')}</p>;
  else if (tab === 'links') {
    body = lists.links.map((link) => (
      <div key={`${link.msgId}:${link.offset}`} className="glass-panel" style={{ gap: 4 }}>
        <a
          className="md-link mono"
          href={link.url}
          rel="noopener noreferrer"
          style={{ wordBreak: 'break-all', display: 'flex', gap: 6, alignItems: 'center' }}
          onClick={(e) => {
            e.preventDefault();
            openExternalLink(link.url);
          }}
        >
          <Link2 size={13} aria-hidden="true" />
          {link.url}
        </a>
        <span className="field-hint" style={{ overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>
          {link.snippet}
        </span>
        {jumpLink(link.msgId)}
      </div>
    ));
  } else body = attachmentCells(lists[tab], tab === 'images');

  return (
    <ModalDialog
      open={props.open}
      title={`${t('v8.mediaGalleryTitle')} · ${props.title}`}
      icon={<Images size={18} aria-hidden="true" />}
      onClose={props.onClose}
      footer={
        <button type="button" className="quor-btn" onClick={props.onClose}>
          {t('common.ok')}
        </button>
      }
    >
      <TabRow
        tabs={TABS.map(({ tab: id, label, Icon }) => ({
          id,
          content: (
            <>
              <Icon size={13} aria-hidden="true" /> {t(label)} ({count(id)})
            </>
          ),
        }))}
        current={tab}
        onChoose={setTab}
      />
      <div className="scroller" style={{ maxHeight: 420, display: 'grid', gap: 8 }}>
        {body}
      </div>
    </ModalDialog>
  );
}
