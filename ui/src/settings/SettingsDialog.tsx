import { useEffect, useState } from 'react';
import { RefreshCw, Save, Settings, Volume2 } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { isInsideShell, nativeApi } from '../native';
import { BusyButton } from '../components/FormParts';
import { ModalDialog } from '../components/ModalDialog';
import { setLanguage, type Language } from '../i18n';
import { playNotificationChime } from '../prefs/chime';
import { isSoundEnabled, setSoundEnabled, type ColorScheme } from '../prefs/preferences';
import { useAppStore } from '../store/appStore';
import { usePanel, useSettingsDialogStore } from './settingsDialogStore';
import { formatStatusTime, StatusLine } from './status';
import { BackupPanel, FoldOut, PassphrasePanel, StoragePanel, TransferPanel } from './VaultPanels';

export const LOG_LINES_SHOWN = 30;

const SHORTCUTS = [
  ['v6.shortcutSearch', '⌘ / Ctrl + K'],
  ['v9.shortcutStarred', '⌘ / Ctrl + B'],
  ['v6.shortcutFilter', '⌘ / Ctrl + F'],
  ['v9.shortcutSwitchWorkspace', '⌘ / Ctrl + 1–9'],
  ['v9.shortcutPrevNextChat', 'Alt + ↑ / ↓'],
  ['v6.shortcutLock', '⌘ / Ctrl + ⇧ + L'],
  ['v6.shortcutSettings', '⌘ / Ctrl + ,'],
  ['v6.shortcutPaste', '⌘ / Ctrl + V'],
] as const;

const LANGUAGES: { language: Language; label: string }[] = [
  { language: 'tr', label: 'Türkçe' },
  { language: 'en', label: 'English' },
];

function systemPrefersDark(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-color-scheme: dark)').matches;
}

/** The user's own settings and the maintenance of the local vault. Nothing while closed; what it
 * shows again when reopened lives in its own store. */
export function SettingsDialog() {
  const open = useAppStore((s) => s.activeModal === 'settings');
  return open ? <SettingsPanels /> : null;
}

