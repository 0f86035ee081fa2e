import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CallSignalEvent, ContactRecord } from '../native/types';
import { FakeMediaRuntime, FINGERPRINT_SDP, type FakePeerConnection } from '../test/fakeRtc';
import { installFakeShell, type FakeShell } from '../test/fakeShell';
import { contact, networkStatus, profile } from '../test/records';
import { createAppStore } from '../store/appStore';
import { CALL_DISCONNECT_GRACE_MS, CALLS_UNAVAILABLE_TEXT, RING_TIMEOUT_MS, createCallStore, shortDtlsFingerprint } from './callStore';
import { MAX_PENDING_CANDIDATES } from './rtc';
import { createSessionRegistry } from './sessionRegistry';

const BOB = 'quor_bob';
const EVE = 'quor_eve';
const NOW = 1_000_000_000;

let shell: FakeShell;
let runtime: FakeMediaRuntime;
let clock: number;
let stores: ReturnType<typeof createCallStore>[];

function setup(contacts: ContactRecord[] = [contact({ peer_id: BOB, display_name: 'Bob' })]) {
  const refreshed: string[] = [];
  const chime = vi.fn();
  const sessions = createSessionRegistry();
  const endHuddle = vi.fn();
  sessions.registerSessionEnder('huddle', endHuddle);
  const store = createCallStore({
    app: () => ({
      contacts,
      profile: profile(),
      network: networkStatus({ transport_mode: 'hybrid' }),
      refreshMessagesForPeer: (peerId: string) => {
        refreshed.push(peerId);
        return Promise.resolve();
      },
    }),
    runtime,
    sessions,
    chime,
    now: () => clock,
  });
  stores.push(store);
  return { store, refreshed, chime, endHuddle };
}

const signal = (o: Partial<CallSignalEvent>): CallSignalEvent => ({
  peer_id: BOB,
  call_id: 'c-in',
  signal_kind: 'offer',
  media: 'audio',
  sdp: null,
  candidate_json: null,
  sent_at_ms: clock,
  ...o,
});

const sent = (kind?: string) =>
  shell.calls.filter((c) => c.cmd === 'send_call_signal' && (kind === undefined || c.args.signalKind === kind)).map((c) => c.args);
const logged = () => shell.calls.filter((c) => c.cmd === 'record_call_log').map((c) => c.args);
const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
  clock = NOW;
  shell = installFakeShell();
  runtime = new FakeMediaRuntime();
  stores = [];
});

afterEach(() => {
  // Whatever a test leaves running, nothing captured may outlive its call.
  for (const store of stores) store.getState().forceCleanup();
  expect(runtime.liveTracks()).toEqual([]);
  expect(runtime.created.filter((pc) => !pc.closed)).toEqual([]);
  vi.useRealTimers();
});

