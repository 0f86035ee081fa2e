import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SpaceHuddleEvent, SpaceSummary } from '../native/types';
import { FakeMediaRuntime, type FakePeerConnection } from '../test/fakeRtc';
import { installFakeShell, type FakeShell } from '../test/fakeShell';
import { networkStatus, profile, space, spaceMember } from '../test/records';
import { HUDDLE_DISCONNECT_GRACE_MS, HUDDLE_UNAVAILABLE_TEXT, JOIN_MAX_AGE_MS, MAX_HUDDLE_PEERS, OFFER_RESEND_MS, createHuddleStore } from './huddleStore';
import { createSessionRegistry } from './sessionRegistry';

const ME = 'quor_1';
const NOW = 2_000_000_000;

let shell: FakeShell;
let runtime: FakeMediaRuntime;
let clock: number;
let stores: ReturnType<typeof createHuddleStore>[];

function setup(policy: SpaceSummary['transport_policy'] = 'zinthoral_server') {
  const sessions = createSessionRegistry();
  const endCall = vi.fn();
  sessions.registerSessionEnder('call', endCall);
  const chime = vi.fn();
  const store = createHuddleStore({
    profile: () => profile({ peer_id: ME, display_name: 'Ada' }),
    network: () => networkStatus({ transport_mode: 'hybrid' }),
    spaces: () => [{ space_id: 's1', transport_policy: policy } as SpaceSummary],
    runtime,
    sessions,
    chime,
    now: () => clock,
  });
  stores.push(store);
  return { store, endCall, chime };
}

const event = (o: Partial<SpaceHuddleEvent>): SpaceHuddleEvent => ({
  space_id: 's1',
  channel_id: 'ch1',
  actor_peer_id: 'quor_bob',
  actor_name: 'Bob',
  target_peer_id: null,
  kind: 'join',
  muted: false,
  sdp: null,
  candidate_json: null,
  timestamp_ms: clock,
  ...o,
});

const signals = (kind?: string) =>
  shell.calls.filter((c) => c.cmd === 'send_space_huddle_signal' && (kind === undefined || c.args.kind === kind)).map((c) => c.args);

beforeEach(() => {
  vi.useFakeTimers();
  clock = NOW;
  shell = installFakeShell();
  runtime = new FakeMediaRuntime();
  stores = [];
});

afterEach(() => {
  // Whatever a test leaves running, no microphone may outlive its huddle.
  for (const store of stores) store.getState().forceCleanup();
  expect(runtime.liveTracks()).toEqual([]);
  expect(runtime.created.filter((pc) => !pc.closed)).toEqual([]);
  vi.useRealTimers();
});

