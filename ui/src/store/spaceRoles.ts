import type { ChannelWritePolicy, SpaceRole, SpaceTransportPolicy } from '../native/types';

// The page's workspace role rules. The page hides what they deny; the native side checks again.

export function isModeratorOrAbove(role: SpaceRole): boolean {
  return role === 'owner' || role === 'admin' || role === 'moderator';
}

export const canInviteMembers = isModeratorOrAbove;

export function isAdminOrAbove(role: SpaceRole): boolean {
  return role === 'owner' || role === 'admin';
}

/** Whether a member of this role may post top-level messages in a channel with this policy. */
export function canPostTopLevel(role: SpaceRole, policy: ChannelWritePolicy): boolean {
  return policy === 'all_members' || isModeratorOrAbove(role);
}

/** Whether the viewer may change the role of, or remove, the member of a row. */
export function canManageMember(viewer: SpaceRole, member: SpaceRole, isSelf: boolean): boolean {
  return isAdminOrAbove(viewer) && !isSelf && member !== 'owner' && (viewer === 'owner' || member !== 'admin');
}

/** Roles a member row's list offers. */
export function assignableRoles(viewer: SpaceRole): SpaceRole[] {
  return viewer === 'owner' ? ['admin', 'moderator', 'member', 'guest'] : ['moderator', 'member', 'guest'];
}

/** Roles an invitation may give. */
export function invitableRoles(viewer: SpaceRole): SpaceRole[] {
  const roles: SpaceRole[] = [];
  if (viewer === 'owner') roles.push('admin');
  if (isAdminOrAbove(viewer)) roles.push('moderator');
  if (canInviteMembers(viewer)) roles.push('member', 'guest');
  return roles;
}

/** Whether every envelope of an administrative change was handed over. */
export function deliveredToAll(result: { delivered_to: number; total_recipients: number }): boolean {
  return result.delivered_to >= result.total_recipients;
}

export function roleLabelKey(role: string): string {
  switch (role) {
    case 'owner':
    case 'admin':
    case 'moderator':
    case 'guest':
      return `spaces.roles.${role}`;
    default:
      return 'spaces.roles.member';
  }
}

const POLICY_LABEL_KEYS: Record<SpaceTransportPolicy, string> = {
  zinthoral_server: 'spaces.policies.zinthoralServer',
  hybrid: 'spaces.policies.hybrid',
  custom_server: 'spaces.policies.customServer',
  lan_only: 'spaces.policies.lanOnly',
};

export function policyLabelKey(policy: string): string | null {
  return Object.hasOwn(POLICY_LABEL_KEYS, policy) ? POLICY_LABEL_KEYS[policy as SpaceTransportPolicy] : null;
}

/** The local time of day with seconds, for result texts. */
export function clockTime(date = new Date()): string {
  try {
    return date.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' });
  } catch {
    return '';
  }
}
