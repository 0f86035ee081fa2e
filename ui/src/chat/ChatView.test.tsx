import { act, fireEvent, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { ChatView, filterMessages } from './ChatView';
import { DRAFT_SAVE_MS } from './useDraft';
import { dateDividerLabel, dateKey, transcriptFileName } from './messageTime';
import type { ContactRecord, StoredMessage } from '../native/types';
import { useAppStore } from '../store/appStore';
import { AWAITING_SEAL_PROTOCOL, CALL_LOG_PROTOCOL, UNREADABLE_NOTICE_PROTOCOL } from '../polls/inBand';
import { installFakeShell } from '../test/fakeShell';
import { HOSTILE_TEXT, expectShownAsText } from '../test/hostile';
import { contact, message, networkStatus, vaultStatus } from '../test/records';
import { renderInEnglish, resetPageStores } from '../test/renderPage';
import { typeThroughSlowSend } from '../test/slowSend';
import { createI18n } from '../i18n';
import { tableEntry } from '../test/stringTables';

beforeEach(resetPageStores);

function openChat(peer: ContactRecord, messages: StoredMessage[] = []) {
  const shell = installFakeShell();
  shell.answers = { list_contacts: [peer], list_messages: messages, get_network_status: networkStatus() };
  useAppStore.setState({
    contacts: [peer],
    selectedPeerId: peer.peer_id,
    messagesByPeer: { [peer.peer_id]: messages },
  });
  renderInEnglish(<ChatView />);
  return shell;
}

const i18nText = (key: string, options?: Record<string, unknown>) => createI18n().t(key, options);
const button = (name: string | RegExp) => screen.getByRole('button', { name });
const maybeButton = (name: string | RegExp) => screen.queryByRole('button', { name });

describe('conversation header and menu', () => {
  it('shows the empty state when the open contact is deleted', async () => {
    const shell = openChat(contact());
    shell.answers.list_contacts = [];
    fireEvent.click(button('More Actions'));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Delete Contact' }));
    await act(async () => fireEvent.click(screen.getByRole('menuitem', { name: /Delete this contact/ })));
    expect(shell.calls.some((c) => c.cmd === 'delete_contact')).toBe(true);
    expect(screen.getByRole('heading', { name: 'End-to-End Encrypted Messaging' })).toBeTruthy();
  });

  it('offers no calls, mute, safety number, rename, block or delete in Note to Self', () => {
    openChat(contact({ is_self_notes: true, display_name: 'me' }), [message({ direction: 'outgoing', delivery_state: 'encrypted_local' })]);
    for (const name of ['Encrypted Voice Call', 'Mute Notifications', 'Verify Safety Number']) expect(maybeButton(name)).toBeNull();
    expect(screen.getByRole('img', { name: 'Sent' })).toBeTruthy();
    expect(maybeButton('Retry Send')).toBeNull();
    fireEvent.click(button('More Actions'));
    const menu = screen.getByRole('menu');
    expect(within(menu).queryByText('Rename Contact')).toBeNull();
    expect(within(menu).queryByText('Block Contact')).toBeNull();
    expect(within(menu).queryByText('Delete Contact')).toBeNull();
  });

  it('shows the blocked banner, no call buttons and a disabled send for a blocked contact', async () => {
    const shell = openChat(contact({ is_blocked: true }));
    expect(screen.getByText(/This contact is blocked/)).toBeTruthy();
    expect(maybeButton('Encrypted Voice Call')).toBeNull();
    fireEvent.change(screen.getByRole('textbox', { name: 'Write an encrypted message…' }), { target: { value: 'hi' } });
    expect((button('Encrypt & Send') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(button('More Actions'));
    shell.answers.list_contacts = [contact()];
    await act(async () => fireEvent.click(screen.getByRole('menuitem', { name: 'Unblock Contact' })));
    expect(shell.calls.find((c) => c.cmd === 'set_contact_blocked')?.args).toEqual({ peerId: 'quor_2', blocked: false });
    expect(screen.getByRole('status').textContent).toMatch(/^✓ Contact unblocked/);
  });

  it('needs two clicks to clear the history, and reopening the menu disarms it', async () => {
    const shell = openChat(contact());
    shell.answers.clear_dm_history = 4;
    fireEvent.click(button('More Actions'));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Clear History' }));
    fireEvent.click(button('More Actions'));
    fireEvent.click(button('More Actions'));
    expect(screen.getByRole('menuitem', { name: 'Clear History' })).toBeTruthy();
    fireEvent.click(screen.getByRole('menuitem', { name: 'Clear History' }));
    await act(async () => fireEvent.click(screen.getByRole('menuitem', { name: /Delete every message/ })));
    expect(shell.calls.filter((c) => c.cmd === 'clear_dm_history')).toHaveLength(1);
    expect(screen.getByRole('status').textContent).toMatch(/^✓ Cleared 4 local message/);
  });

  it('exports a transcript under a cleaned file name and reports the count', async () => {
    const shell = openChat(contact({ display_name: 'Ünal Çelik' }));
    shell.saveDialogAnswer = '/tmp/t.md';
    shell.answers.export_dm_transcript = 7;
    fireEvent.click(button('More Actions'));
    await act(async () => fireEvent.click(screen.getByRole('menuitem', { name: 'Export as Markdown (.md)' })));
    expect(shell.calls.at(-1)).toEqual({ cmd: 'export_dm_transcript', args: { peerId: 'quor_2', format: 'markdown', destPath: '/tmp/t.md' } });
    expect(screen.getByRole('status').textContent).toMatch(/^✓ Exported 7 message/);
    expect(transcriptFileName('Ünal Çelik', 'md')).toBe('quorvane-nal-elik.md');
    expect(transcriptFileName('Юлия', 'md')).toBe('quorvane-chat.md');
  });

  it('keeps an emoji whole in the header avatar', () => {
    openChat(contact({ display_name: '👩‍💻 Ada' }));
    expect(document.querySelector('.chat-header .avatar-circle')?.textContent).toBe('👩‍💻 ');
  });

  it('shows peer texts as text: name, message, quote and file name', () => {
    openChat(contact({ display_name: HOSTILE_TEXT }), [
      message({ text: HOSTILE_TEXT, reply_preview: HOSTILE_TEXT, reply_to_msg_id: 'm0' }),
    ]);
    expectShownAsText();
  });
});

describe('disappearing timer', () => {
  it.each([
    [120, 'v4.ttlMinutes', 2],
    [90, 'v4.ttlSeconds', 90],
    [7_200, 'v4.ttlHours', 2],
    [172_800, 'v4.ttlDays', 2],
  ] as const)('shows a peer-set %i s timer as its duration, not Off', (seconds, key, count) => {
    openChat(contact({ disappearing_ttl_secs: seconds }));
    const select = screen.getByRole('combobox', { name: 'Disappearing Messages' }) as HTMLSelectElement;
    expect(select.value).toBe(String(seconds));
    expect(select.selectedOptions[0]?.textContent).toBe(i18nText(key, { count }));
  });
});

describe('message list', () => {
  it.each([
    ['a conversation with messages', contact()],
    ['Note to Self', contact({ is_self_notes: true })],
  ])('opens %s with the encryption panel, which claims no emptiness', (_, peer) => {
    openChat(peer, [message({ id: 'a', text: 'Hello' })]);
    const panel = screen.getByText('X3DH + Double Ratchet').parentElement as HTMLElement;
    expect(panel.textContent).toMatch(/every message is encrypted on this device/i);
    expect(panel.textContent).not.toMatch(/no messages/i);
    expect(tableEntry('tr', 'chat.sessionEmpty')).not.toMatch(/henüz mesaj yok/i);
  });

  it('hides deleted messages from a filter and counts what it shows', () => {
    const list = [message({ id: 'a', text: 'Hello' }), message({ id: 'b', text: 'hello', is_deleted: true }), message({ id: 'c', text: 'bye' })];
    expect(filterMessages(list, '  ').map((m) => m.id)).toEqual(['a', 'b', 'c']);
    expect(filterMessages(list, 'HELLO').map((m) => m.id)).toEqual(['a']);
    openChat(contact(), list);
    fireEvent.keyDown(window, { key: 'f', ctrlKey: true });
    fireEvent.change(screen.getByRole('searchbox'), { target: { value: 'hello' } });
    expect(screen.getByText('1 / 3')).toBeTruthy();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('searchbox')).toBeNull();
  });

  it('gives call rows no toolbar, polls no edit, and incoming messages neither edit nor delete', () => {
    openChat(contact(), [
      message({
        id: 'call',
        direction: 'outgoing',
        delivery_state: 'encrypted_local',
        transport: 'local',
        proof: { ...message().proof, protocol: CALL_LOG_PROTOCOL },
        text: '::quorcall::{"duration":75,"media":"audio","outcome":"completed"}',
      }),
      // a peer's text that looks like a call record is only text
      message({ id: 'fake', direction: 'incoming', text: '::quorcall::{"duration":5,"media":"video","outcome":"completed"}' }),
      message({ id: 'poll', direction: 'outgoing', text: '::quorpoll::{"q":"Q","o":["a","b"],"m":false}' }),
      message({ id: 'in', direction: 'incoming', text: 'hi' }),
    ]);
    const row = (id: string) => within(document.querySelector(`[data-msg-id="${id}"]`) as HTMLElement);
    expect(row('call').getByText('01:15')).toBeTruthy();
    expect(row('fake').queryByText('00:05')).toBeNull();
    expect(row('fake').getByText(/::quorcall::/)).toBeTruthy();
    expect(row('call').queryByRole('button', { name: 'Reply' })).toBeNull();
    // a call record is local: no retry that would send it to the peer
    expect(row('call').queryByRole('button', { name: 'Retry Send' })).toBeNull();
    expect(row('poll').queryByRole('button', { name: 'Edit' })).toBeNull();
    expect(row('poll').getByRole('button', { name: 'Delete for Everyone' })).toBeTruthy();
    expect(row('in').queryByRole('button', { name: 'Edit' })).toBeNull();
    expect(row('in').queryByRole('button', { name: 'Delete for Everyone' })).toBeNull();
  });

  it("says where this device could not read a message, and never takes a peer's text for that notice", () => {
    const notice = { ...message().proof, protocol: UNREADABLE_NOTICE_PROTOCOL };
    openChat(contact(), [
      message({ id: 'notice', direction: 'incoming', transport: 'local', text: '', proof: notice }),
      message({ id: 'relayed', direction: 'incoming', transport: 'relay', text: 'just text', proof: notice }),
    ]);
    const row = (id: string) => within(document.querySelector(`[data-msg-id="${id}"]`) as HTMLElement);
    expect(row('notice').getByRole('note').textContent).toBe(i18nText('rich.messageUnreadable'));
    expect(row('notice').queryByRole('button', { name: 'Reply' })).toBeNull();
    expect(row('relayed').queryByRole('note')).toBeNull();
    expect(row('relayed').getByText('just text')).toBeTruthy();
  });

  it('says a queued message is not sealed yet instead of showing counters it does not have', () => {
    const waiting = { ...message().proof, protocol: AWAITING_SEAL_PROTOCOL, ratchet_n: 0 };
    openChat(contact(), [message({ id: 'waiting', direction: 'outgoing', delivery_state: 'encrypted_local', proof: waiting })]);
    const row = within(document.querySelector('[data-msg-id="waiting"]') as HTMLElement);
    fireEvent.click(row.getByRole('button', { name: '#…' }));
    expect(row.getByText(i18nText('chat.proofPending'))).toBeTruthy();
    expect(row.queryByText(/N=0/)).toBeNull();
  });

  it('shows a failed reaction in the error box', async () => {
    const shell = openChat(contact(), [message({ id: 'm1' })]);
    shell.failures.toggle_dm_reaction = 'Message not found';
    fireEvent.click(button(i18nText('rich.addReaction')));
    await act(async () => fireEvent.click(screen.getAllByRole('menuitem')[0]!));
    expect(screen.getByRole('alert').textContent).toBe('Message not found');
  });

  it('leaves the filter keys to an open dialog', () => {
    openChat(contact(), [message({ id: 'm1' })]);
    const filterField = () => screen.queryByRole('searchbox', { name: i18nText('v6.filterChatPlaceholder') });
    const press = (init: KeyboardEventInit) => act(() => void window.dispatchEvent(new KeyboardEvent('keydown', init)));
    press({ key: 'f', ctrlKey: true });
    expect(filterField()).not.toBeNull();
    const dialog = document.body.appendChild(document.createElement('dialog'));
    dialog.showModal();
    press({ key: 'Escape' });
    expect(filterField()).not.toBeNull();
    dialog.close();
    press({ key: 'Escape' });
    expect(filterField()).toBeNull();
    dialog.showModal();
    press({ key: 'f', ctrlKey: true });
    expect(filterField()).toBeNull();
    dialog.remove();
  });

  it('titles every delivery mark', () => {
    openChat(contact(), [
      message({ id: 'r', direction: 'outgoing', delivery_state: 'read' }),
      message({ id: 'd', direction: 'outgoing', delivery_state: 'delivered' }),
      message({ id: 's', direction: 'outgoing', delivery_state: 'sent_via_relay' }),
    ]);
    for (const key of ['v7.statusRead', 'chat.statusDelivered', 'chat.statusSent']) {
      expect(screen.getByRole('img', { name: i18nText(key) }).getAttribute('title')).toBe(i18nText(key));
    }
  });

  it('draws its rows in the language chosen after they appeared', async () => {
    const peer = contact();
    installFakeShell().answers = { list_contacts: [peer], list_messages: [], get_network_status: networkStatus() };
    useAppStore.setState({ contacts: [peer], selectedPeerId: peer.peer_id, messagesByPeer: { [peer.peer_id]: [message({ direction: 'outgoing', delivery_state: 'delivered' })] } });
    const { i18n } = renderInEnglish(<ChatView />);
    await act(async () => void (await i18n.changeLanguage('tr')));
    const turkish = i18n.getFixedT('tr');
    for (const key of ['v5.copyMessage', 'rich.replyAction', 'rich.addReaction']) expect(button(turkish(key))).toBeTruthy();
    expect(screen.getByRole('img', { name: turkish('chat.statusDelivered') })).toBeTruthy();
    expect(screen.getByText(turkish('chat.transportRelay'))).toBeTruthy();
  });

  it('defers all but the newest 30 rows', () => {
    openChat(contact(), Array.from({ length: 31 }, (_, i) => message({ id: `m${i}`, sent_at_ms: 1_000 + i })));
    const deferred = document.querySelectorAll('.message-row.is-deferred');
    expect([...deferred].map((r) => r.getAttribute('data-msg-id'))).toEqual(['m0']);
  });

  it('offers Retry only for what failed, marks what waits for the relay, and reads neither when a later one is read', () => {
    openChat(contact(), [
      message({ id: 'waiting', direction: 'outgoing', sent_at_ms: 1, delivery_state: 'encrypted_local' }),
      message({ id: 'failed', direction: 'outgoing', sent_at_ms: 2, delivery_state: 'failed' }),
      message({ id: 'sent', direction: 'outgoing', sent_at_ms: 3, delivery_state: 'sent_via_relay' }),
    ]);
    act(() => useAppStore.getState().applyReceipts([{ peer_id: 'quor_2', message_id: 'sent', status: 'read' }]));
    const row = (id: string) => within(document.querySelector(`[data-msg-id="${id}"]`) as HTMLElement);
    expect(row('waiting').getByRole('img', { name: "Waiting for the relay's confirmation" })).toBeTruthy();
    expect(row('waiting').queryByRole('button', { name: 'Retry Send' })).toBeNull();
    expect(row('failed').getByRole('button', { name: 'Retry Send' })).toBeTruthy();
    for (const id of ['waiting', 'failed']) expect(row(id).queryByRole('img', { name: i18nText('v7.statusRead') })).toBeNull();
    expect(row('sent').getByRole('img', { name: i18nText('v7.statusRead') })).toBeTruthy();
  });

  it('says a message waits for room at the relay while the contact has no room there, in the page language', async () => {
    const peer = contact();
    installFakeShell().answers = { list_contacts: [peer], list_messages: [], get_network_status: networkStatus() };
    useAppStore.setState({
      contacts: [peer],
      selectedPeerId: peer.peer_id,
      network: networkStatus({ relay_full_peers: ['quor_other'] }),
      messagesByPeer: { [peer.peer_id]: [message({ id: 'w', direction: 'outgoing', delivery_state: 'encrypted_local' }), message({ id: 's', direction: 'outgoing', delivery_state: 'sent_via_relay' })] },
    });
    const { i18n } = renderInEnglish(<ChatView />);
    const row = (id: string) => within(document.querySelector(`[data-msg-id="${id}"]`) as HTMLElement);
    expect(row('w').getByRole('img', { name: i18nText('chat.statusWaiting') })).toBeTruthy();

    act(() => useAppStore.setState({ network: networkStatus({ relay_full_peers: ['quor_other', peer.peer_id] }) }));
    const mark = row('w').getByRole('img', { name: i18nText('chat.statusWaitingForRoom') });
    expect(mark.getAttribute('title')).toBe(i18nText('chat.statusWaitingForRoom'));
    expect(row('s').getByRole('img', { name: i18nText('chat.statusSent') })).toBeTruthy();
    await act(async () => void (await i18n.changeLanguage('tr')));
    expect(row('w').getByRole('img', { name: i18n.getFixedT('tr')('chat.statusWaitingForRoom') })).toBeTruthy();

    act(() => useAppStore.setState({ network: networkStatus() }));
    expect(row('w').getByRole('img', { name: i18n.getFixedT('tr')('chat.statusWaiting') })).toBeTruthy();
  });

  it('counts the chunks of a file on its way, and marks it waiting once all went', () => {
    openChat(contact(), [message({ id: 'f', direction: 'outgoing', delivery_state: 'encrypted_local', transport: 'local' })]);
    const row = within(document.querySelector('[data-msg-id="f"]') as HTMLElement);
    const progress = (confirmed: number) =>
      act(() => useAppStore.getState().applyUploadProgress([{ peer_id: 'quor_2', message_id: 'f', confirmed, total: 32 }]));
    progress(3);
    const mark = row.getByRole('img', { name: i18nText('chat.uploadTitle', { confirmed: 3, total: 32 }) });
    expect(mark.textContent).toBe('Uploading 3/32');
    expect(row.queryByRole('button', { name: 'Retry Send' })).toBeNull();
    progress(32);
    expect(row.getByRole('img', { name: "Waiting for the relay's confirmation" })).toBeTruthy();
    expect(useAppStore.getState().uploadsById).toEqual({});
  });

  it.each([
    ['confirmed', 'sent_via_relay', /^✓ Encrypted message resent: “hello”/],
    ['refused', 'failed', /^The relay refused “hello”/],
  ] as const)('says a retry is still waiting until the relay answers, then that it was %s', async (_outcome, answered, text) => {
    const failed = message({ id: 'x', direction: 'outgoing', delivery_state: 'failed' });
    const shell = openChat(contact(), [failed]);
    shell.answers.list_messages = [{ ...failed, delivery_state: 'encrypted_local' }];
    await act(async () => fireEvent.click(button('Retry Send')));
    expect(shell.calls.find((c) => c.cmd === 'retry_dm_message')?.args).toEqual({ peerId: 'quor_2', msgId: 'x' });
    expect(screen.getByRole('status').textContent).toMatch(/^“hello” resent; still waiting for the relay's confirmation/);
    shell.answers.list_messages = [{ ...failed, delivery_state: answered }];
    await act(() => useAppStore.getState().refreshMessagesForPeer('quor_2'));
    expect(screen.getByRole('status').textContent).toMatch(text);
  });

  it('reads the native refusal of a message too long to ever go in the page language', async () => {
    const shell = openChat(contact(), [message({ id: 'x', direction: 'outgoing', delivery_state: 'failed' })]);
    shell.failures.retry_dm_message =
      'invalid workspace operation: Message is too long to send: up to 24,000 characters always fit in one message; send longer text as a file';
    await act(async () => fireEvent.click(button('Retry Send')));
    expect(screen.getByRole('alert').textContent).toBe(i18nText('chat.messageTooLong'));
  });

  it('says nothing of an earlier retry while another runs, and names the message each is about', async () => {
    const first = message({ id: 'a', text: 'first words', direction: 'outgoing', sent_at_ms: 1, delivery_state: 'failed' });
    const second = message({ id: 'b', text: 'x'.repeat(60), direction: 'outgoing', sent_at_ms: 2, delivery_state: 'failed' });
    const shell = openChat(contact(), [first, second]);
    shell.answers.list_messages = [{ ...first, delivery_state: 'sent_via_relay' }, second];
    await act(async () => fireEvent.click(within(document.querySelector('[data-msg-id="a"]') as HTMLElement).getByRole('button', { name: 'Retry Send' })));
    expect(screen.getByRole('status').textContent).toMatch(/^✓ Encrypted message resent: “first words”/);

    // The second retry's answer is held: meanwhile no text claims anything of it.
    const release = shell.hold('retry_dm_message');
    fireEvent.click(within(document.querySelector('[data-msg-id="b"]') as HTMLElement).getByRole('button', { name: 'Retry Send' }));
    expect(screen.queryByRole('status')).toBeNull();
    shell.answers.list_messages = [{ ...first, delivery_state: 'sent_via_relay' }, { ...second, delivery_state: 'encrypted_local' }];
    await act(async () => release());
    expect(screen.getByRole('status').textContent).toMatch(new RegExp(`^“${'x'.repeat(39)}…” resent; still waiting`));
  });

  it('labels dates today, yesterday or by the page language', () => {
    const now = new Date(2026, 11, 13, 12).getTime();
    expect(dateDividerLabel(now - 3_600_000, 'T', 'Y', 'en', now)).toBe('T');
    expect(dateDividerLabel(now - 86_400_000, 'T', 'Y', 'en', now)).toBe('Y');
    expect(dateDividerLabel(new Date(2026, 0, 5).getTime(), 'T', 'Y', 'en', now)).toBe('Jan 5, 2026');
    expect(dateKey(new Date(2026, 0, 5).getTime())).toBe('2026-01-05');
  });
});

describe('composer', () => {
  const box = () => screen.getByRole('textbox', { name: 'Write an encrypted message…' });

  it('leaves Enter to an input method while it composes', async () => {
    const shell = openChat(contact());
    fireEvent.change(box(), { target: { value: 'こんにちは' } });
    await act(async () => fireEvent.keyDown(box(), { key: 'Enter', isComposing: true }));
    await act(async () => fireEvent.keyDown(box(), { key: 'Enter', keyCode: 229 }));
    expect(shell.calls.some((c) => c.cmd === 'send_dm_rich')).toBe(false);
  });

  it('sends the trimmed draft with the reply target, and keeps everything on failure', async () => {
    const shell = openChat(contact(), [message({ id: 'q', text: 'question' })]);
    shell.failures.send_dm_rich = 'no pre-key bundle available for contact quor_2';
    fireEvent.click(button('Reply'));
    expect(screen.getByText('Replying to: question')).toBeTruthy();
    fireEvent.change(box(), { target: { value: '  answer  ' } });
    await act(async () => fireEvent.keyDown(box(), { key: 'Enter' }));
    expect(shell.calls.find((c) => c.cmd === 'send_dm_rich')?.args).toEqual({
      peerId: 'quor_2',
      text: 'answer',
      replyToMsgId: 'q',
      attachment: null,
    });
    expect(screen.getByRole('alert').textContent).toBe('no pre-key bundle available for contact quor_2');
    expect((box() as HTMLTextAreaElement).value).toBe('  answer  ');
    delete shell.failures.send_dm_rich;
    shell.answers.send_dm_rich = message({ id: 'sent', direction: 'outgoing', text: 'answer' });
    await act(async () => fireEvent.click(button('Encrypt & Send')));
    expect((box() as HTMLTextAreaElement).value).toBe('');
    expect(screen.queryByText(/Replying to/)).toBeNull();
  });

  it('refuses a text too long for one message at once, naming the length, and keeps the draft', async () => {
    const shell = openChat(contact());
    const long = 'x'.repeat(1_000_000);
    fireEvent.change(box(), { target: { value: long } });
    await act(async () => fireEvent.keyDown(box(), { key: 'Enter' }));
    expect(shell.calls.some((c) => c.cmd === 'send_dm_rich')).toBe(false);
    expect(screen.getByRole('alert').textContent).toBe(i18nText('chat.messageTooLong'));
    expect(screen.getByRole('alert').textContent).toContain('24,000 characters');
    expect((box() as HTMLTextAreaElement).value).toBe(long);
    // What counts is the text as it travels: control characters take six bytes each, plain letters one.
    for (const [text, sent] of [
      ['\u0001'.repeat(24_000), true],
      ['\u0001'.repeat(25_000), false],
      ['a'.repeat(140_000), true],
    ] as const) {
      shell.calls.length = 0;
      shell.answers.send_dm_rich = message({ id: 's', direction: 'outgoing', text: 'x' });
      fireEvent.change(box(), { target: { value: text } });
      await act(async () => fireEvent.keyDown(box(), { key: 'Enter' }));
      expect(shell.calls.some((c) => c.cmd === 'send_dm_rich')).toBe(sent);
    }
  });

  it('sends the text of each Enter as a message of its own, in order, without waiting for a slow send', async () => {
    const shell = openChat(contact());
    shell.answers.send_dm_rich = message({ id: 's', direction: 'outgoing', text: 'first' });
    const { left, sent } = await typeThroughSlowSend(shell, 'send_dm_rich', () => box() as HTMLTextAreaElement);
    expect(left).toBe('!');
    expect(sent).toEqual(['first', 'second', '!']);
  });

  it('never shows a text being sent again, in this composer or one drawn after a switch', async () => {
    const shell = openChat(contact());
    shell.answers.send_dm_rich = message({ id: 's', direction: 'outgoing', text: 'first' });
    const release = shell.hold('send_dm_rich');
    fireEvent.change(box(), { target: { value: 'first' } });
    await act(async () => fireEvent.keyDown(box(), { key: 'Enter' }));
    expect((box() as HTMLTextAreaElement).value).toBe('');
    fireEvent.change(box(), { target: { value: ', then more' } });
    act(() => useAppStore.setState({ contacts: [contact(), contact({ peer_id: 'quor_3' })], selectedPeerId: 'quor_3' }));
    act(() => useAppStore.setState({ selectedPeerId: 'quor_2' }));
    expect((box() as HTMLTextAreaElement).value).toBe(', then more');
    await act(async () => release());
    expect((box() as HTMLTextAreaElement).value).toBe(', then more');
    expect(shell.calls.filter((c) => c.cmd === 'send_dm_rich').map((c) => c.args.text)).toEqual(['first']);
  });

  it('gives a failed text back to the composer drawn after a switch, before what was typed there', async () => {
    const shell = openChat(contact());
    shell.failures.send_dm_rich = 'no pre-key bundle available for contact quor_2';
    const release = shell.hold('send_dm_rich');
    fireEvent.change(box(), { target: { value: 'first' } });
    await act(async () => fireEvent.keyDown(box(), { key: 'Enter' }));
    act(() => useAppStore.setState({ contacts: [contact(), contact({ peer_id: 'quor_3' })], selectedPeerId: 'quor_3' }));
    act(() => useAppStore.setState({ selectedPeerId: 'quor_2' }));
    fireEvent.change(box(), { target: { value: 'later' } });
    await act(async () => release());
    expect((box() as HTMLTextAreaElement).value).toBe('first\nlater');
  });

  it.each([
    ['while the conversation is shown', false],
    ['when the second fails while another conversation is open', true],
  ])('gives two failed texts back in the order typed, before what was typed since, %s', async (_when, awayForSecond) => {
    const shell = openChat(contact());
    shell.failures.send_dm_rich = 'the vault is locked';
    const releaseFirst = shell.hold('send_dm_rich');
    for (const text of ['first', 'second']) {
      fireEvent.change(box(), { target: { value: text } });
      await act(async () => fireEvent.keyDown(box(), { key: 'Enter' }));
    }
    fireEvent.change(box(), { target: { value: 'later' } });
    releaseFirst();
    const releaseSecond = shell.hold('send_dm_rich');
    await act(async () => {});
    expect((box() as HTMLTextAreaElement).value).toBe('first\nlater');
    if (awayForSecond) act(() => useAppStore.setState({ contacts: [contact(), contact({ peer_id: 'quor_3' })], selectedPeerId: 'quor_3' }));
    await act(async () => releaseSecond());
    if (awayForSecond) act(() => useAppStore.setState({ selectedPeerId: 'quor_2' }));
    expect((box() as HTMLTextAreaElement).value).toBe('first\nsecond\nlater');
    expect(shell.calls.filter((c) => c.cmd === 'send_dm_rich').map((c) => c.args.text)).toEqual(['first', 'second']);
  });

  it('sends an attachment alone with an empty text, but never a blank draft alone', async () => {
    const shell = openChat(contact());
    fireEvent.change(box(), { target: { value: '   ' } });
    expect((button('Encrypt & Send') as HTMLButtonElement).disabled).toBe(true);
    const input = document.querySelector('input[type="file"]') as HTMLInputElement;
    await act(async () => fireEvent.change(input, { target: { files: [new File(['abc'], 'a.txt', { type: 'text/plain' })] } }));
    expect(screen.getByText('a.txt (3 B)')).toBeTruthy();
    shell.answers.send_dm_rich = message({ id: 's', direction: 'outgoing', text: '' });
    await act(async () => fireEvent.click(button('Encrypt & Send')));
    expect(shell.calls.find((c) => c.cmd === 'send_dm_rich')?.args).toMatchObject({
      text: '',
      attachment: { filename: 'a.txt', mime_type: 'text/plain', data_b64: 'YWJj' },
    });
  });

  it('reports typing on content and its end at once when the text turns blank', () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const shell = openChat(contact());
      fireEvent.change(box(), { target: { value: 'a' } });
      fireEvent.change(box(), { target: { value: '' } });
      vi.advanceTimersByTime(3_000);
      const reports = shell.calls.filter((c) => c.cmd === 'send_typing_indicator').map((c) => c.args.isTyping);
      expect(reports).toEqual([true, false]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('saves the draft to the store once after a pause in typing, and drops one typed as the vault locks', () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      openChat(contact());
      let draftUpdates = 0;
      const stop = useAppStore.subscribe((s, prev) => void (s.draftsByKey !== prev.draftsByKey && (draftUpdates += 1)));
      for (const text of ['h', 'he', 'hel', 'hell', 'hello']) fireEvent.change(box(), { target: { value: text } });
      expect(draftUpdates).toBe(0);
      act(() => vi.advanceTimersByTime(DRAFT_SAVE_MS));
      expect(draftUpdates).toBe(1);
      expect(useAppStore.getState().draftsByKey).toEqual({ 'dm:quor_2': 'hello' });

      fireEvent.change(box(), { target: { value: 'hello there' } });
      act(() => useAppStore.setState({ vaultStatus: vaultStatus({ unlocked: false }), selectedPeerId: null, draftsByKey: {} }));
      act(() => vi.advanceTimersByTime(DRAFT_SAVE_MS));
      stop();
      expect(useAppStore.getState().draftsByKey).toEqual({});
    } finally {
      vi.useRealTimers();
    }
  });

  it('keeps drafts per conversation, saved on leaving rather than per keystroke, and appends emoji at the end', () => {
    openChat(contact());
    fireEvent.change(box(), { target: { value: 'draft' } });
    fireEvent.click(button('Emoji & Markdown Formatting'));
    fireEvent.click(screen.getByRole('button', { name: 'Bold' }));
    expect(useAppStore.getState().draftsByKey).toEqual({});
    act(() => useAppStore.setState({ contacts: [contact(), contact({ peer_id: 'quor_3' })], selectedPeerId: 'quor_3' }));
    expect(useAppStore.getState().draftsByKey).toEqual({ 'dm:quor_2': 'draft**metin**' });
    expect((box() as HTMLTextAreaElement).value).toBe('');
    act(() => useAppStore.setState({ selectedPeerId: 'quor_2' }));
    expect((box() as HTMLTextAreaElement).value).toBe('draft**metin**');
  });

  it('closes the emoji and format picker on Escape, and only the picker', () => {
    openChat(contact());
    const picker = () => screen.queryByRole('dialog', { name: 'Emoji & Markdown Formatting' });
    fireEvent.keyDown(window, { key: 'f', ctrlKey: true });
    fireEvent.click(button('Emoji & Markdown Formatting'));
    screen.getByRole('button', { name: 'Bold' }).focus();
    fireEvent.keyDown(screen.getByRole('button', { name: 'Bold' }), { key: 'Escape' });
    expect(picker()).toBeNull();
    expect(document.activeElement).toBe(button('Emoji & Markdown Formatting'));
    expect(screen.queryByRole('searchbox')).not.toBeNull();
    fireEvent.click(button('Emoji & Markdown Formatting'));
    fireEvent.keyDown(box(), { key: 'Escape' });
    expect(picker()).toBeNull();
  });

  it('edits an own message, ignoring a blank edit', async () => {
    const shell = openChat(contact(), [message({ id: 'o', direction: 'outgoing', text: 'old' })]);
    fireEvent.click(button('Edit'));
    const editor = screen.getByRole('textbox', { name: 'Edit' });
    fireEvent.change(editor, { target: { value: '   ' } });
    await act(async () => fireEvent.click(button('Update')));
    expect(shell.calls.some((c) => c.cmd === 'edit_dm_message')).toBe(false);
    fireEvent.change(editor, { target: { value: ' new ' } });
    await act(async () => fireEvent.click(button('Update')));
    expect(shell.calls.find((c) => c.cmd === 'edit_dm_message')?.args).toEqual({ peerId: 'quor_2', msgId: 'o', newText: 'new' });
    expect(screen.queryByRole('textbox', { name: 'Edit' })).toBeNull();
    expect(useAppStore.getState().draftsByKey).toEqual({});
    fireEvent.click(button('Edit'));
    expect((screen.getByRole('textbox', { name: 'Edit' }) as HTMLTextAreaElement).value).toBe('old');
  });
});

describe('a long conversation', () => {
  it('reads back to a quoted message older than what is loaded, saying so while it reads, and shows it highlighted', async () => {
    const quoted = message({ id: 'q', text: 'the old question', sent_at_ms: 1 });
    const between = message({ id: 'b', text: 'said in between', sent_at_ms: 5 });
    const newest = message({ id: 'n', text: 'said lately', sent_at_ms: 10 });
    const reply = message({ id: 'r', text: 'the answer', reply_to_msg_id: 'q', reply_preview: 'the old question', sent_at_ms: 20 });
    const all = [quoted, between, newest, reply];
    // The document of the tests has no CSS object; the highlighted row is looked up by its id.
    vi.stubGlobal('CSS', { escape: (text: string) => text });
    const shell = openChat(contact(), [newest, reply]);
    // Windows of two, as the program reads them.
    shell.answers.list_messages = (args: { before?: string }) => {
      const end = args.before === undefined ? all.length : all.findIndex((m) => m.id === args.before);
      return all.slice(Math.max(0, end - 2), end);
    };
    const release = shell.hold('list_messages');
    fireEvent.click(button(/the old question/));
    await act(async () => {});
    expect(screen.getByText(i18nText('chat.loadingOlderMessages'))).toBeTruthy();
    await act(async () => release());
    expect(shell.calls.filter((c) => c.cmd === 'list_messages').map((c) => c.args.before)).toEqual(['n']);
    expect(screen.queryByText(i18nText('chat.loadingOlderMessages'))).toBeNull();
    const row = document.querySelector('[data-msg-id="q"]');
    expect(row?.textContent).toContain('the old question');
    expect(row?.querySelector('.is-highlighted') ?? row?.closest('.is-highlighted')).toBeTruthy();
    expect(screen.getByText('said in between')).toBeTruthy();
    vi.unstubAllGlobals();
  });
});
