import { useEffect, useState, type ReactNode } from 'react';
import { CheckCircle2, KeyRound, LoaderCircle, Save, Search, Server, Trash2, TriangleAlert, UserPlus, Users } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { hostedRelayUrl, nativeApi, spaceApi } from '../native';
import type { DirectoryPeerEntry, SpaceActionResultDto, SpaceRole, SpaceSummary } from '../native/types';
import { failureText } from '../attachments/attachmentFiles';
import { BusyButton, TextField } from '../components/FormParts';
import { ModalDialog } from '../components/ModalDialog';
import { TabRow } from '../components/TabRow';
import { useAppStore } from '../store/appStore';
import {
  assignableRoles,
  canInviteMembers,
  canManageMember,
  clockTime,
  deliveredToAll,
  invitableRoles,
  isAdminOrAbove,
  roleLabelKey,
} from '../store/spaceRoles';
import { useSpaceStore, type MembersDialogTab } from '../store/spaceStore';
import { PolicyCards } from './PolicyCards';
import { RoleBadge } from './RoleBadge';
import { CustomServerFields } from './CustomServerFields';
import { probeOutcome, probeUrl, transportArguments, type TransportForm } from './transportChoice';

interface Status {
  ok: boolean;
  text: string;
  /** Done, but not everyone it was meant for got it. */
  warning?: boolean;
}

interface SettingsForm extends TransportForm {
  name: string;
  description: string;
}

const settingsFrom = (space: SpaceSummary): SettingsForm => ({
  name: space.name,
  description: space.description,
  policy: space.transport_policy,
  relayUrl: space.relay_url ?? hostedRelayUrl,
  token: '',
  alsoLan: space.allow_lan_hybrid,
});

/** Members and roles, invitations, and the workspace's server and key settings. */
export function SpaceMembersDialog() {
  const space = useSpaceStore((s) => s.spaces.find((x) => x.space_id === s.selectedSpaceId) ?? null);
  const open = useSpaceStore((s) => s.spaceModal === 'spaceMembers');
  if (!space) return null;
  return <MembersDialog space={space} open={open} />;
}