describe('huddle mesh', () => {
  it('joins, offers to a newcomer, connects, and leaves closing every connection', async () => {
    const { store, endCall, chime } = setup();
    await store.getState().joinHuddle('s1', 'ch1', 'general');
    expect(endCall).toHaveBeenCalledOnce();
    expect(chime).toHaveBeenCalledOnce();
    expect(store.getState().activeHuddle).toMatchObject({ spaceId: 's1', channelId: 'ch1', channelName: 'general', joinedAtMs: NOW, muted: false });
    expect(signals('join')).toEqual([{ spaceId: 's1', channelId: 'ch1', targetPeerId: null, kind: 'join', muted: false, sdp: null, candidateJson: null }]);
    expect(store.getState().participantsByChannel.ch1).toEqual([{ peerId: ME, name: 'Ada', muted: false, connected: true, updatedAtMs: NOW }]);

    await store.getState().handleIncomingHuddleEvent(event({ kind: 'join' }));
    const pc = runtime.last;
    expect(pc.config.iceServers).toHaveLength(2);
    expect(signals('offer')).toMatchObject([{ targetPeerId: 'quor_bob', sdp: pc.localDescription?.sdp }]);
    expect(store.getState().participantsByChannel.ch1?.[1]).toMatchObject({ peerId: 'quor_bob', connected: false });

    // a candidate before the answer waits; the answer applies it
    await store.getState().handleIncomingHuddleEvent(event({ kind: 'ice_candidate', target_peer_id: ME, candidate_json: '{"candidate":"c1"}' }));
    expect(pc.addedCandidates).toEqual([]);
    await store.getState().handleIncomingHuddleEvent(event({ kind: 'answer', target_peer_id: ME, sdp: 'answer-sdp' }));
    expect(pc.remoteDescription).toEqual({ type: 'answer', sdp: 'answer-sdp' });
    expect(pc.addedCandidates).toEqual([{ candidate: 'c1' }]);

    pc.reachIce('connected');
    expect(store.getState().participantsByChannel.ch1?.[1]?.connected).toBe(true);

    store.getState().toggleMute();
    expect(runtime.captures[0]!.getAudioTracks()[0]!.enabled).toBe(false);
    expect(signals('mute_state')).toMatchObject([{ muted: true, targetPeerId: null }]);
    expect(store.getState().participantsByChannel.ch1?.[0]).toMatchObject({ peerId: ME, muted: true, connected: true });

    await store.getState().leaveHuddle();
    expect(pc.closed).toBe(true);
    expect(runtime.captures[0]!.getTracks().every((t) => t.readyState === 'ended')).toBe(true);
    expect(signals('leave')).toMatchObject([{ muted: true, targetPeerId: null }]);
    expect(store.getState().activeHuddle).toBeNull();
    expect(store.getState().participantsByChannel.ch1?.map((p) => p.peerId)).toEqual(['quor_bob']);
  });

  it('answers an offer from a member already in the huddle, using candidates that arrive meanwhile', async () => {
    const { store } = setup('lan_only');
    await store.getState().joinHuddle('s1', 'ch1', 'general');
    await store.getState().handleIncomingHuddleEvent(event({ kind: 'offer', target_peer_id: ME, sdp: 'offer-sdp' }));
    const pc = runtime.last;
    expect(pc.config.iceServers).toEqual([]);
    expect(pc.remoteDescription).toEqual({ type: 'offer', sdp: 'offer-sdp' });
    expect(signals('answer')).toMatchObject([{ targetPeerId: 'quor_bob', sdp: pc.localDescription?.sdp }]);
    await store.getState().handleIncomingHuddleEvent(event({ kind: 'ice_candidate', target_peer_id: ME, candidate_json: '{"candidate":"c2"}' }));
    expect(pc.addedCandidates).toEqual([{ candidate: 'c2' }]);
    pc.reachIce('failed');
    expect(store.getState().participantsByChannel.ch1?.map((p) => p.peerId)).toEqual([ME]);
  });

  it.each([
    ['keeps its own offer to a larger peer id and ignores that peer\'s crossing offer', 'quor_bob', 0, false],
    ['answers the crossing offer of a smaller peer id in place of its own', 'quor_0', 1, true],
  ] as const)('when two members join at once, %s', async (_name, other, answers, replaced) => {
    const { store } = setup();
    await store.getState().joinHuddle('s1', 'ch1', 'general');
    await store.getState().handleIncomingHuddleEvent(event({ actor_peer_id: other, kind: 'join' }));
    const ours = runtime.last;
    await store.getState().handleIncomingHuddleEvent(event({ actor_peer_id: other, kind: 'offer', target_peer_id: ME, sdp: 'their-offer' }));
    expect(signals('answer')).toHaveLength(answers);
    expect(ours.closed).toBe(replaced);
    if (replaced) return;
    await store.getState().handleIncomingHuddleEvent(event({ actor_peer_id: other, kind: 'answer', target_peer_id: ME, sdp: 'their-answer' }));
    expect(ours.remoteDescription).toEqual({ type: 'answer', sdp: 'their-answer' });
    expect(ours.closed).toBe(false);
  });

  it('sends no offer from a link replaced while it gathered, and ignores a late offer once its own link is up', async () => {
    const { store } = setup();
    await store.getState().joinHuddle('s1', 'ch1', 'general');
    runtime.slowGathering = true;
    // Bob (larger id) joins: we offer, but his crossing offer arrives while ours still gathers
    const offering = store.getState().handleIncomingHuddleEvent(event({ kind: 'join' }));
    const ours = runtime.last;
    runtime.slowGathering = false;
    await store.getState().handleIncomingHuddleEvent(event({ kind: 'offer', target_peer_id: ME, sdp: 'their-offer' }));
    await vi.advanceTimersByTimeAsync(1_000);
    await offering;
    expect(signals('offer')).toHaveLength(1);
    expect(signals('answer')).toEqual([]);
    await store.getState().handleIncomingHuddleEvent(event({ kind: 'answer', target_peer_id: ME, sdp: 'their-answer' }));
    ours.reachIce('connected');
    // a second offer of his (sent before he saw ours) comes late: our working link stays
    await store.getState().handleIncomingHuddleEvent(event({ kind: 'offer', target_peer_id: ME, sdp: 'late-offer' }));
    expect(ours.closed).toBe(false);
    expect(signals('answer')).toEqual([]);
  });

  it('drops its own offer for a crossing one without sending it, and ignores the stale answer to it', async () => {
    const { store } = setup();
    await store.getState().joinHuddle('s1', 'ch1', 'general');
    runtime.slowGathering = true;
    const offering = store.getState().handleIncomingHuddleEvent(event({ actor_peer_id: 'quor_0', kind: 'join' }));
    const replaced = runtime.last;
    runtime.slowGathering = false;
    await store.getState().handleIncomingHuddleEvent(event({ actor_peer_id: 'quor_0', kind: 'offer', target_peer_id: ME, sdp: 'their-offer' }));
    const kept = runtime.last;
    await vi.advanceTimersByTimeAsync(1_000);
    await offering;
    expect(replaced.closed).toBe(true);
    expect(signals('offer')).toEqual([]);
    expect(signals('answer')).toMatchObject([{ targetPeerId: 'quor_0', sdp: kept.localDescription?.sdp }]);
    kept.reachIce('connected');
    await store.getState().handleIncomingHuddleEvent(event({ actor_peer_id: 'quor_0', kind: 'answer', target_peer_id: ME, sdp: 'stale-answer' }));
    expect(kept.closed).toBe(false);
    expect(store.getState().participantsByChannel.ch1?.find((p) => p.peerId === 'quor_0')?.connected).toBe(true);
  });

  it.each([
    ['a smaller peer id', 'quor_0', true],
    ['a larger peer id, whose link it replaces with its own offer', 'quor_bob', false],
  ] as const)('takes a join that arrives after the offer of %s', async (_name, other, kept) => {
    const { store } = setup();
    await store.getState().joinHuddle('s1', 'ch1', 'general');
    await store.getState().handleIncomingHuddleEvent(event({ actor_peer_id: other, kind: 'offer', target_peer_id: ME, sdp: 'their-offer' }));
    const answered = runtime.last;
    answered.reachIce('connected');
    answered.reachConnection('connected');
    await store.getState().handleIncomingHuddleEvent(event({ actor_peer_id: other, kind: 'join' }));
    expect(answered.closed).toBe(!kept);
    expect(signals('offer')).toHaveLength(kept ? 0 : 1);
    expect(store.getState().participantsByChannel.ch1?.find((p) => p.peerId === other)?.connected).toBe(kept);
  });

  it('sends an unanswered offer again, the same one, until the answer comes', async () => {
    const { store } = setup();
    await store.getState().joinHuddle('s1', 'ch1', 'general');
    await store.getState().handleIncomingHuddleEvent(event({ kind: 'join' }));
    const ours = runtime.last;
    await vi.advanceTimersByTimeAsync(OFFER_RESEND_MS);
    expect(signals('offer').map((o) => o.sdp)).toEqual([ours.localDescription?.sdp, ours.localDescription?.sdp]);
    await store.getState().handleIncomingHuddleEvent(event({ kind: 'answer', target_peer_id: ME, sdp: 'their-answer' }));
    await vi.advanceTimersByTimeAsync(3 * OFFER_RESEND_MS);
    expect(signals('offer')).toHaveLength(2);
    expect(ours.closed).toBe(false);
  });

  it('answers a repeated offer with its first answer, keeping the link', async () => {
    const { store } = setup();
    const pc = await withBobConnected(store);
    await store.getState().handleIncomingHuddleEvent(event({ kind: 'offer', target_peer_id: ME, sdp: 'offer-sdp' }));
    expect(pc.closed).toBe(false);
    expect(runtime.created).toHaveLength(1);
    expect(signals('answer').map((a) => a.sdp)).toEqual([pc.localDescription?.sdp, pc.localDescription?.sdp]);
  });

  it('shows a member as not connected once its link closes, whatever the link last said', async () => {
    const { store } = setup();
    const pc = await withBobConnected(store);
    await store.getState().handleIncomingHuddleEvent(event({ kind: 'offer', target_peer_id: ME, sdp: 'offer-again' }));
    expect(pc.closed).toBe(true);
    expect(store.getState().participantsByChannel.ch1?.find((p) => p.peerId === 'quor_bob')?.connected).toBe(false);
  });

  it(`offers to no newcomer beyond ${MAX_HUDDLE_PEERS} connections but still lists it`, async () => {
    const { store } = setup();
    await store.getState().joinHuddle('s1', 'ch1', 'general');
    for (let i = 0; i <= MAX_HUDDLE_PEERS; i += 1) {
      await store.getState().handleIncomingHuddleEvent(event({ actor_peer_id: `quor_p${i}`, actor_name: `P${i}` }));
    }
    expect(runtime.created).toHaveLength(MAX_HUDDLE_PEERS);
    expect(store.getState().participantsByChannel.ch1).toHaveLength(MAX_HUDDLE_PEERS + 2);
  });

  it('ignores stale joins, own signals, signals for others and offers for another huddle', async () => {
    const { store } = setup();
    await store.getState().handleIncomingHuddleEvent(event({ timestamp_ms: clock - JOIN_MAX_AGE_MS - 1 }));
    await store.getState().handleIncomingHuddleEvent(event({ actor_peer_id: ME }));
    await store.getState().handleIncomingHuddleEvent(event({ target_peer_id: 'quor_carol' }));
    await store.getState().handleIncomingHuddleEvent(event({ kind: 'offer', target_peer_id: ME, sdp: 'x' }));
    expect(store.getState().participantsByChannel).toEqual({});
    expect(runtime.created).toHaveLength(0);
  });

  it('follows other channels without joining, and drops a channel whose last member leaves', async () => {
    const { store } = setup();
    await store.getState().handleIncomingHuddleEvent(event({ channel_id: 'ch2' }));
    await store.getState().handleIncomingHuddleEvent(event({ channel_id: 'ch2', kind: 'mute_state', muted: true }));
    expect(store.getState().participantsByChannel.ch2).toMatchObject([{ peerId: 'quor_bob', muted: true, connected: false }]);
    expect(runtime.created).toHaveLength(0);
    await store.getState().handleIncomingHuddleEvent(event({ channel_id: 'ch2', kind: 'leave' }));
    expect(store.getState().participantsByChannel).toEqual({});
  });

  it('does nothing for the same channel and leaves the first huddle before joining another', async () => {
    const { store } = setup();
    await store.getState().joinHuddle('s1', 'ch1', 'general');
    await store.getState().joinHuddle('s1', 'ch1', 'general');
    expect(signals('join')).toHaveLength(1);
    await store.getState().joinHuddle('s1', 'ch2', 'random');
    expect(signals().map((s) => `${s.kind}:${String(s.channelId)}`)).toEqual(['join:ch1', 'leave:ch1', 'join:ch2']);
    expect(store.getState().activeHuddle?.channelId).toBe('ch2');
  });

  it('reports a missing runtime, a refused microphone and a failed join', async () => {
    const { store } = setup();
    runtime.peerConnections = false;
    await store.getState().joinHuddle('s1', 'ch1', 'general');
    expect(store.getState()).toMatchObject({ activeHuddle: null, error: HUDDLE_UNAVAILABLE_TEXT });

    runtime.peerConnections = true;
    runtime.captureFailure = 'Permission denied';
    await store.getState().joinHuddle('s1', 'ch1', 'general');
    expect(store.getState()).toMatchObject({ activeHuddle: null, error: 'Permission denied' });
    expect(signals()).toEqual([]);

    runtime.captureFailure = null;
    shell.failures.send_space_huddle_signal = 'Not a member';
    await store.getState().joinHuddle('s1', 'ch1', 'general');
    expect(store.getState().activeHuddle?.channelId).toBe('ch1');
    expect(store.getState().error).toBe('Not a member');

    store.getState().forceCleanup();
    expect(store.getState()).toMatchObject({ activeHuddle: null, participantsByChannel: {}, error: null });
  });
});

