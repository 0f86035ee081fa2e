import type { ContactRecord, NetworkStatusDto } from '../native/types';

/** Up to two upper-cased initials of a workspace name; "S" when it has none. */
export function spaceInitials(name: string): string {
  const words = name.trim().split(/\s+/).filter((w) => w !== '');
  const initials = words
    .slice(0, 2)
    .map((w) => String.fromCodePoint(w.codePointAt(0) ?? 0).toUpperCase())
    .join('');
  return initials === '' ? 'S' : initials;
}

const GRADIENTS = [
  ['#2d73c4', '#5cc4ff'],
  ['#0d9488', '#3ee6a8'],
  ['#6366f1', '#a78bfa'],
  ['#d97706', '#fbbf24'],
  ['#db2777', '#fb7185'],
] as const;

/** A stable colour per workspace: a 31-multiplier hash over the id's UTF-16 code units picks one of five. */
export function spaceGradient(spaceId: string): string {
  let hash = 0;
  for (let i = 0; i < spaceId.length; i += 1) hash = (Math.imul(hash, 31) + spaceId.charCodeAt(i)) >>> 0;
  const [a, b] = GRADIENTS[hash % GRADIENTS.length]!;
  return `linear-gradient(135deg, ${a} 0%, ${b} 100%)`;
}

/** Whether any transport can carry messages right now. */
export function isOnline(network: NetworkStatusDto | null): boolean {
  if (!network) return false;
  return (
    network.relay_state === 'connected' ||
    network.embedded_relay_running ||
    (network.lan_enabled && network.lan_endpoint !== null && network.lan_endpoint !== '')
  );
}

export function directUnread(contacts: readonly ContactRecord[]): number {
  return contacts.reduce((sum, c) => (c.is_muted ? sum : sum + (c.unread_count ?? 0)), 0);
}

export function badgeText(count: number): string {
  return count > 99 ? '99+' : String(count);
}
