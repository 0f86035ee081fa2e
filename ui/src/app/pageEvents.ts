import { nativeApi, spaceApi, type Unsubscribe } from '../native';
import type {
  CallSignalEvent,
  DmMutatedEventDto,
  ReceiptEventDto,
  SpaceHuddleEvent,
  SpaceUpdatedEventDto,
  StoredMessage,
  StoredSpaceMessage,
  TransferEndedEventDto,
  TypingEventDto,
  UploadProgressEventDto,
} from '../native/types';

/** One handler per page event; the page root routes each to the store that owns it. */
export interface PageEventHandlers {
  message: (message: StoredMessage) => void;
  receipt: (receipt: ReceiptEventDto) => void;
  typing: (typing: TypingEventDto) => void;
  networkChanged: () => void;
  dmMutated: (mutation: DmMutatedEventDto) => void;
  uploadProgress: (progress: UploadProgressEventDto) => void;
  callSignal: (signal: CallSignalEvent) => void;
  spaceUpdated: (update: SpaceUpdatedEventDto) => void;
  spaceMessage: (message: StoredSpaceMessage) => void;
  spaceHuddle: (signal: SpaceHuddleEvent) => void;
  transferEnded: (ended: TransferEndedEventDto) => void;
}

type Subscribe = (handlers: PageEventHandlers) => Promise<Unsubscribe>;

const subscriptions: readonly Subscribe[] = [
  (h) => nativeApi.onIncomingMessage(h.message),
  (h) => nativeApi.onReceipt(h.receipt),
  (h) => nativeApi.onTyping(h.typing),
  (h) => nativeApi.onNetworkChanged(h.networkChanged),
  (h) => nativeApi.onDmMutated(h.dmMutated),
  (h) => nativeApi.onUploadProgress(h.uploadProgress),
  (h) => nativeApi.onCallSignal(h.callSignal),
  (h) => spaceApi.onSpaceUpdated(h.spaceUpdated),
  (h) => spaceApi.onSpaceMessage(h.spaceMessage),
  (h) => spaceApi.onSpaceHuddle(h.spaceHuddle),
  (h) => nativeApi.onTransferEnded(h.transferEnded),
];

/**
 * Subscribes the eleven page events. The returned function ends every subscription, including those
 * still being confirmed when it runs (their unsubscribe runs as soon as it arrives).
 */
export function subscribePageEvents(handlers: PageEventHandlers): () => void {
  let ended = false;
  const unsubscribes: Unsubscribe[] = [];
  for (const subscribe of subscriptions) {
    subscribe(handlers).then(
      (unsubscribe) => {
        if (ended) unsubscribe();
        else unsubscribes.push(unsubscribe);
      },
      () => {
        // a refused subscription leaves that event unheard; the rest of the page works
      },
    );
  }
  return () => {
    ended = true;
    for (const unsubscribe of unsubscribes.splice(0)) unsubscribe();
  };
}
