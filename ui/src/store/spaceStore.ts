import { create } from 'zustand';
import { isInsideShell, spaceApi, type SpaceApi } from '../native';
import type {
  AttachmentUploadInput,
  ChannelWritePolicy,
  CreateSpaceInput,
  SpaceActionResultDto,
  SpaceRole,
  SpaceSummary,
  StoredSpaceMessage,
  UpdateSpaceSettingsInput,
} from '../native/types';
import { playNotificationChime } from '../prefs/chime';
import { loadOlderUntil, loadOlderWindow, reaches, readBackTo, withEarlierKept, withEntry, type OlderRecords, type WindowReader } from './olderWindows';
import { createSendOrder } from './sendOrder';

export type Section = 'dm' | 'space';
export type SpaceModal = 'createSpace' | 'createChannel' | 'spaceMembers';
export type MembersDialogTab = 'members' | 'invite' | 'settings';
/** How a loaded channel or thread stands towards its older posts: being read, or none left. */
export type OlderPosts = OlderRecords;

export interface SpaceState {
  activeSection: Section;
  spaces: SpaceSummary[];
  selectedSpaceId: string | null;
  selectedChannelId: string | null;
  activeThreadRootId: string | null;
  messagesByChannel: Record<string, StoredSpaceMessage[]>;
  repliesByThread: Record<string, StoredSpaceMessage[]>;
  /** Per channel: absent while older posts may exist and none are being read. */
  olderByChannel: Record<string, OlderPosts>;
  /** Per thread root, the same for its replies. */
  olderByThread: Record<string, OlderPosts>;
  spaceModal: SpaceModal | null;
  membersDialogTab: MembersDialogTab;
}

export interface SpaceActions {
  setActiveSection(section: Section): void;
  setSpaceModal(modal: SpaceModal | null, tab?: MembersDialogTab): void;
  /** Closes `modal` if it is still the open one; a dialog that another replaced leaves that one open. */
  closeSpaceModal(modal: SpaceModal): void;
  refreshSpaces(): Promise<void>;
  selectSpace(spaceId: string): Promise<void>;
  selectChannel(spaceId: string, channelId: string): Promise<void>;
  openThread(spaceId: string, channelId: string, rootId: string): Promise<void>;
  closeThread(): void;
  /** Puts the window of posts just older than the loaded ones before them. */
  loadOlderMessages(spaceId: string, channelId: string): Promise<void>;
  /** Puts the window of replies just older than the loaded ones before them. */
  loadOlderReplies(spaceId: string, channelId: string, rootId: string): Promise<void>;
  /**
   * Selects the channel and reads it back far enough to hold the message sent at `sentAtMs`: a
   * post, or with `threadRootId` a reply of that thread, which is then open.
   */
  revealSpaceMessage(spaceId: string, channelId: string, msgId: string, sentAtMs: number, threadRootId?: string | null): Promise<void>;
  createSpace(input: CreateSpaceInput): Promise<SpaceSummary>;
  createChannel(input: { spaceId: string; name: string; topic: string; writePolicy: ChannelWritePolicy }): Promise<void>;
  deleteChannel(spaceId: string, channelId: string): Promise<SpaceActionResultDto>;
  inviteMember(spaceId: string, peerId: string, role: SpaceRole): Promise<SpaceActionResultDto>;
  removeMember(spaceId: string, peerId: string): Promise<SpaceActionResultDto>;
  setMemberRole(spaceId: string, peerId: string, role: SpaceRole): Promise<SpaceActionResultDto>;
  rotateEpoch(spaceId: string, reason?: string | null): Promise<SpaceActionResultDto>;
  updateSpaceSettings(input: UpdateSpaceSettingsInput): Promise<SpaceActionResultDto>;
  sendSpaceMessage(spaceId: string, channelId: string, text: string, threadRootId?: string | null): Promise<void>;
  sendSpaceMessageRich(
    spaceId: string,
    channelId: string,
    text: string,
    threadRootId: string | null,
    attachment: AttachmentUploadInput | null,
  ): Promise<void>;
  toggleSpaceReaction(spaceId: string, channelId: string, msgId: string, emoji: string): Promise<void>;
  editSpaceMessage(spaceId: string, channelId: string, msgId: string, newText: string): Promise<void>;
  deleteSpaceMessage(spaceId: string, channelId: string, msgId: string): Promise<void>;
  pinSpaceMessage(spaceId: string, channelId: string, msgId: string, pinned: boolean): Promise<void>;
  setChannelDisappearingTimer(spaceId: string, channelId: string, ttlSecs: number): Promise<void>;
  updateChannel(spaceId: string, channelId: string, name: string, topic: string, writePolicy: ChannelWritePolicy): Promise<void>;
  /** Leaves; with an inviter, joins again through that refused invitation in the same step. */
  leaveOrDeleteSpace(spaceId: string, acceptInvitationFrom?: string): Promise<void>;
  receiveIncomingSpaceMessage(message: StoredSpaceMessage): Promise<void>;
  /** Applies a burst of incoming messages with one update and one workspace reload. */
  receiveIncomingSpaceMessages(messages: readonly StoredSpaceMessage[]): Promise<void>;
  resetSpacesOnLock(): void;
}

