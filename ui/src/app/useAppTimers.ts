import { useEffect, useMemo } from 'react';
import { isInsideShell, nativeApi, setWindowTitle } from '../native';
import { useAppStore } from '../store/appStore';
import { pageMediaHooks } from '../store/mediaHooks';
import { useSpaceStore } from '../store/spaceStore';
import { handleShortcut } from './shortcuts';
import { unreadTotal, windowTitle } from './windowTitle';

export const PURGE_INTERVAL_MS = 10_000;
export const IDLE_CHECK_MS = 30_000;

/** Keeps the document and window title in step with the unread total. */
export function useWindowTitle(): void {
  const contacts = useAppStore((s) => s.contacts);
  const spaces = useSpaceStore((s) => s.spaces);
  const total = useMemo(() => unreadTotal(contacts, spaces), [contacts, spaces]);
  useEffect(() => {
    const title = windowTitle(total);
    document.title = title;
    setWindowTitle(title);
  }, [total]);
}

export function useShortcuts(): void {
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      handleShortcut(event, useAppStore.getState(), useSpaceStore.getState());
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, []);
}

/** A call placed, ringing or running, or a huddle joined: the user is there even without touching the window. */
function mediaSessionLive(): boolean {
  return pageMediaHooks.calls().phase !== 'idle' || pageMediaHooks.huddles().activeHuddle !== null;
}

/** Locks a passphrase-protected vault after the chosen idle minutes (checked every 30 s). */
export function useIdleLock(): void {
  const unlocked = useAppStore((s) => s.vaultStatus?.unlocked === true);
  const protectedByPassphrase = useAppStore((s) => s.profile?.passphrase_protected === true);
  const minutes = useAppStore((s) => s.autoLockMinutes);
  useEffect(() => {
    if (!unlocked || !protectedByPassphrase || !(minutes > 0)) return;
    let lastActivity = Date.now();
    const onActivity = () => {
      lastActivity = Date.now();
    };
    window.addEventListener('pointerdown', onActivity, { passive: true });
    window.addEventListener('keydown', onActivity, { passive: true });
    const interval = setInterval(() => {
      if (mediaSessionLive()) onActivity();
      if (Date.now() - lastActivity >= minutes * 60_000) void useAppStore.getState().lockVault().catch(() => {});
    }, IDLE_CHECK_MS);
    return () => {
      clearInterval(interval);
      window.removeEventListener('pointerdown', onActivity);
      window.removeEventListener('keydown', onActivity);
    };
  }, [unlocked, protectedByPassphrase, minutes]);
}

/** Whether anything loaded can expire, so the purge timer must run. */
function useExpiryWatch(): boolean {
  const unlocked = useAppStore((s) => s.vaultStatus?.unlocked === true);
  const contacts = useAppStore((s) => s.contacts);
  const messagesByPeer = useAppStore((s) => s.messagesByPeer);
  const spaces = useSpaceStore((s) => s.spaces);
  const messagesByChannel = useSpaceStore((s) => s.messagesByChannel);
  const repliesByThread = useSpaceStore((s) => s.repliesByThread);
  return useMemo(() => {
    if (!unlocked) return false;
    const expiring = (lists: Record<string, { expires_at_ms: number | null }[]>) =>
      Object.values(lists).some((list) => list.some((m) => m.expires_at_ms !== null));
    return (
      contacts.some((c) => c.disappearing_ttl_secs > 0) ||
      spaces.some((s) => s.channels.some((c) => c.disappearing_ttl_secs > 0)) ||
      expiring(messagesByPeer) ||
      expiring(messagesByChannel) ||
      expiring(repliesByThread)
    );
  }, [unlocked, contacts, messagesByPeer, spaces, messagesByChannel, repliesByThread]);
}

/** Purges expired messages every 10 s while anything can expire, and reloads what is open. */
export function usePurgeTimer(): void {
  const watch = useExpiryWatch();
  const selectedPeerId = useAppStore((s) => s.selectedPeerId);
  const spaceId = useSpaceStore((s) => s.selectedSpaceId);
  const channelId = useSpaceStore((s) => s.selectedChannelId);
  const rootId = useSpaceStore((s) => s.activeThreadRootId);
  useEffect(() => {
    if (!watch || !isInsideShell()) return;
    const interval = setInterval(() => {
      void (async () => {
        const removed = await nativeApi.purgeExpiredMessages();
        if (removed <= 0) return;
        if (selectedPeerId !== null) await useAppStore.getState().refreshMessagesForPeer(selectedPeerId);
        await useSpaceStore.getState().refreshSpaces();
        if (spaceId !== null && channelId !== null && rootId !== null) {
          await useSpaceStore.getState().openThread(spaceId, channelId, rootId);
        }
      })().catch(() => {});
    }, PURGE_INTERVAL_MS);
    return () => clearInterval(interval);
  }, [watch, selectedPeerId, spaceId, channelId, rootId]);
}
