import { afterEach, describe, expect, it, vi } from 'vitest';
import { applyReceiptToList, createAppStore, HIGHLIGHT_MS, type AppStoreDeps } from './appStore';
import type { CallControl, HuddleControl, SpaceControl } from './peers';
import type { StoredMessage } from '../native/types';
import { nativeApi } from '../native';
import { installFakeShell, type FakeShell } from '../test/fakeShell';
import { contact, message, networkStatus, profile, vaultStatus } from '../test/records';

function fakeSpaces(): SpaceControl {
  return {
    activeSection: 'dm',
    refreshSpaces: vi.fn(() => Promise.resolve()),
    setActiveSection: vi.fn(),
    openThread: vi.fn(() => Promise.resolve()),
    resetSpacesOnLock: vi.fn(),
  };
}

function setup(status = vaultStatus(), peers: Partial<AppStoreDeps> = {}) {
  const shell = installFakeShell();
  shell.answers = {
    get_vault_status: status,
    unlock_vault: profile(),
    initialize_vault: profile({ passphrase_protected: true }),
    get_profile: profile(),
    list_contacts: [contact()],
    get_network_status: networkStatus(),
    list_messages: [],
    lock_vault: null,
  };
  const spaces = fakeSpaces();
  const chime = vi.fn();
  const store = createAppStore({ spaces: () => spaces, chime, hasFocus: () => true, ...peers });
  return { shell, store, spaces, chime };
}

const commandsOf = (shell: FakeShell) => shell.calls.map((c) => c.cmd);

afterEach(() => {
  vi.useRealTimers();
});

describe('start-up', () => {
  it('outside the shell ends loading with a locked, empty status and calls nothing', async () => {
    const store = createAppStore({ spaces: fakeSpaces });
    await store.getState().bootstrap();
    expect(store.getState()).toMatchObject({
      loading: false,
      vaultStatus: { initialized: false, unlocked: false, passphrase_protected: false, peer_id: null, display_name: null },
    });
  });

  it('opens a vault without passphrase by itself and loads profile, contacts, network and workspaces', async () => {
    const { shell, store, spaces } = setup(vaultStatus({ passphrase_protected: false }));
    await store.getState().bootstrap();
    expect(shell.calls[1]).toEqual({ cmd: 'unlock_vault', args: { passphrase: null } });
    expect(store.getState()).toMatchObject({ loading: false, error: null, vaultStatus: { unlocked: true } });
    expect(store.getState().contacts).toHaveLength(1);
    expect(store.getState().network?.relay_state).toBe('unconfigured');
    expect(spaces.refreshSpaces).toHaveBeenCalledOnce();
  });

  it('leaves a passphrase-protected vault locked', async () => {
    const { shell, store } = setup();
    await store.getState().bootstrap();
    expect(commandsOf(shell)).toEqual(['get_vault_status']);
    expect(store.getState()).toMatchObject({ loading: false, vaultStatus: { unlocked: false }, profile: null });
  });

  it('records a failure and ends loading, so the onboarding card shows', async () => {
    const { shell, store } = setup(vaultStatus({ passphrase_protected: false }));
    shell.failures.unlock_vault = 'vault lock poisoned';
    await store.getState().bootstrap();
    expect(store.getState()).toMatchObject({ loading: false, error: 'vault lock poisoned', vaultStatus: { unlocked: false } });
  });

  it('takes the status of a new identity from its profile', async () => {
    const { store } = setup(vaultStatus({ initialized: false }));
    await store.getState().initializeVault({ displayName: 'Ada', passphrase: 'pw' });
    expect(store.getState().vaultStatus).toEqual({
      initialized: true,
      unlocked: true,
      passphrase_protected: true,
      peer_id: 'quor_1',
      display_name: 'Ada',
    });
  });

  it('lets a wrong passphrase reach the caller and stays locked', async () => {
    const { shell, store } = setup();
    shell.failures.unlock_vault = 'invalid passphrase';
    await expect(store.getState().unlockVault('nope')).rejects.toBe('invalid passphrase');
    expect(store.getState().vaultStatus).toBeNull();
  });
});

