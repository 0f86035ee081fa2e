import { useState } from 'react';
import { CheckCircle2, Hash, Headphones, KeyRound, LoaderCircle, Megaphone, Plus, Server, Settings, Shield, Trash2, UserPlus, Users } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import type { SpaceChannelSummary, SpaceSummary } from '../native/types';
import { failureText } from '../attachments/attachmentFiles';
import { contactInitials } from '../sidebar/contactList';
import { useAppStore } from '../store/appStore';
import { canInviteMembers, clockTime, isAdminOrAbove, isModeratorOrAbove, policyLabelKey } from '../store/spaceRoles';
import { useSpaceStore } from '../store/spaceStore';
import { useChannelHuddle } from './huddleView';
import { RoleBadge } from './RoleBadge';

export const channelDraftKey = (channelId: string) => `ch:${channelId}`;

interface RotationStatus {
  ok: boolean;
  text: string;
}

function EmptySidebar() {
  const { t } = useTranslation();
  const setSpaceModal = useSpaceStore((s) => s.setSpaceModal);
  return (
    <aside className="sidebar-pane">
      <div className="empty-state">
        <h2>{t('spaces.emptyTitle')}</h2>
        <p>{t('spaces.emptyDesc')}</p>
        <button type="button" className="quor-btn quor-btn-primary" onClick={() => setSpaceModal('createSpace')}>
          <Plus size={15} aria-hidden="true" />
          {t('spaces.createSpaceButton')}
        </button>
      </div>
    </aside>
  );
}

function ChannelRow(props: { space: SpaceSummary; channel: SpaceChannelSummary; selected: boolean; armed: boolean; deletable: boolean; onArm: () => void }) {
  const { space, channel: c } = props;
  const { t } = useTranslation();
  const selectChannel = useSpaceStore((s) => s.selectChannel);
  const deleteChannel = useSpaceStore((s) => s.deleteChannel);
  const hasDraft = useAppStore((s) => (s.draftsByKey[channelDraftKey(c.channel_id)] ?? '').trim() !== '');
  const huddlers = useChannelHuddle(c.channel_id).participants;
  const announcement = c.write_policy === 'moderators_and_above';
  return (
    <div className="channel-row-wrap">
      <button
        type="button"
        className={`channel-row${props.selected ? ' is-selected' : ''}`}
        aria-current={props.selected ? 'true' : undefined}
        onClick={() => void selectChannel(space.space_id, c.channel_id).catch(() => {})}
      >
        <span className="channel-row-left">
          {announcement ? <Megaphone size={14} color="var(--warning)" aria-hidden="true" /> : <Hash size={14} aria-hidden="true" />}
          <span className="channel-name" title={c.name}>
            {c.name}
          </span>
          {huddlers > 0 && (
            <span className="quor-pill success">
              <Headphones size={11} aria-hidden="true" />
              {huddlers}
            </span>
          )}
          {!props.selected && hasDraft && <span className="quor-pill warning">{t('v8.draftPrefix')}</span>}
        </span>
        {c.unread_count > 0 && <span className="unread-badge">{c.unread_count}</span>}
      </button>
      {props.deletable &&
        (props.armed ? (
          <button
            type="button"
            className="quor-pill danger"
            style={{ cursor: 'pointer' }}
            onClick={() => {
              props.onArm();
              void deleteChannel(space.space_id, c.channel_id).catch(() => {});
            }}
          >
            {t('rich.confirmDelete')}
          </button>
        ) : (
          <button
            type="button"
            className="reaction-add-btn danger channel-del-btn"
            title={t('rich.deleteChannel')}
            aria-label={t('rich.deleteChannel')}
            onClick={props.onArm}
          >
            <Trash2 size={13} aria-hidden="true" />
          </button>
        ))}
    </div>
  );
}

