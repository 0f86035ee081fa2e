import { create } from 'zustand';
import { spaceApi } from '../native';
import type {
  HuddleSignalKind,
  LocalProfileSummary,
  NetworkStatusDto,
  SpaceHuddleEvent,
  SpaceSummary,
} from '../native/types';
import { useAppStore } from '../store/appStore';
import { pageMediaHooks } from '../store/mediaHooks';
import { useSpaceStore } from '../store/spaceStore';
import {
  addQueuedCandidates,
  applyRemoteCandidate,
  closePeerConnection,
  describeLocally,
  errorText,
  iceServersFor,
  LostPeerWatch,
  openPeerConnection,
  stopStreamTracks,
} from './rtc';
import { pageMediaSessionDeps, type MediaSessionDeps } from './sessionDeps';

export const HUDDLE_UNAVAILABLE_TEXT = 'WebRTC audio is unavailable in this runtime.';

/** A member offers a connection to a newcomer only while it holds fewer connections than this. */
export const MAX_HUDDLE_PEERS = 6;
/** A join signal older than this is ignored. */
export const JOIN_MAX_AGE_MS = 120_000;
/** How long a member's audio may stay `disconnected` before the member counts as gone. */
export const HUDDLE_DISCONNECT_GRACE_MS = 10_000;
const GATHER_MS = 700;
/** An offer still unanswered after this long is sent again (a signal can be lost on the road). */
export const OFFER_RESEND_MS = 5_000;
const OFFER_RESENDS = 4;

export interface ActiveHuddle {
  spaceId: string;
  channelId: string;
  channelName: string;
  joinedAtMs: number;
  muted: boolean;
}

export interface HuddleParticipant {
  peerId: string;
  name: string;
  muted: boolean;
  connected: boolean;
  updatedAtMs: number;
}

export interface HuddleState {
  activeHuddle: ActiveHuddle | null;
  participantsByChannel: Record<string, HuddleParticipant[]>;
  error: string | null;
  /** The huddle ended itself because the road to every other member died. */
  connectionLost: boolean;
}

export interface HuddleActions {
  joinHuddle(spaceId: string, channelId: string, channelName: string): Promise<void>;
  leaveHuddle(): Promise<void>;
  toggleMute(): void;
  handleIncomingHuddleEvent(event: SpaceHuddleEvent): Promise<void>;
  /** Follows the workspaces' member lists: anyone removed is cut off from the huddle. */
  syncMembership(spaces: SpaceSummary[]): void;
  forceCleanup(): void;
}

export type HuddleStore = HuddleState & HuddleActions;

export interface HuddleStoreDeps extends MediaSessionDeps {
  api: Pick<typeof spaceApi, 'sendSpaceHuddleSignal'>;
  profile: () => LocalProfileSummary | null;
  network: () => NetworkStatusDto | null;
  spaces: () => SpaceSummary[];
}

interface HuddlePeer {
  pc: RTCPeerConnection;
  channelId: string;
  audioEl: HTMLAudioElement;
  pendingIce: RTCIceCandidateInit[];
  /** This side made the offer of the link (rather than answering the peer's). */
  offeredByUs: boolean;
  /** The peer's offer this link answered, and the answer: a repeated offer gets the same answer. */
  answered: { offer: string; answer: string } | null;
  resendTimer: ReturnType<typeof setTimeout> | undefined;
  lostWatch: LostPeerWatch;
}

const MIC_CAPTURE: MediaStreamConstraints = {
  audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true },
  video: false,
};

const defaultDeps: HuddleStoreDeps = {
  api: spaceApi,
  profile: () => useAppStore.getState().profile,
  network: () => useAppStore.getState().network,
  spaces: () => useSpaceStore.getState().spaces,
  ...pageMediaSessionDeps,
};