describe('locking', () => {
  it('declines a ringing call and leaves the huddle before the vault locks, then clears the vault state', async () => {
    const order: string[] = [];
    const call: CallControl = {
      phase: 'incoming',
      startCall: () => Promise.resolve(),
      declineIncomingCall: () => (order.push('decline'), Promise.reject('offline')),
      hangup: () => (order.push('hangup'), Promise.resolve()),
      endCallWith: () => Promise.resolve(),
      forceCleanup: () => order.push('call-cleanup'),
      handleIncomingSignal: () => {},
    };
    const huddle: HuddleControl = {
      activeHuddle: { space_id: 's' },
      leaveHuddle: () => (order.push('leave'), Promise.resolve()),
      forceCleanup: () => order.push('huddle-cleanup'),
      handleIncomingHuddleEvent: () => {},
    };
    const { shell, store, spaces } = setup(vaultStatus({ unlocked: true }), { calls: () => call, huddles: () => huddle });
    const invoke = shell.invoke.bind(shell);
    shell.invoke = (cmd, args) => (cmd === 'lock_vault' && order.push('lock'), invoke(cmd, args));
    await store.getState().bootstrap();
    store.getState().setDraftForKey('dm:quor_2', 'draft');
    store.getState().setActiveModal('settings');

    await store.getState().lockVault();
    expect(order).toEqual(['decline', 'call-cleanup', 'leave', 'huddle-cleanup', 'lock']);
    expect(spaces.resetSpacesOnLock).toHaveBeenCalledOnce();
    expect(store.getState()).toMatchObject({
      profile: null,
      contacts: [],
      draftsByKey: {},
      activeModal: null,
      vaultStatus: { initialized: true, unlocked: false },
    });
  });

  it('stays unlocked when the lock command fails', async () => {
    const { shell, store, spaces } = setup(vaultStatus({ unlocked: true }));
    await store.getState().bootstrap();
    shell.failures.lock_vault = 'vault lock poisoned';
    await expect(store.getState().lockVault()).rejects.toBe('vault lock poisoned');
    expect(store.getState().vaultStatus?.unlocked).toBe(true);
    expect(spaces.resetSpacesOnLock).not.toHaveBeenCalled();
  });

  it('starts over after a restore, so a vault without passphrase opens by itself', async () => {
    const { shell, store } = setup();
    shell.answers.restore_encrypted_backup = vaultStatus({ passphrase_protected: false });
    shell.answers.get_vault_status = vaultStatus({ passphrase_protected: false });
    await store.getState().restoreFromBackup('secret', '/b.quorvault');
    expect(commandsOf(shell).slice(0, 3)).toEqual(['restore_encrypted_backup', 'get_vault_status', 'unlock_vault']);
    expect(store.getState().vaultStatus?.unlocked).toBe(true);
  });
});