export type SpaceStore = SpaceState & SpaceActions;

export interface SpaceStoreDeps {
  api: SpaceApi;
  insideShell: () => boolean;
  chime: () => void;
  hasFocus: () => boolean;
}

const initialSpaceState = (): Omit<SpaceState, 'membersDialogTab'> => ({
  activeSection: 'dm',
  spaces: [],
  selectedSpaceId: null,
  selectedChannelId: null,
  activeThreadRootId: null,
  messagesByChannel: {},
  repliesByThread: {},
  olderByChannel: {},
  olderByThread: {},
  spaceModal: null,
});

function firstChannelId(space: SpaceSummary | undefined): string | null {
  return space?.channels[0]?.channel_id ?? null;
}

/** The root's reply count and latest reply time after one more reply. */
function withReplyCounted(list: StoredSpaceMessage[] | undefined, rootId: string, reply: StoredSpaceMessage) {
  return (list ?? []).map((m) =>
    m.id === rootId ? { ...m, reply_count: m.reply_count + 1, last_reply_at_ms: reply.sent_at_ms } : m,
  );
}

/**
 * The root after an own reply the program answered: a listing read after the reply was stored
 * counts it already, and shows it as the root's latest reply.
 */
function withOwnReplyCounted(list: StoredSpaceMessage[] | undefined, rootId: string, reply: StoredSpaceMessage) {
  const root = list?.find((m) => m.id === rootId);
  const counted = root !== undefined && root.last_reply_at_ms !== null && root.last_reply_at_ms >= reply.sent_at_ms;
  return counted ? (list ?? []) : withReplyCounted(list, rootId, reply);
}

/** The roads a transport label names: "hybrid" is both. */
function roadsOf(transport: string): Set<string> {
  return new Set(transport === 'hybrid' ? ['lan', 'relay'] : transport === 'lan' || transport === 'relay' ? [transport] : []);
}

/**
 * `loaded` with the delivery `known` reached, where that is further: a post's delivery only moves
 * forward (a confirmed copy stays confirmed, the label only gains roads), so an answer or a listing
 * that was read before a confirmation never takes it back.
 */
function withFurtherDelivery(loaded: StoredSpaceMessage, known: StoredSpaceMessage | undefined): StoredSpaceMessage {
  if (known === undefined || known.id !== loaded.id) return loaded;
  const roads = new Set([...roadsOf(loaded.transport), ...roadsOf(known.transport)]);
  const transport = roads.size === 2 ? 'hybrid' : ([...roads][0] ?? loaded.transport);
  const pending = loaded.delivery_pending && known.delivery_pending;
  if (transport === loaded.transport && pending === loaded.delivery_pending) return loaded;
  return { ...loaded, transport, delivery_pending: pending };
}

