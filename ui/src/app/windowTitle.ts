import type { ContactRecord, SpaceSummary } from '../native/types';

export const PRODUCT_NAME = 'Quorvane';

/** Unread messages of unmuted conversations plus unread channel messages of every workspace. */
export function unreadTotal(
  contacts: readonly Pick<ContactRecord, 'unread_count' | 'is_muted'>[],
  spaces: readonly Pick<SpaceSummary, 'unread_total'>[],
): number {
  let total = 0;
  for (const contact of contacts) if (!contact.is_muted) total += contact.unread_count ?? 0;
  for (const space of spaces) total += space.unread_total ?? 0;
  return total;
}

export function windowTitle(unread: number): string {
  return unread > 0 ? `(${unread}) ${PRODUCT_NAME}` : PRODUCT_NAME;
}