function MembersDialog({ space, open }: { space: SpaceSummary; open: boolean }) {
  const { t } = useTranslation();
  const requestedTab = useSpaceStore((s) => s.membersDialogTab);
  const closeSpaceModal = useSpaceStore((s) => s.closeSpaceModal);
  const close = () => closeSpaceModal('spaceMembers');
  const contacts = useAppStore((s) => s.contacts);
  const [tab, setTab] = useState<MembersDialogTab>(requestedTab);
  const [busy, setBusy] = useState<string | null>(null);
  const [status, setStatus] = useState<Status | null>(null);
  const [leaveArmed, setLeaveArmed] = useState(false);
  const [inviteRole, setInviteRole] = useState<SpaceRole>('member');
  const [query, setQuery] = useState('');
  const [results, setResults] = useState<DirectoryPeerEntry[]>([]);
  const [searching, setSearching] = useState(false);
  const [directPeerId, setDirectPeerId] = useState('');
  const [form, setForm] = useState<SettingsForm>(() => settingsFrom(space));

  useEffect(() => setTab(requestedTab), [requestedTab, open]);
  // Every refresh brings a new summary object; only a change of the saved settings refills the
  // form (unsaved edits then give way to what the members now see).
  const savedSettings = JSON.stringify([space.space_id, settingsFrom(space)]);
  useEffect(() => {
    if (!open) return;
    setForm(settingsFrom(space));
    setStatus(null);
  }, [open, savedSettings]);

  const role = space.my_role;
  const mayAdminister = isAdminOrAbove(role);
  const mayInvite = canInviteMembers(role);
  const spaceId = space.space_id;
  const epochValues = (r: SpaceActionResultDto) => ({ epoch: r.space.current_epoch, delivered: r.delivered_to, total: r.total_recipients, time: clockTime() });

  /** Every action: busy key, step text, the call, then its result text or its error. */
  const runAction = async (key: string, step: string, action: () => Promise<string | Status>) => {
    setBusy(key);
    setStatus({ ok: true, text: step });
    try {
      const result = await action();
      setStatus(typeof result === 'string' ? { ok: true, text: result } : result);
    } catch (reason) {
      setStatus({ ok: false, text: failureText(reason) });
    } finally {
      setBusy(null);
    }
  };
  const store = useSpaceStore.getState;

  const changeRole = (peerId: string, next: SpaceRole) =>
    runAction(`role:${peerId}`, t('spaces.updatingRoleStep'), async () => {
      const r = await store().setMemberRole(spaceId, peerId, next);
      return t('spaces.roleUpdatedResult', { role: t(roleLabelKey(next)), epoch: r.space.current_epoch, time: clockTime() });
    });
  const remove = (peerId: string) =>
    runAction(`remove:${peerId}`, t('spaces.removingStep'), async () => {
      const r = await store().removeMember(spaceId, peerId);
      return t('spaces.removedResult', { epoch: r.space.current_epoch, time: clockTime() });
    });
  const invite = (rawPeerId: string) => {
    const peerId = rawPeerId.trim();
    if (peerId === '') return;
    void runAction(`invite:${peerId}`, t('spaces.invitingStep'), async () => {
      const r = await store().inviteMember(spaceId, peerId, inviteRole);
      setDirectPeerId('');
      setResults((list) => list.filter((e) => e.peer_id !== peerId));
      if (deliveredToAll(r)) return t('spaces.invitedResult', epochValues(r));
      return { ok: true, warning: true, text: t('spaces.invitedPartialResult', epochValues(r)) };
    });
  };
  const search = async () => {
    setSearching(true);
    setStatus(null);
    try {
      const found = await spaceApi.searchSpaceDirectory(spaceId, query.trim());
      setResults(found);
      if (found.length === 0) setStatus({ ok: true, text: t('addContact.directoryEmpty') });
    } catch (reason) {
      setStatus({ ok: false, text: failureText(reason) });
    } finally {
      setSearching(false);
    }
  };
  const rotate = () =>
    runAction('rotate', t('spaces.rotatingStep'), async () =>
      t('spaces.rotatedResult', epochValues(await store().rotateEpoch(spaceId, 'manual_settings_rotation'))),
    );
  const probe = () =>
    runAction('probe', t('network.testingStep1'), async () => {
      const token = form.token.trim();
      const outcome = probeOutcome(await nativeApi.testRelayServer(probeUrl(form), token === '' ? null : token), t, clockTime());
      if (!outcome.ok) throw outcome.text;
      return outcome.text;
    });
  const save = () =>
    runAction('saveSettings', t('network.savingStep1'), async () => {
      const r = await store().updateSpaceSettings({
        spaceId,
        name: form.name.trim(),
        description: form.description.trim(),
        transportPolicy: form.policy,
        ...transportArguments(form),
      });
      setForm((f) => ({ ...f, token: '' }));
      return t('spaces.settingsSavedResult', epochValues(r));
    });
  const leave = async () => {
    setBusy('leave');
    try {
      await store().leaveOrDeleteSpace(spaceId);
      setLeaveArmed(false);
      close();
    } catch (reason) {
      setStatus({ ok: false, text: failureText(reason) });
    } finally {
      setBusy(null);
    }
  };

  const memberIds = new Set(space.members.map((m) => m.peer_id));
  const invitable = contacts.filter((c) => !memberIds.has(c.peer_id) && !c.is_self_notes && !c.is_blocked);
  const disabled = busy !== null;
  const owner = role === 'owner';

  const inviteButton = (peerId: string, className: string, icon?: ReactNode) => (
    <button type="button" className={className} disabled={disabled} onClick={() => invite(peerId)}>
      {icon}
      {t('spaces.inviteAction')}
    </button>
  );

  return (
    <ModalDialog
      open={open}
      title={`${space.name} · ${t('spaces.membersAndRoles')}`}
      icon={<Users size={18} aria-hidden="true" />}
      onClose={close}
      footer={
        <button type="button" className="quor-btn quor-btn-primary" onClick={close}>
          {t('common.ok')}
        </button>
      }
    >
      <TabRow
        tabs={[
          { id: 'members', content: `${t('spaces.tabMembers')} (${space.members.length})` },
          { id: 'invite', content: t('spaces.tabInvite') },
          { id: 'settings', content: t('spaces.tabServerAndMls') },
        ]}
        current={tab}
        onChoose={setTab}
      />
      {status &&
        (status.warning ? (
          <div className="warning-card" role="alert" style={{ flexDirection: 'row', alignItems: 'center', gap: 8 }}>
            <TriangleAlert size={14} aria-hidden="true" />
            <span>{status.text}</span>
          </div>
        ) : status.ok ? (
          <div className="glass-panel" role="status" style={{ flexDirection: 'row', alignItems: 'center', gap: 8 }}>
            {busy !== null ? <LoaderCircle size={14} className="spin" aria-hidden="true" /> : <CheckCircle2 size={14} color="var(--success)" aria-hidden="true" />}
            <span>{status.text}</span>
          </div>
        ) : (
          <div className="error-box" role="alert">
            {status.text}
          </div>
        ))}
      {tab === 'members' &&
        space.members.map((m) => {
          const manage = canManageMember(role, m.role, m.is_self);
          return (
            <div key={m.peer_id} className="glass-panel space-member-row">
              <div style={{ flex: 1, minWidth: 0 }}>
                <div style={{ display: 'flex', alignItems: 'center', gap: 6 }}>
                  <strong className="channel-name">
                    {m.display_name}
                    {m.is_self && ` (${t('spaces.you')})`}
                  </strong>
                  <RoleBadge role={m.role} />
                </div>
                <div className="mono field-hint channel-name">
                  {m.peer_id} · E{m.joined_epoch}
                </div>
              </div>
              {manage && (
                <>
                  <select
                    className="quor-input"
                    style={{ width: 'auto' }}
                    aria-label={t('spaces.inviteRoleLabel')}
                    value={m.role}
                    disabled={disabled}
                    onChange={(e) => void changeRole(m.peer_id, e.target.value as SpaceRole)}
                  >
                    {assignableRoles(role).map((r) => (
                      <option key={r} value={r}>
                        {t(roleLabelKey(r))}
                      </option>
                    ))}
                  </select>
                  <button
                    type="button"
                    className="quor-btn quor-btn-danger"
                    title={t('spaces.removeMemberTooltip')}
                    aria-label={t('spaces.removeMemberTooltip')}
                    disabled={disabled}
                    onClick={() => void remove(m.peer_id)}
                  >
                    <Trash2 size={14} aria-hidden="true" />
                  </button>
                </>
              )}
            </div>
          );
        })}
      {tab === 'invite' &&
        (!mayInvite ? (
          <div className="warning-card">{t('spaces.invitePermissionHint')}</div>
        ) : (
          <>
            <div className="field-group">
              <label htmlFor="invite-role">{t('spaces.inviteRoleLabel')}</label>
              <select id="invite-role" className="quor-input" value={inviteRole} onChange={(e) => setInviteRole(e.target.value as SpaceRole)}>
                {invitableRoles(role).map((r) => (
                  <option key={r} value={r}>
                    {t(roleLabelKey(r))}
                  </option>
                ))}
              </select>
            </div>
            {invitable.length > 0 && (
              <div className="glass-panel">
                <strong>{t('spaces.inviteFromContacts')}</strong>
                {invitable.map((c) => (
                  <div key={c.peer_id} className="space-member-row">
                    <div style={{ flex: 1, minWidth: 0 }}>
                      <div className="channel-name">{c.display_name}</div>
                      <div className="mono field-hint channel-name">{c.peer_id}</div>
                    </div>
                    {inviteButton(c.peer_id, 'quor-btn quor-btn-accent', <UserPlus size={14} aria-hidden="true" />)}
                  </div>
                ))}
              </div>
            )}
            {space.transport_policy !== 'lan_only' && (
              <div className="glass-panel">
                <strong>{t('spaces.inviteFromDirectory')}</strong>
                <div style={{ display: 'flex', gap: 6 }}>
                  <input
                    className="quor-input"
                    aria-label={t('addContact.directorySearchPlaceholder')}
                    placeholder={t('addContact.directorySearchPlaceholder')}
                    value={query}
                    onChange={(e) => setQuery(e.target.value)}
                    onKeyDown={(e) => {
                      if (e.key === 'Enter') void search();
                    }}
                  />
                  <button type="button" className="quor-btn" aria-label={t('addContact.directorySearchPlaceholder')} disabled={searching} onClick={() => void search()}>
                    {searching ? <LoaderCircle size={16} className="spin" aria-hidden="true" /> : <Search size={16} aria-hidden="true" />}
                  </button>
                </div>
                {results.map((entry) => (
                  <div key={entry.peer_id} className="space-member-row">
                    <div style={{ flex: 1, minWidth: 0 }}>
                      <div className="channel-name">{entry.display_name}</div>
                      <div className="mono field-hint channel-name">{entry.peer_id}</div>
                    </div>
                    {inviteButton(entry.peer_id, 'quor-btn quor-btn-primary')}
                  </div>
                ))}
              </div>
            )}
            <div className="field-group">
              <label htmlFor="invite-peer-id">{t('addContact.peerIdLabel')}</label>
              <div style={{ display: 'flex', gap: 6 }}>
                <input id="invite-peer-id" className="quor-input mono" placeholder="quor_…" value={directPeerId} onChange={(e) => setDirectPeerId(e.target.value)} />
                <button type="button" className="quor-btn quor-btn-primary" disabled={disabled || directPeerId.trim() === ''} onClick={() => invite(directPeerId)}>
                  {t('spaces.inviteAction')}
                </button>
              </div>
            </div>
          </>
        ))}
      {tab === 'settings' && (
        <>
          <div className="glass-panel">
            <strong>{t('spaces.mlsStatusTitle')}</strong>
            <span className="mono">
              Epoch #{space.current_epoch} · Tag {space.confirmation_tag_short}
            </span>
            {mayAdminister && (
              <BusyButton className="quor-btn quor-btn-accent" busy={busy === 'rotate'} disabled={disabled} icon={KeyRound} onClick={() => void rotate()}>
                {t('spaces.rotateEpochQuick')}
              </BusyButton>
            )}
          </div>
          <TextField id="settings-name" label={t('spaces.nameLabel')} disabled={!mayAdminister} value={form.name} onChange={(name) => setForm({ ...form, name })} />
          <TextField
            id="settings-description"
            label={t('spaces.descriptionLabel')}
            disabled={!mayAdminister}
            value={form.description}
            onChange={(description) => setForm({ ...form, description })}
          />
          <PolicyCards value={form.policy} withDescriptions={false} disabled={!mayAdminister} onChoose={(policy) => setForm({ ...form, policy })} />
          {form.policy === 'custom_server' && (
            <CustomServerFields
              form={form}
              disabled={!mayAdminister}
              tokenPlaceholder={t('network.serverTokenPlaceholder')}
              onChange={(patch) => setForm({ ...form, ...patch })}
            />
          )}
          {mayAdminister && (
            <div style={{ display: 'flex', gap: 8, justifyContent: 'flex-end' }}>
              {form.policy !== 'lan_only' && (
                <BusyButton className="quor-btn" busy={busy === 'probe'} disabled={disabled} icon={Server} onClick={() => void probe()}>
                  {t('network.testConnection')}
                </BusyButton>
              )}
              <BusyButton
                className="quor-btn quor-btn-primary"
                busy={busy === 'saveSettings'}
                disabled={disabled || form.name.trim() === ''}
                icon={Save}
                onClick={() => void save()}
              >
                {t('spaces.saveSpaceSettings')}
              </BusyButton>
            </div>
          )}
          <div className="error-box" style={{ display: 'flex', flexDirection: 'column', gap: 8 }}>
            <strong>{owner ? t('rich.deleteSpaceTitle') : t('rich.leaveSpaceTitle')}</strong>
            <span>{owner ? t('rich.deleteSpaceDesc') : t('rich.leaveSpaceDesc')}</span>
            <div>
              {leaveArmed ? (
                <BusyButton className="quor-btn quor-btn-danger" busy={busy === 'leave'} disabled={disabled} icon={Trash2} onClick={() => void leave()}>
                  {t('rich.confirmAction')}
                </BusyButton>
              ) : (
                <button type="button" className="quor-btn quor-btn-danger" disabled={disabled} onClick={() => setLeaveArmed(true)}>
                  {owner ? t('rich.deleteSpaceBtn') : t('rich.leaveSpaceBtn')}
                </button>
              )}
            </div>
          </div>
        </>
      )}
    </ModalDialog>
  );
}
