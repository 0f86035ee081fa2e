// The web platform's real-time media facilities, behind one seam so the stores can run against
// fakes. Some web views (for example WebKitGTK builds without WebRTC) lack peer connections
// entirely; the stores ask before they start anything.

export interface MediaRuntime {
  hasPeerConnections(): boolean;
  hasCapture(): boolean;
  hasScreenCapture(): boolean;
  canListDevices(): boolean;
  createPeerConnection(config: RTCConfiguration): RTCPeerConnection;
  getUserMedia(constraints: MediaStreamConstraints): Promise<MediaStream>;
  getDisplayMedia(constraints: DisplayMediaStreamOptions): Promise<MediaStream>;
  enumerateDevices(): Promise<MediaDeviceInfo[]>;
  newStream(tracks?: MediaStreamTrack[]): MediaStream;
  newAudioElement(): HTMLAudioElement;
  randomUuid(): string | null;
}

function mediaDevices(): MediaDevices | undefined {
  return typeof navigator === 'undefined' ? undefined : navigator.mediaDevices;
}

export const browserMediaRuntime: MediaRuntime = {
  hasPeerConnections: () => typeof RTCPeerConnection === 'function',
  hasCapture: () => typeof mediaDevices()?.getUserMedia === 'function',
  hasScreenCapture: () => typeof mediaDevices()?.getDisplayMedia === 'function',
  canListDevices: () => typeof mediaDevices()?.enumerateDevices === 'function',
  createPeerConnection: (config) => new RTCPeerConnection(config),
  getUserMedia: (constraints) => mediaDevices()!.getUserMedia(constraints),
  getDisplayMedia: (constraints) => mediaDevices()!.getDisplayMedia(constraints),
  enumerateDevices: () => mediaDevices()!.enumerateDevices(),
  newStream: (tracks) => (tracks ? new MediaStream(tracks) : new MediaStream()),
  newAudioElement: () => {
    const audio = document.createElement('audio');
    audio.autoplay = true;
    return audio;
  },
  randomUuid: () => (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function' ? crypto.randomUUID() : null),
};