/** The selected workspace: header, transport, channels, members and the quick key rotation. */
export function SpaceSidebar() {
  const { t } = useTranslation();
  const space = useSpaceStore((s) => s.spaces.find((x) => x.space_id === s.selectedSpaceId) ?? null);
  const selectedChannelId = useSpaceStore((s) => s.selectedChannelId);
  const setSpaceModal = useSpaceStore((s) => s.setSpaceModal);
  const onlinePeers = useAppStore((s) => s.network?.online_peers);
  const [rotating, setRotating] = useState(false);
  const [status, setStatus] = useState<RotationStatus | null>(null);
  const [armed, setArmed] = useState<string | null>(null);

  if (!space) return <EmptySidebar />;
  const role = space.my_role;
  const online = new Set(onlinePeers ?? []);
  const deletable = isModeratorOrAbove(role) && space.channels.length > 1;

  const rotate = async () => {
    if (rotating) return;
    setRotating(true);
    setStatus({ ok: true, text: t('spaces.rotatingStep') });
    try {
      const result = await useSpaceStore.getState().rotateEpoch(space.space_id, 'quick_sidebar_rotation');
      setStatus({
        ok: true,
        text: t('spaces.rotatedResult', {
          epoch: result.space.current_epoch,
          delivered: result.delivered_to,
          total: result.total_recipients,
          time: clockTime(),
        }),
      });
    } catch (reason) {
      setStatus({ ok: false, text: failureText(reason) });
    } finally {
      setRotating(false);
    }
  };

  return (
    <aside className="sidebar-pane" aria-label={space.name}>
      <div className="sidebar-header">
        <div style={{ minWidth: 0 }}>
          <h2 className="channel-name" style={{ fontSize: 15, margin: 0 }} title={space.name}>
            {space.name}
          </h2>
          <div style={{ display: 'flex', alignItems: 'center', gap: 6, marginTop: 4 }}>
            <RoleBadge role={role} />
            <span className="mono field-hint">MLS E{space.current_epoch}</span>
          </div>
        </div>
        <div style={{ display: 'flex', gap: 4 }}>
          <button
            type="button"
            className="quor-icon-btn"
            style={{ width: 32, height: 32 }}
            title={t('spaces.membersAndRoles')}
            aria-label={t('spaces.membersAndRoles')}
            onClick={() => setSpaceModal('spaceMembers', 'members')}
          >
            <Users size={16} aria-hidden="true" />
          </button>
          <button
            type="button"
            className="quor-icon-btn"
            style={{ width: 32, height: 32 }}
            title={t('spaces.spaceSettings')}
            aria-label={t('spaces.spaceSettings')}
            onClick={() => setSpaceModal('spaceMembers', 'settings')}
          >
            <Settings size={16} aria-hidden="true" />
          </button>
        </div>
      </div>
      <button type="button" className="transport-strip space-transport-btn" onClick={() => setSpaceModal('spaceMembers', 'settings')}>
        <span style={{ display: 'flex', alignItems: 'center', gap: 6, minWidth: 0 }}>
          <Server size={14} aria-hidden="true" />
          <span className="channel-name" title={t(policyLabelKey(space.transport_policy) ?? '')}>
            {t(policyLabelKey(space.transport_policy) ?? '')}
          </span>
        </span>
        <span className="quor-pill accent">
          <Shield size={11} aria-hidden="true" />E{space.current_epoch}
        </span>
      </button>
      <div className="scroller" style={{ flex: 1, minHeight: 0 }}>
        <div className="sidebar-section-head" style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between' }}>
          <span>{t('spaces.channelsHeading')}</span>
          {isModeratorOrAbove(role) && (
            <button
              type="button"
              className="quor-icon-btn"
              style={{ width: 24, height: 24 }}
              title={t('spaces.newChannel')}
              aria-label={t('spaces.newChannel')}
              onClick={() => setSpaceModal('createChannel')}
            >
              <Plus size={14} aria-hidden="true" />
            </button>
          )}
        </div>
        <div className="contact-list">
          {space.channels.map((c) => (
            <ChannelRow
              key={c.channel_id}
              space={space}
              channel={c}
              selected={c.channel_id === selectedChannelId}
              armed={armed === c.channel_id}
              deletable={deletable}
              onArm={() => setArmed((current) => (current === c.channel_id ? null : c.channel_id))}
            />
          ))}
        </div>
        <details className="space-members-fold" open>
          <summary className="sidebar-section-head" style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', cursor: 'pointer' }}>
            <span>
              {t('spaces.membersHeading')} ({space.members.length})
            </span>
            {canInviteMembers(role) && (
              <button
                type="button"
                className="quor-pill accent"
                style={{ cursor: 'pointer' }}
                onClick={(e) => {
                  e.preventDefault();
                  setSpaceModal('spaceMembers', 'invite');
                }}
              >
                <UserPlus size={11} aria-hidden="true" />
                {t('spaces.inviteShort')}
              </button>
            )}
          </summary>
          {space.members.map((m) => (
            <div key={m.peer_id} className="space-member-mini">
              <span className="avatar-wrap">
                <span className="avatar-circle" style={{ width: 28, height: 28, fontSize: 11, borderRadius: 9 }}>
                  {contactInitials(m.display_name)}
                </span>
                {(m.is_self || online.has(m.peer_id)) && <span className="presence-dot" data-testid="presence" />}
              </span>
              <span className="channel-name" style={{ flex: 1 }} title={m.is_self ? `${m.display_name} (${t('spaces.you')})` : m.display_name}>
                {m.display_name}
                {m.is_self && ` (${t('spaces.you')})`}
              </span>
              <RoleBadge role={m.role} />
            </div>
          ))}
        </details>
      </div>
      {isAdminOrAbove(role) && (
        <div className="transport-strip">
          <button type="button" className="quor-btn" style={{ width: '100%' }} disabled={rotating} onClick={() => void rotate()}>
            {rotating ? <LoaderCircle size={15} className="spin" aria-hidden="true" /> : <KeyRound size={15} aria-hidden="true" />}
            <span className="btn-text">{t('spaces.rotateEpochQuick')}</span>
          </button>
          {status && (
            <span className={`status-inline ${status.ok ? 'ok' : 'err'}`} role={status.ok ? 'status' : 'alert'}>
              {status.ok && <CheckCircle2 size={12} aria-hidden="true" />} {status.text}
            </span>
          )}
        </div>
      )}
    </aside>
  );
}
