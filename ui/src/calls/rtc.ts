import type { TransportMode } from '../native/types';
import type { MediaRuntime } from './mediaRuntime';

/** Public STUN servers for calls and huddles outside serverless mode. */
export const PUBLIC_STUN_SERVERS: readonly RTCIceServer[] = [
  { urls: 'stun:stun.l.google.com:19302' },
  { urls: 'stun:stun.cloudflare.com:3478' },
];

/** Serverless mode keeps media on the local network: host candidates only. */
export function iceServersFor(lanOnly: boolean): RTCIceServer[] {
  return lanOnly ? [] : PUBLIC_STUN_SERVERS.map((server) => ({ ...server }));
}

export function isLanOnly(mode: TransportMode | null | undefined): boolean {
  return mode === 'lan_only';
}

/**
 * Resolves once ICE gathering is complete or after `limitMs`, whichever comes first, so the SDP
 * sent carries the candidates found so far.
 */
export function waitForIceGathering(pc: RTCPeerConnection, limitMs: number): Promise<void> {
  if (pc.iceGatheringState === 'complete') return Promise.resolve();
  return new Promise((resolve) => {
    const finish = () => {
      clearTimeout(timer);
      pc.removeEventListener('icegatheringstatechange', onChange);
      resolve();
    };
    const onChange = () => {
      if (pc.iceGatheringState === 'complete') finish();
    };
    const timer = setTimeout(finish, limitMs);
    pc.addEventListener('icegatheringstatechange', onChange);
  });
}

/** The SDP to send: the local description's (with gathered candidates), else the one created. */
export function localSdp(pc: RTCPeerConnection, created: RTCSessionDescriptionInit): string {
  return pc.localDescription?.sdp || created.sdp || '';
}

/**
 * Creates an offer, or the answer to the remote offer already set, makes it the local description
 * and waits for candidates: returns the SDP to send.
 */
export async function describeLocally(pc: RTCPeerConnection, type: 'offer' | 'answer', gatherLimitMs: number): Promise<string> {
  const created = type === 'offer' ? await pc.createOffer() : await pc.createAnswer();
  await pc.setLocalDescription(created);
  await waitForIceGathering(pc, gatherLimitMs);
  return localSdp(pc, created);
}

/** How a store hears from the connection it opens. */
export interface PeerWiring {
  iceServers: RTCIceServer[];
  /** The capture whose tracks the connection sends. */
  local: MediaStream | null;
  /** Which remote tracks join the remote stream; every one when absent. */
  takesTrack?: (track: MediaStreamTrack) => boolean;
  /** After a track event; `added` holds the tracks new to the remote stream. */
  onRemoteTracks(added: MediaStreamTrack[]): void;
  /** A gathered local candidate, as the JSON text to send. */
  onLocalCandidate(json: string): void;
  onIceState(state: RTCIceConnectionState): void;
  /** The connection as a whole (ICE and DTLS); Chromium reports a vanished peer here first. */
  onConnectionState(state: RTCPeerConnectionState): void;
  /**
   * The DTLS transport under the media. A peer whose page closes or reloads says so at once with
   * its close alert (`closed`), long before ICE notices the silence; the connection's own state
   * keeps showing `connected` then.
   */
  onTransportState?(state: RTCDtlsTransportState): void;
}

/** Follows the DTLS transports of a connection's senders and receivers as they appear. */
function watchTransports(pc: RTCPeerConnection, report: (state: RTCDtlsTransportState) => void): void {
  const watched = new Set<RTCDtlsTransport>();
  const follow = () => {
    const transports = [...pc.getSenders(), ...pc.getReceivers()].map((x) => x.transport);
    for (const transport of transports) {
      if (!transport || watched.has(transport)) continue;
      watched.add(transport);
      transport.addEventListener('statechange', () => {
        // our own close ends the transport too: only a live connection hears from its peer
        if (pc.signalingState !== 'closed') report(transport.state);
      });
    }
  };
  pc.addEventListener('connectionstatechange', follow);
  pc.addEventListener('signalingstatechange', follow);
}

/** Opens a connection sending the local tracks and collecting the remote ones into one stream. */
export function openPeerConnection(runtime: MediaRuntime, wiring: PeerWiring): { pc: RTCPeerConnection; remote: MediaStream } {
  const pc = runtime.createPeerConnection({ iceServers: wiring.iceServers });
  const remote = runtime.newStream();
  const { local } = wiring;
  for (const track of local?.getTracks() ?? []) pc.addTrack(track, local!);

  pc.ontrack = (event) => {
    const incoming = [...event.streams.flatMap((s) => s.getTracks()), event.track];
    const added: MediaStreamTrack[] = [];
    for (const track of incoming) {
      if (wiring.takesTrack && !wiring.takesTrack(track)) continue;
      if (remote.getTracks().some((t) => t.id === track.id)) continue;
      remote.addTrack(track);
      added.push(track);
    }
    wiring.onRemoteTracks(added);
  };
  pc.onicecandidate = (event) => {
    if (event.candidate) wiring.onLocalCandidate(candidateJson(event.candidate));
  };
  pc.oniceconnectionstatechange = () => wiring.onIceState(pc.iceConnectionState);
  pc.onconnectionstatechange = () => wiring.onConnectionState(pc.connectionState);
  const { onTransportState } = wiring;
  if (onTransportState && typeof pc.getSenders === 'function') watchTransports(pc, (state) => onTransportState(state));
  return { pc, remote };
}