describe('outgoing calls', () => {
  it('runs offer → answer → connected → hang up, recording the duration', async () => {
    const { store, refreshed, endHuddle } = setup();
    await store.getState().startCall(BOB, 'audio');
    expect(endHuddle).toHaveBeenCalledOnce();
    const pc = runtime.last;
    expect(store.getState()).toMatchObject({ phase: 'outgoing', peerName: 'Bob', cameraOff: true, callId: 'call-1' });
    expect(pc.config.iceServers).toHaveLength(2);
    expect(sent('offer')).toEqual([
      { peerId: BOB, callId: 'call-1', signalKind: 'offer', media: 'audio', sdp: pc.localDescription?.sdp, candidateJson: null },
    ]);

    pc.gather({ candidate: 'candidate:1', sdpMid: '0' });
    expect(sent('ice_candidate')[0]?.candidateJson).toBe('{"candidate":"candidate:1","sdpMid":"0"}');

    await store.getState().handleIncomingSignal(signal({ call_id: 'call-1', signal_kind: 'answer', sdp: `answer\r\n${FINGERPRINT_SDP}` }));
    expect(store.getState()).toMatchObject({ phase: 'connecting', dtlsFingerprintShort: 'ABCDEF0123456789' });
    expect(pc.remoteDescription?.type).toBe('answer');

    pc.reachIce('connected');
    expect(store.getState()).toMatchObject({ phase: 'connected', connectedAtMs: NOW });
    // the answer cancelled the no-answer timeout
    await vi.advanceTimersByTimeAsync(RING_TIMEOUT_MS);
    expect(store.getState().phase).toBe('connected');

    clock = NOW + 62_700;
    const local = runtime.captures[0]!;
    await store.getState().hangup();
    await flush();
    expect(sent('hangup')).toHaveLength(1);
    expect(logged()).toEqual([{ peerId: BOB, direction: 'outgoing', media: 'audio', outcome: 'completed', durationSecs: 62 }]);
    expect(refreshed).toEqual([BOB]);
    expect(store.getState()).toMatchObject({ phase: 'idle', callId: null, localStream: null, error: null });
    expect(pc.closed).toBe(true);
    expect(local.getTracks().every((t) => t.readyState === 'ended')).toBe(true);
  });

  it('ends unanswered after 45 s with hangup sent and no_answer recorded', async () => {
    const { store } = setup();
    await store.getState().startCall(BOB, 'video');
    await vi.advanceTimersByTimeAsync(RING_TIMEOUT_MS - 1);
    expect(store.getState().phase).toBe('outgoing');
    await vi.advanceTimersByTimeAsync(1);
    expect(sent('hangup')).toHaveLength(1);
    expect(logged()).toEqual([{ peerId: BOB, direction: 'outgoing', media: 'video', outcome: 'no_answer', durationSecs: 0 }]);
    expect(store.getState().phase).toBe('idle');
  });

  it.each([
    ['reject', 'declined'],
    ['busy', 'busy'],
    ['hangup', 'no_answer'],
  ] as const)('a %s from the callee records %s', async (kind, outcome) => {
    const { store } = setup();
    await store.getState().startCall(BOB, 'audio');
    await store.getState().handleIncomingSignal(signal({ call_id: 'call-1', signal_kind: kind }));
    await flush();
    expect(logged()).toEqual([{ peerId: BOB, direction: 'outgoing', media: 'audio', outcome, durationSecs: 0 }]);
    expect(store.getState().phase).toBe('idle');
  });

  it('ignores control signals from another peer or for another call', async () => {
    const { store } = setup();
    await store.getState().startCall(BOB, 'audio');
    for (const stray of [
      signal({ peer_id: EVE, call_id: 'call-1', signal_kind: 'hangup' }),
      signal({ peer_id: EVE, call_id: 'call-1', signal_kind: 'answer', sdp: 'evil' }),
      signal({ call_id: 'other', signal_kind: 'reject' }),
    ]) {
      await store.getState().handleIncomingSignal(stray);
    }
    expect(store.getState().phase).toBe('outgoing');
    expect(runtime.last.remoteDescription).toBeNull();
    expect(logged()).toEqual([]);
  });

  it('refuses self notes, blocked and unknown peers, and a second call', async () => {
    const { store } = setup([
      contact({ peer_id: 'self', is_self_notes: true }),
      contact({ peer_id: 'blocked', is_blocked: true }),
      contact({ peer_id: BOB }),
    ]);
    for (const peer of ['self', 'blocked', 'stranger']) await store.getState().startCall(peer, 'audio');
    expect(runtime.created).toHaveLength(0);
    await store.getState().startCall(BOB, 'audio');
    await store.getState().startCall(BOB, 'video');
    expect(runtime.created).toHaveLength(1);
  });

  it('shows the runtime text and sends nothing where WebRTC is missing', async () => {
    runtime.peerConnections = false;
    const { store } = setup();
    await store.getState().startCall(BOB, 'audio');
    expect(store.getState()).toMatchObject({ phase: 'idle', error: CALLS_UNAVAILABLE_TEXT });
    expect(shell.calls).toEqual([]);
  });

  it('ends with the failure text when capture is refused or the offer cannot be sent', async () => {
    runtime.captureFailure = 'Permission denied';
    const { store } = setup();
    await store.getState().startCall(BOB, 'audio');
    expect(store.getState()).toMatchObject({ phase: 'idle', error: 'Permission denied' });

    runtime.captureFailure = null;
    shell.failures.send_call_signal = 'Cannot call a blocked contact';
    await store.getState().startCall(BOB, 'audio');
    expect(store.getState()).toMatchObject({ phase: 'idle', error: 'Cannot call a blocked contact' });
    expect(runtime.last.closed).toBe(true);
  });

  it('sends no offer or answer after a hang-up during candidate gathering', async () => {
    runtime.slowGathering = true;
    const { store } = setup();
    const starting = store.getState().startCall(BOB, 'audio');
    await flush();
    await store.getState().hangup();
    await vi.advanceTimersByTimeAsync(1_000);
    await starting;
    expect(sent('hangup')).toHaveLength(1);
    expect(sent('offer')).toEqual([]);

    await store.getState().handleIncomingSignal(signal({ call_id: 'c-late', sdp: `offer\r\n${FINGERPRINT_SDP}` }));
    const accepting = store.getState().acceptIncomingCall(false);
    await flush();
    await store.getState().hangup();
    await vi.advanceTimersByTimeAsync(1_000);
    await accepting;
    expect(sent('answer')).toEqual([]);
  });

  it('records nothing when ICE fails before media ever connected', async () => {
    const { store } = setup();
    await store.getState().startCall(BOB, 'audio');
    runtime.last.reachIce('failed');
    await flush();
    expect(store.getState().phase).toBe('idle');
    expect(logged()).toEqual([]);
  });
});