/** Builds the huddle store: channel voice rooms as a mesh of audio-only peer connections. */
export function createHuddleStore(overrides: Partial<HuddleStoreDeps> = {}) {
  const deps: HuddleStoreDeps = { ...defaultDeps, ...overrides };
  const { api, runtime } = deps;

  // The active huddle's microphone and one connection per other participant.
  let micStream: MediaStream | null = null;
  const huddlePeers = new Map<string, HuddlePeer>();
  // Each join, leave and clean-up takes a new number: a capture finished for an older one is released.
  let joinTicket = 0;
  // The ticket of the join whose microphone is still opening, if any.
  let joiningTicket: number | null = null;
  // Members seen in a workspace's list, and those seen leaving it, whose signals count no more.
  const knownMembers = new Map<string, Set<string>>();
  const removedMembers = new Map<string, Set<string>>();

  const store = create<HuddleStore>()((set, get) => {
    function upsertParticipant(channelId: string, participant: HuddleParticipant): void {
      set((s) => {
        const list = s.participantsByChannel[channelId] ?? [];
        const next = list.some((p) => p.peerId === participant.peerId)
          ? list.map((p) => (p.peerId === participant.peerId ? { ...p, ...participant } : p))
          : [...list, participant];
        return { participantsByChannel: { ...s.participantsByChannel, [channelId]: next } };
      });
    }

    function removeParticipant(channelId: string, peerId: string): void {
      set((s) => {
        const list = s.participantsByChannel[channelId];
        if (!list) return {};
        const next = list.filter((p) => p.peerId !== peerId);
        const { [channelId]: _dropped, ...rest } = s.participantsByChannel;
        return { participantsByChannel: next.length > 0 ? { ...rest, [channelId]: next } : rest };
      });
    }

    function setConnected(channelId: string, peerId: string, connected: boolean): void {
      set((s) => {
        const list = s.participantsByChannel[channelId];
        if (!list?.some((p) => p.peerId === peerId)) return {};
        const next = list.map((p) => (p.peerId === peerId ? { ...p, connected, updatedAtMs: deps.now() } : p));
        return { participantsByChannel: { ...s.participantsByChannel, [channelId]: next } };
      });
    }

    function isActiveChannel(spaceId: string, channelId: string): boolean {
      const active = get().activeHuddle;
      return active !== null && active.spaceId === spaceId && active.channelId === channelId;
    }

    function send(
      spaceId: string,
      channelId: string,
      targetPeerId: string | null,
      kind: HuddleSignalKind,
      extra: { sdp?: string; candidateJson?: string; muted?: boolean } = {},
    ): Promise<number> {
      const muted = extra.muted ?? get().activeHuddle?.muted ?? false;
      return api.sendSpaceHuddleSignal({ spaceId, channelId, targetPeerId, kind, ...extra, muted });
    }

    function huddleIceServers(spaceId: string): RTCIceServer[] {
      const space = deps.spaces().find((s) => s.space_id === spaceId);
      return iceServersFor(space?.transport_policy === 'lan_only' || deps.network()?.transport_mode === 'lan_only');
    }

    function closeHuddlePeer(peerId: string): void {
      const peer = huddlePeers.get(peerId);
      if (!peer) return;
      // its handlers go with it: the chip must not keep the last state they reported
      setConnected(peer.channelId, peerId, false);
      clearTimeout(peer.resendTimer);
      peer.lostWatch.stop();
      closePeerConnection(peer.pc);
      try {
        peer.audioEl.pause();
        peer.audioEl.srcObject = null;
      } catch {
        // the element is going away anyway
      }
      huddlePeers.delete(peerId);
    }

    function closeAllHuddlePeers(): void {
      for (const peerId of [...huddlePeers.keys()]) closeHuddlePeer(peerId);
      stopStreamTracks(micStream);
      micStream = null;
    }

    function createHuddlePeer(spaceId: string, channelId: string, peerId: string): HuddlePeer {
      closeHuddlePeer(peerId);
      const audioEl = runtime.newAudioElement();
      // A member whose page went away sends no leave: its connection tells.
      let everConnected = false;
      const lostWatch = new LostPeerWatch(HUDDLE_DISCONNECT_GRACE_MS, (reason) => {
        if (huddlePeers.get(peerId)?.pc !== pc) return;
        closeHuddlePeer(peerId);
        removeParticipant(channelId, peerId);
        // a link that never came up is no sign that the road died
        if (reason === 'lost' && everConnected) endIfCutOff();
      });
      const { pc, remote } = openPeerConnection(runtime, {
        iceServers: huddleIceServers(spaceId),
        local: micStream,
        takesTrack: (track) => track.kind === 'audio',
        onRemoteTracks() {
          audioEl.play()?.catch(() => {});
        },
        onLocalCandidate(json) {
          if (!isActiveChannel(spaceId, channelId)) return;
          send(spaceId, channelId, peerId, 'ice_candidate', { candidateJson: json }).catch(() => {});
        },
        onIceState(state) {
          if (state !== 'failed' && state !== 'closed') {
            const up = state === 'connected' || state === 'completed';
            everConnected ||= up;
            setConnected(channelId, peerId, up);
          }
          lostWatch.iceState(state);
        },
        onConnectionState(state) {
          lostWatch.connectionState(state);
        },
        onTransportState(state) {
          lostWatch.transportState(state);
        },
      });
      audioEl.autoplay = true;
      audioEl.srcObject = remote;

      const peer: HuddlePeer = { pc, channelId, audioEl, pendingIce: [], offeredByUs: false, answered: null, resendTimer: undefined, lostWatch };
      huddlePeers.set(peerId, peer);
      return peer;
    }

    /** Runs one offer or answer exchange; a failure drops only that peer's connection. */
    async function withPeer(peerId: string, peer: HuddlePeer, run: () => Promise<void>): Promise<void> {
      try {
        await run();
      } catch {
        if (huddlePeers.get(peerId) === peer) closeHuddlePeer(peerId);
      }
    }

    /**
     * The huddle with nobody left to hear: every link died on the road (not by a member leaving), so
     * this member would sit alone with a live microphone. It leaves and says why.
     */
    function endIfCutOff(): void {
      if (!get().activeHuddle || huddlePeers.size > 0) return;
      void get().leaveHuddle();
      set({ connectionLost: true });
    }

    /** Whether a link is still the one an exchange began on: a replaced one sends nothing more. */
    function stillLinked(peerId: string, peer: HuddlePeer): boolean {
      return huddlePeers.get(peerId) === peer;
    }

    async function offerTo(event: SpaceHuddleEvent): Promise<void> {
      const { space_id: spaceId, channel_id: channelId, actor_peer_id: peerId } = event;
      const peer = createHuddlePeer(spaceId, channelId, peerId);
      peer.offeredByUs = true;
      await withPeer(peerId, peer, async () => {
        const sdp = await describeLocally(peer.pc, 'offer', GATHER_MS);
        if (!stillLinked(peerId, peer)) return;
        await send(spaceId, channelId, peerId, 'offer', { sdp });
        resendUntilAnswered(spaceId, channelId, peerId, peer, sdp, OFFER_RESENDS);
      });
    }

    /** The same offer again while no answer came: the peer answers a repeat with its first answer. */
    function resendUntilAnswered(spaceId: string, channelId: string, peerId: string, peer: HuddlePeer, sdp: string, left: number): void {
      if (left === 0) return;
      peer.resendTimer = setTimeout(() => {
        if (!stillLinked(peerId, peer) || peer.pc.signalingState !== 'have-local-offer' || !isActiveChannel(spaceId, channelId)) return;
        send(spaceId, channelId, peerId, 'offer', { sdp }).catch(() => {});
        resendUntilAnswered(spaceId, channelId, peerId, peer, sdp, left - 1);
      }, OFFER_RESEND_MS);
    }

    /**
     * Two members who join at nearly the same moment each take the other for the newcomer and both
     * offer. Both sides settle it the same way: the link the smaller peer id offered stands, so that
     * side ignores every offer of the other (also one that arrives after its link is up) and the
     * other answers it.
     */
    function keepsOwnLink(ownPeerId: string, peerId: string): boolean {
      return liveLink(peerId)?.offeredByUs === true && ownPeerId < peerId;
    }

    /**
     * A live link offered by the smaller peer id of the two is the pair's link: a join of the same
     * member that arrives after its offer (signals take different roads) must not replace it.
     */
    function holdsStandingLink(ownPeerId: string, peerId: string): boolean {
      const peer = liveLink(peerId);
      return peer !== undefined && peer.offeredByUs === ownPeerId < peerId;
    }

    /** The link to a member, unless it has already failed (its watch is about to drop it). */
    function liveLink(peerId: string): HuddlePeer | undefined {
      const peer = huddlePeers.get(peerId);
      return peer && peer.pc.connectionState !== 'failed' && peer.pc.connectionState !== 'closed' ? peer : undefined;
    }

    async function answerOffer(event: SpaceHuddleEvent, sdp: string): Promise<void> {
      const { space_id: spaceId, channel_id: channelId, actor_peer_id: peerId } = event;
      const answered = liveLink(peerId)?.answered;
      if (answered?.offer === sdp) {
        // a repeat of the offer this link came from: its answer was lost or is late
        await send(spaceId, channelId, peerId, 'answer', { sdp: answered.answer }).catch(() => {});
        return;
      }
      upsertParticipant(channelId, { peerId, name: event.actor_name, muted: event.muted, connected: false, updatedAtMs: deps.now() });
      const peer = createHuddlePeer(spaceId, channelId, peerId);
      await withPeer(peerId, peer, async () => {
        await peer.pc.setRemoteDescription({ type: 'offer', sdp });
        await addQueuedCandidates(peer.pc, peer.pendingIce);
        const answer = await describeLocally(peer.pc, 'answer', GATHER_MS);
        if (!stillLinked(peerId, peer)) return;
        peer.answered = { offer: sdp, answer };
        await send(spaceId, channelId, peerId, 'answer', { sdp: answer });
      });
    }

    async function applyAnswer(peerId: string, sdp: string): Promise<void> {
      const peer = huddlePeers.get(peerId);
      // An answer to an offer this link never made (a replaced link's, or a second one) is stale:
      // applying it would fail and take the working link down with it.
      if (!peer || peer.pc.signalingState !== 'have-local-offer') return;
      await withPeer(peerId, peer, async () => {
        await peer.pc.setRemoteDescription({ type: 'answer', sdp });
        await addQueuedCandidates(peer.pc, peer.pendingIce);
      });
    }

    async function applyCandidate(peerId: string, text: string): Promise<void> {
      const peer = huddlePeers.get(peerId);
      if (peer) await applyRemoteCandidate(peer.pc, peer.pendingIce, text);
    }

    function ownEntry(profile: LocalProfileSummary, muted: boolean): HuddleParticipant {
      return { peerId: profile.peer_id, name: profile.display_name, muted, connected: true, updatedAtMs: deps.now() };
    }

    return {
      activeHuddle: null,
      participantsByChannel: {},
      error: null,
      connectionLost: false,

      async joinHuddle(spaceId, channelId, channelName) {
        const current = get().activeHuddle;
        if (current) {
          if (current.spaceId === spaceId && current.channelId === channelId) return;
          await get().leaveHuddle();
        }
        if (!runtime.hasPeerConnections() || !runtime.hasCapture()) {
          set({ error: HUDDLE_UNAVAILABLE_TEXT });
          return;
        }
        joinTicket += 1;
        const ticket = joinTicket;
        joiningTicket = ticket;
        await deps.sessions.endOtherSession('huddle');
        if (ticket !== joinTicket) return;
        set({ error: null, connectionLost: false });
        let mic: MediaStream;
        try {
          mic = await runtime.getUserMedia(MIC_CAPTURE);
        } catch (reason) {
          if (ticket === joinTicket) set({ error: errorText(reason) });
          return;
        } finally {
          if (joiningTicket === ticket) joiningTicket = null;
        }
        // A later join, a leave, a lock, or a call placed or answered came while the microphone was
        // opening: the huddle must not hear a private call.
        if (ticket !== joinTicket || get().activeHuddle || deps.sessions.otherSessionBusy('huddle')) {
          stopStreamTracks(mic);
          return;
        }
        micStream = mic;
        set({ activeHuddle: { spaceId, channelId, channelName, joinedAtMs: deps.now(), muted: false } });
        const profile = deps.profile();
        if (profile) upsertParticipant(channelId, ownEntry(profile, false));
        deps.chime();
        try {
          await send(spaceId, channelId, null, 'join', { muted: false });
        } catch (reason) {
          set({ error: errorText(reason) });
        }
      },

      async leaveHuddle() {
        const left = get().activeHuddle;
        joinTicket += 1;
        closeAllHuddlePeers();
        set({ activeHuddle: null, error: null });
        const profile = deps.profile();
        if (!left || !profile) return;
        removeParticipant(left.channelId, profile.peer_id);
        await send(left.spaceId, left.channelId, null, 'leave', { muted: true }).catch(() => {});
      },

      toggleMute() {
        const active = get().activeHuddle;
        if (!active) return;
        const muted = !active.muted;
        for (const track of micStream?.getAudioTracks() ?? []) track.enabled = !muted;
        set({ activeHuddle: { ...active, muted } });
        const profile = deps.profile();
        if (profile) upsertParticipant(active.channelId, ownEntry(profile, muted));
        send(active.spaceId, active.channelId, null, 'mute_state', { muted }).catch(() => {});
      },

      async handleIncomingHuddleEvent(event) {
        const profile = deps.profile();
        if (!profile || event.actor_peer_id === profile.peer_id) return;
        if (event.target_peer_id !== null && event.target_peer_id !== profile.peer_id) return;
        const actor = event.actor_peer_id;
        // A member removed from the workspace gets no connection again (its leave still counts).
        if (event.kind !== 'leave' && removedMembers.get(event.space_id)?.has(actor)) return;
        const inActive = isActiveChannel(event.space_id, event.channel_id);
        const muted = event.muted === true;
        switch (event.kind) {
          case 'join': {
            if (event.timestamp_ms < deps.now() - JOIN_MAX_AGE_MS) return;
            const standing = inActive && holdsStandingLink(profile.peer_id, actor);
            const listed = get().participantsByChannel[event.channel_id]?.find((p) => p.peerId === actor);
            const connected = standing && (listed?.connected ?? false);
            upsertParticipant(event.channel_id, { peerId: actor, name: event.actor_name, muted, connected, updatedAtMs: deps.now() });
            if (inActive && !standing && huddlePeers.size < MAX_HUDDLE_PEERS) await offerTo(event);
            return;
          }
          case 'leave':
            closeHuddlePeer(actor);
            removeParticipant(event.channel_id, actor);
            return;
          case 'mute_state':
            upsertParticipant(event.channel_id, {
              peerId: actor,
              name: event.actor_name,
              muted,
              connected: huddlePeers.has(actor),
              updatedAtMs: deps.now(),
            });
            return;
          case 'offer':
            if (inActive && event.sdp && !keepsOwnLink(profile.peer_id, actor)) await answerOffer(event, event.sdp);
            return;
          case 'answer':
            if (inActive && event.sdp) await applyAnswer(actor, event.sdp);
            return;
          case 'ice_candidate':
            if (inActive && event.candidate_json) await applyCandidate(actor, event.candidate_json);
            return;
          default:
            return;
        }
      },

      syncMembership(spaces) {
        for (const space of spaces) {
          const members = new Set(space.members.map((m) => m.peer_id));
          const removed = removedMembers.get(space.space_id) ?? new Set<string>();
          for (const peerId of knownMembers.get(space.space_id) ?? []) if (!members.has(peerId)) removed.add(peerId);
          for (const peerId of members) removed.delete(peerId);
          removedMembers.set(space.space_id, removed);
          knownMembers.set(space.space_id, members);
          for (const channel of space.channels) {
            for (const p of get().participantsByChannel[channel.channel_id] ?? []) {
              if (!members.has(p.peerId)) removeParticipant(channel.channel_id, p.peerId);
            }
          }
        }
        const active = get().activeHuddle;
        if (!active) return;
        const space = spaces.find((s) => s.space_id === active.spaceId);
        const own = deps.profile()?.peer_id;
        if (!space || (own !== undefined && !space.members.some((m) => m.peer_id === own))) {
          // this device is out of the workspace: nobody there should hear it any longer
          void get().leaveHuddle();
          return;
        }
        for (const peerId of [...huddlePeers.keys()]) {
          if (space.members.some((m) => m.peer_id === peerId)) continue;
          closeHuddlePeer(peerId);
          removeParticipant(active.channelId, peerId);
        }
      },

      forceCleanup() {
        joinTicket += 1;
        closeAllHuddlePeers();
        set({ activeHuddle: null, participantsByChannel: {}, error: null, connectionLost: false });
      },
    };
  });

  deps.sessions.registerSessionEnder(
    'huddle',
    async () => {
      // a join still waiting for its microphone is called off too
      joinTicket += 1;
      if (store.getState().activeHuddle) await store.getState().leaveHuddle();
    },
    () => store.getState().activeHuddle !== null || (joiningTicket !== null && joiningTicket === joinTicket),
  );

  return store;
}

export const useHuddleStore = createHuddleStore();
pageMediaHooks.registerHuddles(() => useHuddleStore.getState());
// Member lists change when the workspace store reloads them.
useSpaceStore.subscribe((state, previous) => {
  if (state.spaces !== previous.spaces) useHuddleStore.getState().syncMembership(state.spaces);
});