/** In the huddle of ch1 with Bob connected (Bob offered, we answered). */
async function withBobConnected(store: ReturnType<typeof createHuddleStore>) {
  await store.getState().joinHuddle('s1', 'ch1', 'general');
  await store.getState().handleIncomingHuddleEvent(event({ kind: 'offer', target_peer_id: ME, sdp: 'offer-sdp' }));
  const pc = runtime.last;
  pc.reachIce('connected');
  return pc;
}

const listed = (store: ReturnType<typeof createHuddleStore>, channel = 'ch1') =>
  store.getState().participantsByChannel[channel]?.map((p) => p.peerId) ?? [];

describe('members who are gone', () => {
  it('drops a member whose page closed its link, and stays in the huddle', async () => {
    const { store } = setup();
    const pc = await withBobConnected(store);
    pc.reachTransport('closed');
    expect(pc.closed).toBe(true);
    expect(listed(store)).toEqual([ME]);
    expect(store.getState()).toMatchObject({ activeHuddle: { channelId: 'ch1' }, connectionLost: false });
  });

  it.each([
    ['the audio stays disconnected past the grace', (pc: FakePeerConnection) => pc.reachIce('disconnected'), HUDDLE_DISCONNECT_GRACE_MS],
    ['the connection fails', (pc: FakePeerConnection) => pc.reachConnection('failed'), 0],
  ] as const)('ends the huddle, microphone released, when %s on the last link', async (_name, cut, waitMs) => {
    const { store } = setup();
    const pc = await withBobConnected(store);
    cut(pc);
    await vi.advanceTimersByTimeAsync(waitMs);
    expect(pc.closed).toBe(true);
    expect(store.getState()).toMatchObject({ activeHuddle: null, connectionLost: true });
    expect(runtime.liveTracks()).toEqual([]);
    expect(signals('leave')).toHaveLength(1);
    // the notice lasts until the next join
    await store.getState().joinHuddle('s1', 'ch1', 'general');
    expect(store.getState().connectionLost).toBe(false);
  });

  it('keeps the huddle while another link is still up', async () => {
    const { store } = setup();
    const bob = await withBobConnected(store);
    await store.getState().handleIncomingHuddleEvent(event({ actor_peer_id: 'quor_cy', actor_name: 'Cy', kind: 'offer', target_peer_id: ME, sdp: 'offer-sdp' }));
    runtime.last.reachIce('connected');
    bob.reachConnection('failed');
    expect(listed(store)).toEqual([ME, 'quor_cy']);
    expect(store.getState()).toMatchObject({ activeHuddle: { channelId: 'ch1' }, connectionLost: false });
  });

  it('keeps a member whose audio comes back within the grace', async () => {
    const { store } = setup();
    const pc = await withBobConnected(store);
    pc.reachIce('disconnected');
    await vi.advanceTimersByTimeAsync(HUDDLE_DISCONNECT_GRACE_MS - 1);
    pc.reachIce('connected');
    await vi.advanceTimersByTimeAsync(HUDDLE_DISCONNECT_GRACE_MS);
    expect(pc.closed).toBe(false);
    expect(store.getState().participantsByChannel.ch1?.find((p) => p.peerId === 'quor_bob')?.connected).toBe(true);
  });

  it('cuts off a member removed from the workspace and refuses its signals from then on', async () => {
    const { store } = setup();
    const members = [spaceMember(ME, 'Ada', 'owner', true), spaceMember('quor_bob', 'Bob', 'member'), spaceMember('quor_cy', 'Cy', 'member')];
    store.getState().syncMembership([space('s1', ['ch1', 'ch2'], { members })]);
    const bob = await withBobConnected(store);
    await store.getState().handleIncomingHuddleEvent(event({ actor_peer_id: 'quor_cy', actor_name: 'Cy', kind: 'offer', target_peer_id: ME, sdp: 'cy-offer' }));
    const cy = runtime.last;
    await store.getState().handleIncomingHuddleEvent(event({ channel_id: 'ch2', kind: 'join' }));

    store.getState().syncMembership([space('s1', ['ch1', 'ch2'], { members: members.filter((m) => m.peer_id !== 'quor_bob') })]);
    expect(bob.closed).toBe(true);
    expect(cy.closed).toBe(false);
    expect(listed(store)).toEqual([ME, 'quor_cy']);
    expect(listed(store, 'ch2')).toEqual([]);

    const opened = runtime.created.length;
    await store.getState().handleIncomingHuddleEvent(event({ kind: 'join' }));
    await store.getState().handleIncomingHuddleEvent(event({ kind: 'offer', target_peer_id: ME, sdp: 'again' }));
    expect(runtime.created).toHaveLength(opened);
    expect(listed(store)).toEqual([ME, 'quor_cy']);
  });

  it('leaves the huddle when this device is removed from the workspace', async () => {
    const { store } = setup();
    const bob = await withBobConnected(store);
    store.getState().syncMembership([]);
    await vi.advanceTimersByTimeAsync(0);
    expect(store.getState().activeHuddle).toBeNull();
    expect(bob.closed).toBe(true);
    expect(runtime.liveTracks()).toEqual([]);
  });
});

describe('a microphone that opens late', () => {
  it('is released when the vault locked while it was opening, and the huddle stays closed', async () => {
    const { store } = setup();
    runtime.captureDelayMs = 2_000;
    const joining = store.getState().joinHuddle('s1', 'ch1', 'general');
    await vi.advanceTimersByTimeAsync(500);
    store.getState().forceCleanup();
    await vi.advanceTimersByTimeAsync(1_500);
    await joining;
    expect(runtime.capturedTracks).toHaveLength(1);
    expect(runtime.liveTracks()).toEqual([]);
    expect(store.getState().activeHuddle).toBeNull();
    expect(signals('join')).toEqual([]);
  });

  it('is released when the user left before it opened', async () => {
    const { store } = setup();
    runtime.captureDelayMs = 2_000;
    const joining = store.getState().joinHuddle('s1', 'ch1', 'general');
    await vi.advanceTimersByTimeAsync(500);
    await store.getState().leaveHuddle();
    await vi.advanceTimersByTimeAsync(1_500);
    await joining;
    expect(runtime.liveTracks()).toEqual([]);
    expect(store.getState().activeHuddle).toBeNull();
  });
});