function SettingsPanels() {
  const { t, i18n } = useTranslation();
  const profile = useAppStore((s) => s.profile);
  const diagnostics = useAppStore((s) => s.diagnostics);
  const colorScheme = useAppStore((s) => s.colorScheme);
  const highContrast = useAppStore((s) => s.highContrast);
  const app = useAppStore.getState;

  const [name, setName] = useState(profile?.display_name ?? '');
  const [sound, setSound] = useState(isSoundEnabled);
  const stats = useSettingsDialogStore((s) => s.stats);
  const nameAction = usePanel('name');
  const prekeyAction = usePanel('prekeys');

  // A failed load keeps the statistics loaded before.
  const loadStats = async () => {
    if (!isInsideShell()) return;
    const loaded = await nativeApi.getVaultStorageStats().catch(() => null);
    if (loaded) useSettingsDialogStore.getState().setStats(loaded);
  };

  useEffect(() => {
    setName(profile?.display_name ?? '');
    setSound(isSoundEnabled());
    void app().refreshDiagnostics().catch(() => {});
    void loadStats();
    // opening, or a new name while open, resets what opening resets
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [profile?.display_name]);

  const saveName = () => {
    const trimmed = name.trim();
    if (trimmed === '') return;
    void nameAction.run(async () => {
      await app().updateSettings({ displayName: trimmed });
      return t('v4.profileSaved', { time: formatStatusTime() });
    });
  };

  const themes: { scheme: ColorScheme; label: string }[] = [
    { scheme: 'system', label: t('settings.themeSystem', { resolved: systemPrefersDark() ? t('common.dark') : t('common.light') }) },
    { scheme: 'dark', label: t('settings.themeDark') },
    { scheme: 'light', label: t('settings.themeLight') },
  ];

  return (
    <ModalDialog open title={t('settings.title')} icon={<Settings size={18} aria-hidden="true" />} onClose={() => app().closeModal('settings')}>
      <section className="glass-panel">
        <label className="field-label" htmlFor="settings-name">
          {t('settings.displayName')}
        </label>
        <div style={{ display: 'flex', gap: 8 }}>
          <input id="settings-name" className="quor-input" value={name} onChange={(e) => setName(e.target.value)} />
          <BusyButton busy={nameAction.busy} icon={Save} className="quor-btn quor-btn-primary" onClick={saveName}>
            {t('settings.saveProfile')}
          </BusyButton>
        </div>
        <StatusLine status={nameAction.status} />
      </section>

      <section className="glass-panel">
        <h3 style={{ fontSize: 14 }}>{t('settings.appearance')}</h3>
        <div className="tabs-row" role="group" aria-label={t('settings.appearance')}>
          {themes.map(({ scheme, label }) => (
            <button key={scheme} type="button" aria-pressed={colorScheme === scheme} className={`tab-btn${colorScheme === scheme ? ' is-active' : ''}`} onClick={() => app().setColorScheme(scheme)}>
              {label}
            </button>
          ))}
        </div>
        <label className="check-row">
          <input type="checkbox" checked={highContrast} onChange={(e) => app().setHighContrast(e.target.checked)} />
          {t('settings.highContrast')}
        </label>
        <label className="check-row">
          <input
            type="checkbox"
            checked={sound}
            onChange={(e) => {
              setSound(e.target.checked);
              setSoundEnabled(e.target.checked);
              if (e.target.checked) playNotificationChime();
            }}
          />
          <Volume2 size={14} aria-hidden="true" />
          {t('v4.soundToggle')}
        </label>
        {profile && (
          <label className="check-row">
            <input
              type="checkbox"
              checked={profile.send_read_receipts !== false}
              onChange={(e) => void app().setReadReceiptsEnabled(e.target.checked).catch(() => {})}
            />
            {t('v7.readReceiptsToggle')}
          </label>
        )}
      </section>

      <section className="glass-panel">
        <h3 style={{ fontSize: 14 }}>{t('settings.language')}</h3>
        <div className="tabs-row" role="group" aria-label={t('settings.language')}>
          {LANGUAGES.map(({ language, label }) => (
            <button
              key={language}
              type="button"
              aria-pressed={i18n.language === language}
              className={`tab-btn${i18n.language === language ? ' is-active' : ''}`}
              onClick={() => setLanguage(i18n, language)}
            >
              {label}
            </button>
          ))}
        </div>
      </section>

      {profile && <PassphrasePanel profile={profile} />}
      <BackupPanel />
      {profile && <TransferPanel />}

      {profile && (
        <section className="glass-panel">
          <h3 style={{ fontSize: 14 }}>{t('settings.cryptoHealth')}</h3>
          <div className="proof-row">
            <span>{t('settings.peerId')}</span>
            <span className="mono" style={{ wordBreak: 'break-all' }}>
              {profile.peer_id}
            </span>
          </div>
          <div className="proof-row">
            <span>{t('settings.remainingOpks')}</span>
            <span className="mono">{profile.remaining_opks}</span>
          </div>
          <div>
            <BusyButton
              busy={prekeyAction.busy}
              icon={RefreshCw}
              className="quor-btn"
              onClick={() =>
                void prekeyAction.run(async () => {
                  await app().replenishPrekeys();
                  return t('v4.opksReplenished', { time: formatStatusTime() });
                })
              }
            >
              {t('settings.replenishOpks')}
            </BusyButton>
          </div>
          <StatusLine status={prekeyAction.status} />
        </section>
      )}

      {stats && <StoragePanel stats={stats} onReload={loadStats} />}

      <FoldOut fold="shortcuts" summary={<summary style={{ cursor: 'pointer', fontWeight: 650 }}>{t('v6.shortcutsTitle')}</summary>}>
        <div className="shortcuts-grid">
          {SHORTCUTS.map(([key, caption]) => (
            <div key={key} style={{ display: 'contents' }}>
              <span>{t(key)}</span>
              <span className="quor-kbd">{caption}</span>
            </div>
          ))}
        </div>
      </FoldOut>

      {diagnostics && (
        <FoldOut
          fold="diagnostics"
          summary={
            <summary style={{ cursor: 'pointer', fontWeight: 650 }}>
              {t('settings.diagnostics')} · v{diagnostics.version} (#{diagnostics.build})
            </summary>
          }
        >
          <span className="mono field-hint" style={{ wordBreak: 'break-all' }}>
            {t('settings.vaultPath')}: {diagnostics.vault_path}
          </span>
          <span className="mono field-hint" style={{ wordBreak: 'break-all' }}>
            {t('settings.logPath')}: {diagnostics.log_path}
          </span>
          <div className="scroller" style={{ maxHeight: 160, display: 'grid', gap: 4 }}>
            {diagnostics.logs.slice(0, LOG_LINES_SHOWN).map((entry, i) => (
              <div key={i} className="proof-wire">
                [{entry.level.toUpperCase()}] {entry.message}
              </div>
            ))}
          </div>
        </FoldOut>
      )}
    </ModalDialog>
  );
}
