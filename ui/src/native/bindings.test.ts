import { describe, expect, it } from 'vitest';
import { nativeApi } from './nativeApi';
import { spaceApi } from './spaceApi';
import { installFakeShell } from '../test/fakeShell';

const att = { filename: 'a.png', mime_type: 'image/png', data_b64: 'AA==' };

type Row = [operation: string, run: () => Promise<unknown>, command: string, args: Record<string, unknown>];

// One row per command, with the argument object exactly as the native side must receive it.
const nativeRows: Row[] = [
  ['getVaultStatus', () => nativeApi.getVaultStatus(), 'get_vault_status', {}],
  [
    'initializeVault',
    () =>
      nativeApi.initializeVault({
        displayName: 'Ada',
        passphrase: null,
        transportMode: 'hybrid',
        relayUrl: 'https://r.example',
        relayToken: null,
        startEmbeddedServer: false,
      }),
    'initialize_vault',
    {
      displayName: 'Ada',
      passphrase: null,
      transportMode: 'hybrid',
      relayUrl: 'https://r.example',
      relayToken: null,
      startEmbeddedServer: false,
    },
  ],
  ['unlockVault', () => nativeApi.unlockVault(' pw '), 'unlock_vault', { passphrase: ' pw ' }],
  ['lockVault', () => nativeApi.lockVault(), 'lock_vault', {}],
  [
    'changeVaultPassphrase',
    () => nativeApi.changeVaultPassphrase('old', null),
    'change_vault_passphrase',
    { currentPassphrase: 'old', newPassphrase: null },
  ],
  ['getProfile', () => nativeApi.getProfile(), 'get_profile', {}],
  [
    'updateSettings',
    () => nativeApi.updateSettings({ displayName: 'Ada' }),
    'update_settings',
    {
      displayName: 'Ada',
      transportMode: null,
      relayUrl: null,
      relayToken: null,
      clearRelayToken: null,
      serverDiscoverable: null,
      lanEnabled: null,
      embeddedRelayPort: null,
    },
  ],
  ['testRelayServer', () => nativeApi.testRelayServer('u', null), 'test_relay_server', { relayUrl: 'u', relayToken: null }],
  ['searchServerDirectory', () => nativeApi.searchServerDirectory(''), 'search_server_directory', { query: '' }],
  ['listContacts', () => nativeApi.listContacts(), 'list_contacts', {}],
  ['addContactByInvite', () => nativeApi.addContactByInvite('quorvane://invite/x'), 'add_contact_by_invite', { inviteUri: 'quorvane://invite/x' }],
  ['addContactByPeerId', () => nativeApi.addContactByPeerId('quor_1'), 'add_contact_by_peer_id', { peerId: 'quor_1' }],
  ['addContactFromLan', () => nativeApi.addContactFromLan('http://10.0.0.2:1'), 'add_contact_from_lan', { endpointUrl: 'http://10.0.0.2:1' }],
  ['setContactVerified', () => nativeApi.setContactVerified('p', true), 'set_contact_verified', { peerId: 'p', verified: true }],
  ['markConversationRead', () => nativeApi.markConversationRead('p'), 'mark_conversation_read', { peerId: 'p' }],
  ['sendTypingIndicator', () => nativeApi.sendTypingIndicator('p', false), 'send_typing_indicator', { peerId: 'p', isTyping: false }],
  ['listMessages', () => nativeApi.listMessages('p'), 'list_messages', { peerId: 'p' }],
  ['sendMessage', () => nativeApi.sendMessage('p', 'hi'), 'send_message', { peerId: 'p', text: 'hi' }],
  [
    'sendDmRich',
    () => nativeApi.sendDmRich('p', 'hi', null, att),
    'send_dm_rich',
    { peerId: 'p', text: 'hi', replyToMsgId: null, attachment: att },
  ],
  ['toggleDmReaction', () => nativeApi.toggleDmReaction('p', 'm', '👍'), 'toggle_dm_reaction', { peerId: 'p', msgId: 'm', emoji: '👍' }],
  ['editDmMessage', () => nativeApi.editDmMessage('p', 'm', 't'), 'edit_dm_message', { peerId: 'p', msgId: 'm', newText: 't' }],
  ['deleteDmMessage', () => nativeApi.deleteDmMessage('p', 'm'), 'delete_dm_message', { peerId: 'p', msgId: 'm' }],
  ['saveAttachmentToPath', () => nativeApi.saveAttachmentToPath('att_1', '/d'), 'save_attachment_to_path', { attachmentId: 'att_1', destPath: '/d' }],
  ['searchLocalVault', () => nativeApi.searchLocalVault('q'), 'search_local_vault', { query: 'q' }],
  ['setDmDisappearingTimer', () => nativeApi.setDmDisappearingTimer('p', 30), 'set_dm_disappearing_timer', { peerId: 'p', ttlSecs: 30 }],
  ['purgeExpiredMessages', () => nativeApi.purgeExpiredMessages(), 'purge_expired_messages', {}],
  ['exportEncryptedBackup', () => nativeApi.exportEncryptedBackup('pw', '/b'), 'export_encrypted_backup', { backupPassphrase: 'pw', destPath: '/b' }],
  ['restoreEncryptedBackup', () => nativeApi.restoreEncryptedBackup('pw', '/b'), 'restore_encrypted_backup', { backupPassphrase: 'pw', srcPath: '/b' }],
  ['openSelfNotes', () => nativeApi.openSelfNotes(), 'open_self_notes', {}],
  ['setContactMuted', () => nativeApi.setContactMuted('p', true), 'set_contact_muted', { peerId: 'p', muted: true }],
  ['clearDmHistory', () => nativeApi.clearDmHistory('p'), 'clear_dm_history', { peerId: 'p' }],
  ['deleteContact', () => nativeApi.deleteContact('p'), 'delete_contact', { peerId: 'p' }],
  ['exportDmTranscript', () => nativeApi.exportDmTranscript('p', 'json', '/t'), 'export_dm_transcript', { peerId: 'p', format: 'json', destPath: '/t' }],
  ['setReadReceiptsEnabled', () => nativeApi.setReadReceiptsEnabled(false), 'set_read_receipts_enabled', { enabled: false }],
  ['retryDmMessage', () => nativeApi.retryDmMessage('p', 'm'), 'retry_dm_message', { peerId: 'p', msgId: 'm' }],
  [
    'forwardMessage',
    () => nativeApi.forwardMessage({ sourceScope: 'dm', sourceMsgId: 'm', targetPeerId: 'p' }),
    'forward_message',
    { sourceScope: 'dm', sourceMsgId: 'm', targetPeerId: 'p', targetSpaceId: null, targetChannelId: null },
  ],
  ['toggleStarredMessage', () => nativeApi.toggleStarredMessage('space', 'm'), 'toggle_starred_message', { scope: 'space', msgId: 'm' }],
  ['listStarredMessages', () => nativeApi.listStarredMessages(), 'list_starred_messages', {}],
  ['setContactPinned', () => nativeApi.setContactPinned('p', true), 'set_contact_pinned', { peerId: 'p', pinned: true }],
  ['renameContact', () => nativeApi.renameContact('p', 'N'), 'rename_contact', { peerId: 'p', displayName: 'N' }],
  ['setContactBlocked', () => nativeApi.setContactBlocked('p', true), 'set_contact_blocked', { peerId: 'p', blocked: true }],
  ['markAllConversationsRead', () => nativeApi.markAllConversationsRead(), 'mark_all_conversations_read', {}],
  ['getVaultStorageStats', () => nativeApi.getVaultStorageStats(), 'get_vault_storage_stats', {}],
  ['compactVault', () => nativeApi.compactVault(), 'compact_vault', {}],
  [
    'recordCallLog',
    () => nativeApi.recordCallLog({ peerId: 'p', direction: 'incoming', media: 'video', outcome: 'missed', durationSecs: 0 }),
    'record_call_log',
    { peerId: 'p', direction: 'incoming', media: 'video', outcome: 'missed', durationSecs: 0 },
  ],
  ['startDeviceTransfer', () => nativeApi.startDeviceTransfer(), 'start_device_transfer', {}],
  ['stopDeviceTransfer', () => nativeApi.stopDeviceTransfer(), 'stop_device_transfer', {}],
  [
    'receiveDeviceTransfer',
    () => nativeApi.receiveDeviceTransfer('quorvane://transfer/x'),
    'receive_device_transfer',
    { transferUriOrUrl: 'quorvane://transfer/x', pairingCode: null },
  ],
  [
    'sendCallSignal',
    () => nativeApi.sendCallSignal({ peerId: 'p', callId: 'c', signalKind: 'hangup', media: 'audio' }),
    'send_call_signal',
    { peerId: 'p', callId: 'c', signalKind: 'hangup', media: 'audio', sdp: null, candidateJson: null },
  ],
  ['getNetworkStatus', () => nativeApi.getNetworkStatus(), 'get_network_status', {}],
  [
    'startEmbeddedRelay',
    () => nativeApi.startEmbeddedRelay(49160, null, true),
    'start_embedded_relay',
    { port: 49160, accessToken: null, connectSelf: true },
  ],
  ['stopEmbeddedRelay', () => nativeApi.stopEmbeddedRelay(), 'stop_embedded_relay', {}],
  ['replenishPrekeys', () => nativeApi.replenishPrekeys(), 'replenish_prekeys', {}],
  ['getAppDiagnostics', () => nativeApi.getAppDiagnostics(), 'get_app_diagnostics', {}],
];

