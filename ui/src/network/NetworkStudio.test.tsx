import { act, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { hostedRelayUrl } from '../native';
import type { EnvelopeAuditEntry, RelayProbeDto } from '../native/types';
import { useAppStore } from '../store/appStore';
import { installFakeShell, type FakeShell } from '../test/fakeShell';
import { HOSTILE_TEXT, expectShownAsText } from '../test/hostile';
import { networkStatus, profile } from '../test/records';
import { renderInEnglish, resetPageStores } from '../test/renderPage';
import { NetworkStudio } from './NetworkStudio';
import { NETWORK_POLL_MS } from './useNetworkStudio';

let shell: FakeShell;

const probe = (o: Partial<RelayProbeDto>): RelayProbeDto => ({
  ok: false, resolved_url: null, latency_ms: null, status_code: null, error_kind: null, health: null, error: null, ...o,
});
const health = {
  service: 'quorvane-relay', version: '1', zero_knowledge: true, transport: 'ws', token_required: false,
  registered_peers: 4, online_connections: 2, queued_envelopes: 9,
};

function open(overrides: { relay_url?: string; transport_mode?: 'server_only' | 'hybrid' | 'lan_only' } = {}) {
  shell = installFakeShell();
  const p = profile({ relay_url: overrides.relay_url ?? '', transport_mode: overrides.transport_mode ?? 'server_only' });
  shell.answers = {
    get_network_status: networkStatus({ transport_mode: p.transport_mode }),
    update_settings: p,
    get_profile: p,
    start_embedded_relay: networkStatus(),
  };
  useAppStore.setState({ profile: p, network: networkStatus({ transport_mode: p.transport_mode }), activeModal: 'network' });
  return renderInEnglish(<NetworkStudio />).i18n;
}

const commands = (cmd: string) => shell.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const click = (name: string | RegExp) => act(async () => fireEvent.click(screen.getByRole('button', { name })));
const urlField = () => screen.getByRole('textbox', { name: 'Zinthoral Server or Self-Hosted Relay' }) as HTMLInputElement;

beforeEach(() => {
  resetPageStores();
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

describe('network dialog', () => {
  it('polls the network status every 3 s while open, and stops when closed', async () => {
    open();
    await act(async () => {});
    expect(commands('get_network_status')).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(NETWORK_POLL_MS * 2));
    expect(commands('get_network_status')).toHaveLength(3);
    await act(async () => useAppStore.getState().setActiveModal(null));
    await act(() => vi.advanceTimersByTimeAsync(NETWORK_POLL_MS * 3));
    expect(commands('get_network_status')).toHaveLength(3);
  });

  it('stores the hosted relay with a server mode when none is set, and only the mode for serverless', async () => {
    open();
    await click('2. Hybrid (Zinthoral + LAN)');
    expect(commands('update_settings')[0]).toMatchObject({ transportMode: 'hybrid', relayUrl: hostedRelayUrl });
    await click('3. Serverless (LAN Only)');
    expect(commands('update_settings')[1]).toMatchObject({ transportMode: 'lan_only', relayUrl: null });
    expect(screen.getByText(/^✓ Settings saved/)).toBeTruthy();
  });

  it('saves a relay in serverless mode as server mode, tests it and reports the latency', async () => {
    open({ transport_mode: 'lan_only' });
    shell.answers.test_relay_server = probe({ ok: true, latency_ms: 42, health });
    fireEvent.change(urlField(), { target: { value: '  https://relay.test/api/quorvane ' } });
    fireEvent.change(screen.getByLabelText('Access Token (optional)'), { target: { value: ' tok ' } });
    await click('Save & Connect');
    expect(commands('update_settings')[0]).toMatchObject({ relayUrl: 'https://relay.test/api/quorvane', relayToken: 'tok', transportMode: 'server_only' });
    expect(commands('test_relay_server')).toEqual([{ relayUrl: 'https://relay.test/api/quorvane', relayToken: 'tok' }]);
    expect((screen.getByLabelText('Access Token (optional)') as HTMLInputElement).value).toBe('');
    expect(screen.getByText(/^✓ Saved & connected \(42 ms/)).toBeTruthy();
  });

  it('saves an empty address without testing', async () => {
    open({ relay_url: 'https://old.test' });
    fireEvent.change(urlField(), { target: { value: '   ' } });
    expect((screen.getByRole('button', { name: 'Test' }) as HTMLButtonElement).disabled).toBe(true);
    await click('Save & Connect');
    expect(commands('update_settings')[0]).toMatchObject({ relayUrl: '', relayToken: null });
    expect(commands('test_relay_server')).toEqual([]);
    expect(screen.getByText(/^✓ Settings saved/)).toBeTruthy();
  });

  it('takes the resolved address of a probe that answered on the retry', async () => {
    open();
    shell.answers.test_relay_server = probe({ ok: true, resolved_url: 'https://relay.test/api/quorvane', latency_ms: 7, health });
    fireEvent.change(urlField(), { target: { value: 'https://relay.test' } });
    await click('Test');
    expect(urlField().value).toBe('https://relay.test/api/quorvane');
    expect(screen.getByText(/^✓ Reachable \(7 ms · Zero-Knowledge · 2 online/)).toBeTruthy();
  });

  it.each([
    ['auth_required', 'Server Access Token Required', false, false],
    ['route_not_deployed', 'Quorvane Relay Module Not Deployed on This Server Yet (HTTP 404)', true, true],
    ['unreachable', 'Server Unreachable', true, false],
  ] as const)('shows the %s card with the right buttons', async (kind, title, quickStart, copyDeploy) => {
    open();
    shell.answers.test_relay_server = probe({ error_kind: kind });
    await click('Test');
    expect(screen.getByRole('status').textContent).toContain(title);
    expect(screen.queryByRole('button', { name: 'Start Built-In Server Now' }) !== null).toBe(quickStart);
    expect(screen.queryByRole('button', { name: 'Copy Deploy Command' }) !== null).toBe(copyDeploy);
  });

  it('starts the built-in server on the default port for an empty field, then points the address at it', async () => {
    open();
    fireEvent.change(screen.getByLabelText('Port'), { target: { value: '' } });
    await click('Start Server & Connect');
    expect(commands('start_embedded_relay')).toEqual([{ port: 49160, accessToken: null, connectSelf: true }]);
    expect(urlField().value).toBe('http://127.0.0.1:49160');
    expect(screen.getByText(/^✓ Built-in Zero-Knowledge Server is live \(http:\/\/127\.0\.0\.1:49160/)).toBeTruthy();
  });

  it('shows the status line in the language chosen after it appeared', async () => {
    const i18n = open();
    await click('Start Server & Connect');
    await act(async () => void (await i18n.changeLanguage('tr')));
    const turkish = i18n.getFixedT('tr')('network.embeddedStartedResult', { url: '§', time: '§' }).split('§')[0]!;
    expect(screen.getByRole('status').textContent).toContain(turkish);
  });

  it('shows a failing command in the error box', async () => {
    open();
    shell.failures.start_embedded_relay = 'Failed to start embedded relay on port 49160: address in use';
    await click('Start Server & Connect');
    expect(screen.getByText('Failed to start embedded relay on port 49160: address in use')).toBeTruthy();
  });

  it('lists at most 12 envelopes, counts all, and shows peer text as text', async () => {
    open();
    const entry = (i: number): EnvelopeAuditEntry => ({
      id: `e${i}`, direction: 'outgoing', transport: 'relay-ws', from_peer_id: 'a', to_peer_id: 'b', payload_bytes: 100 + i,
      payload_preview_b64: i === 0 ? HOSTILE_TEXT : 'QUJD', timestamp_ms: i,
    });
    // a duplicate delivery repeats its envelope id
    const recent = Array.from({ length: 20 }, (_, i) => entry(i === 4 ? 3 : i));
    const keyWarnings = vi.spyOn(console, 'error').mockImplementation(() => {});
    shell.answers.get_network_status = networkStatus({ recent_envelopes: recent });
    await act(() => vi.advanceTimersByTimeAsync(NETWORK_POLL_MS));
    expect(screen.getByText('Live Opaque Envelope Feed (Zero-Knowledge Proof) (20)')).toBeTruthy();
    const rows = document.querySelectorAll('.proof-wire');
    expect(rows).toHaveLength(12);
    expect(keyWarnings.mock.calls.filter((c) => String(c[0]).includes('same key'))).toEqual([]);
    keyWarnings.mockRestore();
    expect(rows[1]?.textContent).toBe('[OUTGOING · RELAY-WS · 101B] QUJD');
    expectShownAsText(rows[0] as HTMLElement);
  });
});
