import { create } from 'zustand';
import { CONNECTION_CLOSED_ERROR, isInsideShell, nativeApi, type NativeApi } from '../native';
import type {
  AttachmentUploadInput,
  ContactRecord,
  DeliveryState,
  DiagnosticsDto,
  InitializeVaultInput,
  LocalProfileSummary,
  MessageScope,
  NetworkStatusDto,
  ReceiptEventDto,
  StoredMessage,
  UploadProgressEventDto,
  UpdateSettingsInput,
  VaultStatus,
} from '../native/types';
import { playNotificationChime } from '../prefs/chime';
import {
  applyColorScheme,
  applyHighContrast,
  loadAutoLockMinutes,
  loadColorScheme,
  loadHighContrast,
  saveAutoLockMinutes,
  type ColorScheme,
} from '../prefs/preferences';
import { pageMediaHooks } from './mediaHooks';
import type { CallControl, HuddleControl, SpaceControl } from './peers';
import { coalescedRun } from './coalescedRun';
import { withReturnedInOrder, withReturnedText } from './drafts';
import { loadOlderUntil, loadOlderWindow, reaches, readBackTo, withEarlierKept, withEntry, type OlderRecords, type WindowReader } from './olderWindows';
import { createSendOrder } from './sendOrder';
import { reuseUnchanged } from './stableRecords';
import { useSpaceStore } from './spaceStore';

export type ActiveModal = 'addContact' | 'network' | 'settings' | 'quickSearch' | 'starred' | 'safetyNumber';

export interface AppState {
  loading: boolean;
  error: string | null;
  vaultStatus: VaultStatus | null;
  profile: LocalProfileSummary | null;
  contacts: ContactRecord[];
  selectedPeerId: string | null;
  messagesByPeer: Record<string, StoredMessage[]>;
  /** Per conversation: absent while older messages may exist and none are being read. */
  olderByPeer: Record<string, OlderRecords>;
  typingByPeer: Record<string, boolean>;
  network: NetworkStatusDto | null;
  diagnostics: DiagnosticsDto | null;
  activeModal: ActiveModal | null;
  showInspector: boolean;
  colorScheme: ColorScheme;
  highContrast: boolean;
  autoLockMinutes: number;
  highlightedMessageId: string | null;
  draftsByKey: Record<string, string>;
  /** A restore or a received transfer put another vault in place, and it has not been opened yet. */
  vaultReplaced: boolean;
  /** Texts whose send failed, by draft key, until the composer showing that draft takes them back. */
  returnedDrafts: Record<string, string>;
  /** By draft key: the failed texts a composer took back that still head its draft, in the order typed. */
  returnedHeads: Record<string, string>;
  /** Own files on their way, by message id: how many chunks a road confirmed, of how many. */
  uploadsById: Record<string, UploadProgress>;
  /** The page's connection to its program is open (false while the browser bridge reconnects). */
  programReachable: boolean;
  /** How often the connection to the program came back; a failure from before a return is stale. */
  reconnects: number;
}

export interface UploadProgress {
  confirmed: number;
  total: number;
}

export interface StarContext {
  peerId?: string;
  spaceId?: string;
  channelId?: string;
  threadRootId?: string;
}

/** The identity a restore or a received transfer would replace, with its message count when known. */
export interface VaultReplacement {
  displayName: string;
  peerId: string;
  messages: number | null;
}