const spaceRows: Row[] = [
  ['listSpaces', () => spaceApi.listSpaces(), 'list_spaces', {}],
  [
    'createSpace',
    () => spaceApi.createSpace({ name: 'Team', transportPolicy: 'lan_only' }),
    'create_space',
    {
      name: 'Team',
      description: null,
      initialChannelName: 'genel',
      transportPolicy: 'lan_only',
      relayUrl: null,
      relayToken: null,
      allowLanHybrid: null,
    },
  ],
  [
    'createSpaceChannel',
    () => spaceApi.createSpaceChannel({ spaceId: 's', name: 'news', writePolicy: 'moderators_and_above' }),
    'create_space_channel',
    { spaceId: 's', name: 'news', topic: null, writePolicy: 'moderators_and_above' },
  ],
  ['deleteSpaceChannel', () => spaceApi.deleteSpaceChannel('s', 'c'), 'delete_space_channel', { spaceId: 's', channelId: 'c' }],
  ['inviteSpaceMember', () => spaceApi.inviteSpaceMember('s', 'p', 'guest'), 'invite_space_member', { spaceId: 's', peerId: 'p', role: 'guest' }],
  ['removeSpaceMember', () => spaceApi.removeSpaceMember('s', 'p'), 'remove_space_member', { spaceId: 's', peerId: 'p' }],
  ['setSpaceMemberRole', () => spaceApi.setSpaceMemberRole('s', 'p', 'admin'), 'set_space_member_role', { spaceId: 's', peerId: 'p', role: 'admin' }],
  ['rotateSpaceEpoch', () => spaceApi.rotateSpaceEpoch('s'), 'rotate_space_epoch', { spaceId: 's', reason: 'manual_pcs_rotation' }],
  [
    'updateSpaceSettings',
    () => spaceApi.updateSpaceSettings({ spaceId: 's', name: 'T', transportPolicy: 'hybrid' }),
    'update_space_settings',
    {
      spaceId: 's',
      name: 'T',
      description: null,
      transportPolicy: 'hybrid',
      relayUrl: null,
      relayToken: null,
      clearRelayToken: null,
      allowLanHybrid: null,
    },
  ],
  ['listSpaceMessages', () => spaceApi.listSpaceMessages('s', 'c'), 'list_space_messages', { spaceId: 's', channelId: 'c' }],
  ['listThreadReplies', () => spaceApi.listThreadReplies('s', 'c', 'r'), 'list_thread_replies', { spaceId: 's', channelId: 'c', threadRootId: 'r' }],
  ['markSpaceChannelRead', () => spaceApi.markSpaceChannelRead('s', 'c'), 'mark_space_channel_read', { spaceId: 's', channelId: 'c' }],
  ['sendSpaceMessage', () => spaceApi.sendSpaceMessage('s', 'c', 'hi'), 'send_space_message', { spaceId: 's', channelId: 'c', text: 'hi', threadRootId: null }],
  [
    'sendSpaceMessageRich',
    () => spaceApi.sendSpaceMessageRich('s', 'c', 'hi', 'r', att),
    'send_space_message_rich',
    { spaceId: 's', channelId: 'c', text: 'hi', threadRootId: 'r', attachment: att },
  ],
  ['toggleSpaceReaction', () => spaceApi.toggleSpaceReaction('s', 'c', 'm', '🔥'), 'toggle_space_reaction', { spaceId: 's', channelId: 'c', msgId: 'm', emoji: '🔥' }],
  ['editSpaceMessage', () => spaceApi.editSpaceMessage('s', 'c', 'm', 't'), 'edit_space_message', { spaceId: 's', channelId: 'c', msgId: 'm', newText: 't' }],
  ['deleteSpaceMessage', () => spaceApi.deleteSpaceMessage('s', 'c', 'm'), 'delete_space_message', { spaceId: 's', channelId: 'c', msgId: 'm' }],
  ['pinSpaceMessage', () => spaceApi.pinSpaceMessage('s', 'c', 'm', false), 'pin_space_message', { spaceId: 's', channelId: 'c', msgId: 'm', pinned: false }],
  [
    'setChannelDisappearingTimer',
    () => spaceApi.setChannelDisappearingTimer('s', 'c', 0),
    'set_channel_disappearing_timer',
    { spaceId: 's', channelId: 'c', ttlSecs: 0 },
  ],
  [
    'updateSpaceChannel',
    () => spaceApi.updateSpaceChannel('s', 'c', 'n', 't', 'all_members'),
    'update_space_channel',
    { spaceId: 's', channelId: 'c', name: 'n', topic: 't', writePolicy: 'all_members' },
  ],
  [
    'exportChannelTranscript',
    () => spaceApi.exportChannelTranscript('s', 'c', 'markdown', '/t'),
    'export_channel_transcript',
    { spaceId: 's', channelId: 'c', format: 'markdown', destPath: '/t' },
  ],
  ['leaveOrDeleteSpace', () => spaceApi.leaveOrDeleteSpace('s'), 'leave_or_delete_space', { spaceId: 's' }],
  ['searchSpaceDirectory', () => spaceApi.searchSpaceDirectory('s', 'q'), 'search_space_directory', { spaceId: 's', query: 'q' }],
  [
    'sendSpaceHuddleSignal',
    () => spaceApi.sendSpaceHuddleSignal({ spaceId: 's', channelId: 'c', targetPeerId: null, kind: 'join', muted: false }),
    'send_space_huddle_signal',
    { spaceId: 's', channelId: 'c', targetPeerId: null, kind: 'join', muted: false, sdp: null, candidateJson: null },
  ],
];

