import { describe, expect, it, vi } from 'vitest';
import { createSpaceStore } from './spaceStore';
import { spaceApi } from '../native';
import { installFakeShell, type FakeShell } from '../test/fakeShell';
import { space, spaceMessage } from '../test/records';
import type { StoredSpaceMessage } from '../native/types';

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

  it('applies a burst in the channel in view with one mark-as-read, one update and one workspace reload', async () => {
    const { shell, store, chime } = setup();
    await store.getState().refreshSpaces();
    await store.getState().selectSpace('s1');
    const before = shell.calls.length;
    let updates = 0;
    const stop = store.subscribe(() => void (updates += 1));
    const posts = Array.from({ length: 200 }, (_, i) => spaceMessage({ id: `p${i}` }));
    const reply = spaceMessage({ id: 'r', thread_root_id: 'p0', sent_at_ms: 77 });
    await store.getState().receiveIncomingSpaceMessages([...posts, reply, posts[5]!]);
    stop();
    expect(store.getState().messagesByChannel.c1?.map((m) => m.id)).toEqual(posts.map((m) => m.id));
    expect(store.getState().messagesByChannel.c1?.[0]).toMatchObject({ reply_count: 1, last_reply_at_ms: 77 });
    expect(shell.calls.slice(before).map((c) => c.cmd)).toEqual(['mark_space_channel_read', 'list_spaces']);
    expect(updates).toBe(2);
    expect(chime).not.toHaveBeenCalled();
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

  const result = { space: space('s1', ['c1', 'c2']), delivered_to: 1, total_recipients: 2, transport: 'relay' };

  it.each([
    ['deleteChannel', (st: Store) => st.deleteChannel('s1', 'c2'), 'delete_space_channel', { spaceId: 's1', channelId: 'c2' }],
    ['inviteMember', (st: Store) => st.inviteMember('s1', 'quor_9', 'guest'), 'invite_space_member', { spaceId: 's1', peerId: 'quor_9', role: 'guest' }],
    ['removeMember', (st: Store) => st.removeMember('s1', 'quor_9'), 'remove_space_member', { spaceId: 's1', peerId: 'quor_9' }],
    ['setMemberRole', (st: Store) => st.setMemberRole('s1', 'quor_9', 'admin'), 'set_space_member_role', { spaceId: 's1', peerId: 'quor_9', role: 'admin' }],
    ['rotateEpoch', (st: Store) => st.rotateEpoch('s1'), 'rotate_space_epoch', { spaceId: 's1', reason: 'manual_pcs_rotation' }],
    ['setChannelDisappearingTimer', (st: Store) => st.setChannelDisappearingTimer('s1', 'c1', 30), 'set_channel_disappearing_timer', { spaceId: 's1', channelId: 'c1', ttlSecs: 30 }],
    ['updateChannel', (st: Store) => st.updateChannel('s1', 'c1', 'n', 't', 'moderators_and_above'), 'update_space_channel', { spaceId: 's1', channelId: 'c1', name: 'n', topic: 't', writePolicy: 'moderators_and_above' }],
    ['leaveOrDeleteSpace', (st: Store) => st.leaveOrDeleteSpace('s1'), 'leave_or_delete_space', { spaceId: 's1' }],
  ] as const)('%s calls its command, then reloads the workspace list', async (_, act, cmd, args) => {
    const { shell, store } = setup();
    shell.answers[cmd] = result;
    await act(store.getState());
    expect(shell.calls.map((c) => c.cmd)).toEqual([cmd, 'list_spaces']);
    expect(shell.calls[0]!.args).toEqual(args);
  });

  it('selects a new workspace and its first channel, and a new channel after creating it, without waiting for their posts', async () => {
    const { shell, store } = setup();
    // The posts are held back until released, as a slow load would be.
    const held: (() => void)[] = [];
    const answer = shell.invoke.bind(shell);
    vi.spyOn(shell, 'invoke').mockImplementation((cmd, args) =>
      cmd === 'list_space_messages' ? new Promise((done) => held.push(() => done(answer(cmd, args)))) : answer(cmd, args),
    );
    const created = (step: Promise<unknown>) => {
      let done = false;
      void step.then(() => (done = true));
      return vi.waitFor(() => expect(done).toBe(true));
    };

    shell.answers.create_space = space('s1', ['c1', 'c2']);
    shell.answers.list_space_messages = [spaceMessage({ id: 'p1' })];
    await created(store.getState().createSpace({ name: 'Team', transportPolicy: 'lan_only' }));
    expect(store.getState()).toMatchObject({ activeSection: 'space', selectedSpaceId: 's1', selectedChannelId: 'c1' });
    held.shift()!();
    await vi.waitFor(() => expect(store.getState().messagesByChannel.c1?.map((m) => m.id)).toEqual(['p1']));
    // (A held call is recorded when released.)
    expect(shell.calls.map((c) => c.cmd)).toEqual(['create_space', 'list_spaces', 'mark_space_channel_read', 'list_spaces', 'list_space_messages']);

    shell.answers.create_space_channel = { space: space('s1', ['c1', 'c2']), channel: { channel_id: 'c2' }, delivered_to: 0, total_recipients: 0 };
    await created(store.getState().createChannel({ spaceId: 's1', name: 'dev', topic: '', writePolicy: 'all_members' }));
    expect(store.getState().selectedChannelId).toBe('c2');
    held.shift()!();
    await vi.waitFor(() => expect(store.getState().messagesByChannel.c2?.map((m) => m.id)).toEqual(['p1']));
  });

  it('appends a sent reply to its thread and counts it on the root', async () => {
    const { shell, store } = setup();
    store.setState({ messagesByChannel: { c1: [spaceMessage({ id: 'root' })] } });
    shell.answers.send_space_message_rich = spaceMessage({ id: 'r1', thread_root_id: 'root', sent_at_ms: 77 });
    await store.getState().sendSpaceMessageRich('s1', 'c1', 'hi', 'root', null);
    expect(store.getState().repliesByThread.root?.map((m) => m.id)).toEqual(['r1']);
    expect(store.getState().messagesByChannel.c1?.[0]).toMatchObject({ reply_count: 1, last_reply_at_ms: 77 });
    expect(shell.calls.map((c) => c.cmd)).toEqual(['send_space_message_rich', 'list_spaces']);
  });

  it('shows an answered post once when the channel reloaded before the answer, with the further delivery', async () => {
    const { shell, store } = setup();
    await store.getState().refreshSpaces();
    await store.getState().selectSpace('s1');
    const answered = spaceMessage({ id: 'p', sender_peer_id: 'quor_1', transport: 'local', delivery_pending: true });
    shell.answers.send_space_message_rich = answered;
    const release = shell.hold('send_space_message_rich');
    const sending = store.getState().sendSpaceMessageRich('s1', 'c1', 'hi', null, null);
    // The post is stored, and its copies confirmed, before the program's answer arrives.
    shell.answers.list_space_messages = [{ ...answered, transport: 'relay', delivery_pending: false }];
    await store.getState().selectSpace('s1');
    release();
    await sending;
    expect(store.getState().messagesByChannel.c1).toEqual([{ ...answered, transport: 'relay', delivery_pending: false }]);
  });

  it('shows an answered reply once when its thread reloaded before the answer, counted once on the root', async () => {
    const { shell, store } = setup();
    const reply = spaceMessage({ id: 'r1', thread_root_id: 'root', sent_at_ms: 77, delivery_pending: true });
    shell.answers.list_space_messages = [spaceMessage({ id: 'root', reply_count: 1, last_reply_at_ms: 77 })];
    shell.answers.list_thread_replies = [reply];
    shell.answers.send_space_message_rich = reply;
    const release = shell.hold('send_space_message_rich');
    const sending = store.getState().sendSpaceMessageRich('s1', 'c1', 'hi', 'root', null);
    await store.getState().selectChannel('s1', 'c1');
    await store.getState().openThread('s1', 'c1', 'root');
    release();
    await sending;
    expect(store.getState().repliesByThread.root?.map((m) => m.id)).toEqual(['r1']);
    expect(store.getState().messagesByChannel.c1?.[0]).toMatchObject({ reply_count: 1, last_reply_at_ms: 77 });
  });

  it.each([
    ['a listing read before a confirmation', { transport: 'relay', delivery_pending: false }, { transport: 'local', delivery_pending: true }, { transport: 'relay', delivery_pending: false }],
    ['a road confirmed since', { transport: 'relay', delivery_pending: true }, { transport: 'lan', delivery_pending: false }, { transport: 'hybrid', delivery_pending: false }],
    ['a post of a workspace without other members', { transport: 'local', delivery_pending: false }, { transport: 'local', delivery_pending: false }, { transport: 'local', delivery_pending: false }],
  ] as const)('a reload never takes back a delivery: %s', async (_, shown, loaded, expected) => {
    const { shell, store } = setup();
    await store.getState().refreshSpaces();
    await store.getState().selectSpace('s1');
    store.setState({ messagesByChannel: { c1: [spaceMessage({ id: 'p', ...shown })] } });
    shell.answers.list_space_messages = [spaceMessage({ id: 'p', ...loaded })];
    await store.getState().refreshSpaces();
    expect(store.getState().messagesByChannel.c1?.[0]).toMatchObject(expected);
  });

  it('reloads the open thread with the channel when the workspace changes, so a reply\'s mark follows', async () => {
    const { shell, store } = setup();
    await store.getState().refreshSpaces();
    await store.getState().selectSpace('s1');
    store.setState({ activeThreadRootId: 'root', repliesByThread: { root: [spaceMessage({ id: 'r1', thread_root_id: 'root', delivery_pending: true })] } });
    shell.answers.list_thread_replies = [spaceMessage({ id: 'r1', thread_root_id: 'root', delivery_pending: false })];
    await store.getState().refreshSpaces();
    expect(store.getState().repliesByThread.root?.[0]?.delivery_pending).toBe(false);
  });

  it('reloads the channel and the open thread after a reaction, but only the channel after a pin', async () => {
    const { shell, store } = setup();
    store.setState({ activeThreadRootId: 'root' });
    shell.answers.list_thread_replies = [spaceMessage({ id: 'r1', thread_root_id: 'root' })];
    await store.getState().toggleSpaceReaction('s1', 'c1', 'r1', '👍');
    expect(shell.calls.map((c) => c.cmd)).toEqual(['toggle_space_reaction', 'list_space_messages', 'list_thread_replies']);
    expect(store.getState().repliesByThread.root).toHaveLength(1);
    shell.calls.length = 0;
    await store.getState().pinSpaceMessage('s1', 'c1', 'm', true);
    expect(shell.calls.map((c) => c.cmd)).toEqual(['pin_space_message', 'list_space_messages']);
  });

  it('changes nothing when a command or its refresh fails, and passes the error on', async () => {
    const { shell, store } = setup();
    await store.getState().refreshSpaces();
    const before = store.getState();
    shell.failures.rotate_space_epoch = 'Only Owner or Admin can rotate MLS epoch keys';
    await expect(store.getState().rotateEpoch('s1', 'x')).rejects.toBe('Only Owner or Admin can rotate MLS epoch keys');
    expect(shell.calls.at(-1)?.cmd).toBe('rotate_space_epoch');
    shell.answers.remove_space_member = result;
    shell.failures.list_spaces = 'vault lock poisoned';
    await expect(store.getState().removeMember('s1', 'quor_9')).rejects.toBe('vault lock poisoned');
    expect(store.getState().spaces).toBe(before.spaces);
  });

  describe('long channels and threads', () => {
    /** A list as the program reads it: the newest `size` before the cursor (or the end), oldest first. */
    const windows = (list: StoredSpaceMessage[], size: number) => (args: { before?: string }) => {
      const end = args.before === undefined ? list.length : list.findIndex((m) => m.id === args.before);
      return end < 0 ? [] : list.slice(Math.max(0, end - size), end);
    };
    const posts = Array.from({ length: 10 }, (_, i) => spaceMessage({ id: `p${i}`, sent_at_ms: i }));
    const replies = Array.from({ length: 10 }, (_, i) => spaceMessage({ id: `r${i}`, thread_root_id: 'p3', sent_at_ms: 100 + i }));
    const ids = (list: StoredSpaceMessage[] | undefined) => list?.map((m) => m.id).join(' ');
    const cursors = (shell: FakeShell, cmd: string) => shell.calls.filter((c) => c.cmd === cmd).map((c) => c.args.before ?? 'newest');

    it('opens a channel on its newest posts and puts older windows before them until none are left', async () => {
      const { shell, store } = setup();
      shell.answers.list_space_messages = windows(posts, 4);
      await store.getState().selectChannel('s1', 'c1');
      expect(ids(store.getState().messagesByChannel.c1)).toBe('p6 p7 p8 p9');
      const reading = store.getState().loadOlderMessages('s1', 'c1');
      expect(store.getState().olderByChannel.c1).toBe('loading');
      await store.getState().loadOlderMessages('s1', 'c1'); // one reading at a time
      await reading;
      await store.getState().loadOlderMessages('s1', 'c1');
      expect(ids(store.getState().messagesByChannel.c1)).toBe('p0 p1 p2 p3 p4 p5 p6 p7 p8 p9');
      expect(store.getState().olderByChannel.c1).toBeUndefined();
      await store.getState().loadOlderMessages('s1', 'c1');
      await store.getState().loadOlderMessages('s1', 'c1');
      expect(store.getState().olderByChannel.c1).toBe('none');
      expect(cursors(shell, 'list_space_messages')).toEqual(['newest', 'p6', 'p2', 'p0']);
    });

    it('reads a channel and its open thread again as far back as the reader went, and a channel opened anew from its newest', async () => {
      const { shell, store } = setup();
      shell.answers.list_space_messages = windows(posts, 4);
      shell.answers.list_thread_replies = windows(replies, 4);
      await store.getState().selectChannel('s1', 'c1');
      await store.getState().loadOlderMessages('s1', 'c1');
      await store.getState().openThread('s1', 'c1', 'p3');
      await store.getState().loadOlderReplies('s1', 'c1', 'p3');
      const edited = posts.map((m) => (m.id === 'p2' ? { ...m, text: 'edited' } : m));
      shell.answers.list_space_messages = windows(edited, 4);
      shell.calls.length = 0;
      await store.getState().editSpaceMessage('s1', 'c1', 'p2', 'edited');
      expect(ids(store.getState().messagesByChannel.c1)).toBe('p2 p3 p4 p5 p6 p7 p8 p9');
      expect(store.getState().messagesByChannel.c1?.[0]?.text).toBe('edited');
      expect(ids(store.getState().repliesByThread.p3)).toBe('r2 r3 r4 r5 r6 r7 r8 r9');
      expect(cursors(shell, 'list_space_messages')).toEqual(['newest', 'p6']);
      expect(cursors(shell, 'list_thread_replies')).toEqual(['newest', 'r6']);

      await store.getState().selectChannel('s1', 'c2');
      await store.getState().selectChannel('s1', 'c1');
      expect(ids(store.getState().messagesByChannel.c1)).toBe('p6 p7 p8 p9');
    });

    it('jumps to an old post or an old reply by reading back until it is in', async () => {
      const { shell, store } = setup();
      shell.answers.list_space_messages = windows(posts, 4);
      shell.answers.list_thread_replies = windows(replies, 4);
      await store.getState().revealSpaceMessage('s1', 'c1', 'p1', 1);
      expect(ids(store.getState().messagesByChannel.c1)).toBe('p0 p1 p2 p3 p4 p5 p6 p7 p8 p9');
      await store.getState().revealSpaceMessage('s1', 'c2', 'r1', 101, 'p3');
      await store.getState().revealSpaceMessage('s1', 'c1', 'r1', 101, 'p3');
      expect(store.getState()).toMatchObject({ selectedChannelId: 'c1', activeThreadRootId: 'p3' });
      expect(ids(store.getState().messagesByChannel.c1)).toBe('p2 p3 p4 p5 p6 p7 p8 p9');
      expect(ids(store.getState().repliesByThread.p3)).toBe('r0 r1 r2 r3 r4 r5 r6 r7 r8 r9');
      // A post no longer stored is looked for no further back than its time.
      shell.calls.length = 0;
      await store.getState().revealSpaceMessage('s1', 'c2', 'gone', 5);
      expect(cursors(shell, 'list_space_messages')).toEqual(['newest', 'p6']);
    });
  });
});

type Store = ReturnType<ReturnType<typeof createSpaceStore>['getState']>;
