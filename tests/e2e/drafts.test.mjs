// What is typed into a message box stays in the page's memory: after a normal close, the Chromium
// profile the page ran in (its session files included) holds neither the unsent composer draft
// nor an edit in progress, while it does keep what the page's own fields do not refuse.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, lstatSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromiumOnProfile, realProgramPath } from './harness.mjs';
import { Person } from './people.mjs';
import { t } from './texts.mjs';

const skip = !existsSync(realProgramPath) && 'the real program is not built';
const DEAD_RELAY = 'http://127.0.0.1:1/api/quorvane';
const DRAFT = 'unsent draft: the key is under the blue pot';
const EDIT = 'half-written edit: the key moved to the shed';
const WITNESS = 'a field of no message box';

// The regular files under `dir`; a running Chromium may remove one between the listing and the look.
function filesUnder(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    try {
      const kind = lstatSync(path);
      if (kind.isDirectory()) return filesUnder(path);
      return kind.isFile() ? [path] : [];
    } catch {
      return [];
    }
  });
}

function readOrNothing(path) {
  try {
    return readFileSync(path);
  } catch {
    return Buffer.alloc(0);
  }
}

// The profile's files that hold `text`, as UTF-8 or as the UTF-16 Chromium keeps page state in.
function filesHolding(profile, text) {
  const needles = [Buffer.from(text, 'utf8'), Buffer.from(text, 'utf16le')];
  return filesUnder(profile).filter((path) => {
    const bytes = readOrNothing(path);
    return needles.some((needle) => bytes.includes(needle));
  });
}

test('the browser profile keeps neither the composer draft nor an edit in progress', { skip }, async () => {
  const profile = mkdtempSync(join(tmpdir(), 'quorvane-chromium-'));
  const ada = new Person('Ada', chromiumOnProfile(profile));
  try {
    await ada.open();
    await ada.onboard({ displayName: 'Ada', relayUrl: DEAD_RELAY });
    await ada.noteToSelf().click();
    const composer = ada.page.getByRole('textbox', { name: t('v5.noteComposerPlaceholder') });
    await composer.fill('a note to rewrite');
    await ada.page.getByRole('button', { name: t('chat.send'), exact: true }).click();
    const note = ada.message('a note to rewrite');
    await note.waitFor();
    await note.hover();
    await note.getByRole('button', { name: t('rich.editAction') }).click();
    await ada.page.locator('.message-row').getByRole('textbox', { name: t('rich.editAction') }).fill(EDIT);
    await composer.fill(DRAFT);

    // A field the page does not own, typed last: once Chromium's saved session holds it, it has
    // saved the state of every field of the page, the message boxes' included if it kept them.
    await ada.page.evaluate((id) => document.body.append(Object.assign(document.createElement('textarea'), { id })), 'witness');
    await ada.page.locator('#witness').fill(WITNESS);
    const until = Date.now() + 60_000;
    while (filesHolding(profile, WITNESS).length === 0) {
      assert.ok(Date.now() < until, 'Chromium never saved the session');
      await new Promise((done) => setTimeout(done, 100));
    }

    await ada.quit();
    assert.notDeepEqual(filesHolding(profile, WITNESS), [], 'the session was saved on close');
    assert.deepEqual(filesHolding(profile, DRAFT), [], 'the composer draft');
    assert.deepEqual(filesHolding(profile, EDIT), [], 'the edit in progress');
  } finally {
    await ada.remove();
    rmSync(profile, { recursive: true, force: true });
  }
});
