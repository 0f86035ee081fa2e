// A long conversation in the real program (`quorvane --bridge`) in Chromium: Note to Self with
// 2,000 messages opens on its newest, says that it loads earlier messages while the reader is at
// the top (shown in both languages and themes), keeps the row on screen in place as they come in,
// reads back to its first message as the reader scrolls up, and a jump to a starred message near
// its start from a page opened afresh lands on it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { buildDir, launchChromium, realProgramPath } from './harness.mjs';
import { rowDrawnInPage, rowOnScreenInPage, scrollUpUntilRowInPage } from './listRows.mjs';
import { Person, photographedTest } from './people.mjs';
import { textsOf } from './texts.mjs';

const skip = !existsSync(realProgramPath) && 'the real program is not built';
const DEAD_RELAY = 'http://127.0.0.1:1/api/quorvane';
const NOTES = 2000;
// What one window of the program's answer holds.
const WINDOW = 500;
const STARRED = 12;
// A note of number `n`, four digits, so no text holds another.
const note = (n) => `history note #${String(n).padStart(4, '0')}`;

let browser;
let ada;
let selfPeerId;
let t = textsOf('en');
// While set, the program's answers to reads of older messages wait until it is called.
let releaseOlder = null;
const heldOlder = [];

const invoke = (cmd, args) => ada.page.evaluate(([c, a]) => window.__QUORVANE__.invoke(c, a), [cmd, args]);

// Writes `texts` to Note to Self through the program's own command, a few at a time, from the page.
function writeAll(peerId, texts) {
  return ada.page.evaluate(
    async ([peer, all]) => {
      let next = 0;
      const worker = async () => {
        while (next < all.length) {
          const text = all[next++];
          await window.__QUORVANE__.invoke('send_dm_rich', { peerId: peer, text, replyToMsgId: null, attachment: null });
        }
      };
      await Promise.all(Array.from({ length: 8 }, worker));
    },
    [peerId, texts],
  );
}

before(async () => {
  if (skip) return;
  browser = await launchChromium();
  ada = new Person('Ada', browser);
  await ada.open();
  await ada.onboard({ displayName: 'Ada', relayUrl: DEAD_RELAY });
  // The page's connection runs through the test, which can hold the reads of older windows.
  await ada.page.routeWebSocket(/\/__quorvane\/ws/, (socket) => {
    const program = socket.connectToServer();
    socket.onMessage((frame) => {
      if (releaseOlder !== null && typeof frame === 'string' && /"cmd":"list_messages"/.test(frame) && frame.includes('before')) heldOlder.push(frame);
      else program.send(frame);
    });
    releaseOlder = null;
    heldOlder.length = 0;
    holdOlder.send = (frame) => program.send(frame);
  });
  await ada.page.reload();
  await ada.untilMainScreen();
  const self = await invoke('open_self_notes', {});
  selfPeerId = self.peer_id;
  // In the order written: the first alone, the starred one among the next, the newest last.
  await writeAll(self.peer_id, [note(0)]);
  await writeAll(self.peer_id, Array.from({ length: NOTES - 2 }, (_, i) => note(i + 1)));
  await writeAll(self.peer_id, [note(NOTES - 1)]);
  const firstWindow = await invoke('list_messages', { peerId: self.peer_id });
  let oldest = firstWindow;
  for (let read = oldest; read.length > 0; read = await invoke('list_messages', { peerId: self.peer_id, before: read[0].id })) oldest = read;
  const starred = oldest.find((m) => m.text === note(STARRED));
  await invoke('toggle_starred_message', { scope: 'dm', msgId: starred.id });
  // Opened afresh: nothing of the writing is in the page.
  await ada.page.reload();
  await ada.untilMainScreen();
});

after(async () => {
  await ada?.remove();
  await browser?.close();
});

// Holds the reads of older windows from now on.
function holdOlder() {
  releaseOlder = () => {
    releaseOlder = null;
    for (const frame of heldOlder.splice(0)) holdOlder.send(frame);
  };
}

const shots = join(buildDir, '..', 'test-logs', 'history');
const check = photographedTest(() => ada, shots, skip);

async function chooseLanguage(language) {
  t = await ada.chooseLanguage(language, t);
}

// A conversation's messages in its message list.
const ROW = '.message-row';

check('a conversation of 2,000 messages opens on its newest, says it loads earlier ones at the top and keeps its place, and reads back to its first', async () => {
  // Written a few at a time, the notes near a window's edge may stand in any order: the program says which.
  const newest = await invoke('list_messages', { peerId: selfPeerId });
  const oldestShown = newest[0].text;
  const justOlder = (await invoke('list_messages', { peerId: selfPeerId, before: newest[0].id })).at(-1).text;
  assert.equal(newest.length, WINDOW);
  await ada.noteToSelf().click();
  await ada.page.waitForFunction(rowOnScreenInPage, [ROW, note(NOTES - 1)], { timeout: 30_000 });
  assert.equal(await ada.page.evaluate(rowDrawnInPage, [ROW, justOlder]), false, 'only the newest window is read at first');

  // At the top of the newest window, while the program has not answered yet: the note says so.
  holdOlder();
  await ada.page.evaluate(() => (document.querySelector('.chat-pane .messages-scroll').scrollTop = 0));
  await ada.page.locator('.older-loading-note').waitFor({ timeout: 30_000 });
  for (const language of ['en', 'tr']) {
    await chooseLanguage(language);
    await ada.page.locator('.older-loading-note').filter({ hasText: t('chat.loadingOlderMessages') }).waitFor();
    for (const colorScheme of ['light', 'dark']) {
      await ada.page.emulateMedia({ colorScheme });
      await ada.capture(join(shots, 'seen'), `${language} ${colorScheme}-loading-earlier`);
    }
  }
  await chooseLanguage('en');
  await ada.page.emulateMedia({ colorScheme: 'light' });
  releaseOlder();

  // The messages older than the window come in above, and the one the reader looks at stays on screen.
  await ada.page.waitForFunction(rowDrawnInPage, [ROW, justOlder], { timeout: 30_000 });
  await ada.page.locator('.older-loading-note').waitFor({ state: 'hidden', timeout: 30_000 });
  assert.ok(await ada.page.evaluate(rowOnScreenInPage, [ROW, oldestShown]), `${oldestShown} stays on screen`);
  await ada.page.waitForFunction(scrollUpUntilRowInPage, [ROW, note(0)], { timeout: 120_000, polling: 100 });
  await ada.capture(join(shots, 'seen'), 'first-message');
});

check('a jump to a starred message near the start of a page opened afresh lands on it', async () => {
  await ada.page.reload();
  await ada.untilMainScreen();
  await ada.rail().getByRole('button', { name: t('v9.starredTitle') }).click();
  const starred = ada.page.getByRole('dialog', { name: new RegExp(t('v9.starredTitle')) });
  await starred.getByText(note(STARRED)).waitFor({ timeout: 30_000 });
  await starred.getByRole('button', { name: t('v8.jumpToMessage') }).click();
  await starred.waitFor({ state: 'hidden' });
  await ada.page.waitForFunction(rowOnScreenInPage, [ROW, note(STARRED)], { timeout: 60_000 });
});

test('no page error', { skip }, () => {
  assert.deepEqual(ada.errors, []);
});