export interface AppActions {
  bootstrap(): Promise<void>;
  initializeVault(input: InitializeVaultInput): Promise<void>;
  unlockVault(passphrase: string | null): Promise<void>;
  lockVault(): Promise<void>;
  /** The user has read that the vault was replaced. */
  dismissVaultReplaced(): void;
  changeVaultPassphrase(current: string | null, next: string | null): Promise<void>;
  setAutoLockMinutes(minutes: number): void;
  highlightMessage(id: string | null): void;
  setDraftForKey(key: string, text: string): void;
  /** Gives the text of a failed send back to the draft under `key`. */
  returnToDraft(key: string, text: string): void;
  /**
   * Takes the texts given back to the draft under `key` into `current`, that draft as its composer
   * shows it: the new text of the draft, or null when none wait.
   */
  takeReturnedDraft(key: string, current: string): string | null;
  refreshWorkspace(): Promise<void>;
  /** The connection to the program closed: nothing it reported can be vouched for until it is back. */
  noteProgramLost(): void;
  /** The connection is back: what was missed meanwhile is read again. */
  noteProgramBack(): Promise<void>;
  refreshNetwork(): Promise<void>;
  refreshDiagnostics(): Promise<void>;
  /** Opens a conversation: on its newest messages, or the one already open read again as far back as it was. */
  selectContact(peerId: string): Promise<void>;
  /** Puts the window of messages just older than the loaded ones before them. */
  loadOlderMessages(peerId: string): Promise<void>;
  /**
   * Opens the conversation and reads it back far enough to hold message `msgId`: until it is in,
   * or, with its send time, until the list reaches back before that time.
   */
  revealMessage(peerId: string, msgId: string, sentAtMs?: number | null): Promise<void>;
  addContactByInvite(uri: string): Promise<ContactRecord>;
  addContactByPeerId(peerId: string): Promise<ContactRecord>;
  addContactFromLan(url: string): Promise<ContactRecord>;
  setContactVerified(peerId: string, verified: boolean): Promise<void>;
  sendMessage(peerId: string, text: string): Promise<void>;
  sendDmRich(peerId: string, text: string, replyToMsgId: string | null, attachment: AttachmentUploadInput | null): Promise<void>;
  toggleDmReaction(peerId: string, msgId: string, emoji: string): Promise<void>;
  editDmMessage(peerId: string, msgId: string, newText: string): Promise<void>;
  deleteDmMessage(peerId: string, msgId: string): Promise<void>;
  setDmDisappearingTimer(peerId: string, ttlSecs: number): Promise<void>;
  openSelfNotes(): Promise<ContactRecord>;
  setContactMuted(peerId: string, muted: boolean): Promise<void>;
  setContactPinned(peerId: string, pinned: boolean): Promise<void>;
  renameContact(peerId: string, displayName: string): Promise<void>;
  setContactBlocked(peerId: string, blocked: boolean): Promise<void>;
  markAllConversationsRead(): Promise<number>;
  toggleStarredMessage(scope: MessageScope, msgId: string, context?: StarContext): Promise<boolean>;
  clearDmHistory(peerId: string): Promise<number>;
  deleteContact(peerId: string): Promise<void>;
  setReadReceiptsEnabled(enabled: boolean): Promise<void>;
  retryDmMessage(peerId: string, msgId: string): Promise<void>;
  /**
   * What a restore or a received transfer would put aside for good: the vault's identity and, while it is
   * unlocked, its number of messages. Null when the vault holds no identity, so nothing is lost.
   */
  describeVaultReplacement(): Promise<VaultReplacement | null>;
  restoreFromBackup(passphrase: string, path: string): Promise<VaultStatus>;
  receiveDeviceTransfer(uriOrUrl: string, pairingCode?: string | null): Promise<VaultStatus>;
  refreshMessagesForPeer(peerId: string): Promise<void>;
  receiveIncomingMessage(message: StoredMessage): Promise<void>;
  /** Applies a burst of incoming messages with one update and one contact-list reload. */
  receiveIncomingMessages(messages: readonly StoredMessage[]): Promise<void>;
  applyReceipt(receipt: ReceiptEventDto): void;
  /** Applies a burst of receipts with one update. */
  applyReceipts(receipts: readonly ReceiptEventDto[]): void;
  /** Takes the newest count of each file on its way; a file whose chunks are all confirmed is no longer listed. */
  applyUploadProgress(progress: readonly UploadProgressEventDto[]): void;
  setPeerTyping(peerId: string, typing: boolean): void;
  updateSettings(input: UpdateSettingsInput): Promise<void>;
  startEmbeddedRelay(port: number | null, accessToken: string | null, connectSelf: boolean): Promise<void>;
  stopEmbeddedRelay(): Promise<void>;
  replenishPrekeys(): Promise<void>;
  setActiveModal(modal: ActiveModal | null): void;
  /** Closes `modal` if it is still the open one; a dialog that another replaced leaves that one open. */
  closeModal(modal: ActiveModal): void;
  startCall(peerId: string, media: 'audio' | 'video'): Promise<void>;
  toggleInspector(): void;
  clearError(): void;
  setColorScheme(scheme: ColorScheme): void;
  setHighContrast(on: boolean): void;
}

export type AppStore = AppState & AppActions;

export interface AppStoreDeps {
  api: NativeApi;
  insideShell: () => boolean;
  spaces: () => SpaceControl;
  calls: () => CallControl;
  huddles: () => HuddleControl;
  chime: () => void;
  hasFocus: () => boolean;
}

/** How far the program's clock may lag the page's when a lost send is looked for (same machine). */
const SEND_CLOCK_SLACK_MS = 2_000;

