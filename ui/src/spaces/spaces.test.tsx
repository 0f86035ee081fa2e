import { act, fireEvent, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { ChannelView } from './ChannelView';
import { POST_TEXT_JSON_BYTES } from '../chat/messageLength';
import { useHuddleStore } from '../calls/huddleStore';
import { ChannelDialog } from './ChannelDialog';
import { CreateSpaceDialog } from './CreateSpaceDialog';
import { insertMention, mentionSuggestions } from './mentions';
import { SpaceMembersDialog } from './SpaceMembersDialog';
import { SpaceSidebar } from './SpaceSidebar';
import { hostedRelayUrl } from '../native';
import type { SpaceRole } from '../native/types';
import { useAppStore } from '../store/appStore';
import { useSpaceStore } from '../store/spaceStore';
import { installFakeShell } from '../test/fakeShell';
import { expectShownAsText, HOSTILE_TEXT } from '../test/hostile';
import { contact, profile, space, spaceMember, spaceMessage } from '../test/records';
import { renderInEnglish, resetPageStores } from '../test/renderPage';
import { typeThroughSlowSend } from '../test/slowSend';
import en from '../i18n/locales/en.json';

beforeEach(resetPageStores);

function selectWorkspace(role: SpaceRole, channels = ['c1', 'c2'], overrides = {}) {
  const summary = space('s1', channels, {
    my_role: role,
    members: [
      spaceMember('quor_1', 'Ada', role, true),
      spaceMember('quor_o', 'Olga', 'owner'),
      spaceMember('quor_a', 'Arda', 'admin'),
      spaceMember('quor_m', 'Team Lead', 'member'),
    ],
    ...overrides,
  });
  useAppStore.setState({ profile: profile() });
  useSpaceStore.setState({ activeSection: 'space', spaces: [summary], selectedSpaceId: 's1', selectedChannelId: 'c1' });
  return summary;
}

describe('workspace screens render peer text as text', () => {
  it('in the sidebar, the channel view, the thread drawer and the members dialog', () => {
    installFakeShell();
    const summary = selectWorkspace('owner', ['c1'], { name: HOSTILE_TEXT });
    summary.channels[0]!.name = HOSTILE_TEXT;
    summary.channels[0]!.topic = HOSTILE_TEXT;
    summary.members[1]!.display_name = HOSTILE_TEXT;
    const root = spaceMessage({ id: 'root', sender_name: HOSTILE_TEXT, text: HOSTILE_TEXT, reply_count: 1 });
    useSpaceStore.setState({
      messagesByChannel: { c1: [root] },
      activeThreadRootId: 'root',
      repliesByThread: { root: [spaceMessage({ id: 'r1', thread_root_id: 'root', sender_name: HOSTILE_TEXT, text: HOSTILE_TEXT })] },
      spaceModal: 'spaceMembers',
    });
    renderInEnglish(
      <>
        <SpaceSidebar />
        <ChannelView />
        <SpaceMembersDialog />
      </>,
    );
    expectShownAsText();
    expect(screen.getByRole('complementary', { name: 'Encrypted Thread' }).textContent).toContain(HOSTILE_TEXT);
  });
});

describe('workspace sidebar', () => {
  it.each([
    ['owner', true, true, true],
    ['moderator', true, true, false],
    ['member', false, false, false],
  ] as const)('a %s sees new-channel %s, invite %s, rotation %s', (role, moderates, invites, rotates) => {
    selectWorkspace(role);
    renderInEnglish(<SpaceSidebar />);
    expect(screen.queryByRole('button', { name: 'Create New #Channel' }) !== null).toBe(moderates);
    expect(screen.queryAllByRole('button', { name: 'Delete Channel' }).length).toBe(moderates ? 2 : 0);
    expect(screen.queryByText('Invite') !== null).toBe(invites);
    expect(screen.queryByRole('button', { name: /Rotate MLS Key \(Epoch \+1\)/ }) !== null).toBe(rotates);
  });

  it('offers no deletion of a single channel and shows drafts only on other channels', () => {
    selectWorkspace('owner', ['c1']);
    useAppStore.setState({ draftsByKey: { 'ch:c1': 'half written' } });
    renderInEnglish(<SpaceSidebar />);
    expect(screen.queryByRole('button', { name: 'Delete Channel' })).toBeNull();
    expect(screen.queryByText('Draft')).toBeNull();
    expect(screen.getAllByTestId('presence')).toHaveLength(1);
  });

  it('arms one channel at a time and deletes on confirmation', async () => {
    const shell = installFakeShell();
    selectWorkspace('owner');
    shell.answers.list_spaces = [useSpaceStore.getState().spaces[0]];
    renderInEnglish(<SpaceSidebar />);
    const [first, second] = screen.getAllByRole('button', { name: 'Delete Channel' });
    fireEvent.click(first!);
    fireEvent.click(second!);
    const confirm = screen.getAllByRole('button', { name: 'Delete?' });
    expect(confirm).toHaveLength(1);
    await act(async () => fireEvent.click(confirm[0]!));
    expect(shell.calls[0]).toEqual({ cmd: 'delete_space_channel', args: { spaceId: 's1', channelId: 'c2' } });
  });
});

describe('channel view and composer', () => {
  it('shows a member of an announcement channel the read-only card, and the thread composer still replies', async () => {
    const shell = installFakeShell();
    const summary = selectWorkspace('member', ['c1']);
    summary.channels[0]!.write_policy = 'moderators_and_above';
    useSpaceStore.setState({ messagesByChannel: { c1: [spaceMessage({ id: 'root' })] }, activeThreadRootId: 'root' });
    useAppStore.setState({ draftsByKey: { 'th:root': '  reply  ' } });
    shell.answers.send_space_message_rich = spaceMessage({ id: 'r9', thread_root_id: 'root' });
    shell.answers.list_spaces = [summary];
    renderInEnglish(<ChannelView />);
    expect(screen.getByRole('note').textContent).toMatch(/restricted to Owner, Admin, and Moderator/);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Encrypt & Send' })));
    expect(shell.calls[0]).toMatchObject({ cmd: 'send_space_message_rich', args: { text: 'reply', threadRootId: 'root', channelId: 'c1' } });
    expect(useAppStore.getState().draftsByKey['th:root']).toBeUndefined();
  });

  it.each([
    ['channel', /Write an encrypted message in #c1/],
    ['thread', 'Reply securely in thread…'],
  ])('sends the text of each Enter in the %s composer as a post of its own, in order, without waiting for a slow send', async (_where, name) => {
    const shell = installFakeShell();
    const summary = selectWorkspace('owner', ['c1']);
    useSpaceStore.setState({ messagesByChannel: { c1: [spaceMessage({ id: 'root' })] }, activeThreadRootId: 'root' });
    let sends = 0;
    shell.answers.send_space_message_rich = () => spaceMessage({ id: `sent${(sends += 1)}`, thread_root_id: typeof name === 'string' ? 'root' : null });
    shell.answers.list_spaces = [summary];
    renderInEnglish(<ChannelView />);
    const { left, sent } = await typeThroughSlowSend(shell, 'send_space_message_rich', () => screen.getByRole('textbox', { name }) as HTMLTextAreaElement);
    expect(left).toBe('!');
    expect(sent).toEqual(['first', 'second', '!']);
  });

  it('takes three Enters while the first post is out as three posts, in the order written', async () => {
    const shell = installFakeShell();
    const summary = selectWorkspace('owner', ['c1']);
    useSpaceStore.setState({ messagesByChannel: { c1: [] } });
    shell.answers.send_space_message_rich = (args: { text: string }) => spaceMessage({ id: args.text, text: args.text });
    shell.answers.list_spaces = [summary];
    renderInEnglish(<ChannelView />);
    const box = () => screen.getByRole('textbox', { name: /Write an encrypted message in #c1/ }) as HTMLTextAreaElement;
    const posted = () => shell.calls.filter((c) => c.cmd === 'send_space_message_rich').map((c) => c.args.text);
    const release = shell.hold('send_space_message_rich');
    for (const text of ['one', 'two', 'three']) {
      fireEvent.change(box(), { target: { value: text } });
      await act(async () => fireEvent.keyDown(box(), { key: 'Enter' }));
      expect(box().value).toBe('');
    }
    expect(posted()).toEqual(['one']);
    await act(async () => release());
    expect(posted()).toEqual(['one', 'two', 'three']);
    expect(useSpaceStore.getState().messagesByChannel.c1!.map((m) => m.text)).toEqual(['one', 'two', 'three']);
    expect(box().value).toBe('');
  });

  it('keeps the draft and shows the refusal when a send fails', async () => {
    const shell = installFakeShell();
    selectWorkspace('owner', ['c1']);
    useAppStore.setState({ draftsByKey: { 'ch:c1': 'hello' } });
    shell.failures.send_space_message_rich = 'Message text or attachment is required';
    renderInEnglish(<ChannelView />);
    await act(async () => fireEvent.keyDown(screen.getByRole('textbox', { name: /Write an encrypted message in #c1/ }), { key: 'Enter' }));
    expect(screen.getByRole('alert').textContent).toBe('Message text or attachment is required');
    expect(useAppStore.getState().draftsByKey['ch:c1']).toBe('hello');
  });

  it.each([
    ['channel', 'ch:c1', /Write an encrypted message in #c1/],
    ['thread', 'th:root', 'Reply securely in thread…'],
  ])('refuses a text too long for one post at once in the %s composer, keeping the draft, and sends one that fits', async (_where, key, name) => {
    const shell = installFakeShell();
    const summary = selectWorkspace('owner', ['c1']);
    useSpaceStore.setState({ messagesByChannel: { c1: [spaceMessage({ id: 'root' })] }, activeThreadRootId: 'root' });
    shell.answers.send_space_message_rich = spaceMessage({ id: 'sent' });
    shell.answers.list_spaces = [summary];
    const tooLong = `"${'\u0001'.repeat(POST_TEXT_JSON_BYTES / 6)}`;
    useAppStore.setState({ draftsByKey: { [key]: tooLong } });
    renderInEnglish(<ChannelView />);
    const box = screen.getByRole('textbox', { name });
    await act(async () => fireEvent.keyDown(box, { key: 'Enter' }));
    expect(screen.getByRole('alert').textContent).toBe(en.spaces.postTooLong);
    expect(shell.calls.filter((c) => c.cmd === 'send_space_message_rich')).toEqual([]);
    expect(useAppStore.getState().draftsByKey[key]).toBe(tooLong);

    const fits = 'x'.repeat(POST_TEXT_JSON_BYTES);
    fireEvent.change(box, { target: { value: fits } });
    await act(async () => fireEvent.keyDown(box, { key: 'Enter' }));
    expect(shell.calls.filter((c) => c.cmd === 'send_space_message_rich').map((c) => c.args.text)).toEqual([fits]);
  });

  it("shows the program's refusal of a post too long to go in the page's language, keeping the draft", async () => {
    const shell = installFakeShell();
    selectWorkspace('owner', ['c1']);
    useAppStore.setState({ draftsByKey: { 'ch:c1': 'hello' } });
    shell.failures.send_space_message_rich =
      'invalid workspace operation: Message is too long to send: up to 24,000 characters always fit in one message; send longer text as a file';
    renderInEnglish(<ChannelView />);
    await act(async () => fireEvent.keyDown(screen.getByRole('textbox', { name: /Write an encrypted message in #c1/ }), { key: 'Enter' }));
    expect(screen.getByRole('alert').textContent).toBe(en.spaces.postTooLong);
    expect(useAppStore.getState().draftsByKey['ch:c1']).toBe('hello');
  });

  it('tells a member whose device missed a key change, and says nothing once it is back in step', () => {
    installFakeShell();
    selectWorkspace('member', ['c1'], { current_epoch: 4, ahead_epoch_seen: 6 });
    renderInEnglish(<ChannelView />);
    const notice = screen.getByRole('alert');
    expect(notice.textContent).toContain('This device missed a key change');
    expect(notice.textContent).toContain('Other members are at MLS Epoch #6, ahead of this device');
    expect(notice.textContent).toContain('appears as soon as the missing key change arrives');
    expect(notice.textContent).not.toContain('invite you again');
    act(() => useSpaceStore.setState((s) => ({ spaces: s.spaces.map((x) => ({ ...x, current_epoch: 6, ahead_epoch_seen: null })) })));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it.each(['en', 'tr'] as const)('tells in %s a member whose device cannot catch up how to get back in step', async (language) => {
    installFakeShell();
    selectWorkspace('member', ['c1'], { current_epoch: 4, ahead_epoch_seen: 6, cannot_catch_up: true });
    const { i18n } = renderInEnglish(<ChannelView />);
    await act(async () => void (await i18n.changeLanguage(language)));
    const t = i18n.getFixedT(language);
    const notice = screen.getByRole('alert');
    expect(notice.textContent).toContain(t('spaces.stuckTitle'));
    expect(notice.textContent).toContain(t('spaces.stuckDesc'));
    expect(notice.textContent).not.toContain(t('spaces.behindTitle'));
  });

  it.each(['en', 'tr'] as const)('tells in %s how many early messages of members found no room to wait, also once in step', async (language) => {
    installFakeShell();
    selectWorkspace('member', ['c1'], { current_epoch: 4, ahead_epoch_seen: 6, held_events_refused: 3 });
    const { i18n } = renderInEnglish(<ChannelView />);
    await act(async () => void (await i18n.changeLanguage(language)));
    const t = i18n.getFixedT(language);
    const texts = screen.getAllByRole('alert').map((notice) => notice.textContent);
    expect(texts).toEqual([expect.stringContaining(t('spaces.behindTitle')), expect.stringContaining(t('spaces.refusedHeldTitle'))]);
    expect(texts[1]).toContain(t('spaces.refusedHeldDesc', { count: 3 }));
    expect(texts[1]).toContain('3');
    act(() => useSpaceStore.setState((s) => ({ spaces: s.spaces.map((x) => ({ ...x, current_epoch: 6, ahead_epoch_seen: null })) })));
    expect(screen.getByRole('alert').textContent).toContain(t('spaces.refusedHeldTitle'));
    act(() => useSpaceStore.setState((s) => ({ spaces: s.spaces.map((x) => ({ ...x, held_events_refused: 0 })) })));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it.each(['en', 'tr'] as const)('shows in %s who sent an invitation refused for the held workspace, and takes it in one step', async (language) => {
    const shell = installFakeShell();
    const refused = [{ inviter_peer_id: 'quor_0123456789abcdef01234567', inviter_name: 'Olga', received_at_ms: 5 }];
    selectWorkspace('member', ['c1'], { refused_invitations: refused });
    shell.answers.list_spaces = [space('s1', ['c1'], { name: 'Genuine' })];
    const { i18n } = renderInEnglish(<ChannelView />);
    await act(async () => void (await i18n.changeLanguage(language)));
    const t = i18n.getFixedT(language);
    const notice = screen.getByRole('alert');
    expect(notice.textContent).toContain(t('spaces.refusedInviteTitle'));
    expect(notice.textContent).toContain(t('spaces.refusedInviteDesc', { name: 'Olga', peer: 'quor_0123456789abcdef01234567' }));
    expect(notice.textContent).toContain('quor_0123456789abcdef01234567');
    await act(async () => fireEvent.click(within(notice).getByRole('button', { name: t('spaces.refusedInviteTake', { name: 'Olga' }) })));
    expect(shell.calls.find((c) => c.cmd === 'leave_or_delete_space')?.args).toEqual({ spaceId: 's1', acceptInvitationFrom: 'quor_0123456789abcdef01234567' });
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('keeps the refused invitation shown with the reason when taking it fails', async () => {
    const shell = installFakeShell();
    selectWorkspace('member', ['c1'], { refused_invitations: [{ inviter_peer_id: 'quor_o', inviter_name: 'Olga', received_at_ms: 5 }] });
    shell.failures.leave_or_delete_space = 'invalid workspace operation: No refused invitation from this peer';
    renderInEnglish(<ChannelView />);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: "Leave and join through Olga's invitation" })));
    const notice = screen.getByRole('alert');
    expect(notice.textContent).toContain('Another invitation to this workspace was refused');
    expect(notice.textContent).toContain('No refused invitation from this peer');
  });

  it('shows a member a peer-set channel timer outside the choices as its duration', () => {
    installFakeShell();
    const summary = selectWorkspace('member', ['c1']);
    summary.channels[0]!.disappearing_ttl_secs = 120;
    renderInEnglish(<ChannelView />);
    expect(screen.getByTitle(en.v4.timerTooltip).textContent).toBe(en.v4.ttlMinutes.replace('{{count}}', '2'));
  });

  it('shows a failed reaction in the channel error box', async () => {
    const shell = installFakeShell();
    selectWorkspace('member', ['c1']);
    useSpaceStore.setState({ messagesByChannel: { c1: [spaceMessage({ id: 'm1' })] } });
    shell.failures.toggle_space_reaction = 'Message not found';
    renderInEnglish(<ChannelView />);
    fireEvent.click(screen.getByRole('button', { name: en.rich.addReaction }));
    await act(async () => fireEvent.click(screen.getAllByRole('menuitem')[0]!));
    expect(screen.getByRole('alert').textContent).toBe('Message not found');
  });

  it('counts one reply in the singular', () => {
    installFakeShell();
    selectWorkspace('member', ['c1']);
    useSpaceStore.setState({ messagesByChannel: { c1: [spaceMessage({ id: 'm1', reply_count: 1 })] } });
    renderInEnglish(<ChannelView />);
    expect(screen.getByText(en.spaces.threadRepliesCount_one.replace('{{count}}', '1'))).toBeTruthy();
  });

  it('opens a thread at its newest reply at once, and glides to a reply that comes in later', () => {
    installFakeShell();
    selectWorkspace('member', ['c1']);
    const replies = Array.from({ length: 40 }, (_, i) => spaceMessage({ id: `r${i}`, thread_root_id: 'm1' }));
    useSpaceStore.setState({ messagesByChannel: { c1: [spaceMessage({ id: 'm1', reply_count: 40 })] }, repliesByThread: { m1: replies }, activeThreadRootId: 'm1' });
    Element.prototype.scrollIntoView ??= () => {};
    const scrolled = vi.spyOn(Element.prototype, 'scrollIntoView').mockImplementation(() => {});
    // How the thread's own list was scrolled, call by call.
    const threadScrolls = () => scrolled.mock.calls.filter((_, i) => (scrolled.mock.contexts[i] as Element).closest('.thread-scroll') !== null);
    renderInEnglish(<ChannelView />);
    expect(threadScrolls()).toEqual([[{ block: 'end' }]]);
    act(() => useSpaceStore.setState({ repliesByThread: { m1: [...replies, spaceMessage({ id: 'r40', thread_root_id: 'm1' })] } }));
    expect(threadScrolls()).toEqual([[{ block: 'end' }], [{ behavior: 'smooth' }]]);
    scrolled.mockRestore();
  });

  it('counts the viewer alone in the channel huddle as one', () => {
    selectWorkspace('member', ['c1', 'c2']);
    useHuddleStore.setState({ activeHuddle: { spaceId: 's1', channelId: 'c1', channelName: 'c1', joinedAtMs: 1, muted: false }, participantsByChannel: {} });
    renderInEnglish(<ChannelView />);
    expect(screen.getByTitle('Leave').textContent).toMatch(/\(1\)/);
    useHuddleStore.setState({ activeHuddle: null });
  });

  it('marks all but the last 30 shown messages as deferred and hides deleted ones from the filter', () => {
    selectWorkspace('owner', ['c1']);
    const messages = Array.from({ length: 31 }, (_, i) => spaceMessage({ id: `m${i}`, sent_at_ms: 1_000 + i }));
    messages[5] = { ...messages[5]!, is_deleted: true, text: '', sender_name: 'Bob' };
    useSpaceStore.setState({ messagesByChannel: { c1: messages } });
    const { container } = renderInEnglish(<ChannelView />);
    expect([...container.querySelectorAll('.is-deferred')].map((e) => e.getAttribute('data-msg-id'))).toEqual(['m0']);
  });

  it('suggests members after a lone at sign and inserts the chosen name', () => {
    const members = selectWorkspace('owner').members;
    expect(mentionSuggestions('hi @', members)).toHaveLength(4);
    expect(mentionSuggestions('mail@te', members)).toEqual([]);
    expect(mentionSuggestions('@te', members).map((m) => m.display_name)).toEqual(['Team Lead']);
    expect(insertMention('ask @te', members[3]!)).toBe('ask @Team_Lead ');
  });
});

describe('workspace dialogs', () => {
  it('sends only what the chosen transport policy uses when creating', async () => {
    const shell = installFakeShell();
    shell.answers.create_space = space('s1', ['c1']);
    shell.answers.list_spaces = [space('s1', ['c1'])];
    useSpaceStore.setState({ spaceModal: 'createSpace' });
    renderInEnglish(<CreateSpaceDialog />);
    fireEvent.change(screen.getByLabelText('Workspace Name'), { target: { value: '  Core  ' } });
    fireEvent.change(screen.getByLabelText('Initial #Channel'), { target: { value: '   ' } });
    fireEvent.click(screen.getByRole('button', { name: /My Own Server/ }));
    fireEvent.change(screen.getByLabelText('Access Token (optional)'), { target: { value: 'secret' } });
    fireEvent.click(screen.getByRole('button', { name: /Serverless/ }));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Create Encrypted Workspace' })));
    expect(shell.calls[0]).toEqual({
      cmd: 'create_space',
      args: { name: 'Core', description: '', initialChannelName: 'genel', transportPolicy: 'lan_only', relayUrl: null, relayToken: null, allowLanHybrid: true },
    });
    expect(useSpaceStore.getState().spaceModal).toBeNull();
  });

  it('names each row of choice buttons by its caption, in the workspace and channel dialogs', () => {
    selectWorkspace('owner');
    useSpaceStore.setState({ spaceModal: 'createSpace' });
    renderInEnglish(
      <>
        <CreateSpaceDialog />
        <ChannelDialog />
      </>,
    );
    expect(within(screen.getByRole('group', { name: en.spaces.transportPolicyLabel })).getByRole('button', { name: /Serverless/ })).toBeTruthy();
    act(() => useSpaceStore.getState().setSpaceModal(null));
    act(() => useSpaceStore.getState().setSpaceModal('createChannel'));
    expect(within(screen.getByRole('group', { name: en.spaces.writePolicyLabel })).getAllByRole('button').length).toBeGreaterThan(1);
  });

  it.each([
    ['spaceMembers', 'createChannel'],
    ['createChannel', 'createSpace'],
    ['createSpace', 'spaceMembers'],
  ] as const)('keeps the dialog that replaced %s open as %s', (first, second) => {
    selectWorkspace('owner');
    useSpaceStore.setState({ spaceModal: first });
    renderInEnglish(
      <>
        <CreateSpaceDialog />
        <ChannelDialog />
        <SpaceMembersDialog />
      </>,
    );
    act(() => useSpaceStore.getState().setSpaceModal(second));
    expect(useSpaceStore.getState().spaceModal).toBe(second);
    expect(document.querySelectorAll('dialog[open]')).toHaveLength(1);
  });

  it('gives a LAN example address that a built-in server answers, at its root', () => {
    useSpaceStore.setState({ spaceModal: 'createSpace' });
    renderInEnglish(<CreateSpaceDialog />);
    fireEvent.click(screen.getByRole('button', { name: /My Own Server/ }));
    const examples = screen.getByLabelText(en.spaces.customUrlLabel).getAttribute('placeholder')!.split(' · ');
    const lan = new URL(examples.find((e) => e.includes(':49160'))!);
    expect(lan.pathname).toBe('/');
  });

  it('refuses a self-hosted workspace without an address before sending, and keeps the form when closed', async () => {
    const shell = installFakeShell();
    useSpaceStore.setState({ spaceModal: 'createSpace' });
    renderInEnglish(<CreateSpaceDialog />);
    fireEvent.change(screen.getByLabelText('Workspace Name'), { target: { value: 'Core' } });
    fireEvent.click(screen.getByRole('button', { name: /My Own Server/ }));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Create Encrypted Workspace' })));
    expect(screen.getByRole('alert').textContent).toBe(en.spaces.customUrlRequired);
    expect(shell.calls).toEqual([]);
    act(() => useSpaceStore.getState().setSpaceModal(null));
    act(() => useSpaceStore.getState().setSpaceModal('createSpace'));
    expect((screen.getByLabelText('Workspace Name') as HTMLInputElement).value).toBe('Core');
  });

  it('offers no directory search in a LAN-only workspace', () => {
    selectWorkspace('owner', ['c1'], { transport_policy: 'lan_only' });
    useSpaceStore.setState({ spaceModal: 'spaceMembers', membersDialogTab: 'invite' });
    renderInEnglish(<SpaceMembersDialog />);
    expect(screen.queryByText(en.spaces.inviteFromDirectory)).toBeNull();
    expect(screen.getByLabelText(en.addContact.peerIdLabel)).toBeTruthy();
  });

  it('gives an admin no management of the owner, other admins or themself', () => {
    selectWorkspace('admin');
    useSpaceStore.setState({ spaceModal: 'spaceMembers', membersDialogTab: 'members' });
    renderInEnglish(<SpaceMembersDialog />);
    expect(screen.getAllByRole('button', { name: 'Remove member and rotate MLS key (PCS)' })).toHaveLength(1);
    const roles = within(screen.getByRole('combobox')).getAllByRole('option').map((o) => o.getAttribute('value'));
    expect(roles).toEqual(['moderator', 'member', 'guest']);
  });

  it.each([
    [3, 3, 'status', /^✓ Member invited · MLS Epoch #7 \(3\/3 delivered/],
    [2, 3, 'alert', /^⚠ Member invited · MLS Epoch #7, but only 2\/3 delivered so far: a member it has not reached yet stays out of this epoch until it does/],
    [0, 1, 'alert', /^⚠ Member invited · MLS Epoch #7, but only 0\/1 delivered/],
  ] as const)('invites a contact with the chosen role; %i of %i delivered shows as %s', async (delivered, total, role, text) => {
    const shell = installFakeShell();
    const summary = selectWorkspace('owner');
    useAppStore.setState({ contacts: [contact({ peer_id: 'quor_c', display_name: 'Cem' }), contact({ peer_id: 'quor_m', display_name: 'Team Lead' })] });
    useSpaceStore.setState({ spaceModal: 'spaceMembers', membersDialogTab: 'invite' });
    shell.answers.invite_space_member = { space: { ...summary, current_epoch: 7 }, delivered_to: delivered, total_recipients: total, transport: 'relay' };
    shell.answers.list_spaces = [summary];
    shell.answers.list_space_messages = [];
    renderInEnglish(<SpaceMembersDialog />);
    fireEvent.change(screen.getByLabelText('Role for Invited Member'), { target: { value: 'moderator' } });
    const invites = screen.getAllByRole('button', { name: 'Invite' });
    await act(async () => fireEvent.click(invites[0]!));
    expect(shell.calls[0]).toEqual({ cmd: 'invite_space_member', args: { spaceId: 's1', peerId: 'quor_c', role: 'moderator' } });
    expect(screen.getByRole(role).textContent).toMatch(text);
    expect(screen.queryByRole(role === 'status' ? 'alert' : 'status')).toBeNull();
  });

  it('keeps a half-typed name through a refresh that changes nothing saved, and takes a saved change', async () => {
    installFakeShell();
    const summary = selectWorkspace('owner', ['c1']);
    useSpaceStore.setState({ spaceModal: 'spaceMembers', membersDialogTab: 'settings' });
    const { i18n } = renderInEnglish(<SpaceMembersDialog />);
    const name = () => screen.getByLabelText(i18n.t('spaces.nameLabel')) as HTMLInputElement;
    fireEvent.change(name(), { target: { value: 'Half typ' } });
    await act(async () => useSpaceStore.setState({ spaces: [{ ...summary, unread_total: 4 }] }));
    expect(name().value).toBe('Half typ');
    await act(async () => useSpaceStore.setState({ spaces: [{ ...summary, name: 'Renamed elsewhere' }] }));
    expect(name().value).toBe('Renamed elsewhere');
  });

  it('saves settings with the hosted relay for the hosted policy and never clears the token', async () => {
    const shell = installFakeShell();
    const summary = selectWorkspace('owner', ['c1'], { transport_policy: 'custom_server', relay_url: null });
    useSpaceStore.setState({ spaceModal: 'spaceMembers', membersDialogTab: 'settings' });
    shell.answers.update_space_settings = { space: summary, delivered_to: 0, total_recipients: 0, transport: 'local' };
    shell.answers.list_spaces = [summary];
    renderInEnglish(<SpaceMembersDialog />);
    expect((screen.getByLabelText('Custom Self-Hosted Server URL') as HTMLInputElement).value).toBe(hostedRelayUrl);
    fireEvent.click(screen.getByRole('button', { name: /Zinthoral Server/ }));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: /Save Workspace/ })));
    expect(shell.calls[0]).toMatchObject({
      cmd: 'update_space_settings',
      args: { transportPolicy: 'zinthoral_server', relayUrl: hostedRelayUrl, relayToken: null, clearRelayToken: null, allowLanHybrid: false },
    });
  });
});