describe('incoming calls', () => {
  const offer = () => signal({ sdp: `offer\r\n${FINGERPRINT_SDP}`, media: 'video' });

  it('rings, answers with audio only, queues early candidates and records a remote hang-up', async () => {
    const { store, chime, endHuddle } = setup();
    await store.getState().handleIncomingSignal(offer());
    expect(store.getState()).toMatchObject({ phase: 'incoming', direction: 'incoming', media: 'video', peerName: 'Bob' });
    expect(chime).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(2_800);
    expect(chime).toHaveBeenCalledTimes(2);

    await store.getState().handleIncomingSignal(signal({ signal_kind: 'ice_candidate', candidate_json: '{"candidate":"c1"}' }));
    await store.getState().handleIncomingSignal(signal({ signal_kind: 'ice_candidate', candidate_json: 'not json' }));
    await store.getState().acceptIncomingCall(false);
    expect(endHuddle).toHaveBeenCalledOnce();
    const pc = runtime.last;
    expect(pc.remoteDescription?.type).toBe('offer');
    expect(pc.addedCandidates).toEqual([{ candidate: 'c1' }]);
    expect(sent('answer')).toMatchObject([{ callId: 'c-in', media: 'audio', sdp: pc.localDescription?.sdp }]);
    expect(store.getState()).toMatchObject({ phase: 'connecting', media: 'audio', cameraOff: true });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(chime).toHaveBeenCalledTimes(2);

    pc.reachIce('completed');
    clock += 5_000;
    await store.getState().handleIncomingSignal(signal({ signal_kind: 'hangup' }));
    await flush();
    expect(logged()).toEqual([{ peerId: BOB, direction: 'incoming', media: 'audio', outcome: 'completed', durationSecs: 5 }]);
  });

  it('records a missed call after 45 s without sending anything', async () => {
    const { store } = setup();
    await store.getState().handleIncomingSignal(offer());
    await vi.advanceTimersByTimeAsync(RING_TIMEOUT_MS);
    expect(store.getState().phase).toBe('idle');
    expect(sent()).toEqual([]);
    expect(logged()).toEqual([{ peerId: BOB, direction: 'incoming', media: 'video', outcome: 'missed', durationSecs: 0 }]);
  });

  it('declines with reject and records declined', async () => {
    const { store } = setup();
    await store.getState().handleIncomingSignal(offer());
    await store.getState().declineIncomingCall();
    await flush();
    expect(sent('reject')).toMatchObject([{ peerId: BOB, callId: 'c-in', media: 'video' }]);
    expect(logged()).toMatchObject([{ outcome: 'declined', direction: 'incoming' }]);
    expect(store.getState().phase).toBe('idle');
  });

  it('ignores stale offers, answers busy to a second caller, and does not ring for a muted contact', async () => {
    const { store, chime } = setup([contact({ peer_id: BOB, is_muted: true }), contact({ peer_id: EVE })]);
    await store.getState().handleIncomingSignal(signal({ sdp: 'x', sent_at_ms: clock - RING_TIMEOUT_MS - 1 }));
    expect(store.getState().phase).toBe('idle');

    await store.getState().handleIncomingSignal(signal({ sdp: 'x' }));
    expect(store.getState().phase).toBe('incoming');
    expect(chime).not.toHaveBeenCalled();

    await store.getState().handleIncomingSignal(signal({ peer_id: EVE, call_id: 'c-eve', sdp: 'y' }));
    expect(sent('busy')).toMatchObject([{ peerId: EVE, callId: 'c-eve' }]);
    expect(store.getState()).toMatchObject({ phase: 'incoming', peerId: BOB, callId: 'c-in' });
  });

  it('keeps at most a bounded number of early candidates from the caller', async () => {
    const { store } = setup();
    await store.getState().handleIncomingSignal(offer());
    for (let i = 0; i < MAX_PENDING_CANDIDATES + 50; i += 1) {
      await store.getState().handleIncomingSignal(signal({ signal_kind: 'ice_candidate', candidate_json: `{"candidate":"c${i}"}` }));
    }
    await store.getState().acceptIncomingCall(true);
    expect(runtime.last.addedCandidates).toHaveLength(MAX_PENDING_CANDIDATES);
  });

  it('names an unknown caller by the start of its peer id', async () => {
    const { store } = setup([]);
    await store.getState().handleIncomingSignal(signal({ peer_id: 'quor_0123456789abcdef', sdp: 'x' }));
    expect(store.getState().peerName).toBe('quor_012345678');
  });
});