describe('direct messages', () => {
  it('lists an incoming message once, and still reloads the contacts for a duplicate', async () => {
    const { shell, store } = setup(vaultStatus({ unlocked: true }));
    await store.getState().receiveIncomingMessage(message());
    await store.getState().receiveIncomingMessage(message());
    expect(store.getState().messagesByPeer.quor_2).toHaveLength(1);
    expect(commandsOf(shell).filter((c) => c === 'list_contacts')).toHaveLength(2);
  });

  it('applies a batch for several peers at once: each message once, typing ended, one chime and one reload', async () => {
    const { shell, store, chime } = setup(vaultStatus({ unlocked: true }));
    await store.getState().receiveIncomingMessage(message({ id: 'a' }));
    store.getState().setPeerTyping('quor_2', true);
    store.getState().setPeerTyping('quor_3', true);
    const before = shell.calls.length;
    await store
      .getState()
      .receiveIncomingMessages([message({ id: 'a' }), message({ id: 'b' }), message({ id: 'c', peer_id: 'quor_3' }), message({ id: 'b' })]);
    expect(store.getState().messagesByPeer.quor_2?.map((m) => m.id)).toEqual(['a', 'b']);
    expect(store.getState().messagesByPeer.quor_3?.map((m) => m.id)).toEqual(['c']);
    expect(store.getState().typingByPeer).toEqual({ quor_2: false, quor_3: false });
    expect(chime).toHaveBeenCalledTimes(2);
    expect(shell.calls.slice(before).map((c) => c.cmd)).toEqual(['list_contacts', 'get_network_status']);
  });

  it('reloads the contacts once more for batches that arrive while a reload runs, not once each', async () => {
    const { shell, store } = setup(vaultStatus({ unlocked: true }));
    const before = shell.calls.length;
    await Promise.all(['a', 'b', 'c', 'd'].map((id) => store.getState().receiveIncomingMessages([message({ id })])));
    expect(store.getState().messagesByPeer.quor_2?.map((m) => m.id)).toEqual(['a', 'b', 'c', 'd']);
    expect(shell.calls.slice(before).filter((c) => c.cmd === 'list_contacts')).toHaveLength(2);
  });

  it('places messages arriving late by their send time, as the vault orders them', async () => {
    const { store } = setup(vaultStatus({ unlocked: true }));
    const at = (id: string, sent_at_ms: number) => message({ id, sent_at_ms });
    // Two typed after a road came back arrive first; the three typed while it was down follow.
    await store.getState().receiveIncomingMessages([at('4', 4_000), at('5', 5_000)]);
    await store.getState().receiveIncomingMessages([at('1', 1_000), at('2', 2_000)]);
    await store.getState().receiveIncomingMessage(at('3', 3_000));
    // Equal times keep the order they came in.
    await store.getState().receiveIncomingMessages([at('5b', 5_000), at('0', 0)]);
    expect(store.getState().messagesByPeer.quor_2?.map((m) => m.id)).toEqual(['0', '1', '2', '3', '4', '5', '5b']);
  });

  it('lists a sent message once when a reload already brought it', async () => {
    const { shell, store } = setup(vaultStatus({ unlocked: true }));
    const sent = message({ id: 'out1', direction: 'outgoing' });
    shell.answers.list_messages = [sent];
    await store.getState().refreshMessagesForPeer('quor_2');
    shell.answers.send_dm_rich = sent;
    await store.getState().sendDmRich('quor_2', 'hi', null, null);
    expect(store.getState().messagesByPeer.quor_2?.map((m) => m.id)).toEqual(['out1']);
  });

  it('keeps a message for the open conversation when marking it read fails', async () => {
    const { shell, store, chime } = setup(vaultStatus({ unlocked: true }));
    await store.getState().selectContact('quor_2');
    shell.failures.mark_conversation_read = 'vault lock poisoned';
    await store.getState().receiveIncomingMessage(message({ id: 'm9' }));
    expect(store.getState().messagesByPeer.quor_2?.map((m) => m.id)).toEqual(['m9']);
    expect(chime).not.toHaveBeenCalled();
  });

  it('chimes for a conversation out of view unless the contact is muted', async () => {
    const { shell, store, chime } = setup(vaultStatus({ unlocked: true }));
    await store.getState().receiveIncomingMessage(message({ id: 'a' }));
    expect(chime).toHaveBeenCalledOnce();
    shell.answers.list_contacts = [contact({ is_muted: true })];
    await store.getState().refreshMessagesForPeer('quor_2');
    await store.getState().receiveIncomingMessage(message({ id: 'b' }));
    expect(chime).toHaveBeenCalledOnce();
  });

  it('asks for the conversation before the selection is drawn, and for the contacts once it is marked read', async () => {
    const { shell, store } = setup(vaultStatus({ unlocked: true }));
    shell.calls.length = 0;
    let askedBeforeDrawing: string[] = [];
    const stop = store.subscribe((s, old) => {
      if (s.selectedPeerId !== old.selectedPeerId) askedBeforeDrawing = shell.calls.map((c) => c.cmd);
    });
    await store.getState().selectContact('quor_2');
    stop();
    expect(askedBeforeDrawing).toEqual(['mark_conversation_read', 'list_messages']);
    expect(shell.calls.map((c) => c.cmd)).toEqual(['mark_conversation_read', 'list_messages', 'list_contacts']);
  });

  it('drops the list and the selection of a deleted contact', async () => {
    const { store } = setup(vaultStatus({ unlocked: true }));
    await store.getState().selectContact('quor_2');
    await store.getState().deleteContact('quor_2');
    expect(store.getState().selectedPeerId).toBeNull();
    expect(store.getState().messagesByPeer).toEqual({});
  });

  it('only sets the selection outside the shell', async () => {
    const store = createAppStore({ spaces: fakeSpaces });
    await store.getState().selectContact('quor_2');
    expect(store.getState().selectedPeerId).toBe('quor_2');
  });
});

