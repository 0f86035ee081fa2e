import type { ReactNode } from 'react';
import { Archive, Check, Copy, HardDrive, KeyRound, Laptop, Lock } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { isInsideShell, nativeApi, openFileDialog, saveFileDialog } from '../native';
import type { LocalProfileSummary, TransferEndReason, VaultStorageStats } from '../native/types';
import { BusyButton } from '../components/FormParts';
import { copyTextToClipboard } from '../components/clipboard';
import { useFlash } from '../components/useFlash';
import { useSecondsLeft } from '../components/useSecondsLeft';
import { useReplaceVaultConfirm } from '../components/ReplaceVaultConfirm';
import { formatByteSize } from '../attachments/attachmentFiles';
import { AUTO_LOCK_CHOICES } from '../prefs/preferences';
import { useAppStore } from '../store/appStore';
import { usePanel, useSettingsDialogStore } from './settingsDialogStore';
import { formatStatusTime, StatusLine } from './status';

const MIN_PASSPHRASE = 4;
const BACKUP_FILTER = { name: 'QuorVault', extensions: ['quorvault'] };
export const TRANSFER_COPIED_MS = 1_800;

export function PassphrasePanel({ profile }: { profile: LocalProfileSummary }) {
  const { t } = useTranslation();
  const changeVaultPassphrase = useAppStore((s) => s.changeVaultPassphrase);
  const autoLockMinutes = useAppStore((s) => s.autoLockMinutes);
  const setAutoLockMinutes = useAppStore((s) => s.setAutoLockMinutes);
  const { current, next, confirm } = useSettingsDialogStore((s) => s.passphrase);
  const { setPassphraseField, clearPassphraseFields: clear } = useSettingsDialogStore.getState();
  const { busy, status, run, fail } = usePanel('passphrase');
  const protectedVault = profile.passphrase_protected;
  const inside = isInsideShell();

  const change = () => {
    if (!inside || busy) return;
    if (protectedVault && current === '') return fail(t('v6.currentPassRequired'));
    if (next.trim().length < MIN_PASSPHRASE) return fail(t('v4.backupPassShort'));
    if (next !== confirm) return fail(t('v6.passMismatch'));
    void run(async () => {
      await changeVaultPassphrase(protectedVault ? current : null, next.trim());
      clear();
      return t('v6.passUpdatedOk', { time: formatStatusTime() });
    });
  };
  const remove = () => {
    if (!inside || busy || !protectedVault) return;
    if (current === '') return fail(t('v6.currentPassRequired'));
    void run(async () => {
      await changeVaultPassphrase(current, null);
      clear();
      return t('v6.passRemovedOk', { time: formatStatusTime() });
    });
  };

  return (
    <section className="glass-panel">
      <h3 style={{ display: 'flex', gap: 8, alignItems: 'center', fontSize: 14 }}>
        <Lock size={15} aria-hidden="true" />
        {t('v6.vaultSecurityTitle')}
        <span className={protectedVault ? 'quor-pill success' : 'quor-pill'}>
          {protectedVault ? t('v6.passProtectedBadge') : t('v6.deviceKeyBadge')}
        </span>
      </h3>
      <p className="field-hint">{t('v6.vaultSecurityDesc')}</p>
      {protectedVault && (
        <input type="password" className="quor-input" aria-label={t('v6.currentPassPlaceholder')} placeholder={t('v6.currentPassPlaceholder')} value={current} onChange={(e) => setPassphraseField('current', e.target.value)} />
      )}
      <div style={{ display: 'flex', gap: 8 }}>
        <input type="password" className="quor-input" aria-label={t('v6.newPassPlaceholder')} placeholder={t('v6.newPassPlaceholder')} value={next} onChange={(e) => setPassphraseField('next', e.target.value)} />
        <input type="password" className="quor-input" aria-label={t('v6.confirmPassPlaceholder')} placeholder={t('v6.confirmPassPlaceholder')} value={confirm} onChange={(e) => setPassphraseField('confirm', e.target.value)} />
      </div>
      <div style={{ display: 'flex', gap: 8, flexWrap: 'wrap' }}>
        <BusyButton busy={busy} disabled={!inside} icon={KeyRound} className="quor-btn quor-btn-primary" onClick={change}>
          {busy ? t('v6.rekeyingStep') : protectedVault ? t('v6.rotatePassBtn') : t('v6.enablePassBtn')}
        </BusyButton>
        {protectedVault && (
          <button type="button" className="quor-btn" disabled={busy || !inside} onClick={remove}>
            {t('v6.removePassBtn')}
          </button>
        )}
      </div>
      <StatusLine status={status} />
      {protectedVault && (
        <label className="field-group">
          <span className="field-label">{t('v6.autoLockLabel')}</span>
          <select className="quor-select" value={autoLockMinutes} onChange={(e) => setAutoLockMinutes(Number(e.target.value))}>
            {AUTO_LOCK_CHOICES.map((m) => (
              <option key={m} value={m}>
                {t(`v6.autoLock_${m}`)}
              </option>
            ))}
          </select>
        </label>
      )}
    </section>
  );
}