describe('call helpers', () => {
  it('shortens the DTLS fingerprint', () => {
    expect(shortDtlsFingerprint(FINGERPRINT_SDP)).toBe('ABCDEF0123456789');
    expect(shortDtlsFingerprint('v=0')).toBeNull();
    expect(shortDtlsFingerprint(null)).toBeNull();
  });

  it('uses no STUN servers in serverless mode and records no call log outside the shell', async () => {
    const store = createCallStore({
      insideShell: () => false,
      app: () => ({ contacts: [contact({ peer_id: BOB })], profile: profile({ transport_mode: 'lan_only' }), network: null, refreshMessagesForPeer: () => Promise.resolve() }),
      runtime,
      sessions: createSessionRegistry(),
      chime: () => {},
      now: () => clock,
    });
    await store.getState().startCall(BOB, 'audio');
    expect(runtime.last.config.iceServers).toEqual([]);
    await store.getState().hangup();
    await flush();
    expect(sent('hangup')).toHaveLength(1);
    expect(logged()).toEqual([]);
  });
});

/** A call placed to Bob, answered, with media flowing since `NOW`. */
async function connectedCall(store: ReturnType<typeof createCallStore>) {
  await store.getState().startCall(BOB, 'audio');
  await store.getState().handleIncomingSignal(signal({ call_id: 'call-1', signal_kind: 'answer', sdp: 'answer' }));
  const pc = runtime.last;
  pc.reachIce('connected');
  return pc;
}

describe('a peer that vanishes', () => {
  it.each([
    ['ICE stays disconnected past the grace', (pc: FakePeerConnection) => pc.reachIce('disconnected'), CALL_DISCONNECT_GRACE_MS],
    ['the connection fails while ICE still says disconnected', (pc: FakePeerConnection) => {
      pc.reachIce('disconnected');
      pc.reachConnection('failed');
    }, 0],
    // a reloaded or closed page ends its DTLS session at once, while ICE still says connected
    ['the peer\'s DTLS transport closes', (pc: FakePeerConnection) => pc.reachTransport('closed'), 0],
  ] as const)('ends the call when %s, logging only the time media flowed', async (_name, vanish, waitMs) => {
    const { store } = setup();
    const pc = await connectedCall(store);
    clock = NOW + 3_400;
    vanish(pc);
    clock += 200_000;
    await vi.advanceTimersByTimeAsync(waitMs);
    await flush();
    expect(store.getState()).toMatchObject({ phase: 'idle', localStream: null });
    expect(pc.closed).toBe(true);
    expect(runtime.liveTracks()).toEqual([]);
    expect(logged()).toEqual([{ peerId: BOB, direction: 'outgoing', media: 'audio', outcome: 'completed', durationSecs: 3 }]);
  });

  it('keeps a call whose link comes back within the grace, without counting the gap as talk', async () => {
    const { store } = setup();
    const pc = await connectedCall(store);
    clock = NOW + 10_000;
    pc.reachIce('disconnected');
    await vi.advanceTimersByTimeAsync(CALL_DISCONNECT_GRACE_MS - 1);
    clock += 8_000;
    pc.reachIce('connected');
    await vi.advanceTimersByTimeAsync(CALL_DISCONNECT_GRACE_MS);
    expect(store.getState()).toMatchObject({ phase: 'connected', connectedAtMs: NOW });
    clock += 5_000;
    await store.getState().hangup();
    await flush();
    expect(logged()).toMatchObject([{ outcome: 'completed', durationSecs: 15 }]);
  });
});

