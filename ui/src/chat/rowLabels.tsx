import { createContext, useContext, useMemo, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import type { TFunction } from 'i18next';

// The texts every message row shows, translated once per language for a whole list: a row that
// looked each up itself paid for a translation hook and a dozen lookups on every mount, which is
// most of what drawing a batch of new rows costs.

export interface RowLabels {
  deleted: string;
  unreadable: string;
  edited: string;
  disappearing: string;
  copy: string;
  star: string;
  unstar: string;
  reply: string;
  forward: string;
  edit: string;
  remove: string;
  addReaction: string;
  pinned: string;
  pin: string;
  unpin: string;
  startThread: string;
  statusRead: string;
  statusDelivered: string;
  statusSent: string;
  statusWaiting: string;
  /** One waiting because the relay has no room for it yet. */
  statusWaitingForRoom: string;
  /** A workspace post a member's copy still waits for. */
  spaceWaiting: string;
  retrySend: string;
  /** The short mark of a file on its way, and its longer title. */
  uploading(confirmed: number, total: number): string;
  uploadTitle(confirmed: number, total: number): string;
  /** The name of a transport as the meta line shows it. */
  transport(transport: string): string;
  threadReplies(count: number): string;
}

function rowLabels(t: TFunction): RowLabels {
  const transports: Record<string, string> = {
    lan: t('chat.transportLan'),
    relay: t('chat.transportRelay'),
    hybrid: t('spaces.transportHybrid'),
  };
  const local = t('chat.transportLocal');
  return {
    deleted: t('rich.messageDeleted'),
    unreadable: t('rich.messageUnreadable'),
    edited: t('rich.editedTag'),
    disappearing: t('v4.disappearingMessageBadge'),
    copy: t('v5.copyMessage'),
    star: t('v9.starAction'),
    unstar: t('v9.unstarAction'),
    reply: t('rich.replyAction'),
    forward: t('v7.forwardAction'),
    edit: t('rich.editAction'),
    remove: t('rich.deleteAction'),
    addReaction: t('rich.addReaction'),
    pinned: t('rich.pinnedTag'),
    pin: t('rich.pinAction'),
    unpin: t('rich.unpinAction'),
    startThread: t('spaces.startThread'),
    statusRead: t('v7.statusRead'),
    statusDelivered: t('chat.statusDelivered'),
    statusSent: t('chat.statusSent'),
    statusWaiting: t('chat.statusWaiting'),
    statusWaitingForRoom: t('chat.statusWaitingForRoom'),
    spaceWaiting: t('spaces.statusWaiting'),
    retrySend: t('v7.retrySend'),
    uploading: (confirmed, total) => t('chat.uploading', { confirmed, total }),
    uploadTitle: (confirmed, total) => t('chat.uploadTitle', { confirmed, total }),
    transport: (transport) => transports[transport] ?? local,
    threadReplies: (count) => t('spaces.threadRepliesCount', { count }),
  };
}

const RowLabelsContext = createContext<RowLabels | null>(null);

/** Gives the rows inside it their texts in the page's language. */
export function RowLabelsProvider({ children }: { children: ReactNode }) {
  const { t } = useTranslation();
  const labels = useMemo(() => rowLabels(t), [t]);
  return <RowLabelsContext.Provider value={labels}>{children}</RowLabelsContext.Provider>;
}

export function useRowLabels(): RowLabels {
  const labels = useContext(RowLabelsContext);
  if (labels === null) throw new Error('a message row is drawn outside a RowLabelsProvider');
  return labels;
}
