import { memo } from 'react';
import { Lock, MessageSquareText, Pin } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import type { StoredSpaceMessage } from '../native/types';
import { ReactionBar } from '../chat/ReactionBar';
import { useRowLabels } from '../chat/rowLabels';
import { formatMessageTime } from '../chat/messageTime';
import { CopyButton, EditDeleteButtons, EditedAndExpiry, ForwardButton, SpaceDelivery, SpaceMessageBody, StarButton } from './messageParts';
import { RoleBadge } from './RoleBadge';

export interface SpaceCardActions {
  toggleReaction(message: StoredSpaceMessage, emoji: string): Promise<void>;
  openThread(message: StoredSpaceMessage): void;
  toggleStar(message: StoredSpaceMessage): void;
  forward(message: StoredSpaceMessage): void;
  togglePin(message: StoredSpaceMessage): void;
  startEdit(message: StoredSpaceMessage): void;
  saveEdit(message: StoredSpaceMessage, text: string): Promise<void>;
  cancelEdit(): void;
  remove(message: StoredSpaceMessage): void;
  toggleProof(id: string): void;
}

function ProofCard({ message: m }: { message: StoredSpaceMessage }) {
  const { t } = useTranslation();
  const p = m.proof;
  const rows: [string, string][] = [
    ['chat.proofProtocol', p.protocol],
    ['spaces.proofEpochGen', `Epoch #${p.epoch} / Gen #${p.generation} (${p.ciphertext_bytes} B)`],
    ['spaces.proofTag', p.confirmation_tag_short],
    ['spaces.proofSig', `${p.sender_sig_short}…`],
    ['chat.proofSha', p.ciphertext_sha256],
  ];
  return (
    <div className="proof-card">
      <strong>{t('spaces.proofTitle')}</strong>
      {rows.map(([label, value]) => (
        <div key={label} className="proof-row">
          <span>{t(label)}</span>
          <span className="mono">{value}</span>
        </div>
      ))}
      <span>{t('chat.proofWire')}</span>
      <div className="proof-wire">{p.wire_preview_b64}</div>
    </div>
  );
}

export interface SpaceMessageCardProps {
  message: StoredSpaceMessage;
  own: boolean;
  mayModerate: boolean;
  deferred: boolean;
  threadActive: boolean;
  highlighted: boolean;
  editing: boolean;
  showProof: boolean;
  actions: SpaceCardActions;
}

/** One top-level channel message: head, body, actions and the envelope proof. */
export const SpaceMessageCard = memo(function SpaceMessageCard(props: SpaceMessageCardProps) {
  const { message: m, actions } = props;
  const labels = useRowLabels();
  const classes = ['space-msg-card'];
  if (props.deferred) classes.push('is-deferred');
  if (props.threadActive) classes.push('is-thread-active');
  if (m.is_pinned) classes.push('is-pinned');
  if (props.highlighted) classes.push('is-highlighted');
  return (
    <article data-msg-id={m.id} className={classes.join(' ')}>
      <div className="space-msg-head">
        <span className="avatar-circle" style={{ width: 28, height: 28, fontSize: 11, borderRadius: 9 }} aria-hidden="true">
          {Array.from(m.sender_name).slice(0, 2).join('').toUpperCase()}
        </span>
        <strong>{m.sender_name}</strong>
        <RoleBadge role={m.sender_role} />
        <span className="field-hint">{formatMessageTime(m.sent_at_ms)}</span>
        <EditedAndExpiry message={m} />
        <SpaceDelivery message={m} withRoads />
        {m.is_pinned && (
          <span className="quor-pill warning">
            <Pin size={11} aria-hidden="true" />
            {labels.pinned}
          </span>
        )}
        <button
          type="button"
          className="quor-pill mono"
          style={{ marginLeft: 'auto', cursor: 'pointer' }}
          aria-expanded={props.showProof}
          onClick={() => actions.toggleProof(m.id)}
        >
          <Lock size={11} aria-hidden="true" />E{m.epoch}·#{m.generation}
        </button>
      </div>
      <SpaceMessageBody
        message={m}
        editing={props.editing}
        onVote={(emoji) => actions.toggleReaction(m, emoji)}
        onSaveEdit={(text) => actions.saveEdit(m, text)}
        onCancelEdit={actions.cancelEdit}
      />
      {!m.is_deleted && (
        <div className="space-msg-actions">
          <ReactionBar reactions={m.reactions} onToggle={(emoji) => void actions.toggleReaction(m, emoji)} />
          <CopyButton message={m} />
          <button type="button" className={`thread-trigger-btn${m.reply_count > 0 ? ' has-replies' : ''}`} onClick={() => actions.openThread(m)}>
            <MessageSquareText size={13} aria-hidden="true" />{' '}
            {m.reply_count > 0 ? labels.threadReplies(m.reply_count) : labels.startThread}
          </button>
          <StarButton message={m} onToggle={() => actions.toggleStar(m)} />
          <ForwardButton onForward={() => actions.forward(m)} />
          {props.mayModerate && (
            <button
              type="button"
              className="reaction-add-btn"
              title={m.is_pinned ? labels.unpin : labels.pin}
              aria-label={m.is_pinned ? labels.unpin : labels.pin}
              onClick={() => actions.togglePin(m)}
            >
              <Pin size={14} aria-hidden="true" />
            </button>
          )}
          <EditDeleteButtons message={m} own={props.own} mayModerate={props.mayModerate} onEdit={() => actions.startEdit(m)} onDelete={() => actions.remove(m)} />
        </div>
      )}
      {props.showProof && <ProofCard message={m} />}
    </article>
  );
});
