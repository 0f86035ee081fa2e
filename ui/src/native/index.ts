export { nativeApi, type NativeApi } from './nativeApi';
export { spaceApi, type SpaceApi } from './spaceApi';
export { hostedRelayUrl, localRelayUrl } from './relayPresets';
export {
  CONNECTION_CLOSED_ERROR,
  DISCONNECTED_EVENT,
  RECONNECTED_EVENT,
  fetchAttachmentContent,
  isInsideShell,
  openFileDialog,
  saveFileDialog,
  openExternalUrl,
  setWindowTitle,
  type AttachmentRefusal,
  type Unsubscribe,
} from './shell';
export type * from './types';
