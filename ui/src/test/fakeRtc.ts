// Stand-ins for the web platform's peer connections and capture, enough for the call and huddle
// stores to run their signalling in jsdom.
import type { MediaRuntime } from '../calls/mediaRuntime';

let nextTrackId = 1;

export class FakeTrack {
  readonly id = `track-${nextTrackId++}`;
  enabled = true;
  readyState: MediaStreamTrackState = 'live';
  private readonly ended = new Set<() => void>();
  constructor(
    readonly kind: 'audio' | 'video',
    readonly deviceId = `${kind}-default`,
  ) {}
  stop(): void {
    this.readyState = 'ended';
  }
  addEventListener(type: string, cb: () => void): void {
    if (type === 'ended') this.ended.add(cb);
  }
  removeEventListener(type: string, cb: () => void): void {
    if (type === 'ended') this.ended.delete(cb);
  }
  getSettings(): MediaTrackSettings {
    return { deviceId: this.deviceId };
  }
  /** The user or the system ends the track. */
  end(): void {
    this.stop();
    for (const cb of this.ended) cb();
  }
}

export class FakeStream {
  private tracks: FakeTrack[];
  constructor(tracks: FakeTrack[] = []) {
    this.tracks = [...tracks];
  }
  getTracks(): FakeTrack[] {
    return [...this.tracks];
  }
  getAudioTracks(): FakeTrack[] {
    return this.tracks.filter((t) => t.kind === 'audio');
  }
  getVideoTracks(): FakeTrack[] {
    return this.tracks.filter((t) => t.kind === 'video');
  }
  addTrack(track: FakeTrack): void {
    this.tracks.push(track);
  }
  removeTrack(track: FakeTrack): void {
    this.tracks = this.tracks.filter((t) => t !== track);
  }
}

export class FakeSender {
  constructor(public track: FakeTrack | null) {}
  replaceTrack(track: FakeTrack | null): Promise<void> {
    this.track = track;
    return Promise.resolve();
  }
}

export const FINGERPRINT_SDP = 'v=0\r\na=fingerprint:sha-256 ab:cd:ef:01:23:45:67:89:9a:bc:de:f0:11:22:33:44:55\r\n';

export class FakePeerConnection {
  localDescription: RTCSessionDescriptionInit | null = null;
  remoteDescription: RTCSessionDescriptionInit | null = null;
  iceGatheringState: RTCIceGatheringState = 'complete';
  iceConnectionState: RTCIceConnectionState = 'new';
  connectionState: RTCPeerConnectionState = 'new';
  onconnectionstatechange: (() => void) | null = null;
  onicecandidate: ((event: { candidate: { toJSON(): object } | null }) => void) | null = null;
  ontrack: ((event: { track: FakeTrack; streams: FakeStream[] }) => void) | null = null;
  oniceconnectionstatechange: (() => void) | null = null;
  readonly senders: FakeSender[] = [];
  readonly addedCandidates: RTCIceCandidateInit[] = [];
  closed = false;
  failRemoteDescription: string | null = null;
  private offers = 0;

  constructor(readonly config: RTCConfiguration) {}

  addTrack(track: FakeTrack): FakeSender {
    const sender = new FakeSender(track);
    this.senders.push(sender);
    return sender;
  }
  getSenders(): FakeSender[] {
    return this.senders;
  }
  createOffer(): Promise<RTCSessionDescriptionInit> {
    this.offers += 1;
    return Promise.resolve({ type: 'offer', sdp: `offer-${this.offers}\r\n${FINGERPRINT_SDP}` });
  }
  createAnswer(): Promise<RTCSessionDescriptionInit> {
    return Promise.resolve({ type: 'answer', sdp: `answer\r\n${FINGERPRINT_SDP}` });
  }
  setLocalDescription(description: RTCSessionDescriptionInit): Promise<void> {
    this.localDescription = description;
    return Promise.resolve();
  }
  setRemoteDescription(description: RTCSessionDescriptionInit): Promise<void> {
    if (this.failRemoteDescription !== null) return Promise.reject(new Error(this.failRemoteDescription));
    this.remoteDescription = description;
    return Promise.resolve();
  }
  addIceCandidate(candidate: RTCIceCandidateInit): Promise<void> {
    this.addedCandidates.push(candidate);
    return Promise.resolve();
  }
  addEventListener(): void {}
  removeEventListener(): void {}
  close(): void {
    this.closed = true;
  }

