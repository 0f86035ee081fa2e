import { describe, expect, it, vi } from 'vitest';
import { createSpaceStore } from './spaceStore';
import { spaceApi } from '../native';
import type { SpaceSummary, StoredSpaceMessage } from '../native/types';
import { installFakeShell } from '../test/fakeShell';

function space(id: string, channels: string[]): SpaceSummary {
  return {
    space_id: id,
    name: id,
    description: '',
    transport_policy: 'hybrid',
    relay_url: null,
    has_custom_relay_token: false,
    allow_lan_hybrid: true,
    current_epoch: 1,
    confirmation_tag_short: '0011223344556677',
    my_role: 'owner',
    created_at_ms: 1,
    created_by: 'quor_1',
    unread_total: 0,
    members: [],
    channels: channels.map((c) => ({
      channel_id: c,
      space_id: id,
      name: c,
      topic: '',
      write_policy: 'all_members',
      unread_count: 0,
      created_at_ms: 1,
      created_by: 'quor_1',
      last_message_preview: null,
      last_message_at_ms: null,
      disappearing_ttl_secs: 0,
    })),
  };
}

function spaceMessage(overrides: Partial<StoredSpaceMessage>): StoredSpaceMessage {
  return {
    id: 'x',
    space_id: 's1',
    channel_id: 'c1',
    thread_root_id: null,
    sender_peer_id: 'quor_2',
    sender_name: 'Bob',
    sender_role: 'member',
    epoch: 1,
    generation: 0,
    text: 'hi',
    sent_at_ms: 10,
    transport: 'relay',
    reply_count: 0,
    last_reply_at_ms: null,
    proof: {
      protocol: '',
      epoch: 1,
      generation: 0,
      confirmation_tag_short: '',
      sender_sig_short: '',
      ciphertext_bytes: 0,
      ciphertext_sha256: '',
      wire_preview_b64: '',
    },
    attachment: null,
    edited_at_ms: null,
    expires_at_ms: null,
    is_deleted: false,
    is_pinned: false,
    is_starred: false,
    reactions: [],
    ...overrides,
  };
}

function setup() {
  const shell = installFakeShell();
  shell.answers = { list_spaces: [space('s1', ['c1', 'c2'])], list_space_messages: [], list_thread_replies: [] };
  const chime = vi.fn();
  const store = createSpaceStore({ api: spaceApi, insideShell: () => true, chime, hasFocus: () => true });
  return { shell, store, chime };
}

describe('workspace store', () => {
  it('lists a pushed message once', async () => {
    const { store } = setup();
    await store.getState().receiveIncomingSpaceMessage(spaceMessage({ id: 'a' }));
    await store.getState().receiveIncomingSpaceMessage(spaceMessage({ id: 'a' }));
    expect(store.getState().messagesByChannel.c1?.map((m) => m.id)).toEqual(['a']);
  });

  it('counts a reply to a thread that is neither open nor loaded without creating its list', async () => {
    const { store } = setup();
    await store.getState().receiveIncomingSpaceMessage(spaceMessage({ id: 'root' }));
    await store.getState().receiveIncomingSpaceMessage(spaceMessage({ id: 'r1', thread_root_id: 'root', sent_at_ms: 99 }));
    expect(store.getState().repliesByThread).toEqual({});
    expect(store.getState().messagesByChannel.c1?.[0]).toMatchObject({ reply_count: 1, last_reply_at_ms: 99 });
  });

  it('keeps a message for the channel in view when marking it read fails, and chimes in the background', async () => {
    const { shell, store, chime } = setup();
    await store.getState().refreshSpaces();
    await store.getState().selectSpace('s1');
    shell.failures.mark_space_channel_read = 'vault lock poisoned';
    await store.getState().receiveIncomingSpaceMessage(spaceMessage({ id: 'b' }));
    expect(store.getState().messagesByChannel.c1?.map((m) => m.id)).toEqual(['b']);
    expect(chime).not.toHaveBeenCalled();
  });

  it('returns to direct messages after leaving the only workspace', async () => {
    const { shell, store } = setup();
    await store.getState().refreshSpaces();
    await store.getState().selectSpace('s1');
    expect(store.getState()).toMatchObject({ activeSection: 'space', selectedChannelId: 'c1' });
    shell.answers.list_spaces = [];
    await store.getState().refreshSpaces();
    expect(store.getState()).toMatchObject({ activeSection: 'dm', selectedSpaceId: null, selectedChannelId: null });
  });

  it('moves to the first channel when the selected one is gone', async () => {
    const { shell, store } = setup();
    await store.getState().refreshSpaces();
    await store.getState().selectChannel('s1', 'c2');
    shell.answers.list_spaces = [space('s1', ['c1'])];
    await store.getState().refreshSpaces();
    expect(store.getState().selectedChannelId).toBe('c1');
    expect(shell.calls.at(-1)).toEqual({ cmd: 'list_space_messages', args: { spaceId: 's1', channelId: 'c1' } });
  });

  it('forgets everything on lock except the members tab', async () => {
    const { store } = setup();
    await store.getState().refreshSpaces();
    store.getState().setSpaceModal('spaceMembers', 'invite');
    store.getState().resetSpacesOnLock();
    expect(store.getState()).toMatchObject({ spaces: [], spaceModal: null, membersDialogTab: 'invite', activeSection: 'dm' });
  });
});