/** A freshly loaded list, each post keeping the delivery the list before it knew. */
function keepingDelivery(known: StoredSpaceMessage[] | undefined, loaded: StoredSpaceMessage[]): StoredSpaceMessage[] {
  if (known === undefined || known.length === 0) return loaded;
  const byId = new Map(known.map((m) => [m.id, m]));
  return loaded.map((m) => withFurtherDelivery(m, byId.get(m.id)));
}

/**
 * The list with an own post the program answered: a listing read after it was stored may hold it
 * already, and then it stays where it is, with the further delivery of the two.
 */
function withAnswered(list: StoredSpaceMessage[] | undefined, sent: StoredSpaceMessage): StoredSpaceMessage[] {
  const known = list ?? [];
  const at = known.findIndex((m) => m.id === sent.id);
  if (at < 0) return [...known, sent];
  return known.map((m, index) => (index === at ? withFurtherDelivery(m, sent) : m));
}

/**
 * A list read again in place of `known`, each post keeping the delivery it had; posts older than
 * the read list that were loaded meanwhile stay before it.
 */
function withReadAgain(known: StoredSpaceMessage[] | undefined, loaded: StoredSpaceMessage[]): StoredSpaceMessage[] {
  return withEarlierKept(known, keepingDelivery(known, loaded));
}

/** The lists after one incoming message: a reply joins its loaded thread and counts on its root. */
function withIncoming(
  s: SpaceState,
  message: StoredSpaceMessage,
  openRoot: string | null,
): Pick<SpaceState, 'messagesByChannel' | 'repliesByThread'> {
  const root = message.thread_root_id;
  if (root === null) {
    const list = s.messagesByChannel[message.channel_id] ?? [];
    if (list.some((m) => m.id === message.id)) return s;
    return { messagesByChannel: { ...s.messagesByChannel, [message.channel_id]: [...list, message] }, repliesByThread: s.repliesByThread };
  }
  const replies = s.repliesByThread[root];
  const known = replies?.some((r) => r.id === message.id) ?? false;
  const keepList = root === openRoot || (replies?.length ?? 0) > 0;
  return {
    repliesByThread: keepList && !known ? { ...s.repliesByThread, [root]: [...(replies ?? []), message] } : s.repliesByThread,
    messagesByChannel: {
      ...s.messagesByChannel,
      [message.channel_id]: withReplyCounted(s.messagesByChannel[message.channel_id], root, message),
    },
  };
}

const defaultDeps: SpaceStoreDeps = {
  api: spaceApi,
  insideShell: isInsideShell,
  chime: playNotificationChime,
  hasFocus: () => typeof document !== 'undefined' && document.hasFocus(),
};

