import { useEffect } from 'react';
import { DISCONNECTED_EVENT, RECONNECTED_EVENT } from '../native';
import { COLOR_SCHEME_KEY } from '../prefs/keys';
import { colorSchemeFromStoredValue, showColorScheme } from '../prefs/preferences';
import { useCallStore } from '../calls/callStore';
import { useHuddleStore } from '../calls/huddleStore';
import type { ReceiptEventDto, StoredMessage, StoredSpaceMessage, UploadProgressEventDto } from '../native/types';
import { useSettingsDialogStore } from '../settings/settingsDialogStore';
import { useAppStore } from '../store/appStore';
import { useSpaceStore } from '../store/spaceStore';
import { createFrameBatch } from './frameBatch';
import { subscribePageEvents } from './pageEvents';
import { createTypingTimers } from './typingTimers';

const ignoreFailure = () => {};

/** Routes the eleven page events to their stores and installs the page-wide window listeners. */
export function usePageEvents(): void {
  useEffect(() => {
    const app = useAppStore.getState;
    const spaces = useSpaceStore.getState;
    const typing = createTypingTimers((peerId, on) => app().setPeerTyping(peerId, on));
    const incoming = createFrameBatch<StoredMessage>((batch) => void app().receiveIncomingMessages(batch).catch(ignoreFailure));
    const receipts = createFrameBatch<ReceiptEventDto>((batch) => app().applyReceipts(batch));
    const uploads = createFrameBatch<UploadProgressEventDto>((batch) => app().applyUploadProgress(batch));
    // Each mutation event asks for a reload of its conversation; one reload per peer and frame is enough.
    const mutated = createFrameBatch<string>((peers) => {
      for (const peerId of new Set(peers)) void app().refreshMessagesForPeer(peerId).catch(ignoreFailure);
    });
    const incomingPosts = createFrameBatch<StoredSpaceMessage>(
      (batch) => void spaces().receiveIncomingSpaceMessages(batch).catch(ignoreFailure),
    );
    const unsubscribe = subscribePageEvents({
      message: (m) => incoming.push(m),
      receipt: (r) => receipts.push(r),
      typing: (t) => typing.onTyping(t.peer_id, t.is_typing),
      networkChanged: () => void app().refreshNetwork().catch(ignoreFailure),
      dmMutated: (d) => mutated.push(d.peer_id),
      uploadProgress: (u) => uploads.push(u),
      callSignal: (s) => void useCallStore.getState().handleIncomingSignal(s).catch(ignoreFailure),
      spaceUpdated: () => void spaces().refreshSpaces().catch(ignoreFailure),
      spaceMessage: (m) => incomingPosts.push(m),
      spaceHuddle: (h) => void useHuddleStore.getState().handleIncomingHuddleEvent(h).catch(ignoreFailure),
      transferEnded: (e) => useSettingsDialogStore.getState().noteTransferEnded(e),
    });
    const onStorage = (event: StorageEvent) => {
      if (event.key === COLOR_SCHEME_KEY) showColorScheme(colorSchemeFromStoredValue(event.newValue));
    };
    // A reload or a closed window ends the call and the huddle out loud, so the others need not
    // wait for their connections to notice.
    const onBeforeUnload = () => {
      void useCallStore.getState().hangup().catch(ignoreFailure);
      useCallStore.getState().forceCleanup();
      void useHuddleStore.getState().leaveHuddle().catch(ignoreFailure);
      useHuddleStore.getState().forceCleanup();
    };
    const onDisconnected = () => app().noteProgramLost();
    const onReconnected = () => void app().noteProgramBack().catch(ignoreFailure);
    window.addEventListener('storage', onStorage);
    window.addEventListener('beforeunload', onBeforeUnload);
    window.addEventListener(DISCONNECTED_EVENT, onDisconnected);
    window.addEventListener(RECONNECTED_EVENT, onReconnected);
    return () => {
      unsubscribe();
      incoming.cancel();
      incomingPosts.cancel();
      receipts.cancel();
      uploads.cancel();
      mutated.cancel();
      typing.cancelAll();
      window.removeEventListener('storage', onStorage);
      window.removeEventListener('beforeunload', onBeforeUnload);
      window.removeEventListener(DISCONNECTED_EVENT, onDisconnected);
      window.removeEventListener(RECONNECTED_EVENT, onReconnected);
    };
  }, []);
}
