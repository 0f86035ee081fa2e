import { Globe, Radio, Server, Wifi, type LucideIcon } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import type { SpaceTransportPolicy } from '../native/types';
import { policyLabelKey } from '../store/spaceRoles';
import { TRANSPORT_POLICIES } from './transportChoice';

const POLICY_LOOKS: Record<SpaceTransportPolicy, { icon: LucideIcon; colour: string; description: string }> = {
  zinthoral_server: { icon: Globe, colour: 'var(--accent)', description: 'spaces.policies.zinthoralServerDesc' },
  hybrid: { icon: Radio, colour: 'var(--success)', description: 'spaces.policies.hybridDesc' },
  custom_server: { icon: Server, colour: 'var(--warning)', description: 'spaces.policies.customServerDesc' },
  lan_only: { icon: Wifi, colour: 'var(--fg-secondary)', description: 'spaces.policies.lanOnlyDesc' },
};

/** The four transport policies as a two-by-two grid of cards. */
export function PolicyCards(props: {
  value: SpaceTransportPolicy;
  onChoose: (policy: SpaceTransportPolicy) => void;
  withDescriptions: boolean;
  disabled?: boolean;
}) {
  const { t } = useTranslation();
  return (
    <div className="space-policy-grid">
      {TRANSPORT_POLICIES.map((policy) => {
        const { icon: Icon, colour, description } = POLICY_LOOKS[policy];
        const active = policy === props.value;
        return (
          <button
            key={policy}
            type="button"
            className={`mode-card${active ? ' is-active' : ''}`}
            aria-pressed={active}
            disabled={props.disabled}
            onClick={() => props.onChoose(policy)}
          >
            <span style={{ display: 'flex', alignItems: 'center', gap: 6 }}>
              <Icon size={15} color={colour} aria-hidden="true" />
              {t(policyLabelKey(policy) ?? '')}
            </span>
            {props.withDescriptions && (
              <span className="field-hint" style={{ display: 'block', marginTop: 4, fontWeight: 400 }}>
                {t(description)}
              </span>
            )}
          </button>
        );
      })}
    </div>
  );
}
