import type { TransportMode } from '../native/types';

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

export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}
