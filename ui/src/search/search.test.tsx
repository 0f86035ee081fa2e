import { act, fireEvent, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { ForwardDialog } from './ForwardDialog';
import { QuickSearchDialog, VAULT_SEARCH_DELAY_MS, jumpRows } from './QuickSearchDialog';
import { StarredDialog } from './StarredDialog';
import type { SpaceSummary, StarredMessageItem, VaultSearchHit } from '../native/types';
import { useAppStore } from '../store/appStore';
import { canPostTopLevel } from '../store/spaceRoles';
import { useSpaceStore } from '../store/spaceStore';
import { installFakeShell } from '../test/fakeShell';
import { HOSTILE_TEXT, expectShownAsText } from '../test/hostile';
import { contact, networkStatus, profile } from '../test/records';
import { renderInEnglish, resetPageStores } from '../test/renderPage';

beforeEach(resetPageStores);

function space(overrides: Partial<SpaceSummary> = {}): SpaceSummary {
  return {
    space_id: 's1',
    name: 'Team',
    description: '',
    transport_policy: 'hybrid',
    relay_url: null,
    has_custom_relay_token: false,
    allow_lan_hybrid: false,
    current_epoch: 1,
    confirmation_tag_short: '',
    ahead_epoch_seen: null,
    cannot_catch_up: false,
    held_events_refused: 0,
    my_role: 'member',
    created_at_ms: 1,
    created_by: 'quor_1',
    unread_total: 0,
    channels: [
      { channel_id: 'c1', space_id: 's1', name: 'general', topic: '', write_policy: 'all_members', unread_count: 0, created_at_ms: 1, created_by: 'quor_1', last_message_preview: null, last_message_at_ms: null, disappearing_ttl_secs: 0 },
      { channel_id: 'c2', space_id: 's1', name: 'news', topic: '', write_policy: 'moderators_and_above', unread_count: 0, created_at_ms: 1, created_by: 'quor_1', last_message_preview: null, last_message_at_ms: null, disappearing_ttl_secs: 0 },
    ],
    members: [],
    refused_invitations: [],
    ...overrides,
  };
}

function hit(overrides: Partial<VaultSearchHit> = {}): VaultSearchHit {
  return { kind: 'dm_message', msg_id: 'm1', peer_id: 'quor_2', space_id: null, channel_id: null, title: 'Bob', subtitle: 'Direct', snippet: 'hello', sent_at_ms: 1, ...overrides };
}

function shellWithStores() {
  const shell = installFakeShell();
  shell.answers = { list_contacts: [contact()], list_messages: [], get_network_status: networkStatus(), get_profile: profile(), list_spaces: [space()], list_space_messages: [] };
  return shell;
}

describe('quick search', () => {
  it('keeps twelve jump rows, contacts before channels', () => {
    const contacts = Array.from({ length: 20 }, (_, i) => contact({ peer_id: `quor_${i}`, display_name: `Team ${i}` }));
    const rows = jumpRows('team', contacts, [space()], 'Note to Self', 'Local');
    expect(rows).toHaveLength(12);
    expect(rows.every((r) => r.kind === 'contact')).toBe(true);
    expect(jumpRows('gen', [], [space()], '', '').map((r) => r.kind === 'channel' && r.title)).toEqual(['#general']);
  });

  it('searches once after typing pauses, never for a blank query, and wraps Arrow Up to the last hit', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const shell = shellWithStores();
      shell.answers.search_local_vault = [hit({ title: HOSTILE_TEXT, snippet: HOSTILE_TEXT })];
      useAppStore.setState({ activeModal: 'quickSearch', contacts: [contact({ display_name: 'Bobby' })] });
      renderInEnglish(<QuickSearchDialog />);
      const input = screen.getByRole('textbox', { name: 'Search contacts, channels and messages…' });
      fireEvent.change(input, { target: { value: '   ' } });
      await act(async () => vi.advanceTimersByTime(VAULT_SEARCH_DELAY_MS));
      expect(screen.queryByText('Messages')).toBeNull();
      for (const text of ['b', 'bo', 'bob']) fireEvent.change(input, { target: { value: text } });
      await act(async () => vi.advanceTimersByTime(VAULT_SEARCH_DELAY_MS));
      expect(shell.calls.filter((c) => c.cmd === 'search_local_vault').map((c) => c.args.query)).toEqual(['bob']);
      expectShownAsText();
      fireEvent.keyDown(input, { key: 'ArrowUp' });
      const options = screen.getAllByRole('option');
      expect(options.at(-1)?.getAttribute('aria-selected')).toBe('true');
      await act(async () => fireEvent.keyDown(input, { key: 'Enter' }));
      expect(useAppStore.getState().selectedPeerId).toBe('quor_2');
      expect(useAppStore.getState().highlightedMessageId).toBe('m1');
      expect(useAppStore.getState().activeModal).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it('opens a workspace hit in its channel and highlights it', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const shell = shellWithStores();
      shell.answers.search_local_vault = [hit({ kind: 'space_message', msg_id: 'r9', peer_id: null, space_id: 's1', channel_id: 'c1' })];
      useAppStore.setState({ activeModal: 'quickSearch' });
      renderInEnglish(<QuickSearchDialog />);
      fireEvent.change(screen.getByRole('textbox', { name: 'Search contacts, channels and messages…' }), { target: { value: 'zzz' } });
      await act(async () => vi.advanceTimersByTime(VAULT_SEARCH_DELAY_MS));
      await act(async () => fireEvent.click(screen.getByText('hello')));
      expect(useSpaceStore.getState()).toMatchObject({ activeSection: 'space', selectedChannelId: 'c1', activeThreadRootId: null });
      expect(useAppStore.getState().highlightedMessageId).toBe('r9');
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('starred messages', () => {
  const item = (overrides: Partial<StarredMessageItem>): StarredMessageItem => ({
    scope: 'dm', msg_id: 'm1', peer_id: 'quor_2', space_id: null, channel_id: null, thread_root_id: null,
    title: 'Bob', subtitle: '', sender_name: 'Bob', text: 'hi', attachment_filename: null, sent_at_ms: 1, starred_at_ms: 1, ...overrides,
  });

  it('counts loaded items in the title, lowers it on unstar, and shows peer text as text', async () => {
    const shell = shellWithStores();
    const lookAlike = '::quorcall::{"duration":0,"media":"audio","outcome":"completed"}';
    shell.answers.list_starred_messages = [
      item({ text: HOSTILE_TEXT }),
      item({ msg_id: 'm2', attachment_filename: HOSTILE_TEXT, text: '' }),
      item({ msg_id: 'm3', text: lookAlike }),
    ];
    useAppStore.setState({ activeModal: 'starred' });
    renderInEnglish(<StarredDialog />);
    await act(async () => {});
    expect(screen.getByRole('dialog', { name: 'Starred Messages (3)' })).toBeTruthy();
    expectShownAsText();
    expect(screen.getByText(`Bob: ${lookAlike}`)).toBeTruthy();
    fireEvent.change(screen.getByRole('searchbox'), { target: { value: 'nothing-matches' } });
    expect(screen.getByRole('dialog', { name: 'Starred Messages (3)' })).toBeTruthy();
    fireEvent.change(screen.getByRole('searchbox'), { target: { value: '' } });
    await act(async () => fireEvent.click(screen.getAllByRole('button', { name: 'Unstar' })[0]!));
    expect(shell.calls.find((c) => c.cmd === 'toggle_starred_message')?.args).toEqual({ scope: 'dm', msgId: 'm1' });
    expect(screen.getByRole('dialog', { name: 'Starred Messages (2)' })).toBeTruthy();
  });

  it('opens the thread of a starred reply instead of highlighting it', async () => {
    const shell = shellWithStores();
    shell.answers.list_starred_messages = [item({ scope: 'space', peer_id: null, space_id: 's1', channel_id: 'c1', thread_root_id: 'root' })];
    useAppStore.setState({ activeModal: 'starred' });
    renderInEnglish(<StarredDialog />);
    await act(async () => {});
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Jump to Message' })));
    expect(useSpaceStore.getState().activeThreadRootId).toBe('root');
    expect(useAppStore.getState().highlightedMessageId).toBeNull();
  });
});

describe('forwarding', () => {
  it('offers unblocked contacts and writable channels only', () => {
    expect(canPostTopLevel('member', 'moderators_and_above')).toBe(false);
    expect(canPostTopLevel('moderator', 'moderators_and_above')).toBe(true);
    shellWithStores();
    useAppStore.setState({ contacts: [contact({ display_name: 'Bob' }), contact({ peer_id: 'x', display_name: 'Blocked', is_blocked: true })] });
    useSpaceStore.setState({ spaces: [space()] });
    renderInEnglish(<ForwardDialog source={{ scope: 'dm', msgId: 'm1', preview: HOSTILE_TEXT }} onClose={() => {}} />);
    expect(screen.getByText('Bob')).toBeTruthy();
    expect(screen.queryByText('Blocked')).toBeNull();
    expect(screen.getByText('#general')).toBeTruthy();
    expect(screen.queryByText('#news')).toBeNull();
    expectShownAsText();
  });

  it('offers Note to Self before it was ever opened, creating it on the first forward', async () => {
    const shell = shellWithStores();
    shell.answers.open_self_notes = contact({ peer_id: 'quor_self', is_self_notes: true });
    useAppStore.setState({ contacts: [contact({ display_name: 'Bob' })] });
    const { i18n } = renderInEnglish(<ForwardDialog source={{ scope: 'dm', msgId: 'm1', preview: 'p' }} onClose={() => {}} />);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: `${i18n.t('v7.forwardSendBtn')} ${i18n.t('v5.noteToSelf')}` })));
    expect(shell.calls.find((c) => c.cmd === 'forward_message')?.args).toMatchObject({ sourceMsgId: 'm1', targetPeerId: 'quor_self' });
  });

  it('ignores a second forward while the first runs, then marks each target done once', async () => {
    const shell = shellWithStores();
    let finish: (value: unknown) => void = () => {};
    shell.invoke = function invoke(cmd: string, args: object) {
      this.calls.push({ cmd, args: { ...(args as Record<string, unknown>) } });
      if (cmd === 'forward_message') return new Promise((resolve) => (finish = resolve));
      return Promise.resolve(this.answers[cmd] ?? null);
    };
    const both = [contact({ display_name: 'Bob' }), contact({ peer_id: 'quor_3', display_name: 'Cem' })];
    shell.answers.list_contacts = both;
    useAppStore.setState({ contacts: both });
    renderInEnglish(<ForwardDialog source={{ scope: 'dm', msgId: 'm1', preview: 'p' }} onClose={() => {}} />);
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Forward Bob' }));
      fireEvent.click(screen.getByRole('button', { name: 'Forward Cem' }));
    });
    expect(shell.calls.filter((c) => c.cmd === 'forward_message')).toHaveLength(1);
    await act(async () => finish('ok'));
    expect((screen.getByRole('button', { name: 'Forwarded Bob' }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Forward Cem' })));
    expect(shell.calls.filter((c) => c.cmd === 'forward_message').map((c) => c.args.targetPeerId)).toEqual(['quor_2', 'quor_3']);
  });
});
