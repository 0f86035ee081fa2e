import { useState } from 'react';
import { Archive, Laptop, Upload } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { openFileDialog } from '../native';
import { BusyButton, ErrorBox } from '../components/FormParts';
import { useAppStore } from '../store/appStore';
import { MIN_BACKUP_PASSPHRASE_LENGTH, passphraseLength } from './createVaultInput';
import { useBusyAction } from '../components/useBusyAction';
import { useReplaceVaultConfirm } from '../components/ReplaceVaultConfirm';

const BACKUP_FILTER = { name: 'QuorVault', extensions: ['quorvault'] };

export function RestoreFoldout({ insideShell }: { insideShell: boolean }) {
  const { t } = useTranslation();
  const restoreFromBackup = useAppStore((s) => s.restoreFromBackup);
  const [passphrase, setPassphrase] = useState('');
  const { busy, error, setError, run } = useBusyAction();
  const { confirmReplace, confirmDialog } = useReplaceVaultConfirm();

  const restore = async () => {
    if (!insideShell) return;
    const trimmed = passphrase.trim();
    if (passphraseLength(trimmed) < MIN_BACKUP_PASSPHRASE_LENGTH) {
      setError(t('v4.backupPassShort'));
      return;
    }
    const path = await openFileDialog({ filters: [BACKUP_FILTER] }).catch(() => null);
    if (path === null || !(await confirmReplace())) return;
    await run(async () => {
      await restoreFromBackup(trimmed, path);
      setPassphrase('');
    });
  };

  return (
    <details className="glass-panel">
      <summary>
        <Archive size={16} aria-hidden="true" /> {t('v4.onboardingRestoreToggle')}
      </summary>
      <form
        className="foldout-form"
        onSubmit={(e) => {
          e.preventDefault();
          if (!busy) void restore();
        }}
      >
        <p className="field-hint">{t('v4.backupDesc')}</p>
        <input
          className="quor-input"
          type="password"
          autoComplete="off"
          aria-label={t('v4.backupPassPlaceholder')}
          placeholder={t('v4.backupPassPlaceholder')}
          value={passphrase}
          onChange={(e) => setPassphrase(e.target.value)}
        />
        <ErrorBox error={error} />
        <BusyButton type="submit" className="quor-btn" busy={busy} disabled={!insideShell} icon={Upload}>
          {busy ? t('v4.backupRestoring') : t('v4.restoreBackupBtn')}
        </BusyButton>
      </form>
      {confirmDialog}
    </details>
  );
}

export function TransferFoldout({ insideShell }: { insideShell: boolean }) {
  const { t } = useTranslation();
  const receiveDeviceTransfer = useAppStore((s) => s.receiveDeviceTransfer);
  const [link, setLink] = useState('');
  const { busy, error, run } = useBusyAction();
  const { confirmReplace, confirmDialog } = useReplaceVaultConfirm();

  const receive = async () => {
    if (!(await confirmReplace())) return;
    await run(async () => {
      // No pairing code here: only a transfer link, which carries its own, can succeed.
      await receiveDeviceTransfer(link.trim());
      setLink('');
    });
  };

  return (
    <details className="glass-panel">
      <summary>
        <Laptop size={16} aria-hidden="true" /> {t('v12.onboardingTransferToggle')}
      </summary>
      <form
        className="foldout-form"
        onSubmit={(e) => {
          e.preventDefault();
          if (link.trim() !== '' && insideShell && !busy) void receive();
        }}
      >
        <p className="field-hint">{t('v12.onboardingTransferDesc')}</p>
        <input
          className="quor-input mono"
          aria-label={t('v12.onboardingTransferToggle')}
          placeholder="quorvane://transfer/…"
          value={link}
          onChange={(e) => setLink(e.target.value)}
        />
        <ErrorBox error={error} />
        <BusyButton
          className="quor-btn quor-btn-accent"
          busy={busy}
          disabled={link.trim() === '' || !insideShell}
          icon={Laptop}
          type="submit"
        >
          {busy ? t('v12.receivingTransfer') : t('v12.receiveTransferBtn')}
        </BusyButton>
      </form>
      {confirmDialog}
    </details>
  );
}
