// A long history, made through the real program's own commands: Ada's Note to Self holds 50,000
// messages (the light markup of the page benchmark's conversation, written a few at a time). The
// made home is kept under build/ and reused.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { cachedProfile, startCommandPerson, stopPerson } from './largeProfile.mjs';

export const LONG_HISTORY_PROFILE_VERSION = 1;
export const LONG_HISTORY_MESSAGES = 50_000;
const BATCH = 1000;

const forms = [
  (i) => `note ${i}: the **harbour** plan is _on_ for Tuesday, see https://example.org/plan/${i}`,
  (i) => `line one of ${i}\nline two with \`inline code\` and ~~struck~~ words\nline three`,
  (i) => `${i}: short`,
  (i) => `A longer note ${i} that wraps over several lines in the list because it just keeps going, with **bold** and *italic* parts.`,
];

/** The cached profile (made when missing): { dir, selfPeerId, messages }, where `dir` holds the home "ada". */
export function longHistoryProfile(browser, cacheRoot) {
  return cachedProfile(join(cacheRoot, `page-bench-long-history-v${LONG_HISTORY_PROFILE_VERSION}`), async (work) => {
    mkdirSync(join(work, 'ada'));
    const ada = await startCommandPerson(browser, join(work, 'ada'));
    try {
      await ada.commands.invoke('initialize_vault', { displayName: 'Ada', transportMode: 'server_only', relayUrl: 'http://127.0.0.1:1/api/quorvane' });
      const self = await ada.commands.invoke('open_self_notes');
      for (let from = 0; from < LONG_HISTORY_MESSAGES; from += BATCH) {
        const calls = [];
        for (let i = from; i < Math.min(from + BATCH, LONG_HISTORY_MESSAGES); i += 1) {
          calls.push(['send_dm_rich', { peerId: self.peer_id, text: forms[i % forms.length](i), replyToMsgId: null, attachment: null }]);
        }
        await ada.commands.invokeAll(calls);
        console.log(`profile: ${Math.min(from + BATCH, LONG_HISTORY_MESSAGES)} of ${LONG_HISTORY_MESSAGES} messages`);
      }
      return { selfPeerId: self.peer_id, messages: LONG_HISTORY_MESSAGES };
    } finally {
      await stopPerson(ada);
    }
  });
}