describe('long conversations', () => {
  /** A conversation as the program reads it: the newest `size` before the cursor (or the end), oldest first. */
  const windows = (list: StoredMessage[], size: number) => (args: { before?: string }) => {
    const end = args.before === undefined ? list.length : list.findIndex((m) => m.id === args.before);
    return end < 0 ? [] : list.slice(Math.max(0, end - size), end);
  };
  // Two messages to each millisecond, so windows meet inside a tie.
  const talk = Array.from({ length: 10 }, (_, i) => message({ id: `m${i}`, sent_at_ms: 100 + Math.floor(i / 2) }));
  const ids = (list: StoredMessage[] | undefined) => list?.map((m) => m.id).join(' ');
  const cursors = (shell: FakeShell) => shell.calls.filter((c) => c.cmd === 'list_messages').map((c) => c.args.before ?? 'newest');
  const opened = async (list = talk) => {
    const { shell, store } = setup(vaultStatus({ unlocked: true }));
    shell.answers.list_messages = windows(list, 4);
    await store.getState().selectContact('quor_2');
    return { shell, store };
  };

  it('opens on the newest messages and puts older windows before them, one reading at a time, until none are left', async () => {
    const { shell, store } = await opened();
    expect(ids(store.getState().messagesByPeer.quor_2)).toBe('m6 m7 m8 m9');
    const reading = store.getState().loadOlderMessages('quor_2');
    expect(store.getState().olderByPeer.quor_2).toBe('loading');
    await store.getState().loadOlderMessages('quor_2');
    await reading;
    await store.getState().loadOlderMessages('quor_2');
    expect(ids(store.getState().messagesByPeer.quor_2)).toBe('m0 m1 m2 m3 m4 m5 m6 m7 m8 m9');
    expect(store.getState().olderByPeer.quor_2).toBeUndefined();
    await store.getState().loadOlderMessages('quor_2');
    await store.getState().loadOlderMessages('quor_2');
    expect(store.getState().olderByPeer.quor_2).toBe('none');
    expect(cursors(shell)).toEqual(['newest', 'm6', 'm2', 'm0']);
  });

  it('lets a failed reading be asked again', async () => {
    const { shell, store } = await opened();
    shell.failures.list_messages = 'vault lock poisoned';
    await expect(store.getState().loadOlderMessages('quor_2')).rejects.toBe('vault lock poisoned');
    expect(store.getState().olderByPeer.quor_2).toBeUndefined();
    delete shell.failures.list_messages;
    await store.getState().loadOlderMessages('quor_2');
    expect(ids(store.getState().messagesByPeer.quor_2)).toBe('m2 m3 m4 m5 m6 m7 m8 m9');
  });

  it('reads the open conversation again as far back as the reader went, and one opened anew from its newest', async () => {
    const { shell, store } = await opened();
    await store.getState().loadOlderMessages('quor_2');
    const edited = talk.map((m) => (m.id === 'm3' ? { ...m, text: 'edited' } : m));
    shell.answers.list_messages = windows(edited, 4);
    shell.answers.edit_dm_message = null;
    shell.calls.length = 0;
    await store.getState().editDmMessage('quor_2', 'm3', 'edited');
    expect(ids(store.getState().messagesByPeer.quor_2)).toBe('m2 m3 m4 m5 m6 m7 m8 m9');
    expect(store.getState().messagesByPeer.quor_2?.[1]?.text).toBe('edited');
    expect(cursors(shell)).toEqual(['newest', 'm6']);
    // Reading everything again when the program is back, and opening the conversation again, keep the place too.
    await store.getState().noteProgramBack();
    await store.getState().selectContact('quor_2');
    expect(ids(store.getState().messagesByPeer.quor_2)).toBe('m2 m3 m4 m5 m6 m7 m8 m9');

    await store.getState().loadOlderMessages('quor_2');
    await store.getState().loadOlderMessages('quor_2');
    expect(store.getState().olderByPeer.quor_2).toBe('none');
    await store.getState().selectContact('quor_3');
    await store.getState().selectContact('quor_2');
    expect(ids(store.getState().messagesByPeer.quor_2)).toBe('m6 m7 m8 m9');
    expect(store.getState().olderByPeer.quor_2).toBeUndefined();
  });

  it('jumps to an old message by reading back until it is in, by its time when known', async () => {
    const { shell, store } = await opened();
    await store.getState().selectContact('quor_3');
    shell.calls.length = 0;
    await store.getState().revealMessage('quor_2', 'm1', 100);
    expect(store.getState().selectedPeerId).toBe('quor_2');
    expect(ids(store.getState().messagesByPeer.quor_2)).toBe('m0 m1 m2 m3 m4 m5 m6 m7 m8 m9');
    expect(cursors(shell)).toEqual(['newest', 'm6', 'm2']);

    // A quoted message, whose time the reply does not carry: until it is in.
    await store.getState().selectContact('quor_3');
    await store.getState().revealMessage('quor_2', 'm3');
    expect(ids(store.getState().messagesByPeer.quor_2)).toBe('m2 m3 m4 m5 m6 m7 m8 m9');

    // One no longer stored is looked for no further back than its time, or the start without one.
    await store.getState().selectContact('quor_3');
    shell.calls.length = 0;
    await store.getState().revealMessage('quor_2', 'gone', 103);
    expect(cursors(shell)).toEqual(['newest', 'm6']);
    await store.getState().revealMessage('quor_2', 'gone');
    expect(ids(store.getState().messagesByPeer.quor_2)).toBe('m0 m1 m2 m3 m4 m5 m6 m7 m8 m9');
    expect(store.getState().olderByPeer.quor_2).toBe('none');
  });
});