/** How long a message jumped to from search stays highlighted. */
export const HIGHLIGHT_MS = 2_400;

const LOCKED_PREVIEW_STATUS: VaultStatus = {
  initialized: false,
  unlocked: false,
  passphrase_protected: false,
  peer_id: null,
  display_name: null,
};

/** Everything that belongs to one open vault; locking and restoring clear it. */
const closedVaultFields = {
  profile: null,
  contacts: [],
  selectedPeerId: null,
  messagesByPeer: {},
  olderByPeer: {},
  typingByPeer: {},
  draftsByKey: {},
  returnedDrafts: {},
  returnedHeads: {},
  uploadsById: {},
  activeModal: null,
  vaultReplaced: false,
} satisfies Partial<AppState>;

function errorText(reason: unknown): string {
  return typeof reason === 'string' ? reason : reason instanceof Error ? reason.message : String(reason);
}

function statusFromProfile(profile: LocalProfileSummary): VaultStatus {
  return {
    initialized: true,
    unlocked: true,
    passphrase_protected: profile.passphrase_protected,
    peer_id: profile.peer_id,
    display_name: profile.display_name,
  };
}

/**
 * States a read receipt may turn into "read" for the messages before the one it names: only what
 * left the device. One still waiting or failed was never received, keeps its state in the vault and
 * so its Retry here.
 */
const READABLE_STATES: ReadonlySet<string> = new Set(['sent_via_relay', 'sent_via_lan', 'delivered']);

/** Files larger than this travel in chunks after the message that announces them. */
const INLINE_FILE_BYTES = 65_536;

/**
 * Whether a read receipt may claim the message, by the vault's rule: a file sent in chunks is read
 * only once the peer said it holds it whole, which made it delivered.
 */
function heldWholeIfInChunks(m: StoredMessage): boolean {
  return m.delivery_state === 'delivered' || m.delivery_state === 'read' || (m.attachment?.size_bytes ?? 0) <= INLINE_FILE_BYTES;
}

/**
 * What a retried message's state says of the retry: resent only once a relay or LAN node confirmed
 * it (or the peer did); still waiting while the relay has not answered; refused when it said no.
 */
export type RetryOutcome = 'resent' | 'waiting' | 'refused';
export function retryOutcome(state: DeliveryState): RetryOutcome {
  if (state === 'failed') return 'refused';
  return state === 'encrypted_local' ? 'waiting' : 'resent';
}

/** How far the peer confirmed a message: the vault never takes it back. */
const CONFIRMED_RANK: Partial<Record<DeliveryState, number>> = { delivered: 1, read: 2 };
const confirmedRank = (m: StoredMessage) => CONFIRMED_RANK[m.delivery_state] ?? 0;

/**
 * A reloaded conversation, keeping what the page's receipts marked: a reload that read the vault
 * before a receipt was applied may answer after the page applied it, and would take it back.
 */
function keepConfirmedMarks(previous: readonly StoredMessage[] | undefined, reloaded: StoredMessage[]): StoredMessage[] {
  if (!previous || previous.length === 0) return reloaded;
  const byId = new Map(previous.map((m) => [m.id, m]));
  return reloaded.map((m) => {
    const held = byId.get(m.id);
    return held && confirmedRank(held) > confirmedRank(m) ? { ...m, delivery_state: held.delivery_state } : m;
  });
}

/** A receipt's effect on one loaded conversation, by the vault's own rule; null when nothing changes. */
export function applyReceiptToList(list: StoredMessage[], receipt: ReceiptEventDto): StoredMessage[] | null {
  const target = list.find((m) => m.id === receipt.message_id);
  if (!target) return null;
  if (receipt.status === 'read') {
    const readUpTo = target.sent_at_ms;
    const becomesRead = (m: StoredMessage) =>
      (m.id === target.id || (m.direction === 'outgoing' && m.sent_at_ms <= readUpTo && READABLE_STATES.has(m.delivery_state))) &&
      heldWholeIfInChunks(m);
    return list.map((m) => (becomesRead(m) && m.delivery_state !== 'read' ? { ...m, delivery_state: 'read' } : m));
  }
  if (target.delivery_state === 'read') return null;
  return list.map((m) => (m.id === target.id ? { ...m, delivery_state: 'delivered' } : m));
}

/**
 * The network as the page can vouch for it while cut off from its program: no server connected and
 * no peer known to be online. The next reload brings the program's own record back.
 */
export function cutOffNetwork(network: NetworkStatusDto): NetworkStatusDto {
  return { ...network, relay_state: 'disconnected', relay_error: null, online_peers: [], lan_peers: [] };
}

