import type { AppStore } from '../store/appStore';
import type { SpaceStore } from '../store/spaceStore';

type ShortcutEvent = Pick<KeyboardEvent, 'key' | 'metaKey' | 'ctrlKey' | 'shiftKey' | 'altKey' | 'preventDefault'>;

function step<T>(items: readonly T[], current: number, down: boolean): T | undefined {
  if (current < 0) return items[0];
  return items[(current + (down ? 1 : items.length - 1)) % items.length];
}

/**
 * The page's keyboard shortcuts; the first matching row wins. Returns whether the key was handled.
 */
export function handleShortcut(event: ShortcutEvent, app: AppStore, spaces: SpaceStore): boolean {
  const mod = event.metaKey || event.ctrlKey;
  const key = event.key.toLowerCase();
  const take = () => {
    event.preventDefault();
    return true;
  };

  if (mod && key === ',') {
    app.setActiveModal('settings');
    return take();
  }
  if (mod && key === 'k') {
    app.setActiveModal('quickSearch');
    return take();
  }
  if (mod && key === 'b') {
    app.setActiveModal('starred');
    return take();
  }
  if (mod && event.shiftKey && key === 'l') {
    if (!app.profile?.passphrase_protected) return false;
    event.preventDefault();
    void app.lockVault().catch(() => {});
    return true;
  }
  if (mod && !event.shiftKey && !event.altKey && /^[1-9]$/.test(key)) {
    const n = Number(key);
    if (n === 1) {
      event.preventDefault();
      app.setActiveModal(null);
      spaces.setSpaceModal(null);
      spaces.setActiveSection('dm');
      return true;
    }
    const space = spaces.spaces[n - 2];
    if (!space) return false;
    event.preventDefault();
    app.setActiveModal(null);
    spaces.setSpaceModal(null);
    void spaces.selectSpace(space.space_id).catch(() => {});
    return true;
  }
  if (event.altKey && (event.key === 'ArrowDown' || event.key === 'ArrowUp')) {
    const down = event.key === 'ArrowDown';
    if (spaces.activeSection === 'space') {
      const channels = spaces.spaces.find((s) => s.space_id === spaces.selectedSpaceId)?.channels ?? [];
      if (channels.length === 0 || spaces.selectedSpaceId === null) return false;
      const current = channels.findIndex((c) => c.channel_id === spaces.selectedChannelId);
      const next = step(channels, current, down);
      event.preventDefault();
      if (next) void spaces.selectChannel(spaces.selectedSpaceId, next.channel_id).catch(() => {});
      return true;
    }
    if (app.contacts.length === 0) return false;
    const current = app.contacts.findIndex((c) => c.peer_id === app.selectedPeerId);
    const next = step(app.contacts, current, down);
    event.preventDefault();
    if (next) void app.selectContact(next.peer_id).catch(() => {});
    return true;
  }
  return false;
}