describe('receipts', () => {
  const list = [
    message({ id: 'o1', direction: 'outgoing', sent_at_ms: 1, delivery_state: 'sent_via_relay' }),
    message({ id: 'i1', direction: 'incoming', sent_at_ms: 2, delivery_state: 'delivered' }),
    message({ id: 'o2', direction: 'outgoing', sent_at_ms: 3, delivery_state: 'delivered' }),
    message({ id: 'o3', direction: 'outgoing', sent_at_ms: 4, delivery_state: 'read' }),
    message({ id: 'o4', direction: 'outgoing', sent_at_ms: 5, delivery_state: 'sent_via_relay' }),
  ];
  const states = (l: typeof list | null) => l?.map((m) => m.delivery_state);

  const unsent = [
    message({ id: 'w', direction: 'outgoing', sent_at_ms: 1, delivery_state: 'encrypted_local' }),
    message({ id: 'f', direction: 'outgoing', sent_at_ms: 2, delivery_state: 'failed' }),
    message({ id: 'l', direction: 'outgoing', sent_at_ms: 3, delivery_state: 'sent_via_lan' }),
    message({ id: 'r', direction: 'outgoing', sent_at_ms: 4, delivery_state: 'sent_via_relay' }),
  ];

  const file = (size_bytes: number) => ({
    attachment_id: 'a',
    filename: 'f.bin',
    mime_type: 'application/octet-stream',
    size_bytes,
    sha256_hex: '',
    preview_data_url: null,
    received_chunks: 0,
    total_chunks: 0,
  });
  const files = [
    message({ id: 'big', direction: 'outgoing', sent_at_ms: 1, delivery_state: 'sent_via_relay', attachment: file(2_000_000) }),
    message({ id: 'whole', direction: 'outgoing', sent_at_ms: 2, delivery_state: 'delivered', attachment: file(2_000_000) }),
    message({ id: 'small', direction: 'outgoing', sent_at_ms: 3, delivery_state: 'sent_via_relay', attachment: file(1_000) }),
    message({ id: 'last', direction: 'outgoing', sent_at_ms: 4, delivery_state: 'sent_via_relay', attachment: file(2_000_000) }),
  ];

  it.each([
    // what, list, the message read, states afterwards
    ['marks the read message and every older outgoing one as read', list, 'o2', ['read', 'delivered', 'read', 'read', 'sent_via_relay']],
    ['leaves older messages still waiting or failed as they are, as the vault does', unsent, 'r', ['encrypted_local', 'failed', 'read', 'read']],
    ['reads a file sent in chunks only once the peer held it whole, as the vault does', files, 'last', ['sent_via_relay', 'read', 'read', 'sent_via_relay']],
  ])('%s', (_what, messages, readId, after) => {
    expect(states(applyReceiptToList(messages, { peer_id: 'quor_2', message_id: readId, status: 'read' }))).toEqual(after);
  });

  it('keeps what a receipt marked when a reload read before the receipt answers after it', async () => {
    const { shell, store } = setup(vaultStatus({ unlocked: true }));
    const sent = message({ id: 'o1', direction: 'outgoing', sent_at_ms: 1, delivery_state: 'sent_via_relay' });
    const other = message({ id: 'o2', direction: 'outgoing', sent_at_ms: 2, delivery_state: 'sent_via_relay' });
    shell.answers.list_messages = [sent, other];
    await store.getState().refreshMessagesForPeer('quor_2');
    // The reload reads the vault, then the receipts are applied and the page hears of them first.
    const release = shell.hold('list_contacts');
    const reload = store.getState().refreshMessagesForPeer('quor_2');
    store.getState().applyReceipts([
      { peer_id: 'quor_2', message_id: 'o1', status: 'delivered' },
      { peer_id: 'quor_2', message_id: 'o2', status: 'read' },
    ]);
    release();
    await reload;
    expect(store.getState().messagesByPeer.quor_2?.map((m) => m.delivery_state)).toEqual(['read', 'read']);
  });

  it('changes nothing for a message that is not loaded, or a delivered receipt after read', () => {
    expect(applyReceiptToList(list, { peer_id: 'quor_2', message_id: 'gone', status: 'read' })).toBeNull();
    expect(applyReceiptToList(list, { peer_id: 'quor_2', message_id: 'o3', status: 'delivered' })).toBeNull();
    expect(states(applyReceiptToList(list, { peer_id: 'quor_2', message_id: 'o4', status: 'delivered' }))?.[4]).toBe('delivered');
  });
});

