import { useEffect, useRef, useState, type FormEvent } from 'react';
import { Check, Copy, Search, UserPlus } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { ModalDialog } from '../components/ModalDialog';
import { TabRow } from '../components/TabRow';
import { BusyButton, ErrorBox } from '../components/FormParts';
import { copyTextToClipboard } from '../components/clipboard';
import { useBusyAction } from '../components/useBusyAction';
import { useFlash } from '../components/useFlash';
import { useAppStore } from '../store/appStore';
import { useDirectorySearch } from './useDirectorySearch';

type Tab = 'directory' | 'invite' | 'lan';

const TABS: { tab: Tab; label: string }[] = [
  { tab: 'directory', label: 'addContact.tabDirectory' },
  { tab: 'invite', label: 'addContact.tabInvite' },
  { tab: 'lan', label: 'addContact.tabLan' },
];

export const INVITE_COPIED_MS = 1_800;

/** Adds a contact from the relay directory, a pasted invite link or a LAN address. */
export function AddContactDialog() {
  const { t } = useTranslation();
  const open = useAppStore((s) => s.activeModal === 'addContact');
  // It keeps what was typed while closed, but follows the profile and the network only while open,
  // so their reloads do not draw a closed dialog.
  const profile = useAppStore((s) => (open ? s.profile : null));
  const network = useAppStore((s) => (open ? s.network : null));
  const closeModal = useAppStore((s) => s.closeModal);
  const addByPeerId = useAppStore((s) => s.addContactByPeerId);
  const addByInvite = useAppStore((s) => s.addContactByInvite);
  const addFromLan = useAppStore((s) => s.addContactFromLan);

  const [tab, setTab] = useState<Tab>('directory');
  const [query, setQuery] = useState('');
  const [inviteText, setInviteText] = useState('');
  const [peerIdText, setPeerIdText] = useState('');
  const [lanText, setLanText] = useState('');
  const [copied, flashCopied] = useFlash(INVITE_COPIED_MS);
  const { busy, error, setError, run } = useBusyAction();
  const { results, searching } = useDirectorySearch(open && tab === 'directory', query, profile?.relay_url ?? null);

  // The dialog stays mounted while closed, so focus moves to the search each time it opens.
  const searchInput = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (open && tab === 'directory') searchInput.current?.focus();
  }, [open, tab]);

  const close = () => {
    setError(null);
    closeModal('addContact');
  };
  const add = (action: () => Promise<unknown>, clear?: () => void) =>
    void run(async () => {
      await action();
      clear?.();
      closeModal('addContact');
    });

  const copyInvite = async () => {
    if (profile?.invite_uri && (await copyTextToClipboard(profile.invite_uri))) flashCopied(true);
  };

  const submitPeerId = (event: FormEvent) => {
    event.preventDefault();
    add(
      () => addByPeerId(peerIdText.trim()),
      () => setPeerIdText(''),
    );
  };
  const submitShared = (event: FormEvent) => {
    event.preventDefault();
    if (tab === 'invite') add(() => addByInvite(inviteText.trim()), () => setInviteText(''));
    else add(() => addFromLan(lanText.trim()), () => setLanText(''));
  };
  const lanShare = network?.lan_share_endpoint || network?.lan_endpoint;

  return (
    <ModalDialog
      open={open}
      title={t('addContact.title')}
      icon={<UserPlus size={18} color="var(--accent)" aria-hidden="true" />}
      onClose={close}
    >
      <TabRow
        tabs={TABS.map(({ tab: id, label }) => ({ id, content: t(label) }))}
        current={tab}
        onChoose={(id) => {
          setTab(id);
          setError(null);
        }}
      />

      {profile && (
        <div className="glass-panel">
          <div style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'center', gap: 8 }}>
            <span className="field-label">{t('addContact.myInviteLabel')}</span>
            <button type="button" className="quor-btn" onClick={() => void copyInvite()}>
              {copied ? <Check size={14} aria-hidden="true" /> : <Copy size={14} aria-hidden="true" />}
              {copied ? t('sidebar.copied') : t('sidebar.copyMyInvite')}
            </button>
          </div>
          <code className="mono" style={{ color: 'var(--accent)', wordBreak: 'break-all', fontSize: 12 }}>
            {profile.peer_id}
          </code>
        </div>
      )}

      {tab === 'directory' ? (
        <>
          <div className="field-group">
            <div style={{ position: 'relative' }}>
              <Search size={15} aria-hidden="true" style={{ position: 'absolute', left: 10, top: 11 }} />
              <input
                type="search"
                className="quor-input"
                style={{ paddingLeft: 32 }}
                ref={searchInput}
                aria-label={t('addContact.directorySearchPlaceholder')}
                placeholder={t('addContact.directorySearchPlaceholder')}
                value={query}
                onChange={(e) => setQuery(e.target.value)}
              />
            </div>
            {searching ? (
              <p className="field-hint">…</p>
            ) : results.length === 0 ? (
              <p className="field-hint">{t('addContact.directoryEmpty')}</p>
            ) : (
              <ul className="scroller" style={{ maxHeight: 190, listStyle: 'none', margin: 0, padding: 0, display: 'grid', gap: 6 }}>
                {results.map((entry) => (
                  <li key={entry.peer_id} className="lan-peer-card">
                    <div style={{ minWidth: 0, display: 'grid', gap: 2 }}>
                      <span style={{ display: 'flex', gap: 6, alignItems: 'center' }}>
                        <strong>{entry.display_name}</strong>
                        <span className={`quor-pill${entry.online ? ' success' : ''}`}>
                          {entry.online ? t('sidebar.online') : t('sidebar.offline')}
                        </span>
                      </span>
                      <span className="mono" style={{ fontSize: 11, wordBreak: 'break-all' }}>
                        {entry.peer_id}
                      </span>
                    </div>
                    <button
                      type="button"
                      className="quor-btn quor-btn-primary"
                      disabled={busy}
                      onClick={() => add(() => addByPeerId(entry.peer_id))}
                    >
                      {t('addContact.directoryAdd')}
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </div>
          <form className="field-group" onSubmit={submitPeerId}>
            <label htmlFor="relay-peer-input">{t('addContact.peerIdLabel')}</label>
            <div style={{ display: 'flex', gap: 8 }}>
              <input
                id="relay-peer-input"
                className="quor-input mono"
                required
                placeholder={t('addContact.peerIdPlaceholder')}
                value={peerIdText}
                onChange={(e) => setPeerIdText(e.target.value)}
              />
              <button type="submit" className="quor-btn quor-btn-accent" disabled={busy}>
                {t('addContact.directoryAdd')}
              </button>
            </div>
            <p className="field-hint">{t('addContact.peerIdHint')}</p>
          </form>
        </>
      ) : (
        <form className="field-group" onSubmit={submitShared}>
          {tab === 'invite' ? (
            <>
              <label htmlFor="invite-uri-input">{t('addContact.pasteInviteLabel')}</label>
              <textarea
                id="invite-uri-input"
                className="quor-textarea mono"
                required
                autoFocus
                placeholder={t('addContact.pasteInvitePlaceholder')}
                value={inviteText}
                onChange={(e) => setInviteText(e.target.value)}
              />
            </>
          ) : (
            <>
              <label htmlFor="lan-ep-input">{t('addContact.lanEndpointLabel')}</label>
              <input
                id="lan-ep-input"
                type="url"
                className="quor-input mono"
                required
                autoFocus
                placeholder={t('addContact.lanEndpointPlaceholder')}
                value={lanText}
                onChange={(e) => setLanText(e.target.value)}
              />
              <p className="field-hint">{t('addContact.lanHint')}</p>
              {lanShare && (
                <p className="field-hint mono">
                  {t('network.lanEndpoint')}: {lanShare}
                </p>
              )}
            </>
          )}
          <div style={{ display: 'flex', justifyContent: 'flex-end', gap: 8 }}>
            <button type="button" className="quor-btn" onClick={close}>
              {t('common.cancel')}
            </button>
            <BusyButton type="submit" busy={busy} icon={UserPlus} className="quor-btn quor-btn-primary">
              {t('addContact.submit')}
            </BusyButton>
          </div>
        </form>
      )}
      <ErrorBox error={error} />
    </ModalDialog>
  );
}
