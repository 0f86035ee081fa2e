// A conversation full of photos in the real program (`quorvane --bridge`) in Chromium: a voice note
// and then 30 photos of 4 MiB each. Its list carries no file contents; it opens on the newest
// photo, shown; a photo opens whole in its lightbox; a photo scrolled far away is let go, and the
// voice note up there plays. With 50 more photos, a flick through all 80 ends with every photo on
// screen shown: the reads it gave up on the way make no photo wait for room for ever; and a photo
// the program was too busy to read is asked for again until it shows.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { buildDir, launchChromium, realProgramPath } from './harness.mjs';
import { PHOTO_BYTES, PHOTO_WIDTH, VOICE_SECONDS, noisePhoto, voiceNote } from './media.mjs';
import { Person, photographedTest } from './people.mjs';

const skip = !existsSync(realProgramPath) && 'the real program is not built';
const PHOTOS = 30;
const DEAD_RELAY = 'http://127.0.0.1:1/api/quorvane';
const NEWEST = `photo ${PHOTOS}`;
const ATTACHMENT_ROUTE = '/__quorvane/attachment/';
const LAST = 80;
const BUSY_ANSWERS = 2;

let browser;
let ada;
let listed;

const invoke = (cmd, args) => ada.page.evaluate(([c, a]) => window.__QUORVANE__.invoke(c, a), [cmd, args]);

// Sends to Note to Self as the page would, one file each.
async function sendNote(peerId, text, filename, mimeType, bytes) {
  const attachment = { filename, mime_type: mimeType, data_b64: bytes.toString('base64') };
  await invoke('send_dm_rich', { peerId, text, replyToMsgId: null, attachment });
}

before(async () => {
  if (skip) return;
  browser = await launchChromium();
  ada = new Person('Ada', browser);
  await ada.open();
  await ada.onboard({ displayName: 'Ada', relayUrl: DEAD_RELAY });
  const self = await invoke('open_self_notes', {});
  await sendNote(self.peer_id, 'voice', 'voice.wav', 'audio/wav', voiceNote());
  for (let i = 1; i <= PHOTOS; i += 1) await sendNote(self.peer_id, `photo ${i}`, `photo-${i}.png`, 'image/png', noisePhoto());
  listed = await invoke('list_messages', { peerId: self.peer_id });
  // Opened afresh, as after a restart: nothing of the sends is in the page.
  await ada.page.reload();
  await ada.untilMainScreen();
});

after(async () => {
  await ada?.remove();
  await browser?.close();
});

const shots = join(buildDir, '..', 'test-logs', 'photos');

const check = photographedTest(() => ada, shots, skip);

// The photo of the row holding `text`, once decoded at its full width; its object URL.
function shownPhoto(text) {
  return ada.page.waitForFunction(
    ([wanted, width]) => {
      const row = [...document.querySelectorAll('.message-row')].find((r) => r.textContent.includes(wanted));
      const image = row?.querySelector('img.attachment-preview-img');
      return image?.complete && image.naturalWidth === width ? image.src : null;
    },
    [text, PHOTO_WIDTH],
    { timeout: 60_000 },
  );
}

check('the list of a conversation of photos carries no file contents', () => {
  assert.equal(listed.length, PHOTOS + 1);
  const photos = listed.filter((m) => m.attachment?.mime_type === 'image/png');
  assert.equal(photos.length, PHOTOS);
  assert.ok(photos.every((m) => m.attachment.size_bytes > PHOTO_BYTES - 8192 && m.attachment.preview_data_url === null));
  const answerBytes = JSON.stringify(listed).length;
  assert.ok(answerBytes < 64 * 1024, `the answer has ${answerBytes} bytes`);
});

check('it opens on the newest photo, shown, and the lightbox holds the photo whole', async () => {
  await ada.noteToSelf().click();
  await shownPhoto(NEWEST);
  const row = ada.message(NEWEST);
  await row.locator('.attachment-img-btn').click();
  const lightbox = ada.page.getByRole('dialog', { name: `photo-${PHOTOS}.png` });
  await lightbox.waitFor();
  await ada.page.waitForFunction(
    (width) => {
      const image = document.querySelector('dialog[open] img.lightbox-img');
      return image?.complete && image.naturalWidth === width;
    },
    PHOTO_WIDTH,
    { timeout: 30_000 },
  );
  await ada.page.keyboard.press('Escape');
  await lightbox.waitFor({ state: 'hidden' });
});

check('a photo scrolled far away is let go, and the voice note up there plays', async () => {
  const newestUrl = await (await shownPhoto(NEWEST)).jsonValue();
  await ada.page.waitForFunction(
    () => {
      const list = document.querySelector('.messages-scroll');
      list.scrollTop = 0;
      return document.querySelector('.message-row audio') !== null;
    },
    null,
    { timeout: 30_000 },
  );
  // A revoked object URL no longer reads.
  await ada.page.waitForFunction((url) => fetch(url).then(() => false, () => true), newestUrl, { timeout: 30_000, polling: 200 });

  const played = await ada.page.waitForFunction(
    () => {
      const audio = document.querySelector('.message-row audio');
      if (!audio?.src.startsWith('blob:') || audio.readyState < 1) return null;
      return audio.play().then(
        () => new Promise((done) => audio.addEventListener('ended', () => done({ duration: audio.duration, ended: audio.ended }), { once: true })),
        (error) => ({ error: String(error) }),
      );
    },
    null,
    { timeout: 30_000 },
  );
  const result = await played.jsonValue();
  assert.equal(result.error, undefined, result.error);
  assert.equal(result.ended, true);
  assert.ok(Math.abs(result.duration - VOICE_SECONDS) < 0.05, `duration ${result.duration}`);
});

