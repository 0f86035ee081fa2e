import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from './App';
import { handleShortcut } from './shortcuts';
import { createTypingTimers, TYPING_TIMEOUT_MS } from './typingTimers';
import { unreadTotal, windowTitle } from './windowTitle';
import { useCallStore } from '../calls/callStore';
import { useHuddleStore } from '../calls/huddleStore';
import { useAppStore, type AppStore } from '../store/appStore';
import { useSpaceStore, type SpaceStore } from '../store/spaceStore';
import { installFakeShell } from '../test/fakeShell';
import { contact, message, networkStatus, profile, space, spaceMessage, vaultStatus } from '../test/records';
import { renderInEnglish, resetPageStores } from '../test/renderPage';

const pageEvents = [
  'quorvane://message',
  'quorvane://receipt',
  'quorvane://typing',
  'quorvane://network-changed',
  'quorvane://dm-mutated',
  'quorvane://upload-progress',
  'quorvane://call-signal',
  'quorvane://space-updated',
  'quorvane://space-message',
  'quorvane://space-huddle',
  'quorvane://transfer-ended',
];

beforeEach(() => {
  resetPageStores();
  document.title = 'Quorvane — End-to-End Encrypted Messenger';
});

function unlockedShell() {
  const shell = installFakeShell();
  shell.answers = {
    get_vault_status: vaultStatus({ unlocked: true }),
    get_profile: profile({ passphrase_protected: true }),
    list_contacts: [contact({ unread_count: 120 }), contact({ peer_id: 'quor_3', unread_count: 3, is_muted: true })],
    get_network_status: networkStatus(),
    list_spaces: [],
  };
  return shell;
}

