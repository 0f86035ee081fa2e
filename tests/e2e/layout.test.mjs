// The page as one person sees it in the real program (`quorvane --bridge`): at the window's
// smallest size and at a common one, in both languages, no header or button breaks its text onto a
// second line; a photo far up a long conversation opens on screen; a new workspace's channel takes
// what is typed as soon as it shows; a conversation opened after a restart and unlock shows its
// newest message.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { buildDir, launchChromium, realProgramPath } from './harness.mjs';
import { Person } from './people.mjs';
import { textsOf } from './texts.mjs';

const skip = !existsSync(realProgramPath) && 'the real program is not built';
const PASSPHRASE = 'layout passphrase';
const DEAD_RELAY = 'http://127.0.0.1:1/api/quorvane';
const SPACE = 'Harbour Team';
const SIZES = [
  { width: 900, height: 580 },
  { width: 1280, height: 800 },
];
// More rows than the list draws in full, so the photo's row is one drawn cheaply.
const LATER_NOTES = 34;
// A 40×30 PNG of one colour.
const PHOTO = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAACgAAAAeCAIAAADRv8uKAAAAK0lEQVR42u3NMQ0AAAgDsClBJxKRhQw4mvRvqudExGKxWCwWi8VisVj8N15hL2j7tvpYcAAAAABJRU5ErkJggg==',
  'base64',
);

let browser;
let ada;
let t = textsOf('en');

before(async () => {
  if (skip) return;
  browser = await launchChromium();
  ada = new Person('Ada', browser);
  await ada.open();
  await ada.onboard({ displayName: 'Ada', passphrase: PASSPHRASE, relayUrl: DEAD_RELAY });
});

after(async () => {
  await ada?.remove();
  await browser?.close();
});

const shots = join(buildDir, '..', 'test-logs', 'layout');

// A failing test leaves a photograph of the page.
function check(name, body) {
  test(name, { skip }, async () => {
    try {
      await body();
    } catch (error) {
      await ada.capture(shots, name);
      throw error;
    }
  });
}

// The rail's button for the direct messages, in the language shown.
const directMessages = () => ada.page.getByRole('navigation', { name: t('app.name') }).getByRole('button', { name: t('rail.directMessages') });
const noteToSelf = () => ada.page.getByRole('button', { name: new RegExp(t('v5.noteToSelf')) }).first();

async function sendNote(text) {
  await ada.page.getByRole('textbox', { name: t('v5.noteComposerPlaceholder') }).fill(text);
  await ada.page.getByRole('button', { name: t('chat.send'), exact: true }).click();
  await ada.page.locator('.message-row').filter({ hasText: text }).last().waitFor();
}

// Whether the newest row of the open conversation is in view and the list rests at its end; run
// in the page.
function atNewestInPage() {
  const list = document.querySelector('.messages-scroll');
  const rows = list?.querySelectorAll('.message-row');
  const last = rows?.[rows.length - 1];
  if (!list || !last || list.scrollHeight <= list.clientHeight) return false;
  const box = last.getBoundingClientRect();
  const view = list.getBoundingClientRect();
  return box.bottom <= view.bottom + 1 && box.top >= view.top - 1 && list.scrollTop + list.clientHeight >= list.scrollHeight - 2;
}

check('a photo far up a long conversation opens its lightbox on screen', async () => {
  await noteToSelf().click();
  const photo = join(ada.home.home, 'harbour.png');
  writeFileSync(photo, PHOTO);
  const chooser = ada.page.waitForEvent('filechooser');
  await ada.page.getByRole('button', { name: t('rich.attachFileTooltip') }).click();
  await (await chooser).setFiles(photo);
  await ada.page.getByText('harbour.png').first().waitFor();
  await ada.page.getByRole('button', { name: t('chat.send'), exact: true }).click();
  await ada.page.locator('.message-row .attachment-img-btn').waitFor({ timeout: 30_000 });
  for (let i = 1; i <= LATER_NOTES; i += 1) await sendNote(`later note ${i}`);

  const opener = ada.page.locator('.message-row .attachment-img-btn');
  await ada.page.waitForFunction(() => {
    const list = document.querySelector('.messages-scroll');
    list.scrollTop = 0;
    return document.querySelector('.message-row .attachment-img-btn') !== null;
  });
  assert.equal(await opener.evaluate((button) => button.closest('.message-row').classList.contains('is-deferred')), true, 'the photo row is drawn cheaply');
  await opener.click();
  const lightbox = ada.page.getByRole('dialog', { name: 'harbour.png' });
  await lightbox.waitFor();
  // What a click at a point would reach: the whole photo and the window's corner belong to the
  // lightbox, so nothing clips or covers it.
  const onTop = await lightbox.locator('img').evaluate((image) => {
    const box = image.getBoundingClientRect();
    const overlay = image.closest('dialog');
    const inWindow = box.width > 0 && box.left >= 0 && box.top >= 0 && box.right <= innerWidth && box.bottom <= innerHeight;
    return inWindow && document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2) === image && overlay.contains(document.elementFromPoint(2, 2));
  });
  assert.equal(onTop, true, 'the photo is on screen, above the page');
  await ada.page.keyboard.press('Escape');
  await lightbox.waitFor({ state: 'hidden' });
});