// Every photo card at least partly inside the list's view: its file's name, whether its photo is
// decoded, and the text a card shows instead when one does.
function photosOnScreen() {
  return ada.page.evaluate(() => {
    const list = document.querySelector('.messages-scroll').getBoundingClientRect();
    return [...document.querySelectorAll('.message-row .attachment-card')]
      .filter((card) => {
        const box = card.getBoundingClientRect();
        return box.bottom > list.top && box.top < list.bottom && card.querySelector('.attachment-img-btn, .status-inline');
      })
      .map((card) => {
        const image = card.querySelector('img.attachment-preview-img');
        return {
          filename: card.querySelector('.attachment-name').textContent,
          shown: Boolean(image?.complete && image.naturalWidth > 0),
          said: card.querySelector('.status-inline')?.textContent ?? null,
        };
      });
  });
}

// Waits until every photo card on screen shows its photo; returns their file names.
async function untilEveryPhotoOnScreenShown() {
  await ada.page
    .waitForFunction(
      () => {
        const list = document.querySelector('.messages-scroll').getBoundingClientRect();
        const cards = [...document.querySelectorAll('.message-row .attachment-card')].filter((card) => {
          const box = card.getBoundingClientRect();
          return box.bottom > list.top && box.top < list.bottom && card.querySelector('.attachment-img-btn, .status-inline');
        });
        return cards.length > 0 && cards.every((card) => card.querySelector('img.attachment-preview-img')?.complete === true && card.querySelector('img').naturalWidth > 0);
      },
      null,
      { timeout: 60_000, polling: 100 },
    )
    .catch(async (error) => {
      throw new Error(`${error.message}: ${JSON.stringify(await photosOnScreen())}`);
    });
  const onScreen = await photosOnScreen();
  assert.ok(onScreen.length > 0);
  assert.deepEqual(onScreen.filter((card) => !card.shown || card.said !== null), []);
  return onScreen.map((card) => card.filename);
}

async function reopenNotes() {
  await ada.page.reload();
  await ada.untilMainScreen();
  await ada.noteToSelf().click();
}

check('a flick through 80 photos ends with every photo on screen shown', async () => {
  const self = await invoke('open_self_notes', {});
  for (let i = PHOTOS + 1; i <= LAST; i += 1) {
    await sendNote(self.peer_id, `photo ${i}`, `photo-${i}.png`, 'image/png', noisePhoto(1024 * 1024));
  }
  await reopenNotes();
  await shownPhoto(`photo ${LAST}`);
  // Twelve jumps of 1,500 px up, each as soon as the page has drawn the last twice, as a thumb
  // flicks; then six down, to stop halfway.
  for (const [step, jumps] of [[-1500, 12], [1500, 6]]) {
    await ada.page.evaluate(async ([jump, count]) => {
      const list = document.querySelector('.messages-scroll');
      const frame = () => new Promise((done) => requestAnimationFrame(() => done()));
      for (let i = 0; i < count; i += 1) {
        list.scrollTop += jump;
        list.dispatchEvent(new Event('scroll'));
        await frame();
        await frame();
      }
    }, [step, jumps]);
  }
  await untilEveryPhotoOnScreenShown();
});

check('a photo the program was too busy to read is asked for again until it shows', async () => {
  const self = await invoke('open_self_notes', {});
  const idOf = new Map(
    (await invoke('list_messages', { peerId: self.peer_id }))
      .filter((m) => m.attachment)
      .map((m) => [m.attachment.filename, m.attachment.attachment_id]),
  );
  // The program's answer when all its places for reads are taken, twice for each photo.
  const asked = new Map();
  await ada.page.route(`**${ATTACHMENT_ROUTE}*`, (route) => {
    const id = decodeURIComponent(new URL(route.request().url()).pathname.slice(ATTACHMENT_ROUTE.length));
    asked.set(id, (asked.get(id) ?? 0) + 1);
    if (asked.get(id) > BUSY_ANSWERS) return route.continue();
    return route.fulfill({ status: 503, contentType: 'text/plain', body: 'too many attachment reads at once' });
  });
  try {
    await reopenNotes();
    const shown = await untilEveryPhotoOnScreenShown();
    assert.ok(shown.includes(`photo-${LAST}.png`), shown.join(', '));
    for (const filename of shown) assert.ok(asked.get(idOf.get(filename)) > BUSY_ANSWERS, filename);
  } finally {
    await ada.page.unrouteAll();
  }
});