export function createSpaceStore(deps: SpaceStoreDeps = defaultDeps) {
  const { api, insideShell } = deps;
  return create<SpaceStore>()((set, get) => {
    // A channel's posts and thread replies reach the program in the order they were written.
    const inSendOrder = createSendOrder();

    const channelWindows = (spaceId: string, channelId: string): WindowReader<StoredSpaceMessage> => (before) => api.listSpaceMessages(spaceId, channelId, before);
    const threadWindows = (spaceId: string, channelId: string, rootId: string): WindowReader<StoredSpaceMessage> => (before) =>
      api.listThreadReplies(spaceId, channelId, rootId, before);

    /** The channel read again as far back as it was loaded. */
    async function loadChannel(spaceId: string, channelId: string): Promise<void> {
      const list = await readBackTo(channelWindows(spaceId, channelId), get().messagesByChannel[channelId]);
      set((s) => ({ messagesByChannel: { ...s.messagesByChannel, [channelId]: withReadAgain(s.messagesByChannel[channelId], list) } }));
    }

    /** The thread read again as far back as it was loaded, or from its newest window when `fresh`. */
    async function loadThread(spaceId: string, channelId: string, rootId: string, fresh = false): Promise<void> {
      const known = fresh ? undefined : get().repliesByThread[rootId];
      const replies = await readBackTo(threadWindows(spaceId, channelId, rootId), known);
      set((s) =>
        fresh
          ? { repliesByThread: { ...s.repliesByThread, [rootId]: keepingDelivery(s.repliesByThread[rootId], replies) }, olderByThread: withEntry(s.olderByThread, rootId, undefined) }
          : { repliesByThread: { ...s.repliesByThread, [rootId]: withReadAgain(s.repliesByThread[rootId], replies) } },
      );
    }

    /** Puts the window just older than the list's first post before it (see `loadOlderWindow`). */
    async function loadOlder(
      key: string,
      pick: (s: SpaceState) => Record<string, StoredSpaceMessage[]>,
      older: (s: SpaceState) => Record<string, OlderPosts>,
      apply: (s: SpaceState, list: StoredSpaceMessage[], edge: OlderPosts | undefined) => Partial<SpaceState>,
      read: WindowReader<StoredSpaceMessage>,
    ): Promise<void> {
      if (!insideShell()) return;
      await loadOlderWindow(get, set, { list: (s) => pick(s)[key], older: (s) => older(s)[key], apply, read });
    }

    /** A command whose effect shows in the workspace list: run it, then refresh. */
    async function thenRefresh<T>(command: Promise<T>): Promise<T> {
      const result = await command;
      await get().refreshSpaces();
      return result;
    }

    /** After a reaction, edit or deletion: the channel's list, then the open thread's replies. */
    async function reloadAfterMessageChange(spaceId: string, channelId: string): Promise<void> {
      await loadChannel(spaceId, channelId);
      const root = get().activeThreadRootId;
      if (root !== null) await loadThread(spaceId, channelId, root);
    }

    return {
      ...initialSpaceState(),
      membersDialogTab: 'members',

      setActiveSection(section) {
        set({ activeSection: section });
      },

      setSpaceModal(modal, tab) {
        set(tab === undefined ? { spaceModal: modal } : { spaceModal: modal, membersDialogTab: tab });
      },

      closeSpaceModal(modal) {
        set((s) => (s.spaceModal === modal ? { spaceModal: null } : {}));
      },

      async refreshSpaces() {
        if (!insideShell()) return;
        const spaces = await api.listSpaces();
        const { selectedSpaceId, selectedChannelId } = get();
        const selected = spaces.find((s) => s.space_id === selectedSpaceId);
        if (selected) {
          const keeps = selected.channels.some((c) => c.channel_id === selectedChannelId);
          const channelId = keeps ? selectedChannelId : firstChannelId(selected);
          set({ spaces, selectedChannelId: channelId });
          // A change of the workspace may be a post's delivery confirmed, in the channel or its open thread.
          if (channelId !== null) await reloadAfterMessageChange(selected.space_id, channelId);
        } else if (selectedSpaceId !== null) {
          const next = spaces[0];
          const channelId = firstChannelId(next);
          set((s) => ({
            spaces,
            selectedSpaceId: next?.space_id ?? null,
            selectedChannelId: channelId,
            activeThreadRootId: null,
            activeSection: next ? s.activeSection : 'dm',
          }));
          if (next && channelId !== null) await loadChannel(next.space_id, channelId);
        } else {
          set({ spaces });
        }
      },

      async selectSpace(spaceId) {
        const channelId = firstChannelId(get().spaces.find((s) => s.space_id === spaceId));
        set({ activeSection: 'space', selectedSpaceId: spaceId, selectedChannelId: channelId, activeThreadRootId: null });
        if (channelId !== null) await get().selectChannel(spaceId, channelId);
      },

      // A channel opened anew shows its newest window; the one already open is read again as far
      // back as the reader went.
      async selectChannel(spaceId, channelId) {
        const again = get().selectedChannelId === channelId;
        set({ activeSection: 'space', selectedSpaceId: spaceId, selectedChannelId: channelId, activeThreadRootId: null });
        if (!insideShell()) return;
        await api.markSpaceChannelRead(spaceId, channelId);
        const known = again ? get().messagesByChannel[channelId] : undefined;
        const [list, spaces] = await Promise.all([readBackTo(channelWindows(spaceId, channelId), known), api.listSpaces()]);
        set((s) =>
          again
            ? { spaces, messagesByChannel: { ...s.messagesByChannel, [channelId]: withReadAgain(s.messagesByChannel[channelId], list) } }
            : {
                spaces,
                messagesByChannel: { ...s.messagesByChannel, [channelId]: keepingDelivery(s.messagesByChannel[channelId], list) },
                olderByChannel: withEntry(s.olderByChannel, channelId, undefined),
              },
        );
      },

      async openThread(spaceId, channelId, rootId) {
        const again = get().activeThreadRootId === rootId;
        set({ activeThreadRootId: rootId });
        if (!insideShell()) return;
        await loadThread(spaceId, channelId, rootId, !again);
      },

      loadOlderMessages: (spaceId, channelId) =>
        loadOlder(
          channelId,
          (s) => s.messagesByChannel,
          (s) => s.olderByChannel,
          (s, list, edge) => ({ messagesByChannel: { ...s.messagesByChannel, [channelId]: list }, olderByChannel: withEntry(s.olderByChannel, channelId, edge) }),
          channelWindows(spaceId, channelId),
        ),

      loadOlderReplies: (spaceId, channelId, rootId) =>
        loadOlder(
          rootId,
          (s) => s.repliesByThread,
          (s) => s.olderByThread,
          (s, list, edge) => ({ repliesByThread: { ...s.repliesByThread, [rootId]: list }, olderByThread: withEntry(s.olderByThread, rootId, edge) }),
          threadWindows(spaceId, channelId, rootId),
        ),

      async revealSpaceMessage(spaceId, channelId, msgId, sentAtMs, threadRootId = null) {
        // A list reaching back before the message's time holds it, if it is still there at all.
        await get().selectChannel(spaceId, channelId);
        await loadOlderUntil(
          () => get().messagesByChannel[channelId],
          () => get().olderByChannel[channelId],
          // A thread's root is older than its reply, by how much nothing tells.
          (list) => (threadRootId === null ? reaches(list, msgId, sentAtMs) : list.some((m) => m.id === threadRootId)),
          () => get().loadOlderMessages(spaceId, channelId),
        );
        if (threadRootId === null) return;
        await get().openThread(spaceId, channelId, threadRootId);
        await loadOlderUntil(
          () => get().repliesByThread[threadRootId],
          () => get().olderByThread[threadRootId],
          (list) => reaches(list, msgId, sentAtMs),
          () => get().loadOlderReplies(spaceId, channelId, threadRootId),
        );
      },

      closeThread() {
        set({ activeThreadRootId: null });
      },

      // The new workspace or channel is selected once it is listed, and its posts load behind it:
      // the dialog that waits for the creation closes as the channel shows, not after a channel
      // loaded, so the composer on screen takes what is typed right away.
      async createSpace(input) {
        const summary = await api.createSpace(input);
        set({ spaces: await api.listSpaces() });
        void get().selectSpace(summary.space_id).catch(() => {});
        return summary;
      },

      async createChannel(input) {
        const result = await api.createSpaceChannel(input);
        set({ spaces: await api.listSpaces() });
        void get().selectChannel(input.spaceId, result.channel.channel_id).catch(() => {});
      },

      deleteChannel: (spaceId, channelId) => thenRefresh(api.deleteSpaceChannel(spaceId, channelId)),
      inviteMember: (spaceId, peerId, role) => thenRefresh(api.inviteSpaceMember(spaceId, peerId, role)),
      removeMember: (spaceId, peerId) => thenRefresh(api.removeSpaceMember(spaceId, peerId)),
      setMemberRole: (spaceId, peerId, role) => thenRefresh(api.setSpaceMemberRole(spaceId, peerId, role)),
      rotateEpoch: (spaceId, reason) => thenRefresh(api.rotateSpaceEpoch(spaceId, reason)),
      updateSpaceSettings: (input) => thenRefresh(api.updateSpaceSettings(input)),

      sendSpaceMessage(spaceId, channelId, text, threadRootId = null) {
        return get().sendSpaceMessageRich(spaceId, channelId, text, threadRootId, null);
      },

      async sendSpaceMessageRich(spaceId, channelId, text, threadRootId, attachment) {
        const sent = await inSendOrder(`${spaceId}/${channelId}`, () =>
          api.sendSpaceMessageRich(spaceId, channelId, text, threadRootId, attachment),
        );
        if (threadRootId !== null) {
          set((s) => ({
            repliesByThread: { ...s.repliesByThread, [threadRootId]: withAnswered(s.repliesByThread[threadRootId], sent) },
            messagesByChannel: { ...s.messagesByChannel, [channelId]: withOwnReplyCounted(s.messagesByChannel[channelId], threadRootId, sent) },
          }));
        } else {
          set((s) => ({ messagesByChannel: { ...s.messagesByChannel, [channelId]: withAnswered(s.messagesByChannel[channelId], sent) } }));
        }
        set({ spaces: await api.listSpaces() });
      },

      async toggleSpaceReaction(spaceId, channelId, msgId, emoji) {
        await api.toggleSpaceReaction(spaceId, channelId, msgId, emoji);
        await reloadAfterMessageChange(spaceId, channelId);
      },

      async editSpaceMessage(spaceId, channelId, msgId, newText) {
        await api.editSpaceMessage(spaceId, channelId, msgId, newText);
        await reloadAfterMessageChange(spaceId, channelId);
      },

      async deleteSpaceMessage(spaceId, channelId, msgId) {
        await api.deleteSpaceMessage(spaceId, channelId, msgId);
        await reloadAfterMessageChange(spaceId, channelId);
      },

      async pinSpaceMessage(spaceId, channelId, msgId, pinned) {
        await api.pinSpaceMessage(spaceId, channelId, msgId, pinned);
        await loadChannel(spaceId, channelId);
      },

      async setChannelDisappearingTimer(spaceId, channelId, ttlSecs) {
        await thenRefresh(api.setChannelDisappearingTimer(spaceId, channelId, ttlSecs));
      },

      async updateChannel(spaceId, channelId, name, topic, writePolicy) {
        await thenRefresh(api.updateSpaceChannel(spaceId, channelId, name, topic, writePolicy));
      },

      async leaveOrDeleteSpace(spaceId, acceptInvitationFrom) {
        await thenRefresh(api.leaveOrDeleteSpace(spaceId, acceptInvitationFrom));
      },

      receiveIncomingSpaceMessage: (message) => get().receiveIncomingSpaceMessages([message]),

      async receiveIncomingSpaceMessages(messages) {
        if (messages.length === 0) return;
        const view = get();
        const inView = (message: StoredSpaceMessage) =>
          view.activeSection === 'space' &&
          view.selectedSpaceId === message.space_id &&
          view.selectedChannelId === message.channel_id;
        const seen = messages.find(inView);
        // A failed mark-as-read must not lose the messages; the counter stays until the next read.
        if (seen) await api.markSpaceChannelRead(seen.space_id, seen.channel_id).catch(() => null);
        if (messages.some((m) => !inView(m)) || !deps.hasFocus()) deps.chime();
        const openRoot = view.activeThreadRootId;
        set((s) => messages.reduce((state, message) => ({ ...state, ...withIncoming(state, message, openRoot) }), s));
        set({ spaces: await api.listSpaces() });
      },

      resetSpacesOnLock() {
        set(initialSpaceState());
      },
    };
  });
}

export const useSpaceStore = createSpaceStore();
