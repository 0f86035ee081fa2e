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

/** The DTLS transport every sender of a fake connection shares (one bundle). */
export class FakeDtlsTransport {
  state: RTCDtlsTransportState = 'new';
  private readonly listeners = new Set<() => void>();
  addEventListener(type: string, cb: () => void): void {
    if (type === 'statechange') this.listeners.add(cb);
  }
  removeEventListener(_type: string, cb: () => void): void {
    this.listeners.delete(cb);
  }
  reach(state: RTCDtlsTransportState): void {
    this.state = state;
    for (const cb of [...this.listeners]) cb();
  }
}

export class FakeSender {
  transport: FakeDtlsTransport | null = null;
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
  signalingState: RTCSignalingState = 'stable';
  readonly dtls = new FakeDtlsTransport();
  private readonly listeners = new Map<string, Set<() => void>>();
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
    // like the browser's, a sender has its transport once a description is set
    if (this.signalingState !== 'stable' || this.remoteDescription) sender.transport = this.dtls;
    return sender;
  }
  getSenders(): FakeSender[] {
    return this.senders;
  }
  getReceivers(): { transport: FakeDtlsTransport | null }[] {
    return [];
  }
  createOffer(): Promise<RTCSessionDescriptionInit> {
    this.offers += 1;
    return Promise.resolve({ type: 'offer', sdp: `offer-${this.offers}\r\n${FINGERPRINT_SDP}` });
  }
  createAnswer(): Promise<RTCSessionDescriptionInit> {
    return Promise.resolve({ type: 'answer', sdp: `answer\r\n${FINGERPRINT_SDP}` });
  }
  setLocalDescription(description: RTCSessionDescriptionInit): Promise<void> {
    if (description.type === 'answer' ? this.signalingState !== 'have-remote-offer' : this.signalingState !== 'stable') {
      return Promise.reject(new Error(`Called in wrong state: ${this.signalingState}`));
    }
    this.localDescription = description;
    this.describe(description.type === 'offer' ? 'have-local-offer' : 'stable');
    return Promise.resolve();
  }
  setRemoteDescription(description: RTCSessionDescriptionInit): Promise<void> {
    if (this.failRemoteDescription !== null) return Promise.reject(new Error(this.failRemoteDescription));
    if (description.type === 'answer' ? this.signalingState !== 'have-local-offer' : this.signalingState !== 'stable') {
      return Promise.reject(new Error(`Called in wrong state: ${this.signalingState}`));
    }
    this.remoteDescription = description;
    this.describe(description.type === 'offer' ? 'have-remote-offer' : 'stable');
    return Promise.resolve();
  }
  private describe(state: RTCSignalingState): void {
    this.signalingState = state;
    for (const sender of this.senders) sender.transport = this.dtls;
    this.emit('signalingstatechange');
  }
  private emit(type: string): void {
    for (const cb of [...(this.listeners.get(type) ?? [])]) cb();
  }
  addIceCandidate(candidate: RTCIceCandidateInit): Promise<void> {
    this.addedCandidates.push(candidate);
    return Promise.resolve();
  }
  addEventListener(type: string, cb: () => void): void {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type)!.add(cb);
  }
  removeEventListener(type: string, cb: () => void): void {
    this.listeners.get(type)?.delete(cb);
  }
  close(): void {
    this.closed = true;
    this.signalingState = 'closed';
  }
  /** The DTLS transport under the media reports a new state (`closed`: the peer's page went away). */
  reachTransport(state: RTCDtlsTransportState): void {
    this.dtls.reach(state);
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
    this.emit('connectionstatechange');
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