describe('captures that finish late', () => {
  it('releases a microphone that opens after the call ended', async () => {
    const { store } = setup();
    await connectedCall(store);
    runtime.captureDelayMs = 2_000;
    const switching = store.getState().switchAudioDevice('usb-mic');
    await store.getState().hangup();
    await vi.advanceTimersByTimeAsync(2_000);
    await switching;
    expect(runtime.capturedTracks).toHaveLength(2);
    expect(runtime.liveTracks()).toEqual([]);
    expect(store.getState().phase).toBe('idle');
    expect(store.getState().selectedAudioId).not.toBe('usb-mic');
  });

  it('releases a screen picked after the call ended and leaves the idle state alone', async () => {
    const { store } = setup();
    await connectedCall(store);
    runtime.pickerDelayMs = 5_000;
    const sharing = store.getState().toggleScreenShare();
    await store.getState().hangup();
    await vi.advanceTimersByTimeAsync(5_000);
    await sharing;
    expect(runtime.liveTracks()).toEqual([]);
    expect(store.getState()).toMatchObject({ phase: 'idle', screenSharing: false, media: 'audio' });
    expect(sent('offer')).toHaveLength(1);
  });
});

describe('blocking the peer of a running call', () => {
  it('hangs up first, then blocks', async () => {
    const { store } = setup();
    await connectedCall(store);
    clock = NOW + 4_000;
    const app = createAppStore({ calls: () => store.getState() });
    const release = shell.hold('send_call_signal');
    const blocking = app.getState().setContactBlocked(BOB, true);
    await flush();
    expect(store.getState().phase).toBe('idle');
    // the block waits until the hang-up is out: afterwards the contact could not be told
    expect(shell.calls.map((c) => c.cmd)).not.toContain('set_contact_blocked');
    release();
    await blocking;
    const order = shell.calls.filter((c) => c.cmd === 'set_contact_blocked' || c.args.signalKind === 'hangup').map((c) => c.cmd);
    expect(order).toEqual(['send_call_signal', 'set_contact_blocked']);
    expect(logged()).toMatchObject([{ outcome: 'completed', durationSecs: 4 }]);
  });

  it('leaves a call with someone else running', async () => {
    const { store } = setup();
    await connectedCall(store);
    const app = createAppStore({ calls: () => store.getState() });
    await app.getState().setContactBlocked(EVE, true);
    expect(store.getState().phase).toBe('connected');
    expect(sent('hangup')).toEqual([]);
  });
});

describe('two contacts calling each other at once', () => {
  it.each([
    ['keeps its own call to a larger peer id and ignores the crossing offer', BOB, 'outgoing', 'call-1'],
    ['gives way to a smaller peer id and answers its call instead', 'quor_0', 'connecting', 'c-cross'],
  ] as const)('%s', async (_name, other, phase, survivingCall) => {
    const { store } = setup([contact({ peer_id: other, display_name: 'Other' })]);
    await store.getState().startCall(other, 'video');
    await store.getState().handleIncomingSignal(signal({ peer_id: other, call_id: 'c-cross', media: 'video', sdp: `offer\r\n${FINGERPRINT_SDP}` }));
    await flush();
    expect(store.getState()).toMatchObject({ phase, peerId: other, callId: survivingCall });
    expect(sent('busy')).toEqual([]);
    expect(logged()).toEqual([]);
    if (phase === 'outgoing') {
      expect(sent('answer')).toEqual([]);
      return;
    }
    // our own call is withdrawn, theirs answered with the media we asked for
    expect(sent('hangup')).toMatchObject([{ callId: 'call-1' }]);
    expect(sent('answer')).toMatchObject([{ peerId: other, callId: 'c-cross', media: 'video' }]);
    expect(store.getState()).toMatchObject({ direction: 'incoming', media: 'video', cameraOff: false });
  });
});
