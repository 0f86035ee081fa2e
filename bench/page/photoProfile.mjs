// A year of photos, made through the real program's own commands: Ada's Note to Self holds a voice
// note and then 200 photos of 4 MiB each (as heavy as a phone's; see tests/e2e/media.mjs). The made
// home is kept under build/ and reused.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { noisePhoto, voiceNote } from '../../tests/e2e/media.mjs';
import { cachedProfile, startCommandPerson, stopPerson } from './largeProfile.mjs';

export const PHOTO_PROFILE_VERSION = 1;
export const PHOTOS = 200;

const attachmentOf = (filename, mimeType, bytes) => ({ filename, mime_type: mimeType, data_b64: bytes.toString('base64') });

/** The cached profile (made when missing): { dir, selfPeerId, photos }, where `dir` holds the home "ada". */
export function photoProfile(browser, cacheRoot) {
  return cachedProfile(join(cacheRoot, `page-bench-photos-v${PHOTO_PROFILE_VERSION}`), async (work) => {
    mkdirSync(join(work, 'ada'));
    const ada = await startCommandPerson(browser, join(work, 'ada'));
    try {
      await ada.commands.invoke('initialize_vault', { displayName: 'Ada', transportMode: 'server_only', relayUrl: 'http://127.0.0.1:1/api/quorvane' });
      const self = await ada.commands.invoke('open_self_notes');
      const send = (text, attachment) => ada.commands.invoke('send_dm_rich', { peerId: self.peer_id, text, replyToMsgId: null, attachment });
      await send('voice', attachmentOf('voice.wav', 'audio/wav', voiceNote()));
      console.log(`profile: ${PHOTOS} photos…`);
      for (let i = 1; i <= PHOTOS; i += 1) await send(`photo ${i}`, attachmentOf(`photo-${i}.png`, 'image/png', noisePhoto()));
      return { selfPeerId: self.peer_id, photos: PHOTOS };
    } finally {
      await stopPerson(ada);
    }
  });
}