describe('page root', () => {
  it('shows the onboarding card with the preview notice outside the shell', async () => {
    renderInEnglish(<App />);
    expect(await screen.findByRole('heading', { level: 1, name: 'Quorvane' })).toBeTruthy();
    expect(screen.getByText(/Web preview mode/)).toBeTruthy();
    expect(document.title).toBe('Quorvane');
  });

  it('shows the loading pill until start-up ends', () => {
    installFakeShell();
    const { container } = renderInEnglish(<App />);
    expect(container.querySelector('main.onboarding-shell .quor-pill.accent')?.textContent).toBe('Quorvane…');
  });

  it('opens the layout for an unlocked vault, titles the window and subscribes the page events once', async () => {
    const shell = unlockedShell();
    const { container, unmount } = renderInEnglish(<App />);
    await act(async () => {});
    expect(container.querySelector('main.app-shell nav.workspace-rail')).not.toBeNull();
    expect(document.title).toBe('(120) Quorvane');
    expect(shell.titles.at(-1)).toBe('(120) Quorvane');
    for (const event of pageEvents) expect(shell.listenerCount(event), event).toBe(1);

    shell.answers.get_network_status = networkStatus({ relay_state: 'connected' });
    await act(async () => shell.emit('quorvane://network-changed'));
    expect(useAppStore.getState().network?.relay_state).toBe('connected');

    unmount();
    for (const event of pageEvents) expect(shell.listenerCount(event), event).toBe(0);
  });

  it('says across the workspace that the vault moved away once a transfer completed, and keeps saying it', async () => {
    const shell = unlockedShell();
    const { container } = renderInEnglish(<App />);
    await act(async () => {});
    expect(screen.queryByRole('alert')).toBeNull();

    shell.answers.get_network_status = networkStatus({ moved_away: true });
    await act(async () => shell.emit('quorvane://network-changed'));
    const notice = screen.getByRole('alert');
    expect(notice.textContent).toContain('This vault now lives on your other device');
    expect(notice.textContent).toContain('no longer sends or receives messages');
    expect(container.querySelector('main.app-shell.moved-away > .moved-away-notice')).toBe(notice);

    await act(async () => shell.emit('quorvane://network-changed'));
    expect(screen.getByRole('alert')).toBe(notice);
  });

  it.each([
    ['settings', ',', 'K', 'quickSearch'],
    ['quickSearch', 'k', 'b', 'starred'],
  ] as const)('keeps the dialog a shortcut opens over %s open', async (first, firstKey, secondKey, second) => {
    unlockedShell().answers.list_starred_messages = [];
    renderInEnglish(<App />);
    await act(async () => {});
    const press = (key: string) => act(async () => void window.dispatchEvent(new KeyboardEvent('keydown', { key, ctrlKey: true })));
    await press(firstKey);
    expect(useAppStore.getState().activeModal).toBe(first);
    await press(secondKey);
    expect(useAppStore.getState().activeModal).toBe(second);
    expect(document.querySelectorAll('dialog[open]')).toHaveLength(1);
  });

  it('applies incoming messages, receipts and posts while the page is hidden and gets no frames', async () => {
    const shell = unlockedShell();
    const chimes = vi.fn();
    vi.stubGlobal('AudioContext', function HeldChime() {
      chimes();
      throw new Error('no audio in this test');
    });
    vi.stubGlobal('requestAnimationFrame', () => 0);
    vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
    vi.spyOn(document, 'hasFocus').mockReturnValue(false);
    try {
      renderInEnglish(<App />);
      await act(async () => {});
      shell.answers.list_contacts = [contact({ unread_count: 121 }), contact({ peer_id: 'quor_3', unread_count: 3, is_muted: true })];
      shell.answers.list_spaces = [space('s1', ['c1'], { unread_total: 1 })];
      act(() => useAppStore.setState({ messagesByPeer: { quor_2: [message({ id: 'o1', direction: 'outgoing', delivery_state: 'sent_via_relay' })] } }));
      await act(async () => {
        shell.emit('quorvane://receipt', { peer_id: 'quor_2', message_id: 'o1', status: 'read' });
        shell.emit('quorvane://message', message({ id: 'n1', peer_id: 'quor_2' }));
        shell.emit('quorvane://space-message', spaceMessage({ id: 'p1' }));
      });
      await waitFor(() => expect(shell.titles.at(-1)).toBe('(122) Quorvane'), { timeout: 5_000 });
      expect(chimes).toHaveBeenCalled();
      expect(useAppStore.getState().messagesByPeer.quor_2?.map((m) => [m.id, m.delivery_state])).toEqual([
        ['o1', 'read'],
        ['n1', 'delivered'],
      ]);
    } finally {
      vi.unstubAllGlobals();
      vi.restoreAllMocks();
    }
  });

  it('follows a scheme changed by another document without changing the preference', async () => {
    document.head.innerHTML = '<meta name="color-scheme" content="light dark">';
    renderInEnglish(<App />);
    await act(async () => {});
    window.dispatchEvent(new StorageEvent('storage', { key: 'quorvane-color-scheme', newValue: 'dark' }));
    expect(document.querySelector('meta[name="color-scheme"]')?.getAttribute('content')).toBe('dark');
    window.dispatchEvent(new StorageEvent('storage', { key: 'quorvane-color-scheme', newValue: 'nonsense' }));
    expect(document.querySelector('meta[name="color-scheme"]')?.getAttribute('content')).toBe('light dark');
    expect(useAppStore.getState().colorScheme).toBe('system');
  });

  it('locks a protected vault after the idle minutes, at the first check past them', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
    try {
      const shell = unlockedShell();
      localStorage.setItem('quorvane-autolock-mins', '5');
      resetPageStores();
      useAppStore.setState({ autoLockMinutes: 5 });
      renderInEnglish(<App />);
      await act(async () => {});
      await act(async () => vi.advanceTimersByTime(4 * 60_000));
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a' }));
      await act(async () => vi.advanceTimersByTime(4 * 60_000 + 30_000));
      expect(shell.calls.some((c) => c.cmd === 'lock_vault')).toBe(false);
      await act(async () => vi.advanceTimersByTime(60_000));
      expect(shell.calls.some((c) => c.cmd === 'lock_vault')).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('idle lock during a call or huddle', () => {
  it.each([
    ['a running call', () => useCallStore.setState({ phase: 'connected' }), () => useCallStore.setState({ phase: 'idle' })],
    [
      'a huddle',
      () => useHuddleStore.setState({ activeHuddle: { spaceId: 's1', channelId: 'ch1', channelName: 'general', joinedAtMs: 0, muted: false } }),
      () => useHuddleStore.setState({ activeHuddle: null }),
    ],
  ])('counts %s as activity, and locks once it is over and the minutes pass', async (_name, start, end) => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
    try {
      const shell = unlockedShell();
      resetPageStores();
      useAppStore.setState({ autoLockMinutes: 5 });
      renderInEnglish(<App />);
      await act(async () => {});
      start();
      await act(async () => vi.advanceTimersByTime(20 * 60_000));
      expect(shell.calls.some((c) => c.cmd === 'lock_vault')).toBe(false);
      end();
      await act(async () => vi.advanceTimersByTime(4 * 60_000));
      expect(shell.calls.some((c) => c.cmd === 'lock_vault')).toBe(false);
      await act(async () => vi.advanceTimersByTime(60_000 + 30_000));
      expect(shell.calls.some((c) => c.cmd === 'lock_vault')).toBe(true);
    } finally {
      useCallStore.setState({ phase: 'idle' });
      useHuddleStore.setState({ activeHuddle: null });
      vi.useRealTimers();
    }
  });
});

describe('expiry purge', () => {
  it('runs every 10 s while a timer is set, and reloads only when something was removed', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    try {
      const shell = unlockedShell();
      shell.answers.list_contacts = [contact({ disappearing_ttl_secs: 30 })];
      shell.answers.purge_expired_messages = 0;
      renderInEnglish(<App />);
      await act(async () => {});
      const count = (cmd: string) => shell.calls.filter((c) => c.cmd === cmd).length;
      const spacesBefore = count('list_spaces');
      await act(async () => vi.advanceTimersByTime(10_000));
      expect(count('purge_expired_messages')).toBe(1);
      expect(count('list_spaces')).toBe(spacesBefore);
      shell.answers.purge_expired_messages = 2;
      await act(async () => vi.advanceTimersByTime(10_000));
      expect(count('purge_expired_messages')).toBe(2);
      expect(count('list_spaces')).toBe(spacesBefore + 1);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('window title', () => {
  it('counts unmuted conversations and every workspace', () => {
    const contacts = [contact({ unread_count: 120 }), contact({ unread_count: 3, is_muted: true })];
    expect(windowTitle(unreadTotal(contacts, [{ unread_total: 5 }]))).toBe('(125) Quorvane');
    expect(windowTitle(unreadTotal([], []))).toBe('Quorvane');
  });
});

describe('typing flags', () => {
  it('restart their period on a new event and clear at once on an explicit stop', () => {
    vi.useFakeTimers();
    const flags: [string, boolean][] = [];
    const timers = createTypingTimers((peer, on) => flags.push([peer, on]));
    timers.onTyping('p', true);
    vi.advanceTimersByTime(TYPING_TIMEOUT_MS - 100);
    timers.onTyping('p', true);
    vi.advanceTimersByTime(TYPING_TIMEOUT_MS - 100);
    expect(flags).toEqual([
      ['p', true],
      ['p', true],
    ]);
    vi.advanceTimersByTime(100);
    expect(flags.at(-1)).toEqual(['p', false]);
    timers.onTyping('q', true);
    timers.onTyping('q', false);
    vi.advanceTimersByTime(TYPING_TIMEOUT_MS);
    expect(flags.slice(-2)).toEqual([
      ['q', true],
      ['q', false],
    ]);
    vi.useRealTimers();
  });
});

describe('keyboard shortcuts', () => {
  function key(init: Partial<KeyboardEvent>) {
    return { key: '', metaKey: false, ctrlKey: false, shiftKey: false, altKey: false, preventDefault: vi.fn(), ...init };
  }
  function stores(app: Partial<AppStore>, spaces: Partial<SpaceStore>) {
    return [
      { ...useAppStore.getState(), ...app } as AppStore,
      { ...useSpaceStore.getState(), ...spaces } as SpaceStore,
    ] as const;
  }

  it('ignores Mod+5 with two workspaces without preventing the default', () => {
    const selectSpace = vi.fn(() => Promise.resolve());
    const [app, spaces] = stores({}, { spaces: [{ space_id: 'a' }, { space_id: 'b' }] as never, selectSpace });
    const event = key({ key: '5', ctrlKey: true });
    expect(handleShortcut(event, app, spaces)).toBe(false);
    expect(event.preventDefault).not.toHaveBeenCalled();
    expect(handleShortcut(key({ key: '3', metaKey: true }), app, spaces)).toBe(true);
    expect(selectSpace).toHaveBeenCalledWith('b');
  });

  it('selects the first contact for Alt+ArrowUp when none is selected, and wraps around', () => {
    const selectContact = vi.fn(() => Promise.resolve());
    const contacts = [contact({ peer_id: 'a' }), contact({ peer_id: 'b' })];
    const [app, spaces] = stores({ contacts, selectedPeerId: null, selectContact }, { activeSection: 'dm' });
    handleShortcut(key({ key: 'ArrowUp', altKey: true }), app, spaces);
    expect(selectContact).toHaveBeenLastCalledWith('a');
    handleShortcut(key({ key: 'ArrowUp', altKey: true }), { ...app, selectedPeerId: 'a' }, spaces);
    expect(selectContact).toHaveBeenLastCalledWith('b');
  });

  it('locks with Mod+Shift+L only for a passphrase-protected profile', () => {
    const lockVault = vi.fn(() => Promise.resolve());
    const [open, spaces] = stores({ profile: profile({ passphrase_protected: false }), lockVault }, {});
    const event = key({ key: 'L', ctrlKey: true, shiftKey: true });
    expect(handleShortcut(event, open, spaces)).toBe(false);
    expect(event.preventDefault).not.toHaveBeenCalled();
    handleShortcut(event, { ...open, profile: profile({ passphrase_protected: true }) }, spaces);
    expect(lockVault).toHaveBeenCalledOnce();
  });

  it('opens settings, quick search and starred messages', () => {
    const setActiveModal = vi.fn();
    const [app, spaces] = stores({ setActiveModal }, {});
    for (const k of [',', 'K', 'b']) handleShortcut(key({ key: k, metaKey: true }), app, spaces);
    expect(setActiveModal.mock.calls).toEqual([['settings'], ['quickSearch'], ['starred']]);
  });
});

describe('opening a conversation or channel', () => {
  const altArrow = (key: 'ArrowDown' | 'ArrowUp') =>
    act(async () => void fireEvent.keyDown(document.activeElement ?? window, { key, altKey: true }));
  const focusedLabel = () => document.activeElement?.getAttribute('aria-label');

  it('puts the focus in the composer after a click and after Alt+Arrow from the composer', async () => {
    const shell = unlockedShell();
    shell.answers.list_contacts = [contact({ display_name: 'Bob' }), contact({ peer_id: 'quor_3', display_name: 'Cem' })];
    shell.answers.list_messages = [];
    renderInEnglish(<App />);
    await act(async () => {});
    await act(async () => fireEvent.click(screen.getByRole('button', { name: /Bob/ })));
    expect(focusedLabel()).toBe('Write an encrypted message…');
    await altArrow('ArrowDown');
    expect(useAppStore.getState().selectedPeerId).toBe('quor_3');
    expect(focusedLabel()).toBe('Write an encrypted message…');
  });

  async function openWorkspace() {
    const shell = unlockedShell();
    shell.answers.list_spaces = [space('s1', ['general', 'random'])];
    shell.answers.list_space_messages = [];
    renderInEnglish(<App />);
    await act(async () => {});
    await act(async () => useSpaceStore.getState().setActiveSection('space'));
    await act(async () => useSpaceStore.getState().selectSpace('s1'));
    (document.activeElement as HTMLElement | null)?.blur();
    return shell;
  }

  it('puts the focus in the channel composer after a click and after Alt+Arrow', async () => {
    await openWorkspace();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: /random/ })));
    expect(focusedLabel()).toBe('Write an encrypted message in #random…');
    await altArrow('ArrowUp');
    expect(focusedLabel()).toBe('Write an encrypted message in #general…');
  });

  it('puts the focus in the new channel composer once the dialog that created it closes', async () => {
    const shell = await openWorkspace();
    const withNew = space('s1', ['general', 'random', 'ideas']);
    shell.answers.create_space_channel = { space: withNew, delivered_to: 0, total_recipients: 0, transport: 'lan', channel: withNew.channels[2] };
    shell.answers.list_spaces = [withNew];
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Create New #Channel' })));
    fireEvent.change(screen.getByLabelText('Channel Name'), { target: { value: 'ideas' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Create Encrypted Channel' })));
    await waitFor(() => expect(focusedLabel()).toBe('Write an encrypted message in #ideas…'), { timeout: 5_000 });
  });
});
