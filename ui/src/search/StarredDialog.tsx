import { useEffect, useState } from 'react';
import { Hash, LoaderCircle, Star, User } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { isInsideShell, nativeApi } from '../native';
import type { StarredMessageItem } from '../native/types';
import { SearchField } from '../components/FormParts';
import { ModalDialog } from '../components/ModalDialog';
import { messagePreviewText } from '../polls/inBand';
import { useAppStore, type StarContext } from '../store/appStore';
import { useSpaceStore } from '../store/spaceStore';

export function formatStarredTime(ms: number): string {
  try {
    return new Date(ms).toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
  } catch {
    return '';
  }
}

function contextOf(item: StarredMessageItem): StarContext {
  const context: StarContext = {};
  if (item.peer_id) context.peerId = item.peer_id;
  if (item.space_id) context.spaceId = item.space_id;
  if (item.channel_id) context.channelId = item.channel_id;
  if (item.thread_root_id) context.threadRootId = item.thread_root_id;
  return context;
}

/** Starred messages of every conversation, channel and thread. */
export function StarredDialog() {
  const { t } = useTranslation();
  const open = useAppStore((s) => s.activeModal === 'starred');
  const [items, setItems] = useState<StarredMessageItem[]>([]);
  const [loading, setLoading] = useState(false);
  const [filter, setFilter] = useState('');

  useEffect(() => {
    if (!open) return;
    setFilter('');
    if (!isInsideShell()) {
      setItems([]);
      return;
    }
    let current = true;
    setLoading(true);
    nativeApi
      .listStarredMessages()
      .catch(() => [] as StarredMessageItem[])
      .then((found) => {
        if (!current) return;
        setItems(found);
        setLoading(false);
      });
    return () => {
      current = false;
    };
  }, [open]);

  const q = filter.trim().toLowerCase();
  const shown = items.filter(
    (item) =>
      q === '' ||
      [messagePreviewText(item.text), item.title, item.sender_name, item.attachment_filename ?? ''].some((text) => text.toLowerCase().includes(q)),
  );
  const close = () => useAppStore.getState().closeModal('starred');

  const unstar = async (item: StarredMessageItem) => {
    const scope = item.scope === 'space' ? 'space' : 'dm';
    try {
      await useAppStore.getState().toggleStarredMessage(scope, item.msg_id, contextOf(item));
      setItems((list) => list.filter((i) => !(i.scope === item.scope && i.msg_id === item.msg_id)));
    } catch {
      // a failed unstar leaves the item listed
    }
  };

  const jump = async (item: StarredMessageItem) => {
    close();
    const app = useAppStore.getState();
    const spaces = useSpaceStore.getState();
    try {
      if (item.scope === 'dm' && item.peer_id) {
        await app.revealMessage(item.peer_id, item.msg_id, item.sent_at_ms);
        app.highlightMessage(item.msg_id);
      } else if (item.scope === 'space' && item.space_id && item.channel_id) {
        await spaces.revealSpaceMessage(item.space_id, item.channel_id, item.msg_id, item.sent_at_ms, item.thread_root_id);
        app.highlightMessage(item.msg_id);
      }
    } catch {
      // the jump lands wherever the stores got to
    }
  };

  return (
    <ModalDialog
      open={open}
      title={`${t('v9.starredTitle')} (${items.length})`}
      icon={<Star size={18} fill="var(--warning)" color="var(--warning)" aria-hidden="true" />}
      onClose={close}
      footer={
        <button type="button" className="quor-btn" onClick={close}>
          {t('common.ok')}
        </button>
      }
    >
      <p className="field-hint">{t('v9.starredDesc')}</p>
      {items.length > 0 && <SearchField label={t('v9.starredFilterPlaceholder')} value={filter} onChange={setFilter} />}
      {loading ? (
        <LoaderCircle size={18} className="spin" aria-hidden="true" />
      ) : shown.length === 0 ? (
        <p className="gallery-empty">{t('v9.starredEmpty')}</p>
      ) : (
        shown.map((item) => (
          <article key={`${item.scope}:${item.msg_id}`} className="glass-panel">
            <div style={{ display: 'flex', gap: 8, alignItems: 'center' }}>
              {item.scope === 'space' ? <Hash size={15} aria-hidden="true" /> : <User size={15} aria-hidden="true" />}
              <strong style={{ flex: 1 }}>{item.title}</strong>
              {item.thread_root_id && <span className="quor-pill">Thread</span>}
              <span className="field-hint">{formatStarredTime(item.sent_at_ms)}</span>
            </div>
            <div>
              {item.sender_name}: {messagePreviewText(item.text) || item.attachment_filename || '—'}
            </div>
            {item.attachment_filename && <span className="quor-pill">{item.attachment_filename}</span>}
            <div style={{ display: 'flex', gap: 8 }}>
              <button type="button" className="quor-btn" onClick={() => void unstar(item)}>
                {t('v9.unstarAction')}
              </button>
              <button type="button" className="quor-btn quor-btn-accent" onClick={() => void jump(item)}>
                {t('v8.jumpToMessage')}
              </button>
            </div>
          </article>
        ))
      )}
    </ModalDialog>
  );
}