/** Stops every track of a stream; a track that refuses is skipped. */
export function stopStreamTracks(stream: MediaStream | null | undefined): void {
  if (!stream) return;
  for (const track of stream.getTracks()) {
    try {
      track.stop();
    } catch {
      // already gone
    }
  }
}

/** Detaches the handlers the stores install and closes the connection. */
export function closePeerConnection(pc: RTCPeerConnection): void {
  pc.onicecandidate = null;
  pc.ontrack = null;
  pc.oniceconnectionstatechange = null;
  pc.onconnectionstatechange = null;
  try {
    pc.close();
  } catch {
    // closing twice is harmless
  }
}

/** The JSON text of a local candidate in its standard serialisation. */
export function candidateJson(candidate: RTCIceCandidate): string {
  return JSON.stringify(typeof candidate.toJSON === 'function' ? candidate.toJSON() : candidate);
}

/** A remote candidate's JSON text, or null when it is not a JSON object. */
export function parseCandidate(text: string): RTCIceCandidateInit | null {
  try {
    const parsed: unknown = JSON.parse(text);
    return typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed) ? (parsed as RTCIceCandidateInit) : null;
  } catch {
    return null;
  }
}

/** Remote candidates kept while no remote description exists; a peer cannot grow the queue further. */
export const MAX_PENDING_CANDIDATES = 256;

/** Queues a candidate that arrived before the remote description, within the bound. */
export function queueCandidate(queue: RTCIceCandidateInit[], candidate: RTCIceCandidateInit): void {
  if (queue.length < MAX_PENDING_CANDIDATES) queue.push(candidate);
}

/** Adds candidates that waited for the remote description; each failure is skipped. */
export async function addQueuedCandidates(pc: RTCPeerConnection, queue: RTCIceCandidateInit[]): Promise<void> {
  for (const candidate of queue.splice(0)) {
    try {
      await pc.addIceCandidate(candidate);
    } catch {
      // a stale candidate does not stop the others
    }
  }
}

/** Applies a remote candidate's JSON text, or queues it while the connection has no remote description. */
export async function applyRemoteCandidate(
  pc: RTCPeerConnection | null,
  queue: RTCIceCandidateInit[],
  text: string,
): Promise<void> {
  const candidate = parseCandidate(text);
  if (!candidate) return;
  if (!pc?.remoteDescription) {
    queueCandidate(queue, candidate);
    return;
  }
  try {
    await pc.addIceCandidate(candidate);
  } catch {
    // a candidate the connection cannot use
  }
}

/** Why a connection was given up: the peer closed it (`gone`) or the road to it died (`lost`). */
export type LostReason = 'gone' | 'lost';

/**
 * Ends a connection whose peer has gone: at once when the peer's DTLS transport closes (its page
 * went away) or the connection fails, or when ICE stays `disconnected` past a grace (a short
 * network blip recovers within it).
 */
export class LostPeerWatch {
  private timer: ReturnType<typeof setTimeout> | undefined;
  private over = false;

  constructor(
    private readonly graceMs: number,
    private readonly onLost: (reason: LostReason) => void,
  ) {}

  iceState(state: RTCIceConnectionState): void {
    if (state === 'disconnected') {
      this.timer ??= setTimeout(() => {
        this.timer = undefined;
        this.lost('lost');
      }, this.graceMs);
    } else if (state === 'failed') {
      this.lost('lost');
    } else if (state === 'closed') {
      this.lost('gone');
    } else {
      this.stopTimer();
    }
  }

  connectionState(state: RTCPeerConnectionState): void {
    if (state === 'failed') this.lost('lost');
  }

  transportState(state: RTCDtlsTransportState): void {
    if (state === 'closed') this.lost('gone');
    else if (state === 'failed') this.lost('lost');
  }

  stop(): void {
    this.over = true;
    this.stopTimer();
  }

  /** Reports once: the first verdict stands. */
  private lost(reason: LostReason): void {
    if (this.over) return;
    this.stop();
    this.onLost(reason);
  }

  private stopTimer(): void {
    clearTimeout(this.timer);
    this.timer = undefined;
  }
}

export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}
