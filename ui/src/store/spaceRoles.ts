import type { ChannelWritePolicy, SpaceRole } from '../native/types';

export function isModeratorOrAbove(role: SpaceRole): boolean {
  return role === 'owner' || role === 'admin' || role === 'moderator';
}

/** Whether a member of this role may post top-level messages in a channel with this policy. */
export function canPostTopLevel(role: SpaceRole, policy: ChannelWritePolicy): boolean {
  return policy === 'all_members' || isModeratorOrAbove(role);
}
