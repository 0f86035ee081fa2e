import { useTranslation } from 'react-i18next';
import { roleLabelKey } from '../store/spaceRoles';

const KNOWN_ROLES = new Set(['owner', 'admin', 'moderator', 'member', 'guest']);

export function RoleBadge({ role }: { role: string }) {
  const { t } = useTranslation();
  const shown = KNOWN_ROLES.has(role) ? role : 'member';
  return <span className={`role-badge role-${shown}`}>{t(roleLabelKey(role))}</span>;
}