function commandOperations(api: object): string[] {
  return Object.keys(api).filter((name) => !/^on[A-Z]/.test(name));
}

describe('command bindings', () => {
  it('cover exactly 54 native and 24 workspace commands, each once in the table', () => {
    expect(commandOperations(nativeApi).sort()).toEqual(nativeRows.map((r) => r[0]).sort());
    expect(commandOperations(spaceApi).sort()).toEqual(spaceRows.map((r) => r[0]).sort());
    expect(nativeRows).toHaveLength(54);
    expect(spaceRows).toHaveLength(24);
    const commands = [...nativeRows, ...spaceRows].map((r) => r[2]);
    expect(new Set(commands).size).toBe(78);
  });

  it.each([...nativeRows, ...spaceRows])('%s invokes its command with the exact argument keys', async (_, run, command, args) => {
    const shell = installFakeShell();
    shell.answers[command] = { ok: true };
    await expect(run()).resolves.toEqual({ ok: true });
    expect(shell.calls).toEqual([{ cmd: command, args }]);
  });

  it.each([
    ['createSpace keeps a given channel name', () => spaceApi.createSpace({ name: 'T', initialChannelName: 'ops' }), 'initialChannelName', 'ops'],
    ['rotateSpaceEpoch keeps a given reason', () => spaceApi.rotateSpaceEpoch('s', 'member_left'), 'reason', 'member_left'],
    ['listSpaceMessages keeps a given cursor', () => spaceApi.listSpaceMessages('s', 'c', 'p'), 'before', 'p'],
    ['listThreadReplies keeps a given cursor', () => spaceApi.listThreadReplies('s', 'c', 'r', 'q'), 'before', 'q'],
    ['listMessages keeps a given cursor', () => nativeApi.listMessages('p', 'm'), 'before', 'm'],
    ['receiveDeviceTransfer keeps a pairing code', () => nativeApi.receiveDeviceTransfer('http://x', '123456'), 'pairingCode', '123456'],
    [
      'forwardMessage to a channel sends no peer',
      () => nativeApi.forwardMessage({ sourceScope: 'space', sourceMsgId: 'm', targetSpaceId: 's', targetChannelId: 'c' }),
      'targetPeerId',
      null,
    ],
    [
      'sendCallSignal keeps its sdp',
      () => nativeApi.sendCallSignal({ peerId: 'p', callId: 'c', signalKind: 'offer', media: 'video', sdp: 'v=0' }),
      'sdp',
      'v=0',
    ],
  ])('%s', async (_, run, key, value) => {
    const shell = installFakeShell();
    await run();
    expect(shell.calls[0]?.args[key]).toEqual(value);
  });

  it('leaves out keys the caller leaves undefined and passes explicit nulls', async () => {
    const shell = installFakeShell();
    await nativeApi.initializeVault({ displayName: 'Ada', passphrase: null });
    await spaceApi.sendSpaceMessageRich('s', 'c', 'hi');
    expect(shell.calls[0]?.args).toEqual({ displayName: 'Ada', passphrase: null });
    expect(shell.calls[1]?.args).toEqual({ spaceId: 's', channelId: 'c', text: 'hi' });
  });

  it('rejects with the native error text unchanged', async () => {
    const shell = installFakeShell();
    shell.failures.unlock_vault = 'invalid passphrase';
    await expect(nativeApi.unlockVault('x')).rejects.toBe('invalid passphrase');
  });

  it('fails every command at once outside the shell', async () => {
    await expect(nativeApi.getVaultStatus()).rejects.toEqual(expect.any(String));
    await expect(spaceApi.listSpaces()).rejects.toEqual(expect.any(String));
  });
});
