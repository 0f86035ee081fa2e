import { create } from 'zustand';
import { isInsideShell, nativeApi } from '../native';
import type {
  CallMedia,
  CallSignalEvent,
  CallSignalKind,
  ContactRecord,
  LocalProfileSummary,
  MessageDirection,
  NetworkStatusDto,
} from '../native/types';
import { useAppStore } from '../store/appStore';
import { pageMediaHooks } from '../store/mediaHooks';
import {
  addQueuedCandidates,
  applyRemoteCandidate,
  closePeerConnection,
  describeLocally,
  errorText,
  iceServersFor,
  isLanOnly,
  LostPeerWatch,
  openPeerConnection,
  stopStreamTracks,
} from './rtc';
import { pageMediaSessionDeps, type MediaSessionDeps } from './sessionDeps';

export type CallPhase = 'idle' | 'outgoing' | 'incoming' | 'connecting' | 'connected';
export type CallOutcome = 'completed' | 'no_answer' | 'missed' | 'declined' | 'busy';

export const CALLS_UNAVAILABLE_TEXT = 'WebRTC audio/video is unavailable in this runtime.';

/** How long an outgoing call waits, an incoming one rings, and the oldest offer that still rings. */
export const RING_TIMEOUT_MS = 45_000;
export const RING_REPEAT_MS = 2_800;
/** How long ICE may stay `disconnected` before the call counts as lost. */
export const CALL_DISCONNECT_GRACE_MS = 10_000;
const FIRST_GATHER_MS = 750;
const RENEGOTIATION_GATHER_MS = 500;

export interface MediaDeviceOption {
  deviceId: string;
  label: string;
}

export interface CallState {
  phase: CallPhase;
  direction: MessageDirection;
  callId: string | null;
  peerId: string | null;
  peerName: string;
  peerVerified: boolean;
  media: CallMedia;
  muted: boolean;
  cameraOff: boolean;
  screenSharing: boolean;
  minimized: boolean;
  connectedAtMs: number | null;
  iceState: string;
  dtlsFingerprintShort: string | null;
  incomingOfferSdp: string | null;
  localStream: MediaStream | null;
  remoteStream: MediaStream | null;
  remoteTrackRev: number;
  audioDevices: MediaDeviceOption[];
  videoDevices: MediaDeviceOption[];
  selectedAudioId: string;
  selectedVideoId: string;
  error: string | null;
}

export interface CallActions {
  startCall(peerId: string, media: CallMedia): Promise<void>;
  acceptIncomingCall(withVideo: boolean): Promise<void>;
  declineIncomingCall(): Promise<void>;
  hangup(): Promise<void>;
  toggleMute(): void;
  toggleCamera(): void;
  toggleScreenShare(): Promise<void>;
  refreshMediaDevices(): Promise<void>;
  switchAudioDevice(deviceId: string): Promise<void>;
  switchVideoDevice(deviceId: string): Promise<void>;
  setMinimized(minimized: boolean): void;
  handleIncomingSignal(signal: CallSignalEvent): Promise<void>;
  /** Ends a call with this peer; resolves once the hang-up (or refusal) has been handed over. */
  endCallWith(peerId: string): Promise<void>;
  forceCleanup(): void;
}

export type CallStore = CallState & CallActions;

/** What the call store reads of the main store. */
export interface CallAppView {
  contacts: ContactRecord[];
  profile: LocalProfileSummary | null;
  network: NetworkStatusDto | null;
  refreshMessagesForPeer(peerId: string): Promise<void>;
}

export interface CallStoreDeps extends MediaSessionDeps {
  api: Pick<typeof nativeApi, 'sendCallSignal' | 'recordCallLog'>;
  insideShell: () => boolean;
  app: () => CallAppView;
}

const initialCallFields = {
  phase: 'idle',
  direction: 'outgoing',
  callId: null,
  peerId: null,
  peerName: '',
  peerVerified: false,
  media: 'audio',
  muted: false,
  cameraOff: false,
  screenSharing: false,
  minimized: false,
  connectedAtMs: null,
  iceState: '',
  dtlsFingerprintShort: null,
  incomingOfferSdp: null,
  localStream: null,
  remoteStream: null,
  remoteTrackRev: 0,
  error: null,
} satisfies Omit<CallState, 'audioDevices' | 'videoDevices' | 'selectedAudioId' | 'selectedVideoId'>;