function backupFileName(now = new Date()): string {
  return `quorvane-vault-${now.toISOString().slice(0, 10)}.quorvault`;
}

export function BackupPanel() {
  const { t } = useTranslation();
  const restoreFromBackup = useAppStore((s) => s.restoreFromBackup);
  const passphrase = useSettingsDialogStore((s) => s.backupPassphrase);
  const running = useSettingsDialogStore((s) => s.backupRunning);
  const { setBackupPassphrase: setPassphrase, setBackupRunning: setRunning } = useSettingsDialogStore.getState();
  const { status, run, fail } = usePanel('backup');
  const { confirmReplace, confirmDialog } = useReplaceVaultConfirm();
  const inside = isInsideShell();

  const start = (kind: 'export' | 'restore') => {
    if (!inside || running) return;
    const trimmed = passphrase.trim();
    if (trimmed.length < MIN_PASSPHRASE) return fail(t('v4.backupPassShort'));
    setRunning(kind);
    void run(async () => {
      if (kind === 'export') {
        const path = await saveFileDialog({ defaultPath: backupFileName(), filters: [BACKUP_FILTER] });
        if (path === null) return null;
        const bytes = await nativeApi.exportEncryptedBackup(trimmed, path);
        setPassphrase('');
        return t('v4.backupExported', { size: formatByteSize(bytes), time: formatStatusTime() });
      }
      const path = await openFileDialog({ filters: [BACKUP_FILTER] });
      if (path === null || !(await confirmReplace())) return null;
      await restoreFromBackup(trimmed, path);
      setPassphrase('');
      return t('v4.backupRestored', { time: formatStatusTime() });
    }).finally(() => setRunning(null));
  };

  return (
    <section className="glass-panel">
      <h3 style={{ display: 'flex', gap: 8, alignItems: 'center', fontSize: 14 }}>
        <Archive size={15} aria-hidden="true" />
        {t('v4.backupTitle')}
      </h3>
      <p className="field-hint">{t('v4.backupDesc')}</p>
      <input type="password" className="quor-input" aria-label={t('v4.backupPassPlaceholder')} placeholder={t('v4.backupPassPlaceholder')} value={passphrase} onChange={(e) => setPassphrase(e.target.value)} />
      <div style={{ display: 'flex', gap: 8, flexWrap: 'wrap' }}>
        <BusyButton busy={running === 'export'} disabled={running !== null || !inside} icon={Archive} className="quor-btn quor-btn-primary" onClick={() => start('export')}>
          {running === 'export' ? t('v4.backupExporting') : t('v4.exportBackupBtn')}
        </BusyButton>
        <BusyButton busy={running === 'restore'} disabled={running !== null || !inside} icon={HardDrive} className="quor-btn" onClick={() => start('restore')}>
          {running === 'restore' ? t('v4.backupRestoring') : t('v4.restoreBackupBtn')}
        </BusyButton>
      </div>
      <StatusLine status={status} />
      {confirmDialog}
    </section>
  );
}

/** A collapsible panel, closed at first, that stays as the user left it while the dialog is closed. */
export function FoldOut(props: { fold: string; summary: ReactNode; children: ReactNode }) {
  const open = useSettingsDialogStore((s) => s.openFolds[props.fold] ?? false);
  return (
    <details className="glass-panel" open={open} onToggle={(e) => useSettingsDialogStore.getState().setFoldOpen(props.fold, e.currentTarget.open)}>
      {props.summary}
      {props.children}
    </details>
  );
}

const TRANSFER_END_TEXTS: Record<TransferEndReason, string> = {
  completed: 'v12.transferEndedCompleted',
  expired: 'v12.transferEndedExpired',
  stopped: 'v12.transferEndedStopped',
  wrong_codes: 'v12.transferEndedWrongCodes',
};

