import { useId, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { TextField } from '../components/FormParts';
import type { TransportForm } from './transportChoice';

/** A company relay deployed under its route, or a LAN device's built-in server, which answers at its root. */
const CUSTOM_SERVER_PLACEHOLDER = 'https://relay.example.com/api/quorvane · http://192.168.1.20:49160';

/** The self-hosted relay's address, access token and LAN option, for the custom-server policy. */
export function CustomServerFields(props: {
  form: TransportForm;
  onChange: (patch: Partial<TransportForm>) => void;
  tokenPlaceholder: string;
  disabled?: boolean;
  children?: ReactNode;
}) {
  const { t } = useTranslation();
  const id = useId();
  const { form, onChange, disabled } = props;
  return (
    <div className="glass-panel">
      <TextField
        id={`${id}-url`}
        label={t('spaces.customUrlLabel')}
        mono
        type="url"
        disabled={disabled}
        placeholder={CUSTOM_SERVER_PLACEHOLDER}
        value={form.relayUrl}
        onChange={(relayUrl) => onChange({ relayUrl })}
      />
      <TextField
        id={`${id}-token`}
        label={t('network.serverTokenLabel')}
        mono
        type="password"
        disabled={disabled}
        placeholder={props.tokenPlaceholder}
        value={form.token}
        onChange={(token) => onChange({ token })}
      />
      <label className="check-row">
        <input type="checkbox" disabled={disabled} checked={form.alsoLan} onChange={(e) => onChange({ alsoLan: e.target.checked })} />
        {t('spaces.allowLanHybridToggle')}
      </label>
      {props.children}
    </div>
  );
}