const AUDIO_CAPTURE: MediaTrackConstraints = { echoCancellation: true, noiseSuppression: true, autoGainControl: true };
const VIDEO_CAPTURE: MediaTrackConstraints = { width: { ideal: 1280 }, height: { ideal: 720 }, facingMode: 'user' };

/** The first 16 hex digits of the SDP's SHA-256 DTLS fingerprint, upper-case; null without one. */
export function shortDtlsFingerprint(sdp: string | null | undefined): string | null {
  if (!sdp) return null;
  const match = /a=fingerprint:sha-256\s+([0-9A-Fa-f:]+)/.exec(sdp);
  if (!match?.[1]) return null;
  return match[1].replace(/:/g, '').slice(0, 16).toUpperCase();
}

/** Media values from a peer: anything but "video" counts as audio. */
function mediaOf(value: unknown): CallMedia {
  return value === 'video' ? 'video' : 'audio';
}

/** Whole seconds of talk, at least one. */
function wholeSeconds(ms: number): number {
  return Math.max(1, Math.floor(ms / 1000));
}

function deviceOptions(devices: MediaDeviceInfo[], kind: MediaDeviceKind, fallback: string): MediaDeviceOption[] {
  return devices
    .filter((d) => d.kind === kind)
    .map((d, i) => ({ deviceId: d.deviceId, label: d.label || `${fallback} ${i + 1}` }));
}

const defaultDeps: CallStoreDeps = {
  api: nativeApi,
  insideShell: isInsideShell,
  app: () => useAppStore.getState(),
  ...pageMediaSessionDeps,
};