export function TransferPanel() {
  const { t } = useTranslation();
  const offer = useSettingsDialogStore((s) => s.transferOffer);
  const ended = useSettingsDialogStore((s) => s.transferEnded);
  const secondsLeft = useSecondsLeft(useSettingsDialogStore((s) => (s.transferEnded ? null : s.transferEndsAt)));
  const setOffer = useSettingsDialogStore.getState().setTransferOffer;
  const [copied, flashCopied] = useFlash(TRANSFER_COPIED_MS);
  const { busy, status, setStatus, run } = usePanel('transfer');
  const inside = isInsideShell();

  const start = () =>
    void run(async () => {
      setStatus(null);
      setOffer(await nativeApi.startDeviceTransfer());
      return null;
    });
  const stop = () => {
    void nativeApi.stopDeviceTransfer().catch(() => {});
    setOffer(null);
    setStatus({ kind: 'ok', text: t('v12.transferStopped', { time: formatStatusTime() }) });
  };

  return (
    <FoldOut
      fold="transfer"
      summary={
        <summary style={{ display: 'flex', gap: 8, alignItems: 'center', cursor: 'pointer', fontWeight: 650 }}>
          <Laptop size={15} aria-hidden="true" />
          {t('v12.deviceTransferTitle')}
        </summary>
      }
    >
      <p className="field-hint">{t('v12.deviceTransferDesc')}</p>
      <p className="field-hint">{t('v12.transferStandsDown')}</p>
      <div style={{ display: 'flex', gap: 8 }}>
        <BusyButton busy={busy} disabled={!inside} icon={Laptop} className="quor-btn quor-btn-primary" onClick={start}>
          {busy ? t('v12.startingTransfer') : t('v12.startTransferBtn')}
        </BusyButton>
        {offer && !ended && (
          <button type="button" className="quor-btn" onClick={stop}>
            {t('v12.stopTransferBtn')}
          </button>
        )}
      </div>
      <StatusLine status={status} />
      {offer && ended && (
        <div className="glass-panel" role="status" style={{ alignItems: 'flex-start' }}>
          <span className={ended === 'completed' ? 'quor-pill success' : 'quor-pill warning'}>{t(TRANSFER_END_TEXTS[ended])}</span>
        </div>
      )}
      {offer && !ended && (
        <div className="glass-panel">
          <div style={{ display: 'flex', gap: 8, alignItems: 'center' }}>
            <span className="quor-pill success">{t('v12.transferReadyPill', { size: formatByteSize(offer.size_bytes), secs: secondsLeft })}</span>
            <button
              type="button"
              className="quor-btn"
              onClick={() => void copyTextToClipboard(offer.transfer_uri).then((ok) => ok && flashCopied(true))}
            >
              {copied ? <Check size={14} aria-hidden="true" /> : <Copy size={14} aria-hidden="true" />}
              {copied ? t('sidebar.copied') : t('v12.copyTransferUri')}
            </button>
          </div>
          <div className="proof-wire">{offer.transfer_uri}</div>
          <span>
            {t('v12.pairingCodeLabel')}: <span className="mono">{offer.pairing_code}</span>
          </span>
        </div>
      )}
    </FoldOut>
  );
}

export function StoragePanel({ stats, onReload }: { stats: VaultStorageStats; onReload: () => Promise<void> }) {
  const { t } = useTranslation();
  const { busy, status, run } = usePanel('storage');
  const compact = () => {
    if (!isInsideShell() || busy) return;
    void run(async () => {
      const report = await nativeApi.compactVault();
      await onReload();
      return t('v9.compactDone', {
        before: formatByteSize(report.bytes_before),
        after: formatByteSize(report.bytes_after),
        cleaned: report.expired_purged + report.stale_chunks_removed + report.orphaned_removed,
        time: formatStatusTime(),
      });
    });
  };
  const cell = (label: string, value: string) => (
    <div className="storage-stat-cell">
      <div className="stat-lbl">{label}</div>
      <div className="mono">{value}</div>
    </div>
  );
  return (
    <FoldOut
      fold="storage"
      summary={
        <summary style={{ cursor: 'pointer', fontWeight: 650 }}>
          {t('v9.storageTitle')} · {formatByteSize(stats.db_bytes)}
        </summary>
      }
    >
      <div className="storage-stats-grid">
        {cell(t('v9.statDiskSize'), formatByteSize(stats.db_bytes))}
        {cell(t('v9.statMessages'), String(stats.dm_messages_count + stats.space_messages_count))}
        {cell(t('v9.statAttachments'), `${stats.attachments_count} (${formatByteSize(stats.attachments_bytes)})`)}
        {cell(t('v9.statStarred'), String(stats.starred_count))}
      </div>
      <div>
        <BusyButton busy={busy} icon={HardDrive} className="quor-btn" onClick={compact}>
          {busy ? t('v9.compactingStep') : t('v9.compactBtn')}
        </BusyButton>
      </div>
      <StatusLine status={status} />
    </FoldOut>
  );
}