// Every text in a header or a button of the page that takes more than one line, as
// "where: text" entries. Each text node is measured by its own line boxes.
const wrappedTexts = () =>
  ada.page.evaluate(() => {
    const found = [];
    for (const root of document.querySelectorAll('header, [class*="header"], button')) {
      if (root.closest('dialog') || root.getClientRects().length === 0) continue;
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (node.textContent.trim() === '') continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        const tops = [...range.getClientRects()].filter((box) => box.width > 0).map((box) => box.top);
        if (tops.length > 1 && Math.max(...tops) - Math.min(...tops) > 2) found.push(`${root.className || root.tagName}: ${node.textContent.trim()}`);
      }
    }
    return [...new Set(found)];
  });

async function chooseLanguage(language) {
  await ada.page.getByRole('navigation', { name: t('app.name') }).getByRole('button', { name: t('rail.settings') }).click();
  const settings = ada.page.getByRole('dialog', { name: new RegExp(t('settings.title')) });
  await settings.getByRole('group', { name: t('settings.language') }).getByRole('button', { name: language === 'tr' ? 'Türkçe' : 'English' }).click();
  t = textsOf(language);
  await ada.page.getByRole('dialog', { name: new RegExp(t('settings.title')) }).waitFor();
  await ada.page.keyboard.press('Escape');
  await settings.waitFor({ state: 'hidden' });
}

check('the channel of a new workspace takes what is typed the moment its composer shows', async () => {
  await ada.page.getByRole('navigation', { name: t('app.name') }).getByRole('button', { name: t('spaces.createSpaceTooltip') }).click();
  const create = ada.page.getByRole('dialog', { name: new RegExp(t('spaces.createTitle')) });
  await create.getByLabel(t('spaces.nameLabel')).fill(SPACE);
  await create.getByLabel(t('spaces.initialChannelLabel')).fill('general');
  await create.getByRole('button', { name: t('spaces.policies.lanOnly') }).click();
  await create.getByRole('button', { name: t('spaces.createSubmit') }).click();
  // Found by its place, not its role: a composer behind an open dialog is out of reach and has no role.
  const composer = ada.page.locator(`textarea[aria-label="${t('spaces.composerPlaceholder', { channel: 'general' })}"]`);
  await composer.waitFor({ timeout: 30_000 });
  await composer.pressSequentially('Welcome aboard');
  assert.equal(await composer.inputValue(), 'Welcome aboard');
  await ada.page.getByRole('button', { name: t('chat.send'), exact: true }).click();
  await ada.page.getByRole('article').filter({ hasText: 'Welcome aboard' }).waitFor({ timeout: 30_000 });
});

check('no header or button wraps at the smallest and a common window size, in both languages, with the thread drawer open too', async () => {
  const wrapped = [];
  // English in the light theme, Turkish in the dark one.
  for (const [language, colorScheme] of [
    ['en', 'light'],
    ['tr', 'dark'],
  ]) {
    await chooseLanguage(language);
    await ada.page.emulateMedia({ colorScheme });
    for (const size of SIZES) {
      await ada.page.setViewportSize(size);
      const where = `${language} ${size.width}×${size.height}`;
      await directMessages().click();
      await noteToSelf().click();
      for (const text of await wrappedTexts()) wrapped.push(`${where}, conversation: ${text}`);
      await ada.page.getByRole('navigation', { name: t('app.name') }).getByRole('button', { name: SPACE }).click();
      const post = ada.page.getByRole('article').filter({ hasText: 'Welcome aboard' });
      await post.waitFor();
      for (const text of await wrappedTexts()) wrapped.push(`${where}, channel: ${text}`);
      await post.hover();
      await post.getByRole('button', { name: t('spaces.startThread') }).click();
      const drawer = ada.page.getByRole('complementary', { name: t('spaces.threadTitle') });
      await drawer.waitFor();
      for (const text of await wrappedTexts()) wrapped.push(`${where}, thread drawer: ${text}`);
      await ada.capture(join(shots, 'seen'), `${where}-thread`);
      await drawer.getByRole('button', { name: t('common.cancel') }).click();
      await drawer.waitFor({ state: 'hidden' });
    }
  }
  await chooseLanguage('en');
  await ada.page.emulateMedia({ colorScheme: 'light' });
  await ada.page.setViewportSize({ width: 1280, height: 860 });
  assert.deepEqual(wrapped, []);
});

check('after a restart and unlock a conversation opens at its newest message', async () => {
  await ada.quit();
  await ada.open();
  await ada.page.getByLabel(t('onboarding.passphrase')).fill(PASSPHRASE);
  await ada.page.getByRole('button', { name: t('onboarding.unlockButton') }).click();
  await ada.untilMainScreen();
  await noteToSelf().click();
  await ada.page.locator('.message-row').filter({ hasText: `later note ${LATER_NOTES}` }).waitFor();
  // The list settles at its end a frame after the rows arrive; one left at the top stays there.
  const landed = await ada.page.waitForFunction(atNewestInPage, undefined, { timeout: 5_000 }).then(
    () => true,
    () => false,
  );
  assert.equal(landed, true, 'the newest message is in view');
});

test('no page error', { skip }, () => {
  assert.deepEqual(ada.errors, []);
});