describe('the connection to the program', () => {
  it('vouches for no server or peer while cut off, and reads everything again once back', async () => {
    const { shell, store } = setup(vaultStatus({ unlocked: true }));
    shell.answers.get_network_status = networkStatus({ relay_state: 'connected', online_peers: ['quor_2'] });
    await store.getState().refreshWorkspace();
    store.getState().setPeerTyping('quor_2', true);

    store.getState().noteProgramLost();
    expect(store.getState()).toMatchObject({ programReachable: false, typingByPeer: {} });
    expect(store.getState().network).toMatchObject({ relay_state: 'disconnected', online_peers: [], lan_peers: [] });

    const before = shell.calls.length;
    await store.getState().noteProgramBack();
    expect(store.getState()).toMatchObject({ programReachable: true, reconnects: 1 });
    expect(store.getState().network).toMatchObject({ relay_state: 'connected', online_peers: ['quor_2'] });
    expect(shell.calls.slice(before).map((c) => c.cmd)).toContain('list_contacts');
  });
});

describe('a send whose answer was lost with the connection', () => {
  const CLOSED = 'connection to Quorvane closed';

  it.each([
    ['stored: it is listed once and nothing is given back', true],
    ['not stored: it fails, so the composer takes it back', false],
  ] as const)('asks the program once the connection is back; %s', async (_case, stored) => {
    const { shell, store } = setup(vaultStatus({ unlocked: true }));
    const earlier = message({ id: 'old', direction: 'outgoing', text: 'photo', sent_at_ms: Date.now() - 60_000 });
    shell.answers.list_messages = [earlier];
    await store.getState().refreshMessagesForPeer('quor_2');
    // The connection closes while the send is out: the page is cut off before the failure arrives.
    shell.answers.send_dm_rich = () => {
      store.getState().noteProgramLost();
      return Promise.reject(CLOSED);
    };
    const file = { filename: 'a b.png', mime_type: 'image/png', data_b64: 'AA==' };
    const outcome = store.getState().sendDmRich('quor_2', ' photo ', null, file).then(() => 'sent', (reason: unknown) => reason);
    const kept = message({ id: 'new', direction: 'outgoing', text: 'photo', sent_at_ms: Date.now(), attachment: { attachment_id: 'att_1', filename: 'a_b.png', mime_type: 'image/png', size_bytes: 1, sha256_hex: '', preview_data_url: null, received_chunks: 1, total_chunks: 1 } });
    shell.answers.list_messages = stored ? [earlier, kept] : [earlier];
    await Promise.resolve();
    expect(shell.calls.filter((c) => c.cmd === 'list_messages')).toHaveLength(1);
    await store.getState().noteProgramBack();
    expect(await outcome).toBe(stored ? 'sent' : CLOSED);
    expect(store.getState().messagesByPeer.quor_2?.map((m) => m.id)).toEqual(stored ? ['old', 'new'] : ['old']);
  });
});

