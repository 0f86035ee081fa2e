import { Hash, Megaphone } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import type { ChannelWritePolicy } from '../native/types';

const CHOICES: { policy: ChannelWritePolicy; title: string; description: string }[] = [
  { policy: 'all_members', title: 'spaces.policyAllMembers', description: 'spaces.policyAllMembersDesc' },
  { policy: 'moderators_and_above', title: 'spaces.policyAnnouncement', description: 'spaces.policyAnnouncementDesc' },
];

/** A channel's posting permission as two cards side by side. */
export function WritePolicyCards(props: { value: ChannelWritePolicy; onChoose: (policy: ChannelWritePolicy) => void }) {
  const { t } = useTranslation();
  return (
    <div className="space-policy-grid">
      {CHOICES.map(({ policy, title, description }) => {
        const active = policy === props.value;
        const Icon = policy === 'all_members' ? Hash : Megaphone;
        return (
          <button key={policy} type="button" className={`mode-card${active ? ' is-active' : ''}`} aria-pressed={active} onClick={() => props.onChoose(policy)}>
            <span style={{ display: 'flex', alignItems: 'center', gap: 6 }}>
              <Icon size={15} color={policy === 'all_members' ? 'var(--accent)' : 'var(--warning)'} aria-hidden="true" />
              {t(title)}
            </span>
            <span className="field-hint" style={{ display: 'block', marginTop: 4, fontWeight: 400 }}>
              {t(description)}
            </span>
          </button>
        );
      })}
    </div>
  );
}
