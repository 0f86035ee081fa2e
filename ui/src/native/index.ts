export { nativeApi, type NativeApi } from './nativeApi';
export { spaceApi, type SpaceApi } from './spaceApi';
export { hostedRelayUrl, localRelayUrl } from './relayPresets';
export {
  fetchAttachmentContent,
  isInsideShell,
  openFileDialog,
  saveFileDialog,
  openExternalUrl,
  setWindowTitle,
  type Unsubscribe,
} from './shell';
export type * from './types';