  /** The connection reports a new ICE state. */
  reachIce(state: RTCIceConnectionState): void {
    this.iceConnectionState = state;
    this.oniceconnectionstatechange?.();
  }
  /** The connection as a whole reports a new state. */
  reachConnection(state: RTCPeerConnectionState): void {
    this.connectionState = state;
    this.onconnectionstatechange?.();
  }
  /** The connection gathers a local candidate. */
  gather(candidate: RTCIceCandidateInit): void {
    this.onicecandidate?.({ candidate: { toJSON: () => candidate } });
  }
  /** A remote track arrives. */
  receive(track: FakeTrack): void {
    this.ontrack?.({ track, streams: [new FakeStream([track])] });
  }
}

export class FakeMediaRuntime implements MediaRuntime {
  peerConnections = true;
  capture = true;
  readonly created: FakePeerConnection[] = [];
  readonly captures: FakeStream[] = [];
  captureFailure: string | null = null;
  devices: MediaDeviceInfo[] = [];
  /** New connections keep gathering until the store's gathering limit runs out. */
  slowGathering = false;
  /** Every track any capture handed out, so a test can tell none is left running. */
  readonly capturedTracks: FakeTrack[] = [];
  /** A slow device: capture answers only after this long (on the test's timers). */
  captureDelayMs = 0;
  /** A screen picker that stays open this long before the user picks. */
  pickerDelayMs = 0;

  private handOut(stream: FakeStream, delayMs: number): Promise<MediaStream> {
    this.capturedTracks.push(...stream.getTracks());
    const answer = stream as unknown as MediaStream;
    if (delayMs === 0) return Promise.resolve(answer);
    return new Promise((done) => setTimeout(() => done(answer), delayMs));
  }

  /** Captured tracks nobody stopped. */
  liveTracks(): FakeTrack[] {
    return this.capturedTracks.filter((t) => t.readyState === 'live');
  }

  hasPeerConnections(): boolean {
    return this.peerConnections;
  }
  hasCapture(): boolean {
    return this.capture;
  }
  hasScreenCapture(): boolean {
    return true;
  }
  canListDevices(): boolean {
    return true;
  }
  createPeerConnection(config: RTCConfiguration): RTCPeerConnection {
    const pc = new FakePeerConnection(config);
    if (this.slowGathering) pc.iceGatheringState = 'gathering';
    this.created.push(pc);
    return pc as unknown as RTCPeerConnection;
  }
  getUserMedia(constraints: MediaStreamConstraints): Promise<MediaStream> {
    if (this.captureFailure !== null) return Promise.reject(new Error(this.captureFailure));
    const tracks: FakeTrack[] = constraints.audio ? [new FakeTrack('audio')] : [];
    if (constraints.video) tracks.push(new FakeTrack('video'));
    const stream = new FakeStream(tracks);
    this.captures.push(stream);
    return this.handOut(stream, this.captureDelayMs);
  }
  getDisplayMedia(): Promise<MediaStream> {
    return this.handOut(new FakeStream([new FakeTrack('video', 'screen')]), this.pickerDelayMs);
  }
  enumerateDevices(): Promise<MediaDeviceInfo[]> {
    return Promise.resolve(this.devices);
  }
  newStream(tracks?: MediaStreamTrack[]): MediaStream {
    return new FakeStream((tracks ?? []) as unknown as FakeTrack[]) as unknown as MediaStream;
  }
  newAudioElement(): HTMLAudioElement {
    return { autoplay: false, srcObject: null, play: () => Promise.resolve(), pause: () => {} } as unknown as HTMLAudioElement;
  }
  randomUuid(): string | null {
    return `call-${this.created.length + 1}`;
  }

  get last(): FakePeerConnection {
    const pc = this.created.at(-1);
    if (!pc) throw new Error('no peer connection yet');
    return pc;
  }
}
