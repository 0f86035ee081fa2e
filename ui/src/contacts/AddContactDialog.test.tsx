import { act, fireEvent, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { AddContactDialog } from './AddContactDialog';
import { DIRECTORY_SEARCH_DELAY_MS } from './useDirectorySearch';
import { useAppStore } from '../store/appStore';
import { installFakeShell } from '../test/fakeShell';
import { HOSTILE_TEXT, expectShownAsText } from '../test/hostile';
import { contact, networkStatus, profile } from '../test/records';
import { renderInEnglish, resetPageStores } from '../test/renderPage';

beforeEach(resetPageStores);

function openDialog(relayUrl = 'https://relay.test', extra: Record<string, unknown> = {}) {
  const shell = installFakeShell();
  shell.answers = {
    search_server_directory: [],
    get_profile: profile({ relay_url: relayUrl }),
    list_contacts: [contact()],
    get_network_status: networkStatus(),
    list_spaces: [],
    list_messages: [],
    ...extra,
  };
  useAppStore.setState({ activeModal: 'addContact', profile: profile({ relay_url: relayUrl }) });
  renderInEnglish(<AddContactDialog />);
  const searches = () => shell.calls.filter((c) => c.cmd === 'search_server_directory').map((c) => c.args.query);
  return { shell, searches };
}

describe('add contact dialog', () => {
  it('focuses the directory search each time it opens, though it stays mounted', async () => {
    const shell = installFakeShell();
    shell.answers = { search_server_directory: [] };
    useAppStore.setState({ profile: profile({ relay_url: 'https://relay.test' }) });
    renderInEnglish(<AddContactDialog />);
    (document.activeElement as HTMLElement | null)?.blur();
    await act(async () => useAppStore.getState().setActiveModal('addContact'));
    expect(document.activeElement).toBe(screen.getByRole('searchbox'));
  });

  it('searches once after typing pauses, and at once for an empty query', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const { searches } = openDialog();
      await act(async () => {});
      expect(searches()).toEqual(['']);
      const field = screen.getByRole('searchbox');
      for (const text of ['a', 'ad', 'ada']) fireEvent.change(field, { target: { value: text } });
      await act(async () => vi.advanceTimersByTime(DIRECTORY_SEARCH_DELAY_MS - 1));
      expect(searches()).toEqual(['']);
      await act(async () => vi.advanceTimersByTime(1));
      expect(searches()).toEqual(['', 'ada']);
      fireEvent.change(field, { target: { value: '' } });
      await act(async () => {});
      expect(searches()).toEqual(['', 'ada', '']);
    } finally {
      vi.useRealTimers();
    }
  });

  it('asks nothing without a relay and shows a failed search as an empty result', async () => {
    const { shell, searches } = openDialog('');
    await act(async () => {});
    expect(searches()).toEqual([]);
    expect(screen.getByText(/No discoverable peers/)).toBeTruthy();
    shell.failures.search_server_directory = 'relay down';
    useAppStore.setState({ profile: profile({ relay_url: 'https://r' }) });
    await act(async () => {});
    expect(searches()).toEqual(['']);
    expect(screen.getByText(/No discoverable peers/)).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('lists directory peers as text and adds one by its card', async () => {
    const { shell } = openDialog('https://relay.test', {
      search_server_directory: [{ peer_id: 'quor_9', display_name: HOSTILE_TEXT, online: true, updated_at_ms: 1 }],
      add_contact_by_peer_id: contact({ peer_id: 'quor_9' }),
    });
    await act(async () => {});
    expectShownAsText();
    expect(screen.getByText('Online')).toBeTruthy();
    await act(async () => fireEvent.click(screen.getAllByRole('button', { name: 'Add' })[0]!));
    expect(shell.calls.find((c) => c.cmd === 'add_contact_by_peer_id')?.args).toEqual({ peerId: 'quor_9' });
    expect(useAppStore.getState().activeModal).toBeNull();
    expect(useAppStore.getState().selectedPeerId).toBe('quor_9');
  });

  it('keeps the dialog and the input on a refusal; switching tabs clears only the error', async () => {
    const { shell } = openDialog();
    shell.failures.add_contact_by_invite = 'crypto error: cannot add own identity as contact';
    fireEvent.click(screen.getByRole('tab', { name: 'Invite URI' }));
    const invite = screen.getByLabelText('Paste an Invite URI');
    fireEvent.change(invite, { target: { value: '  quorvane://invite/me  ' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Add Contact' })));
    expect(shell.calls.find((c) => c.cmd === 'add_contact_by_invite')?.args).toEqual({ inviteUri: 'quorvane://invite/me' });
    expect(screen.getByRole('alert').textContent).toBe('crypto error: cannot add own identity as contact');
    expect(useAppStore.getState().activeModal).toBe('addContact');

    fireEvent.click(screen.getByRole('tab', { name: 'Local Network' }));
    expect(screen.queryByRole('alert')).toBeNull();
    fireEvent.click(screen.getByRole('tab', { name: 'Invite URI' }));
    expect((screen.getByLabelText('Paste an Invite URI') as HTMLTextAreaElement).value).toBe('  quorvane://invite/me  ');
  });

  it('shows the LAN address to give to the peer', () => {
    openDialog();
    useAppStore.setState({ network: networkStatus({ lan_endpoint: 'http://10.0.0.2:1', lan_share_endpoint: null }) });
    fireEvent.click(screen.getByRole('tab', { name: 'Local Network' }));
    expect(screen.getByText("Local LAN Endpoint: http://10.0.0.2:1")).toBeTruthy();
  });
});
