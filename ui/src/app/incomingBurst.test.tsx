import { act, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from './App';
import { EAGER_ROWS } from '../chat/paneParts';
import { useAppStore } from '../store/appStore';
import { installFakeShell } from '../test/fakeShell';
import { contact, message, networkStatus, profile, vaultStatus } from '../test/records';
import { renderInEnglish, resetPageStores } from '../test/renderPage';

// Every text message row renders its markup once per render, so this counts row renders.
const markupRenders = vi.hoisted(() => ({ count: 0 }));
vi.mock('../message/MessageMarkup', () => ({
  MessageMarkup: ({ text }: { text: string }) => {
    markupRenders.count += 1;
    return <span>{text}</span>;
  },
}));

beforeEach(resetPageStores);

const HISTORY = 40;
const BURST = 60;

const history = Array.from({ length: HISTORY }, (_, i) => message({ id: `old${i}`, sent_at_ms: 1_000 + i }));
const burst = Array.from({ length: BURST }, (_, i) => message({ id: `new${i}`, sent_at_ms: 5_000 + i }));

async function openBigConversation() {
  const shell = installFakeShell();
  shell.answers = {
    get_vault_status: vaultStatus({ unlocked: true }),
    get_profile: profile(),
    list_contacts: [contact()],
    get_network_status: networkStatus(),
    list_spaces: [],
    list_messages: history,
  };
  renderInEnglish(<App />);
  await act(() => useAppStore.getState().selectContact('quor_2'));
  expect(document.querySelector(`[data-msg-id="old${HISTORY - 1}"]`)).not.toBeNull();
  return shell;
}

describe('a burst of incoming messages', () => {
  it('is applied in one update with one contact-list reload, rendering only the rows it changes', async () => {
    const shell = await openBigConversation();
    const callsBefore = shell.calls.length;
    let listUpdates = 0;
    const stop = useAppStore.subscribe((s, prev) => {
      if (s.messagesByPeer !== prev.messagesByPeer) listUpdates += 1;
    });
    markupRenders.count = 0;
    shell.answers.list_contacts = [contact({ unread_count: 0, last_message_preview: 'hello' })];

    await act(async () => {
      for (const m of burst) shell.emit('quorvane://message', m);
    });
    await waitFor(() => expect(document.querySelector(`[data-msg-id="new${BURST - 1}"]`)).not.toBeNull(), { timeout: 5_000 });
    await act(async () => {});
    stop();

    const commands = shell.calls.slice(callsBefore).map((c) => c.cmd);
    expect(commands.filter((c) => c === 'list_contacts')).toHaveLength(1);
    expect(commands.filter((c) => c === 'get_network_status')).toHaveLength(1);
    expect(commands.filter((c) => c === 'mark_conversation_read')).toHaveLength(1);
    expect(listUpdates).toBe(1);
    // The new rows, plus the newest old rows that became deferred; none of the rest.
    expect(markupRenders.count).toBeLessThanOrEqual(BURST + EAGER_ROWS);
  });

  it('keeps unchanged rows when the conversation is reloaded, and renders the changed one', async () => {
    const shell = await openBigConversation();
    markupRenders.count = 0;
    shell.answers.list_messages = history.map((m) => (m.id === 'old39' ? { ...m, text: 'edited', edited_at_ms: 9_000 } : { ...m }));
    await act(() => useAppStore.getState().refreshMessagesForPeer('quor_2'));
    expect(document.querySelector('[data-msg-id="old39"]')?.textContent).toContain('edited');
    expect(markupRenders.count).toBe(1);
  });

  it('applies a burst of receipts in one update and reloads a conversation once for a burst of changes to it', async () => {
    const shell = await openBigConversation();
    const sent = Array.from({ length: 30 }, (_, i) => message({ id: `out${i}`, direction: 'outgoing', delivery_state: 'sent_via_relay', sent_at_ms: 9_000 + i }));
    act(() => useAppStore.setState((s) => ({ messagesByPeer: { quor_2: [...s.messagesByPeer.quor_2!, ...sent] } })));
    let listUpdates = 0;
    const stop = useAppStore.subscribe((s, prev) => void (s.messagesByPeer !== prev.messagesByPeer && (listUpdates += 1)));
    await act(async () => {
      for (const m of sent) shell.emit('quorvane://receipt', { peer_id: 'quor_2', message_id: m.id, status: 'delivered' });
    });
    await waitFor(() => expect(useAppStore.getState().messagesByPeer.quor_2!.at(-1)?.delivery_state).toBe('delivered'));
    stop();
    expect(listUpdates).toBe(1);
    expect(useAppStore.getState().messagesByPeer.quor_2!.filter((m) => m.delivery_state === 'delivered')).toHaveLength(HISTORY + 30);

    const callsBefore = shell.calls.length;
    await act(async () => {
      for (let i = 0; i < 30; i += 1) shell.emit('quorvane://dm-mutated', { peer_id: 'quor_2' });
    });
    await waitFor(() => expect(shell.calls.slice(callsBefore).some((c) => c.cmd === 'list_messages')).toBe(true));
    await act(async () => {});
    expect(shell.calls.slice(callsBefore).filter((c) => c.cmd === 'list_messages')).toHaveLength(1);
  });
});