/** Builds the one-to-one call store; tests pass fake bindings and a fake media runtime. */
export function createCallStore(overrides: Partial<CallStoreDeps> = {}) {
  const deps: CallStoreDeps = { ...defaultDeps, ...overrides };
  const { api, runtime } = deps;

  // One call exists per page: its connection and timers live beside the observable state.
  let peerConnection: RTCPeerConnection | null = null;
  const pendingCandidates: RTCIceCandidateInit[] = [];
  let displacedCameraTrack: MediaStreamTrack | null = null;
  let screenStream: MediaStream | null = null;
  let ringInterval: ReturnType<typeof setInterval> | undefined;
  let ringTimeout: ReturnType<typeof setTimeout> | undefined;
  let lostPeerWatch: LostPeerWatch | null = null;
  // The call log counts the time media flowed: closed stretches plus the open one, if any.
  let talkMs = 0;
  let talkingSince: number | null = null;

  const store = create<CallStore>()((set, get) => {
    function stopRinging(): void {
      clearInterval(ringInterval);
      clearTimeout(ringTimeout);
      ringInterval = undefined;
      ringTimeout = undefined;
    }

    function startRinging(): void {
      clearInterval(ringInterval);
      deps.chime();
      ringInterval = setInterval(deps.chime, RING_REPEAT_MS);
    }

    function armRingTimeout(onExpiry: () => void): void {
      clearTimeout(ringTimeout);
      ringTimeout = setTimeout(onExpiry, RING_TIMEOUT_MS);
    }

    function resetCall(error: string | null = null): void {
      stopRinging();
      lostPeerWatch?.stop();
      lostPeerWatch = null;
      talkMs = 0;
      talkingSince = null;
      const { localStream, remoteStream } = get();
      stopStreamTracks(localStream);
      stopStreamTracks(remoteStream);
      stopStreamTracks(screenStream);
      screenStream = null;
      try {
        displacedCameraTrack?.stop();
      } catch {
        // already stopped
      }
      displacedCameraTrack = null;
      if (peerConnection) closePeerConnection(peerConnection);
      peerConnection = null;
      pendingCandidates.length = 0;
      set({ ...initialCallFields, error });
    }

    function isCurrent(callId: string): boolean {
      return get().callId === callId;
    }

    function talkResumed(): void {
      talkingSince ??= deps.now();
    }

    function talkPaused(): void {
      if (talkingSince === null) return;
      talkMs += deps.now() - talkingSince;
      talkingSince = null;
    }

    function talkSeconds(): number {
      return wholeSeconds(talkMs + (talkingSince === null ? 0 : deps.now() - talkingSince));
    }

    function send(
      peerId: string,
      callId: string,
      signalKind: CallSignalKind,
      media: CallMedia,
      extra: { sdp?: string; candidateJson?: string } = {},
    ): Promise<string> {
      return api.sendCallSignal({ peerId, callId, signalKind, media, ...extra });
    }

    /** Sends without waiting; a lost control signal is covered by the other side's timeouts. */
    function sendQuietly(...args: Parameters<typeof send>): void {
      send(...args).catch(() => {});
    }

    function recordCallOutcome(
      peerId: string | null,
      direction: MessageDirection,
      media: CallMedia,
      outcome: CallOutcome,
      durationSecs: number,
    ): void {
      if (!peerId || !deps.insideShell()) return;
      void (async () => {
        try {
          await api.recordCallLog({ peerId, direction, media, outcome, durationSecs });
          await deps.app().refreshMessagesForPeer(peerId);
        } catch {
          // the call-log row is a convenience
        }
      })();
    }

    function callIceServers(): RTCIceServer[] {
      const app = deps.app();
      return iceServersFor(isLanOnly(app.network?.transport_mode ?? app.profile?.transport_mode));
    }

    function newCallId(): string {
      const uuid = runtime.randomUuid();
      if (uuid) return uuid;
      const hex = Math.floor(Math.random() * 0x1_0000_0000).toString(16).padStart(8, '0');
      return `call-${deps.now()}-${hex}`;
    }

    /** Captures for a call; null (and the capture released) when the call ended meanwhile. */
    async function captureFor(callId: string, withVideo: boolean): Promise<MediaStream | null> {
      const local = await runtime.getUserMedia({ audio: AUDIO_CAPTURE, video: withVideo ? VIDEO_CAPTURE : false });
      if (!isCurrent(callId) || get().localStream !== null) {
        stopStreamTracks(local);
        return null;
      }
      set({ localStream: local });
      void get().refreshMediaDevices();
      return local;
    }

    function bumpRemoteTrackRev(): void {
      set((s) => ({ remoteTrackRev: s.remoteTrackRev + 1 }));
    }

    /** The peer went away without a word: the call ends as if it had hung up, counting only the talk. */
    function endLostCall(callId: string): void {
      if (!isCurrent(callId)) return;
      talkPaused();
      const s = get();
      if (s.connectedAtMs !== null) recordCallOutcome(s.peerId, s.direction, s.media, 'completed', talkSeconds());
      resetCall();
    }

    function createCallPeerConnection(peerId: string, callId: string, media: CallMedia, local: MediaStream): RTCPeerConnection {
      const watch = new LostPeerWatch(CALL_DISCONNECT_GRACE_MS, () => endLostCall(callId));
      lostPeerWatch = watch;
      const { pc, remote } = openPeerConnection(runtime, {
        iceServers: callIceServers(),
        local,
        onRemoteTracks(added) {
          for (const track of added) track.addEventListener('ended', bumpRemoteTrackRev);
          set((s) => ({ remoteStream: remote, remoteTrackRev: s.remoteTrackRev + 1 }));
        },
        onLocalCandidate(json) {
          const { phase } = get();
          if (!isCurrent(callId) || (phase !== 'outgoing' && phase !== 'connecting' && phase !== 'connected')) return;
          sendQuietly(peerId, callId, 'ice_candidate', media, { candidateJson: json });
        },
        onIceState(state) {
          if (!isCurrent(callId)) return;
          set({ iceState: state });
          if (state === 'connected' || state === 'completed') {
            stopRinging();
            talkResumed();
            set((s) => ({ phase: 'connected', connectedAtMs: s.connectedAtMs ?? deps.now() }));
          } else if (state === 'disconnected') {
            talkPaused();
          }
          watch.iceState(state);
        },
        onConnectionState(state) {
          watch.connectionState(state);
        },
        onTransportState(state) {
          watch.transportState(state);
        },
      });
      peerConnection = pc;
      set({ remoteStream: remote });
      return pc;
    }

    /** Ends the call for the remote party's or the user's reasons, recording what happened. */
    function finishCall(outcomeIfNeverConnected: CallOutcome): void {
      const s = get();
      if (s.connectedAtMs !== null) {
        recordCallOutcome(s.peerId, s.direction, s.media, 'completed', talkSeconds());
      } else {
        recordCallOutcome(s.peerId, s.direction, s.media, outcomeIfNeverConnected, 0);
      }
      resetCall();
    }

    async function renegotiate(event: CallSignalEvent, pc: RTCPeerConnection): Promise<void> {
      try {
        await pc.setRemoteDescription({ type: 'offer', sdp: event.sdp ?? '' });
        const sdp = await describeLocally(pc, 'answer', RENEGOTIATION_GATHER_MS);
        const media = mediaOf(event.media);
        await send(event.peer_id, event.call_id, 'answer', media, { sdp });
        if (media === 'video' && get().media !== 'video') set({ media: 'video' });
      } catch (reason) {
        set({ error: errorText(reason) });
      }
    }

    function ringIncoming(event: CallSignalEvent, ring = true): void {
      const contact = deps.app().contacts.find((c) => c.peer_id === event.peer_id);
      const media = mediaOf(event.media);
      pendingCandidates.length = 0;
      set({
        phase: 'incoming',
        direction: 'incoming',
        callId: event.call_id,
        peerId: event.peer_id,
        peerName: contact?.display_name ?? event.peer_id.slice(0, 14),
        peerVerified: contact?.verification_status === 'verified',
        media,
        incomingOfferSdp: event.sdp,
        dtlsFingerprintShort: shortDtlsFingerprint(event.sdp),
        minimized: false,
        error: null,
      });
      if (ring && !contact?.is_muted) startRinging();
      const callId = event.call_id;
      armRingTimeout(() => {
        if (!isCurrent(callId) || get().phase !== 'incoming') return;
        recordCallOutcome(event.peer_id, 'incoming', media, 'missed', 0);
        resetCall();
      });
    }

    async function applyOffer(event: CallSignalEvent): Promise<void> {
      const s = get();
      const sameCall = s.callId === event.call_id && s.peerId === event.peer_id;
      if (sameCall && peerConnection && event.sdp && (s.phase === 'connected' || s.phase === 'connecting')) {
        await renegotiate(event, peerConnection);
        return;
      }
      if (event.sent_at_ms < deps.now() - RING_TIMEOUT_MS) return;
      if (s.phase === 'outgoing' && s.peerId === event.peer_id && !sameCall) {
        await settleCrossedCalls(event);
        return;
      }
      if (s.phase !== 'idle') {
        if (!sameCall) sendQuietly(event.peer_id, event.call_id, 'busy', mediaOf(event.media));
        return;
      }
      ringIncoming(event);
    }

    /**
     * Two contacts who call each other at once each receive the other's offer while ringing out.
     * Both settle it the same way, as the huddle does: the call of the smaller peer id stands, so
     * that side ignores the crossing offer while the other drops its own call and answers.
     */
    async function settleCrossedCalls(event: CallSignalEvent): Promise<void> {
      const own = deps.app().profile?.peer_id;
      if (own !== undefined && own < event.peer_id) return;
      const { callId, media } = get();
      // Should the other side have dropped its call meanwhile, ours must not ring there later.
      if (callId) sendQuietly(event.peer_id, callId, 'hangup', media);
      resetCall();
      ringIncoming(event, false);
      await get().acceptIncomingCall(media === 'video' && mediaOf(event.media) === 'video');
    }

    async function applyAnswer(event: CallSignalEvent, pc: RTCPeerConnection): Promise<void> {
      stopRinging();
      // An answer to a renegotiation arrives while media already flows: the call stays connected.
      set((s) => ({
        phase: s.phase === 'connected' ? 'connected' : 'connecting',
        dtlsFingerprintShort: shortDtlsFingerprint(event.sdp),
      }));
      try {
        await pc.setRemoteDescription({ type: 'answer', sdp: event.sdp ?? '' });
        await addQueuedCandidates(pc, pendingCandidates);
      } catch (reason) {
        if (isCurrent(event.call_id)) resetCall(errorText(reason));
      }
    }

    /**
     * The user refuses or hangs up. The call ends here at once; the returned promise settles when
     * the signal has been handed over (or failed).
     */
    function endByUser(kind: 'reject' | 'hangup'): Promise<unknown> {
      const { callId, peerId, media, direction } = get();
      if (!callId || !peerId) {
        resetCall();
        return Promise.resolve();
      }
      if (kind === 'reject') {
        const refused = send(peerId, callId, 'reject', media);
        recordCallOutcome(peerId, 'incoming', media, 'declined', 0);
        resetCall();
        return refused;
      }
      const hungUp = send(peerId, callId, 'hangup', media);
      finishCall(direction === 'outgoing' ? 'no_answer' : 'missed');
      return hungUp;
    }

    async function replaceSenderTrack(kind: 'audio' | 'video', track: MediaStreamTrack | null): Promise<void> {
      const sender = peerConnection?.getSenders().find((x) => x.track?.kind === kind);
      if (sender) await sender.replaceTrack(track);
    }

    async function stopScreenShare(): Promise<void> {
      stopStreamTracks(screenStream);
      screenStream = null;
      const camera = displacedCameraTrack;
      try {
        const sender = peerConnection?.getSenders().find((x) => x.track?.kind === 'video' || x.track === null);
        if (sender) await sender.replaceTrack(camera);
      } catch {
        // the peer keeps its last picture
      }
      displacedCameraTrack = null;
      set({ screenSharing: false, cameraOff: camera === null });
    }

    /** The call is still the one an action started on, with the same connection. */
    function stillOn(callId: string, pc: RTCPeerConnection): boolean {
      return isCurrent(callId) && peerConnection === pc;
    }

    async function startScreenShare(pc: RTCPeerConnection, peerId: string, callId: string): Promise<void> {
      if (!runtime.hasScreenCapture()) return;
      const stream = await runtime.getDisplayMedia({ video: true });
      const [screenTrack] = stream.getVideoTracks();
      // The picker may stay open past the end of the call, or while another share began.
      if (!screenTrack || !stillOn(callId, pc) || screenStream !== null) {
        stopStreamTracks(stream);
        return;
      }
      screenStream = stream;
      const videoSender = pc.getSenders().find((x) => x.track?.kind === 'video');
      if (videoSender) {
        displacedCameraTrack = videoSender.track;
        await videoSender.replaceTrack(screenTrack);
      } else {
        pc.addTrack(screenTrack, stream);
        const sdp = await describeLocally(pc, 'offer', RENEGOTIATION_GATHER_MS);
        if (sdp !== '') await send(peerId, callId, 'offer', 'video', { sdp });
      }
      // A call that ended meanwhile has released the screen with everything else.
      if (!stillOn(callId, pc)) return;
      screenTrack.addEventListener('ended', () => {
        if (get().screenSharing && screenStream === stream) void stopScreenShare();
      });
      set({ screenSharing: true, media: 'video', cameraOff: false });
    }

    /** Puts a new capture track on the connection and into the local stream in place of the old ones. */
    async function switchDevice(kind: 'audio' | 'video', deviceId: string): Promise<MediaStreamTrack | null> {
      const pc = peerConnection;
      const { callId } = get();
      if (!pc || !callId || !runtime.hasCapture() || deviceId === '') return null;
      const constraints: MediaStreamConstraints =
        kind === 'audio'
          ? { audio: { deviceId: { exact: deviceId }, echoCancellation: true, noiseSuppression: true } }
          : { video: { deviceId: { exact: deviceId }, width: { ideal: 1280 }, height: { ideal: 720 } } };
      const captured = await runtime.getUserMedia(constraints);
      const [track] = kind === 'audio' ? captured.getAudioTracks() : captured.getVideoTracks();
      // A slow device may open after the call ended: nothing would ever stop it then.
      if (!track || !stillOn(callId, pc)) {
        stopStreamTracks(captured);
        return null;
      }
      track.enabled = kind === 'audio' ? !get().muted : !get().cameraOff;
      try {
        await replaceSenderTrack(kind, track);
      } catch (reason) {
        track.stop();
        throw reason;
      }
      if (!stillOn(callId, pc)) {
        track.stop();
        return null;
      }
      const local = get().localStream;
      if (local) {
        for (const old of kind === 'audio' ? local.getAudioTracks() : local.getVideoTracks()) {
          old.stop();
          local.removeTrack(old);
        }
        local.addTrack(track);
      }
      return track;
    }

    return {
      ...initialCallFields,
      audioDevices: [],
      videoDevices: [],
      selectedAudioId: '',
      selectedVideoId: '',

      async startCall(peerId, requested) {
        if (get().phase !== 'idle') return;
        const contact = deps.app().contacts.find((c) => c.peer_id === peerId);
        if (!contact || contact.is_self_notes || contact.is_blocked) return;
        if (!runtime.hasPeerConnections() || !runtime.hasCapture()) {
          set({ error: CALLS_UNAVAILABLE_TEXT });
          return;
        }
        await deps.sessions.endOtherSession('call');
        if (get().phase !== 'idle') return;
        const media = mediaOf(requested);
        const callId = newCallId();
        set({
          ...initialCallFields,
          phase: 'outgoing',
          direction: 'outgoing',
          callId,
          peerId,
          peerName: contact.display_name,
          peerVerified: contact.verification_status === 'verified',
          media,
          cameraOff: media === 'audio',
          iceState: 'new',
        });
        try {
          const local = await captureFor(callId, media === 'video');
          if (!local) return;
          const pc = createCallPeerConnection(peerId, callId, media, local);
          const sdp = await describeLocally(pc, 'offer', FIRST_GATHER_MS);
          // A hang-up during gathering has already told the peer; a late offer would ring it again.
          if (!isCurrent(callId)) return;
          await send(peerId, callId, 'offer', media, { sdp });
          if (!isCurrent(callId)) return;
          stopRinging();
          armRingTimeout(() => {
            if (!isCurrent(callId) || get().phase !== 'outgoing') return;
            sendQuietly(peerId, callId, 'hangup', media);
            recordCallOutcome(peerId, 'outgoing', media, 'no_answer', 0);
            resetCall();
          });
        } catch (reason) {
          if (isCurrent(callId)) resetCall(errorText(reason));
        }
      },

      async acceptIncomingCall(withVideo) {
        const s = get();
        if (s.phase !== 'incoming' || !s.callId || !s.peerId || !s.incomingOfferSdp) return;
        const { callId, peerId, incomingOfferSdp } = s;
        stopRinging();
        await deps.sessions.endOtherSession('call');
        if (!isCurrent(callId) || get().phase !== 'incoming') return;
        const media: CallMedia = withVideo ? 'video' : 'audio';
        set({ phase: 'connecting', media, cameraOff: !withVideo, error: null });
        try {
          const local = await captureFor(callId, withVideo);
          if (!local) return;
          const pc = createCallPeerConnection(peerId, callId, media, local);
          await pc.setRemoteDescription({ type: 'offer', sdp: incomingOfferSdp });
          await addQueuedCandidates(pc, pendingCandidates);
          const sdp = await describeLocally(pc, 'answer', FIRST_GATHER_MS);
          if (!isCurrent(callId)) return;
          await send(peerId, callId, 'answer', media, { sdp });
        } catch (reason) {
          if (isCurrent(callId)) resetCall(errorText(reason));
        }
      },

      async declineIncomingCall() {
        // A lost refusal is covered by the caller's own timeout.
        endByUser('reject').catch(() => {});
      },

      async hangup() {
        endByUser('hangup').catch(() => {});
      },

      async endCallWith(peerId) {
        const s = get();
        if (s.phase === 'idle' || s.peerId !== peerId) return;
        await endByUser(s.phase === 'incoming' ? 'reject' : 'hangup').catch(() => {});
      },

      toggleMute() {
        const muted = !get().muted;
        for (const track of get().localStream?.getAudioTracks() ?? []) track.enabled = !muted;
        set({ muted });
      },

      toggleCamera() {
        const cameraOff = !get().cameraOff;
        for (const track of get().localStream?.getVideoTracks() ?? []) track.enabled = !cameraOff;
        set({ cameraOff });
      },

      async toggleScreenShare() {
        const { peerId, callId, phase, screenSharing } = get();
        const pc = peerConnection;
        if (!pc || !peerId || !callId || (phase !== 'connected' && phase !== 'connecting')) return;
        try {
          if (screenSharing) await stopScreenShare();
          else await startScreenShare(pc, peerId, callId);
        } catch {
          // a cancelled picker or a refused capture leaves the call as it was
        }
      },

      async refreshMediaDevices() {
        if (!runtime.canListDevices()) return;
        try {
          const devices = await runtime.enumerateDevices();
          const audioDevices = deviceOptions(devices, 'audioinput', 'Microphone');
          const videoDevices = deviceOptions(devices, 'videoinput', 'Camera');
          const local = get().localStream;
          const audioTrackId = local?.getAudioTracks()[0]?.getSettings().deviceId;
          const videoTrackId = local?.getVideoTracks()[0]?.getSettings().deviceId;
          set({
            audioDevices,
            videoDevices,
            selectedAudioId: audioTrackId || audioDevices[0]?.deviceId || '',
            selectedVideoId: videoTrackId || videoDevices[0]?.deviceId || '',
          });
        } catch {
          // the picker keeps its last list
        }
      },

      async switchAudioDevice(deviceId) {
        try {
          if (await switchDevice('audio', deviceId)) set({ selectedAudioId: deviceId });
        } catch {
          // the current microphone stays
        }
      },

      async switchVideoDevice(deviceId) {
        try {
          const track = await switchDevice('video', deviceId);
          if (!track) return;
          const local = get().localStream;
          set({ selectedVideoId: deviceId, ...(local ? { localStream: runtime.newStream(local.getTracks()) } : {}) });
        } catch {
          // the current camera stays
        }
      },

      setMinimized(minimized) {
        set({ minimized });
      },

      async handleIncomingSignal(event) {
        if (event.signal_kind === 'offer') {
          await applyOffer(event);
          return;
        }
        // Control signals count only from the party of the current call.
        const s = get();
        if (s.callId === null || event.call_id !== s.callId || event.peer_id !== s.peerId) return;
        const pc = peerConnection;
        switch (event.signal_kind) {
          case 'answer':
            if (event.sdp && pc) await applyAnswer(event, pc);
            return;
          case 'ice_candidate':
            // A ringing call has no connection yet: its candidates wait for the answer to be built.
            if (event.candidate_json) await applyRemoteCandidate(pc, pendingCandidates, event.candidate_json);
            return;
          case 'reject':
            finishCall('declined');
            return;
          case 'busy':
            finishCall('busy');
            return;
          case 'hangup':
            finishCall(s.direction === 'incoming' ? 'missed' : 'no_answer');
            return;
          default:
            return;
        }
      },

      forceCleanup() {
        resetCall();
      },
    };
  });

  deps.sessions.registerSessionEnder(
    'call',
    async () => {
      const { phase, declineIncomingCall, hangup } = store.getState();
      if (phase === 'incoming') await declineIncomingCall();
      else if (phase !== 'idle') await hangup();
    },
    // A ringing call holds no microphone: only a call being placed or answered keeps a huddle out.
    () => {
      const { phase } = store.getState();
      return phase === 'outgoing' || phase === 'connecting' || phase === 'connected';
    },
  );

  return store;
}

export const useCallStore = createCallStore();
pageMediaHooks.registerCalls(() => useCallStore.getState());
