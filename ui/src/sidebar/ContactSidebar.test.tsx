import { act, fireEvent, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { ContactSidebar } from './ContactSidebar';
import { contactInitials } from './contactList';
import { useAppStore } from '../store/appStore';
import { installFakeShell } from '../test/fakeShell';
import { HOSTILE_TEXT, expectShownAsText } from '../test/hostile';
import { contact, networkStatus, profile } from '../test/records';
import { renderInEnglish, resetPageStores } from '../test/renderPage';

beforeEach(resetPageStores);

describe('contact sidebar', () => {
  it.each([
    ['Ada Lovelace King', 'AL'],
    ['ada', 'A'],
    ['   ', 'O'],
  ])('initials of %j are %s', (name, initials) => expect(contactInitials(name)).toBe(initials));

  it('filters unread conversations, counts them, and shows the empty state with none', () => {
    useAppStore.setState({
      profile: profile(),
      contacts: [contact({ peer_id: 'a', display_name: 'Ann', unread_count: 2 }), contact({ peer_id: 'b', display_name: 'Ben' })],
    });
    renderInEnglish(<ContactSidebar />);
    fireEvent.click(screen.getByRole('button', { name: 'Unread (1)' }));
    expect(screen.queryByText('Ben')).toBeNull();
    expect(screen.getByText('Ann')).toBeTruthy();
    act(() => useAppStore.setState({ contacts: [contact({ peer_id: 'b', display_name: 'Ben' })] }));
    expect(screen.getByText('No encrypted chats yet')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Read All' })).toBeNull();
  });

  it('prefers typing over a draft, and a draft over the preview, except for the open contact', () => {
    useAppStore.setState({
      contacts: [
        contact({ peer_id: 'a', display_name: 'Ann', last_message_preview: '::quorpoll::{"q":"Lunch?","o":["x","y"]}' }),
        contact({ peer_id: 'b', display_name: 'Ben' }),
        contact({ peer_id: 'c', display_name: 'Cem' }),
      ],
      selectedPeerId: 'c',
      draftsByKey: { 'dm:b': '  later ', 'dm:c': 'mine' },
      typingByPeer: {},
    });
    renderInEnglish(<ContactSidebar />);
    expect(screen.getByText('📊 Lunch?')).toBeTruthy();
    expect(screen.getByText('Draft: later')).toBeTruthy();
    expect(screen.queryByText(/mine/)).toBeNull();
    act(() => useAppStore.setState({ typingByPeer: { b: true } }));
    expect(screen.getByText('typing…')).toBeTruthy();
  });

  it("previews a call only for this device's own call record, a peer's look-alike as its text", () => {
    const record = '::quorcall::{"duration":75,"media":"audio","outcome":"completed"}';
    useAppStore.setState({
      contacts: [
        contact({ peer_id: 'a', display_name: 'Ann', last_message_preview: record, last_message_kind: 'call' }),
        contact({ peer_id: 'b', display_name: 'Ben', last_message_preview: record, last_message_kind: 'text' }),
      ],
    });
    renderInEnglish(<ContactSidebar />);
    expect(screen.getByRole('button', { name: /Ann/ }).textContent).toContain('📞 01:15');
    expect(screen.getByRole('button', { name: /Ben/ }).textContent).toContain(record);
  });

  it('shows the strip without a network status and the LAN drawer outside server-only mode', async () => {
    const shell = installFakeShell();
    shell.answers = {
      add_contact_from_lan: contact({ peer_id: 'p' }),
      get_profile: profile(),
      list_contacts: [contact()],
      get_network_status: networkStatus(),
      list_spaces: [],
      list_messages: [],
    };
    useAppStore.setState({ profile: profile({ transport_mode: 'server_only' }), contacts: [contact()] });
    renderInEnglish(<ContactSidebar />);
    expect(screen.getByText('No Server')).toBeTruthy();
    expect(screen.queryByText('Discovered on Local Network (LAN P2P)')).toBeNull();
    act(() =>
      useAppStore.setState({
        network: networkStatus({
          transport_mode: 'hybrid',
          lan_peers: [{ peer_id: 'p', display_name: HOSTILE_TEXT, endpoint_url: 'http://10.0.0.5:1', last_seen_ms: 1 }],
        }),
      }),
    );
    expect((document.querySelector('details') as HTMLDetailsElement).open).toBe(true);
    expectShownAsText();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Connect' })));
    expect(shell.calls.find((c) => c.cmd === 'add_contact_from_lan')?.args).toEqual({ endpointUrl: 'http://10.0.0.5:1' });
  });

  it('shows hostile display names and previews as text', () => {
    useAppStore.setState({ contacts: [contact({ display_name: HOSTILE_TEXT, last_message_preview: HOSTILE_TEXT })] });
    renderInEnglish(<ContactSidebar />);
    expectShownAsText();
  });
});