/**
 * The list with the candidates it does not hold yet, each id once, placed by send time as the vault
 * orders them: one written before a road dropped may arrive after those written later. Equal times
 * keep the order of arrival. Null when none is new.
 */
export function withUnseen(list: StoredMessage[] = [], candidates: readonly StoredMessage[]): StoredMessage[] | null {
  const known = new Set(list.map((m) => m.id));
  const unseen = candidates.filter((m) => {
    if (known.has(m.id)) return false;
    known.add(m.id);
    return true;
  });
  if (unseen.length === 0) return null;
  const merged = [...list, ...unseen];
  const inOrder = merged.every((m, i) => i === 0 || (merged[i - 1]?.sent_at_ms ?? 0) <= m.sent_at_ms);
  // Array sort is stable, so records with equal times keep their places.
  return inOrder ? merged : merged.sort((a, b) => a.sent_at_ms - b.sent_at_ms);
}

const defaultDeps: AppStoreDeps = {
  api: nativeApi,
  insideShell: isInsideShell,
  spaces: () => useSpaceStore.getState(),
  calls: pageMediaHooks.calls,
  huddles: pageMediaHooks.huddles,
  chime: playNotificationChime,
  hasFocus: () => typeof document === 'undefined' || document.hasFocus(),
};

/** Builds the page's main store; tests pass fake bindings and peers. */
export function createAppStore(overrides: Partial<AppStoreDeps> = {}) {
  const deps: AppStoreDeps = { ...defaultDeps, ...overrides };
  const { api, insideShell } = deps;

  const useStore = create<AppStore>()((set, get) => {
    // Reloads keep the objects of unchanged records, so views memoised on them stay put.
    const sameContacts = (s: AppState, contacts: ContactRecord[]) => reuseUnchanged(s.contacts, contacts, (c) => c.peer_id);
    const withList = (s: AppState, peerId: string, list: StoredMessage[]) => ({
      messagesByPeer: {
        ...s.messagesByPeer,
        [peerId]: reuseUnchanged(s.messagesByPeer[peerId], keepConfirmedMarks(s.messagesByPeer[peerId], list), (m) => m.id),
      },
    });

    async function reloadContacts(): Promise<void> {
      const contacts = await api.listContacts();
      set((s) => ({ contacts: sameContacts(s, contacts) }));
    }

    async function reloadContactsAndNetwork(): Promise<void> {
      const [contacts, network] = await Promise.all([api.listContacts(), api.getNetworkStatus()]);
      set((s) => ({ contacts: sameContacts(s, contacts), network }));
    }

    // Batches arriving while the reload after an earlier one runs share the next reload.
    const reloadAfterIncoming = coalescedRun(reloadContactsAndNetwork);

    /** Reloads a conversation; its contact, whose counts `settled` may change, is read after that. */
    const conversationWindows = (peerId: string): WindowReader<StoredMessage> => (before) => api.listMessages(peerId, before);

    /** The conversation read again as far back as it was loaded; older messages loaded meanwhile stay. */
    async function readConversationAgain(peerId: string): Promise<(s: AppState) => Partial<AppState>> {
      const list = await readBackTo(conversationWindows(peerId), get().messagesByPeer[peerId]);
      return (s) => withList(s, peerId, withEarlierKept(s.messagesByPeer[peerId], list));
    }

    /** The conversation's newest window, in place of whatever of it was loaded. */
    async function readConversationAfresh(peerId: string): Promise<(s: AppState) => Partial<AppState>> {
      const list = await api.listMessages(peerId);
      return (s) => ({ ...withList(s, peerId, list), olderByPeer: withEntry(s.olderByPeer, peerId, undefined) });
    }

    /** Reloads a conversation; its contact, whose counts `settled` may change, is read after that. */
    async function reloadConversation(
      peerId: string,
      settled: Promise<unknown> = Promise.resolve(),
      read: (peerId: string) => Promise<(s: AppState) => Partial<AppState>> = readConversationAgain,
    ): Promise<void> {
      const [change, contacts] = await Promise.all([read(peerId), settled.then(() => api.listContacts())]);
      set((s) => ({ contacts: sameContacts(s, contacts), ...change(s) }));
    }

    const inSendOrder = createSendOrder();
    // Messages found stored after their send's answer was lost, so two like sends claim one each.
    const recoveredIds = new Set<string>();

    function untilReachable(): Promise<void> {
      if (get().programReachable) return Promise.resolve();
      return new Promise((done) => {
        const stop = useStore.subscribe((s) => {
          if (!s.programReachable) return;
          stop();
          done();
        });
      });
    }

    /**
     * Sends, and when the connection closed before the answer, asks the program once it is back
     * whether it stored the message: only one it does not hold is given back to the composer, so
     * sending that again never makes two.
     */
    async function sendOrFindStored(peerId: string, text: string, withFile: boolean, send: () => Promise<StoredMessage>): Promise<StoredMessage> {
      const known = new Set((get().messagesByPeer[peerId] ?? []).map((m) => m.id));
      const startedAt = Date.now();
      try {
        return await send();
      } catch (reason) {
        if (reason !== CONNECTION_CLOSED_ERROR) throw reason;
        await untilReachable();
        const stored = (await api.listMessages(peerId)).find(
          (m) =>
            m.direction === 'outgoing' &&
            !known.has(m.id) &&
            !recoveredIds.has(m.id) &&
            m.sent_at_ms >= startedAt - SEND_CLOCK_SLACK_MS &&
            m.text.trim() === text.trim() &&
            // The program keeps a safe form of the file's name, so only whether one came along is compared.
            (m.attachment != null) === withFile,
        );
        if (!stored) throw reason;
        recoveredIds.add(stored.id);
        return stored;
      }
    }

    async function appendSent(message: StoredMessage): Promise<void> {
      set((s) => {
        // A reload while the send was running may already hold the message.
        const list = withUnseen(s.messagesByPeer[message.peer_id], [message]);
        return list ? { messagesByPeer: { ...s.messagesByPeer, [message.peer_id]: list } } : {};
      });
      await reloadContactsAndNetwork();
    }

    async function opened(profile: LocalProfileSummary): Promise<void> {
      set({ profile, vaultStatus: statusFromProfile(profile), vaultReplaced: false });
      await get().refreshWorkspace();
    }

    async function endMedia(): Promise<void> {
      const call = deps.calls();
      try {
        if (call.phase === 'incoming') await call.declineIncomingCall();
        else if (call.phase !== 'idle') await call.hangup();
      } catch {
        // the vault locks whatever the call does
      }
      call.forceCleanup();
      const huddle = deps.huddles();
      if (huddle.activeHuddle !== null) {
        try {
          await huddle.leaveHuddle();
        } catch {
          // as above
        }
      }
      huddle.forceCleanup();
    }

    async function replaceVault(run: () => Promise<VaultStatus>): Promise<VaultStatus> {
      deps.calls().forceCleanup();
      deps.huddles().forceCleanup();
      const status = await run();
      deps.spaces().resetSpacesOnLock();
      set({ ...closedVaultFields, vaultStatus: status, vaultReplaced: true });
      await get().bootstrap();
      return status;
    }

    async function addContact(add: () => Promise<ContactRecord>): Promise<ContactRecord> {
      const contact = await add();
      await get().refreshWorkspace();
      await get().selectContact(contact.peer_id);
      return contact;
    }

    return {
      loading: true,
      error: null,
      vaultStatus: null,
      profile: null,
      contacts: [],
      selectedPeerId: null,
      messagesByPeer: {},
      olderByPeer: {},
      typingByPeer: {},
      network: null,
      diagnostics: null,
      activeModal: null,
      showInspector: false,
      colorScheme: loadColorScheme(),
      highContrast: loadHighContrast(),
      autoLockMinutes: loadAutoLockMinutes(),
      highlightedMessageId: null,
      draftsByKey: {},
      vaultReplaced: false,
      returnedDrafts: {},
      returnedHeads: {},
      uploadsById: {},
      programReachable: true,
      reconnects: 0,

      async bootstrap() {
        if (!insideShell()) {
          set({ loading: false, vaultStatus: LOCKED_PREVIEW_STATUS });
          return;
        }
        try {
          const status = await api.getVaultStatus();
          set({ vaultStatus: status, error: null });
          if (status.initialized && !status.passphrase_protected && !status.unlocked) {
            const profile = await api.unlockVault(null);
            set({ profile, vaultStatus: { ...status, unlocked: true } });
            await get().refreshWorkspace();
          } else if (status.unlocked) {
            await get().refreshWorkspace();
          }
          set({ loading: false });
        } catch (reason) {
          set({ loading: false, error: errorText(reason) });
        }
      },

      async initializeVault(input) {
        set({ error: null });
        await opened(await api.initializeVault(input));
      },

      async unlockVault(passphrase) {
        set({ error: null });
        await opened(await api.unlockVault(passphrase));
      },

      dismissVaultReplaced() {
        set({ vaultReplaced: false });
      },

      async lockVault() {
        await endMedia();
        await api.lockVault();
        deps.spaces().resetSpacesOnLock();
        set((s) => ({ ...closedVaultFields, vaultStatus: s.vaultStatus ? { ...s.vaultStatus, unlocked: false } : null }));
      },

      async changeVaultPassphrase(current, next) {
        const profile = await api.changeVaultPassphrase(current, next);
        set((s) => ({
          profile,
          vaultStatus: s.vaultStatus ? { ...s.vaultStatus, passphrase_protected: profile.passphrase_protected } : null,
        }));
      },

      setAutoLockMinutes(minutes) {
        saveAutoLockMinutes(minutes);
        set({ autoLockMinutes: minutes });
      },

      highlightMessage(id) {
        set({ highlightedMessageId: id });
        if (!id) return;
        setTimeout(() => {
          if (get().highlightedMessageId === id) set({ highlightedMessageId: null });
        }, HIGHLIGHT_MS);
      },

      setDraftForKey(key, text) {
        set((s) => {
          if (text !== '') return { draftsByKey: { ...s.draftsByKey, [key]: text } };
          // A draft sent or emptied has no failed texts at its head any more.
          const { [key]: _head, ...otherHeads } = s.returnedHeads;
          const returnedHeads = key in s.returnedHeads ? otherHeads : s.returnedHeads;
          if (!(key in s.draftsByKey)) return key in s.returnedHeads ? { returnedHeads } : {};
          const { [key]: _dropped, ...rest } = s.draftsByKey;
          return { draftsByKey: rest, returnedHeads };
        });
      },

      returnToDraft(key, text) {
        if (text.trim() === '') return;
        // Several failed sends come back in the order they were made.
        set((s) => ({ returnedDrafts: { ...s.returnedDrafts, [key]: withReturnedText(text, s.returnedDrafts[key] ?? '') } }));
      },

      takeReturnedDraft(key, current) {
        const returned = get().returnedDrafts[key];
        if (returned === undefined) return null;
        const draft = withReturnedInOrder(current, get().returnedHeads[key] ?? '', returned);
        set((s) => {
          const { [key]: _taken, ...rest } = s.returnedDrafts;
          return { returnedDrafts: rest, returnedHeads: { ...s.returnedHeads, [key]: draft.head } };
        });
        return draft.text;
      },

      async refreshWorkspace() {
        if (!insideShell()) return;
        const [profile, contacts, network] = await Promise.all([
          api.getProfile(),
          api.listContacts(),
          api.getNetworkStatus(),
        ]);
        set((s) => ({ profile, contacts: sameContacts(s, contacts), network }));
        await deps.spaces().refreshSpaces();
        const peerId = get().selectedPeerId;
        if (peerId !== null) set(await readConversationAgain(peerId));
      },

      noteProgramLost() {
        set((s) => ({ programReachable: false, network: s.network && cutOffNetwork(s.network), typingByPeer: {} }));
      },

      async noteProgramBack() {
        set((s) => ({ programReachable: true, reconnects: s.reconnects + 1 }));
        await get().refreshWorkspace();
      },

      async refreshNetwork() {
        if (!insideShell()) return;
        set({ network: await api.getNetworkStatus() });
      },

      async refreshDiagnostics() {
        if (!insideShell()) return;
        set({ diagnostics: await api.getAppDiagnostics() });
      },

      async selectContact(peerId) {
        if (!insideShell()) {
          set({ selectedPeerId: peerId });
          return;
        }
        // Asked before the pane draws the selection, so the program reads while the page renders.
        // Marking read changes the contact's count, not the list.
        const again = get().selectedPeerId === peerId;
        const loaded = reloadConversation(peerId, api.markConversationRead(peerId), again ? readConversationAgain : readConversationAfresh);
        set({ selectedPeerId: peerId });
        await loaded;
      },

      async loadOlderMessages(peerId) {
        if (!insideShell()) return;
        await loadOlderWindow(get, set, {
          list: (s) => s.messagesByPeer[peerId],
          older: (s) => s.olderByPeer[peerId],
          apply: (s, list, edge) => ({ messagesByPeer: { ...s.messagesByPeer, [peerId]: list }, olderByPeer: withEntry(s.olderByPeer, peerId, edge) }),
          read: conversationWindows(peerId),
        });
      },

      async revealMessage(peerId, msgId, sentAtMs = null) {
        const spaces = deps.spaces();
        // The open conversation is kept as it stands by its events; only another one is opened.
        if (get().selectedPeerId !== peerId || spaces.activeSection !== 'dm') {
          spaces.setActiveSection('dm');
          await get().selectContact(peerId);
        }
        await loadOlderUntil(
          () => get().messagesByPeer[peerId],
          () => get().olderByPeer[peerId],
          (list) => reaches(list, msgId, sentAtMs),
          () => get().loadOlderMessages(peerId),
        );
      },

      addContactByInvite: (uri) => addContact(() => api.addContactByInvite(uri)),
      addContactByPeerId: (peerId) => addContact(() => api.addContactByPeerId(peerId)),
      addContactFromLan: (url) => addContact(() => api.addContactFromLan(url)),

      async setContactVerified(peerId, verified) {
        await api.setContactVerified(peerId, verified);
        await reloadContacts();
      },

      async sendMessage(peerId, text) {
        await appendSent(await inSendOrder(peerId, () => sendOrFindStored(peerId, text, false, () => api.sendMessage(peerId, text))));
      },

      async sendDmRich(peerId, text, replyToMsgId, attachment) {
        const send = () => api.sendDmRich(peerId, text, replyToMsgId, attachment);
        await appendSent(await inSendOrder(peerId, () => sendOrFindStored(peerId, text, attachment !== null, send)));
      },

      async toggleDmReaction(peerId, msgId, emoji) {
        await api.toggleDmReaction(peerId, msgId, emoji);
        await get().refreshMessagesForPeer(peerId);
      },

      async editDmMessage(peerId, msgId, newText) {
        await api.editDmMessage(peerId, msgId, newText);
        await get().refreshMessagesForPeer(peerId);
      },

      async deleteDmMessage(peerId, msgId) {
        await api.deleteDmMessage(peerId, msgId);
        await get().refreshMessagesForPeer(peerId);
      },

      async setDmDisappearingTimer(peerId, ttlSecs) {
        await api.setDmDisappearingTimer(peerId, ttlSecs);
        await reloadContacts();
      },

      async openSelfNotes() {
        const contact = await api.openSelfNotes();
        deps.spaces().setActiveSection('dm');
        await get().selectContact(contact.peer_id);
        return contact;
      },

      async setContactMuted(peerId, muted) {
        await api.setContactMuted(peerId, muted);
        await reloadContacts();
      },

      async setContactPinned(peerId, pinned) {
        await api.setContactPinned(peerId, pinned);
        await reloadContacts();
      },

      async renameContact(peerId, displayName) {
        await api.renameContact(peerId, displayName);
        await reloadContacts();
      },

      async setContactBlocked(peerId, blocked) {
        // Once blocked, the contact can no longer be told the call is over.
        if (blocked) await deps.calls().endCallWith(peerId);
        await api.setContactBlocked(peerId, blocked);
        await reloadContacts();
      },

      async markAllConversationsRead() {
        const count = await api.markAllConversationsRead();
        await reloadContacts();
        return count;
      },

      async toggleStarredMessage(scope, msgId, context = {}) {
        const starred = await api.toggleStarredMessage(scope, msgId);
        if (scope === 'dm' && context.peerId) {
          await get().refreshMessagesForPeer(context.peerId);
        } else if (scope === 'space') {
          const spaces = deps.spaces();
          await spaces.refreshSpaces();
          if (context.spaceId && context.channelId && context.threadRootId) {
            await spaces.openThread(context.spaceId, context.channelId, context.threadRootId);
          }
        }
        return starred;
      },

      async clearDmHistory(peerId) {
        const removed = await api.clearDmHistory(peerId);
        await reloadConversation(peerId);
        return removed;
      },

      async deleteContact(peerId) {
        await api.deleteContact(peerId);
        await reloadContacts();
        set((s) => {
          const { [peerId]: _dropped, ...messagesByPeer } = s.messagesByPeer;
          return { messagesByPeer, olderByPeer: withEntry(s.olderByPeer, peerId, undefined), selectedPeerId: s.selectedPeerId === peerId ? null : s.selectedPeerId };
        });
      },

      async setReadReceiptsEnabled(enabled) {
        set({ profile: await api.setReadReceiptsEnabled(enabled) });
      },

      async retryDmMessage(peerId, msgId) {
        await api.retryDmMessage(peerId, msgId);
        await get().refreshMessagesForPeer(peerId);
        set({ network: await api.getNetworkStatus() });
      },

      async describeVaultReplacement() {
        const status = get().vaultStatus;
        if (!status?.initialized || !status.peer_id) return null;
        let messages: number | null = null;
        if (status.unlocked) {
          // The count is a courtesy: the question is asked without it when the figures cannot be read.
          messages = await api
            .getVaultStorageStats()
            .then((stats) => stats.dm_messages_count + stats.space_messages_count)
            .catch(() => null);
        }
        return { displayName: status.display_name ?? '', peerId: status.peer_id, messages };
      },

      restoreFromBackup: (passphrase, path) => replaceVault(() => api.restoreEncryptedBackup(passphrase, path)),
      receiveDeviceTransfer: (uriOrUrl, pairingCode = null) =>
        replaceVault(() => api.receiveDeviceTransfer(uriOrUrl, pairingCode)),

      async refreshMessagesForPeer(peerId) {
        if (!insideShell()) return;
        await reloadConversation(peerId);
      },

      receiveIncomingMessage: (message) => get().receiveIncomingMessages([message]),

      async receiveIncomingMessages(messages) {
        if (messages.length === 0) return;
        const selected = get().selectedPeerId;
        const dmInView = deps.spaces().activeSection === 'dm';
        const peers = new Set(messages.map((m) => m.peer_id));
        const inView = selected !== null && dmInView && peers.has(selected);
        // A failed mark-as-read must not lose the messages; the unread count stays until the next read.
        if (inView) await api.markConversationRead(selected).catch(() => null);
        const contacts = get().contacts;
        const heard = [...peers].some((peerId) => {
          const muted = contacts.find((c) => c.peer_id === peerId)?.is_muted ?? false;
          return !muted && !(dmInView && peerId === selected && deps.hasFocus());
        });
        if (heard) deps.chime();
        set((s) => {
          const messagesByPeer = { ...s.messagesByPeer };
          const typingByPeer = { ...s.typingByPeer };
          let changed = false;
          for (const peerId of peers) {
            const list = withUnseen(messagesByPeer[peerId], messages.filter((m) => m.peer_id === peerId));
            if (list === null) continue;
            messagesByPeer[peerId] = list;
            typingByPeer[peerId] = false;
            changed = true;
          }
          return changed ? { messagesByPeer, typingByPeer } : {};
        });
        await reloadAfterIncoming();
      },

      applyReceipt: (receipt) => get().applyReceipts([receipt]),

      applyReceipts(receipts) {
        set((s) => {
          let messagesByPeer = s.messagesByPeer;
          for (const receipt of receipts) {
            const list = messagesByPeer[receipt.peer_id];
            const updated = list ? applyReceiptToList(list, receipt) : null;
            if (updated) messagesByPeer = { ...messagesByPeer, [receipt.peer_id]: updated };
          }
          return messagesByPeer === s.messagesByPeer ? {} : { messagesByPeer };
        });
      },

      applyUploadProgress(progress) {
        set((s) => {
          const uploadsById = { ...s.uploadsById };
          for (const { message_id, confirmed, total } of progress) {
            if (confirmed < total) uploadsById[message_id] = { confirmed, total };
            else delete uploadsById[message_id];
          }
          return { uploadsById };
        });
      },

      setPeerTyping(peerId, typing) {
        set((s) => ({ typingByPeer: { ...s.typingByPeer, [peerId]: typing } }));
      },

      async updateSettings(input) {
        const profile = await api.updateSettings(input);
        const network = await api.getNetworkStatus();
        set({ profile, network });
      },

      async startEmbeddedRelay(port, accessToken, connectSelf) {
        const network = await api.startEmbeddedRelay(port, accessToken, connectSelf);
        const profile = await api.getProfile();
        set({ network, profile });
      },

      async stopEmbeddedRelay() {
        set({ network: await api.stopEmbeddedRelay() });
      },

      async replenishPrekeys() {
        set({ profile: await api.replenishPrekeys() });
      },

      setActiveModal(modal) {
        set({ activeModal: modal });
      },

      closeModal(modal) {
        set((s) => (s.activeModal === modal ? { activeModal: null } : {}));
      },

      startCall: (peerId, media) => deps.calls().startCall(peerId, media),

      toggleInspector() {
        set((s) => ({ showInspector: !s.showInspector }));
      },

      clearError() {
        set({ error: null });
      },

      setColorScheme(scheme) {
        applyColorScheme(scheme);
        set({ colorScheme: scheme });
      },

      setHighContrast(on) {
        applyHighContrast(on);
        set({ highContrast: on });
      },
    };
  });
  return useStore;
}

export const useAppStore = createAppStore();
