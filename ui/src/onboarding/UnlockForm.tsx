import { useState, type FormEvent } from 'react';
import { Lock } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { BusyButton, ErrorBox } from '../components/FormParts';
import { useAppStore } from '../store/appStore';
import { useBusyAction } from '../components/useBusyAction';

export function UnlockForm() {
  const { t } = useTranslation();
  const status = useAppStore((s) => s.vaultStatus);
  const replaced = useAppStore((s) => s.vaultReplaced);
  const unlockVault = useAppStore((s) => s.unlockVault);
  const [passphrase, setPassphrase] = useState('');
  const { busy, error, run } = useBusyAction();

  const submit = (event: FormEvent) => {
    event.preventDefault();
    // The passphrase goes exactly as typed; any failure reads as a wrong passphrase.
    void run(() => unlockVault(passphrase), () => t('onboarding.wrongPassphrase'));
  };

  return (
    <form className="onboarding-form" onSubmit={submit}>
      <div>
        <h2>{t('onboarding.unlockTitle')}</h2>
        <p className="field-hint">{t('onboarding.unlockSubtitle')}</p>
      </div>
      {replaced && (
        <p role="status" className="status-inline ok">
          {t('vaultReplace.doneLocked')}
        </p>
      )}
      {status?.peer_id && (
        <span className="quor-pill mono">
          {status.display_name ?? ''} · {status.peer_id}
        </span>
      )}
      <div className="field-group">
        <label htmlFor="unlock-pass">{t('onboarding.passphrase')}</label>
        <input
          id="unlock-pass"
          className="quor-input"
          type="password"
          required
          autoFocus
          autoComplete="current-password"
          value={passphrase}
          onChange={(e) => setPassphrase(e.target.value)}
        />
      </div>
      <ErrorBox error={error} />
      <BusyButton type="submit" className="quor-btn quor-btn-primary" busy={busy} icon={Lock}>
        {t('onboarding.unlockButton')}
      </BusyButton>
    </form>
  );
}
