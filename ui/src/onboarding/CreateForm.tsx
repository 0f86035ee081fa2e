import { useState, type FormEvent } from 'react';
import { KeyRound } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { hostedRelayUrl, localRelayUrl } from '../native';
import type { TransportMode } from '../native/types';
import { BusyButton, ErrorBox } from '../components/FormParts';
import { useAppStore } from '../store/appStore';
import { createVaultInput } from './createVaultInput';
import { useBusyAction } from '../components/useBusyAction';

const MODES: { mode: TransportMode; label: string; description: string }[] = [
  { mode: 'server_only', label: 'modes.serverOnly', description: 'modes.serverOnlyDesc' },
  { mode: 'hybrid', label: 'modes.hybrid', description: 'modes.hybridDesc' },
  { mode: 'lan_only', label: 'modes.lanOnly', description: 'modes.lanOnlyDesc' },
];

export function CreateForm({ insideShell }: { insideShell: boolean }) {
  const { t } = useTranslation();
  const initializeVault = useAppStore((s) => s.initializeVault);
  const [displayName, setDisplayName] = useState('');
  const [passphrase, setPassphrase] = useState('');
  const [transportMode, setTransportMode] = useState<TransportMode>('server_only');
  const [relayUrl, setRelayUrl] = useState(hostedRelayUrl);
  const [relayToken, setRelayToken] = useState('');
  const [startEmbedded, setStartEmbedded] = useState(false);
  const { busy, error, run } = useBusyAction();
  const chosen = MODES.find((m) => m.mode === transportMode) ?? MODES[0]!;

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!insideShell) return;
    const input = createVaultInput({ displayName, passphrase, transportMode, relayUrl, relayToken, startEmbedded });
    void run(() => initializeVault(input));
  };

  const preset = (url: string, number: 1 | 2, label: string) => {
    const marked = relayUrl === url;
    const style = marked ? (number === 1 ? ' quor-btn-primary' : ' quor-btn-accent') : '';
    return (
      <button type="button" className={`quor-btn${style}`} aria-pressed={marked} onClick={() => setRelayUrl(url)}>
        {`${number}. `}
        {t(label)}
      </button>
    );
  };

  return (
    <form className="onboarding-form" onSubmit={submit}>
      <div>
        <h2>{t('onboarding.createTitle')}</h2>
        <p className="field-hint">{t('onboarding.createSubtitle')}</p>
      </div>
      <div className="field-group">
        <label htmlFor="create-name">{t('onboarding.displayName')}</label>
        <input
          id="create-name"
          className="quor-input"
          autoFocus
          placeholder={t('onboarding.displayNamePlaceholder')}
          value={displayName}
          onChange={(e) => setDisplayName(e.target.value)}
        />
      </div>
      <div className="field-group">
        <span className="field-label">{t('modes.label')}</span>
        <div className="mode-grid">
          {MODES.map(({ mode, label }) => (
            <button
              key={mode}
              type="button"
              className={`mode-card${mode === transportMode ? ' is-active' : ''}`}
              aria-pressed={mode === transportMode}
              onClick={() => setTransportMode(mode)}
            >
              {t(label)}
            </button>
          ))}
        </div>
        <p className="field-hint">{t(chosen.description)}</p>
      </div>
      {transportMode !== 'lan_only' && (
        <div className="glass-panel">
          {!startEmbedded && (
            <div className="field-group">
              <label htmlFor="create-relay">{t('onboarding.relayUrl')}</label>
              <div className="preset-row">
                {preset(hostedRelayUrl, 1, 'network.presetZinthorCloud')}
                {preset(localRelayUrl, 2, 'network.presetZinthorLocal')}
              </div>
              <input
                id="create-relay"
                className="quor-input mono"
                type="url"
                placeholder={t('onboarding.relayUrlPlaceholder')}
                value={relayUrl}
                onChange={(e) => setRelayUrl(e.target.value)}
              />
            </div>
          )}
          <div className="field-group">
            <label htmlFor="create-token">{t('onboarding.relayToken')}</label>
            <input
              id="create-token"
              className="quor-input mono"
              type="password"
              autoComplete="off"
              placeholder={t('onboarding.relayTokenPlaceholder')}
              value={relayToken}
              onChange={(e) => setRelayToken(e.target.value)}
            />
            <p className="field-hint">{t('onboarding.relayHint')}</p>
          </div>
          <label className="check-row">
            <input type="checkbox" checked={startEmbedded} onChange={(e) => setStartEmbedded(e.target.checked)} />
            {t('onboarding.startEmbeddedNow')}
          </label>
        </div>
      )}
      <div className="field-group">
        <label htmlFor="create-pass">{t('onboarding.passphrase')}</label>
        <input
          id="create-pass"
          className="quor-input"
          type="password"
          autoComplete="new-password"
          placeholder={t('onboarding.passphrasePlaceholder')}
          value={passphrase}
          onChange={(e) => setPassphrase(e.target.value)}
        />
        <p className="field-hint">{t('onboarding.passphraseHint')}</p>
      </div>
      <ErrorBox error={error} />
      <BusyButton type="submit" className="quor-btn quor-btn-primary" busy={busy} disabled={!insideShell} icon={KeyRound}>
        {t('onboarding.createButton')}
      </BusyButton>
    </form>
  );
}
