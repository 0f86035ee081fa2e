import type { ContactRecord } from '../native/types';

/** Up to two initials of a contact's name; "O" when it has none. */
export function contactInitials(name: string): string {
  const words = name.trim().split(/\s+/).filter((w) => w !== '');
  const initials = words
    .slice(0, 2)
    .map((w) => String.fromCodePoint(w.codePointAt(0) ?? 0).toUpperCase())
    .join('');
  return initials === '' ? 'O' : initials;
}

/** The contacts the sidebar lists, in the store's order. */
export function visibleContacts(contacts: readonly ContactRecord[], search: string, unreadOnly: boolean): ContactRecord[] {
  const q = search.trim().toLowerCase();
  return contacts.filter(
    (c) =>
      (!unreadOnly || c.unread_count > 0) &&
      (q === '' || c.display_name.toLowerCase().includes(q) || c.peer_id.toLowerCase().includes(q)),
  );
}
