import { create } from 'zustand';
import { isInsideShell, spaceApi, type SpaceApi } from '../native';
import type { SpaceSummary, StoredSpaceMessage } from '../native/types';
import { playNotificationChime } from '../prefs/chime';

export type Section = 'dm' | 'space';
export type SpaceModal = 'createSpace' | 'createChannel' | 'spaceMembers';
export type MembersDialogTab = 'members' | 'invite' | 'settings';

export interface SpaceState {
  activeSection: Section;
  spaces: SpaceSummary[];
  selectedSpaceId: string | null;
  selectedChannelId: string | null;
  activeThreadRootId: string | null;
  messagesByChannel: Record<string, StoredSpaceMessage[]>;
  repliesByThread: Record<string, StoredSpaceMessage[]>;
  spaceModal: SpaceModal | null;
  membersDialogTab: MembersDialogTab;
}

export interface SpaceActions {
  setActiveSection(section: Section): void;
  setSpaceModal(modal: SpaceModal | null, tab?: MembersDialogTab): void;
  refreshSpaces(): Promise<void>;
  selectSpace(spaceId: string): Promise<void>;
  selectChannel(spaceId: string, channelId: string): Promise<void>;
  openThread(spaceId: string, channelId: string, rootId: string): Promise<void>;
  closeThread(): void;
  receiveIncomingSpaceMessage(message: StoredSpaceMessage): Promise<void>;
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
  spaceModal: null,
});

function firstChannelId(space: SpaceSummary | undefined): string | null {
  return space?.channels[0]?.channel_id ?? null;
}

/** The root's reply count and latest reply time after one more reply. */
function withReplyCounted(list: StoredSpaceMessage[] | undefined, reply: StoredSpaceMessage) {
  return (list ?? []).map((m) =>
    m.id === reply.thread_root_id ? { ...m, reply_count: m.reply_count + 1, last_reply_at_ms: reply.sent_at_ms } : m,
  );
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
    async function loadChannel(spaceId: string, channelId: string): Promise<void> {
      const list = await api.listSpaceMessages(spaceId, channelId);
      set((s) => ({ messagesByChannel: { ...s.messagesByChannel, [channelId]: list } }));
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

      async refreshSpaces() {
        if (!insideShell()) return;
        const spaces = await api.listSpaces();
        const { selectedSpaceId, selectedChannelId } = get();
        const selected = spaces.find((s) => s.space_id === selectedSpaceId);
        if (selected) {
          const keeps = selected.channels.some((c) => c.channel_id === selectedChannelId);
          const channelId = keeps ? selectedChannelId : firstChannelId(selected);
          set({ spaces, selectedChannelId: channelId });
          if (channelId !== null) await loadChannel(selected.space_id, channelId);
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

      async selectChannel(spaceId, channelId) {
        set({ activeSection: 'space', selectedSpaceId: spaceId, selectedChannelId: channelId, activeThreadRootId: null });
        if (!insideShell()) return;
        await api.markSpaceChannelRead(spaceId, channelId);
        const [list, spaces] = await Promise.all([api.listSpaceMessages(spaceId, channelId), api.listSpaces()]);
        set((s) => ({ spaces, messagesByChannel: { ...s.messagesByChannel, [channelId]: list } }));
      },

      async openThread(spaceId, channelId, rootId) {
        set({ activeThreadRootId: rootId });
        if (!insideShell()) return;
        const replies = await api.listThreadReplies(spaceId, channelId, rootId);
        set((s) => ({ repliesByThread: { ...s.repliesByThread, [rootId]: replies } }));
      },

      closeThread() {
        set({ activeThreadRootId: null });
      },

      async receiveIncomingSpaceMessage(message) {
        const view = get();
        const inView =
          view.activeSection === 'space' &&
          view.selectedSpaceId === message.space_id &&
          view.selectedChannelId === message.channel_id;
        const openRoot = view.activeThreadRootId;
        // A failed mark-as-read must not lose the message; the counter stays until the next read.
        if (inView) await api.markSpaceChannelRead(message.space_id, message.channel_id).catch(() => null);
        if (!inView || !deps.hasFocus()) deps.chime();

        const root = message.thread_root_id;
        if (root !== null) {
          set((s) => {
            const replies = s.repliesByThread[root];
            const known = replies?.some((r) => r.id === message.id) ?? false;
            const keepList = root === openRoot || (replies?.length ?? 0) > 0;
            return {
              repliesByThread:
                keepList && !known ? { ...s.repliesByThread, [root]: [...(replies ?? []), message] } : s.repliesByThread,
              messagesByChannel: {
                ...s.messagesByChannel,
                [message.channel_id]: withReplyCounted(s.messagesByChannel[message.channel_id], message),
              },
            };
          });
        } else {
          set((s) => {
            const list = s.messagesByChannel[message.channel_id] ?? [];
            if (list.some((m) => m.id === message.id)) return {};
            return { messagesByChannel: { ...s.messagesByChannel, [message.channel_id]: [...list, message] } };
          });
        }
        set({ spaces: await api.listSpaces() });
      },

      resetSpacesOnLock() {
        set(initialSpaceState());
      },
    };
  });
}

export const useSpaceStore = createSpaceStore();