describe('local state', () => {
  it('keeps a later highlight for its own full period', () => {
    vi.useFakeTimers();
    const store = createAppStore({ spaces: fakeSpaces });
    store.getState().highlightMessage('a');
    vi.advanceTimersByTime(1_000);
    store.getState().highlightMessage('b');
    vi.advanceTimersByTime(HIGHLIGHT_MS - 1_000);
    expect(store.getState().highlightedMessageId).toBe('b');
    vi.advanceTimersByTime(1_000);
    expect(store.getState().highlightedMessageId).toBeNull();
  });

  it('removes a draft for an empty text and leaves the map alone when there was none', () => {
    const store = createAppStore({ spaces: fakeSpaces });
    const before = store.getState().draftsByKey;
    store.getState().setDraftForKey('dm:x', '');
    expect(store.getState().draftsByKey).toBe(before);
    store.getState().setDraftForKey('dm:x', 'hi');
    store.getState().setDraftForKey('dm:x', '');
    expect(store.getState().draftsByKey).toEqual({});
  });

  it('starts the display preferences from storage and applies changes', () => {
    localStorage.setItem('quorvane-color-scheme', 'dark');
    localStorage.setItem('quorvane-autolock-mins', '15');
    const store = createAppStore({ spaces: fakeSpaces });
    expect(store.getState()).toMatchObject({ colorScheme: 'dark', highContrast: false, autoLockMinutes: 15 });
    store.getState().setHighContrast(true);
    store.getState().setColorScheme('system');
    store.getState().setAutoLockMinutes(0);
    expect(store.getState()).toMatchObject({ colorScheme: 'system', highContrast: true, autoLockMinutes: 0 });
    expect(document.documentElement.dataset.contrast).toBe('high');
    expect(localStorage.getItem('quorvane-color-scheme')).toBeNull();
    expect(localStorage.getItem('quorvane-autolock-mins')).toBeNull();
    store.getState().setHighContrast(false);
  });

  it('works against injected bindings', async () => {
    const api = { ...nativeApi, getVaultStatus: () => Promise.resolve(vaultStatus({ initialized: false, passphrase_protected: false })) };
    const store = createAppStore({ api, insideShell: () => true, spaces: fakeSpaces });
    await store.getState().bootstrap();
    expect(store.getState().vaultStatus?.initialized).toBe(false);
  });
});
