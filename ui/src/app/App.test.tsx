import { act, render, screen } from '@testing-library/react';
import { I18nextProvider } from 'react-i18next';
import { beforeEach, describe, expect, it } from 'vitest';
import { App } from './App';
import { unreadTotal, windowTitle } from './windowTitle';
import { createI18n } from '../i18n';
import { useAppStore } from '../store/appStore';
import { installFakeShell } from '../test/fakeShell';
import { contact, networkStatus, profile, vaultStatus } from '../test/records';

const initialState = useAppStore.getState();

function renderApp() {
  localStorage.setItem('quorvane-language', 'en');
  const i18n = createI18n();
  return render(
    <I18nextProvider i18n={i18n}>
      <App />
    </I18nextProvider>,
  );
}

const pageEvents = [
  'quorvane://message',
  'quorvane://receipt',
  'quorvane://typing',
  'quorvane://network-changed',
  'quorvane://dm-mutated',
  'quorvane://call-signal',
  'quorvane://space-updated',
  'quorvane://space-message',
  'quorvane://space-huddle',
];

beforeEach(() => {
  useAppStore.setState(initialState, true);
  document.title = 'Quorvane — End-to-End Encrypted Messenger';
});

describe('page root', () => {
  it('shows the start card with the preview notice outside the shell', async () => {
    renderApp();
    expect(await screen.findByRole('heading', { level: 1, name: 'Quorvane' })).toBeTruthy();
    expect(screen.getByText(/Web preview mode/)).toBeTruthy();
    expect(document.title).toBe('Quorvane');
  });

  it('shows the loading pill until start-up ends', () => {
    installFakeShell();
    const { container } = renderApp();
    expect(container.querySelector('main.onboarding-shell .quor-pill.accent')?.textContent).toBe('Quorvane…');
  });

  it('opens the layout for an unlocked vault, titles the window and subscribes the nine events once', async () => {
    const shell = installFakeShell();
    shell.answers = {
      get_vault_status: vaultStatus({ unlocked: true }),
      get_profile: profile(),
      list_contacts: [contact({ unread_count: 120 }), contact({ peer_id: 'quor_3', unread_count: 3, is_muted: true })],
      get_network_status: networkStatus(),
    };
    const { container, unmount } = renderApp();
    await act(async () => {});
    expect(container.querySelector('main.app-shell')).not.toBeNull();
    expect(document.title).toBe('(120) Quorvane');
    expect(shell.titles.at(-1)).toBe('(120) Quorvane');
    for (const event of pageEvents) expect(shell.listenerCount(event), event).toBe(1);

    shell.answers.get_network_status = networkStatus({ relay_state: 'connected' });
    await act(async () => shell.emit('quorvane://network-changed'));
    expect(useAppStore.getState().network?.relay_state).toBe('connected');

    unmount();
    for (const event of pageEvents) expect(shell.listenerCount(event), event).toBe(0);
  });

  it('follows a scheme changed by another document on the meta element only', async () => {
    document.head.innerHTML = '<meta name="color-scheme" content="light dark">';
    renderApp();
    await act(async () => {});
    window.dispatchEvent(new StorageEvent('storage', { key: 'quorvane-color-scheme', newValue: 'dark' }));
    expect(document.querySelector('meta[name="color-scheme"]')?.getAttribute('content')).toBe('dark');
    window.dispatchEvent(new StorageEvent('storage', { key: 'quorvane-color-scheme', newValue: null }));
    expect(document.querySelector('meta[name="color-scheme"]')?.getAttribute('content')).toBe('light dark');
    expect(useAppStore.getState().colorScheme).toBe('system');
  });
});

describe('window title', () => {
  it('counts unmuted conversations and every workspace', () => {
    const contacts = [contact({ unread_count: 120 }), contact({ unread_count: 3, is_muted: true })];
    expect(windowTitle(unreadTotal(contacts, [{ unread_total: 5 }]))).toBe('(125) Quorvane');
    expect(windowTitle(unreadTotal([], []))).toBe('Quorvane');
  });
});
