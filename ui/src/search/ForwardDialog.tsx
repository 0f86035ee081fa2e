import { useRef, useState } from 'react';
import { Check, Forward, Hash, LoaderCircle, NotebookPen, User } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { isInsideShell, nativeApi } from '../native';
import type { ForwardMessageInput, MessageScope } from '../native/types';
import { ModalDialog } from '../components/ModalDialog';
import { ErrorBox, SearchField } from '../components/FormParts';
import { failureText } from '../attachments/attachmentFiles';
import { messagePreviewText } from '../polls/inBand';
import { useAppStore } from '../store/appStore';
import { canPostTopLevel } from '../store/spaceRoles';
import { useSpaceStore } from '../store/spaceStore';

export interface ForwardSource {
  scope: MessageScope;
  msgId: string;
  preview: string;
}

interface Target {
  key: string;
  label: string;
  sub?: string;
  icon: 'self' | 'person' | 'channel';
  /** Where to send; Note to Self before its first opening is created here. */
  resolve: () => Promise<Omit<ForwardMessageInput, 'sourceScope' | 'sourceMsgId'>>;
  afterwards: () => Promise<void>;
}

/** Re-sends one message to any unblocked contact or writable channel; each target once. Nothing while closed. */
export function ForwardDialog({ source, onClose }: { source: ForwardSource | null; onClose: () => void }) {
  return source === null ? null : <ForwardTargets source={source} onClose={onClose} />;
}

function ForwardTargets({ source, onClose }: { source: ForwardSource; onClose: () => void }) {
  const { t } = useTranslation();
  const contacts = useAppStore((s) => s.contacts);
  const refreshWorkspace = useAppStore((s) => s.refreshWorkspace);
  const spaces = useSpaceStore((s) => s.spaces);
  const refreshSpaces = useSpaceStore((s) => s.refreshSpaces);
  const [search, setSearch] = useState('');
  const [running, setRunning] = useState<string | null>(null);
  // Clicks in the same moment see the same state; the ref lets only the first one through.
  const busy = useRef(false);
  const [done, setDone] = useState<ReadonlySet<string>>(new Set());
  const [error, setError] = useState<string | null>(null);
  const insideShell = isInsideShell();
  const q = search.trim().toLowerCase();

  const selfNotesTarget: Target[] =
    contacts.some((c) => c.is_self_notes) || !t('v5.noteToSelf').toLowerCase().includes(q)
      ? []
      : [
          {
            key: 'dm:self',
            label: t('v5.noteToSelf'),
            icon: 'self',
            resolve: async () => ({ targetPeerId: (await nativeApi.openSelfNotes()).peer_id }),
            afterwards: refreshWorkspace,
          },
        ];
  const targets: Target[] = [
    ...contacts
      .filter((c) => !c.is_blocked)
      .map((c) => ({ c, label: c.is_self_notes ? t('v5.noteToSelf') : c.display_name }))
      .filter(({ c, label }) => label.toLowerCase().includes(q) || c.peer_id.toLowerCase().includes(q))
      .map(({ c, label }): Target => ({
        key: `dm:${c.peer_id}`,
        label,
        icon: c.is_self_notes ? 'self' : 'person',
        resolve: () => Promise.resolve({ targetPeerId: c.peer_id }),
        afterwards: refreshWorkspace,
      })),
    ...selfNotesTarget,
    ...spaces.flatMap((space) =>
      space.channels
        .filter((ch) => canPostTopLevel(space.my_role, ch.write_policy))
        .filter((ch) => q === '' || ch.name.toLowerCase().includes(q) || space.name.toLowerCase().includes(q))
        .map((ch): Target => ({
          key: `ch:${ch.channel_id}`,
          label: `#${ch.name}`,
          sub: space.name,
          icon: 'channel',
          resolve: () => Promise.resolve({ targetSpaceId: space.space_id, targetChannelId: ch.channel_id }),
          afterwards: refreshSpaces,
        })),
    ),
  ];

  const forward = async (target: Target) => {
    if (!insideShell || busy.current) return;
    busy.current = true;
    setRunning(target.key);
    setError(null);
    try {
      const input = await target.resolve();
      await nativeApi.forwardMessage({ sourceScope: source.scope, sourceMsgId: source.msgId, ...input });
      // A Note to Self created just now comes back as a contact row of its own: it is done too.
      setDone((d) => new Set(d).add(target.key).add(input.targetPeerId ? `dm:${input.targetPeerId}` : target.key));
      await target.afterwards().catch(() => {});
    } catch (reason) {
      setError(failureText(reason));
    } finally {
      busy.current = false;
      setRunning(null);
    }
  };

  const close = () => {
    setSearch('');
    setDone(new Set());
    setError(null);
    onClose();
  };

  return (
    <ModalDialog
      open
      title={t('v7.forwardTitle')}
      icon={<Forward size={18} aria-hidden="true" />}
      onClose={close}
      footer={
        <button type="button" className="quor-btn" onClick={close}>
          {t('common.ok')}
        </button>
      }
    >
      <div className="glass-panel">
        <span className="field-label">{t('v7.forwardPreviewLabel')}</span>
        <span style={{ overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>{messagePreviewText(source.preview)}</span>
      </div>
      <SearchField label={t('v7.forwardSearchPlaceholder')} value={search} onChange={setSearch} />
      <ErrorBox error={error} />
      <ul className="scroller" style={{ maxHeight: 320, listStyle: 'none', margin: 0, padding: 0, display: 'grid', gap: 6 }}>
        {targets.map((target) => {
          const isDone = done.has(target.key);
          const isRunning = running === target.key;
          return (
            <li key={target.key} className="lan-peer-card">
              <span style={{ display: 'flex', gap: 8, alignItems: 'center', minWidth: 0 }}>
                {target.icon === 'self' ? <NotebookPen size={15} aria-hidden="true" /> : target.icon === 'person' ? <User size={15} aria-hidden="true" /> : <Hash size={15} aria-hidden="true" />}
                <span style={{ display: 'grid', minWidth: 0 }}>
                  <span className="contact-name">{target.label}</span>
                  {target.sub !== undefined && <span className="field-hint">{target.sub}</span>}
                </span>
              </span>
              <button
                type="button"
                className={`quor-btn${isDone ? '' : ' quor-btn-primary'}`}
                aria-label={`${isDone ? t('v7.forwardedDone') : t('v7.forwardSendBtn')} ${target.label}`}
                disabled={isRunning || isDone || !insideShell}
                onClick={() => void forward(target)}
              >
                {isRunning ? <LoaderCircle size={14} className="spin" aria-hidden="true" /> : isDone ? <Check size={14} aria-hidden="true" /> : <Forward size={14} aria-hidden="true" />}
                {isDone ? t('v7.forwardedDone') : t('v7.forwardSendBtn')}
              </button>
            </li>
          );
        })}
      </ul>
    </ModalDialog>
  );
}
