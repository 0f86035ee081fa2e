import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeMediaRuntime } from '../test/fakeRtc';
import { installFakeShell, type FakeShell } from '../test/fakeShell';
import { contact, networkStatus, profile } from '../test/records';
import type { SpaceSummary } from '../native/types';
import { createCallStore } from './callStore';
import { createHuddleStore } from './huddleStore';
import { createSessionRegistry } from './sessionRegistry';

// A call store and a huddle store on one registry, as on the page.
const BOB = 'quor_bob';
const NOW = 1_000_000_000;

let shell: FakeShell;
let runtime: FakeMediaRuntime;

function pageStores() {
  const sessions = createSessionRegistry();
  const shared = { runtime, sessions, chime: vi.fn(), now: () => NOW };
  const calls = createCallStore({
    ...shared,
    app: () => ({
      contacts: [contact({ peer_id: BOB, display_name: 'Bob' })],
      profile: profile({ peer_id: 'quor_1' }),
      network: networkStatus({ transport_mode: 'hybrid' }),
      refreshMessagesForPeer: () => Promise.resolve(),
    }),
  });
  const huddles = createHuddleStore({
    ...shared,
    profile: () => profile({ peer_id: 'quor_1', display_name: 'Ada' }),
    network: () => networkStatus({ transport_mode: 'hybrid' }),
    spaces: () => [{ space_id: 's1', transport_policy: 'lan_only' } as SpaceSummary],
  });
  return { calls, huddles };
}

const sent = (cmd: string) => shell.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

beforeEach(() => {
  vi.useFakeTimers();
  shell = installFakeShell();
  runtime = new FakeMediaRuntime();
});

afterEach(() => {
  expect(runtime.liveTracks()).toEqual([]);
  vi.useRealTimers();
});

describe('a call and a huddle never at once', () => {
  it.each([
    ['placing a call', (calls: ReturnType<typeof createCallStore>) => calls.getState().startCall(BOB, 'audio')],
    [
      'answering a call',
      async (calls: ReturnType<typeof createCallStore>) => {
        await calls.getState().handleIncomingSignal({ peer_id: BOB, call_id: 'c-in', signal_kind: 'offer', media: 'audio', sdp: 'offer', candidate_json: null, sent_at_ms: NOW });
        await calls.getState().acceptIncomingCall(false);
      },
    ],
  ] as const)('%s while a join waits for the microphone calls the join off', async (_name, call) => {
    const { calls, huddles } = pageStores();
    runtime.captureDelayMs = 3_000;
    const joining = huddles.getState().joinHuddle('s1', 'ch1', 'general');
    await vi.advanceTimersByTimeAsync(1_000);
    const calling = call(calls);
    await vi.advanceTimersByTimeAsync(5_000);
    await Promise.all([joining, calling]);
    expect(huddles.getState().activeHuddle).toBeNull();
    expect(sent('send_space_huddle_signal')).toEqual([]);
    expect(calls.getState().phase).not.toBe('idle');
    // only the call's microphone is live
    expect(runtime.liveTracks()).toHaveLength(1);
    expect(calls.getState().localStream?.getAudioTracks()[0]?.readyState).toBe('live');
    calls.getState().forceCleanup();
  });

  it('joining a huddle while a call waits for the microphone hangs the call up', async () => {
    const { calls, huddles } = pageStores();
    runtime.captureDelayMs = 3_000;
    const calling = calls.getState().startCall(BOB, 'audio');
    await vi.advanceTimersByTimeAsync(1_000);
    const joining = huddles.getState().joinHuddle('s1', 'ch1', 'general');
    await vi.advanceTimersByTimeAsync(5_000);
    await Promise.all([joining, calling]);
    expect(calls.getState().phase).toBe('idle');
    expect(huddles.getState().activeHuddle).toMatchObject({ channelId: 'ch1' });
    expect(runtime.liveTracks()).toHaveLength(1);
    huddles.getState().forceCleanup();
  });
});
