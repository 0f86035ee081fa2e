// The page as one person sees it in the real program (`quorvane --bridge`): at the window's
// smallest size, a common one and the default, in both languages and both themes, every header
// keeps its name readable and every control whole and in reach; a photo far up a long conversation
// opens on screen; an edit keeps its text while its row is scrolled far away; what is typed right
// after opening a conversation or channel lands in its composer; typing while a send answers slowly,
// as over a distant relay, keeps what was typed since and sends nothing twice, and each Enter sends
// what the box held as a message or post of its own, in order; over a silent road a message shows at once,
// waiting, and offers Retry only once the road gave up; a channel of 1,000 posts opens on its newest,
// reads back to its first as the reader scrolls up and jumps to a search hit far up; once a transfer took the vault, the program
// says it stood down; a conversation opened after a restart and unlock shows its newest message.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { createHmac } from 'node:crypto';
import { existsSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { buildDir, launchChromium, realProgramPath } from './harness.mjs';
import { rowDrawnInPage, rowOnScreenInPage, scrollUpUntilRowInPage } from './listRows.mjs';
import { Person, addByInvite, photographedTest } from './people.mjs';
import { textsOf } from './texts.mjs';

const skip = !existsSync(realProgramPath) && 'the real program is not built';
const PASSPHRASE = 'layout passphrase';
const DEAD_RELAY = 'http://127.0.0.1:1/api/quorvane';
const SPACE = 'Harbour Team';
const CONTACT = 'Bo';
const SIZES = [
  { width: 900, height: 580 },
  { width: 1280, height: 800 },
  { width: 1340, height: 860 },
];
// A send answers this late, as one over a relay far away does.
const SLOW_SEND_MS = 400;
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
  const bo = new Person(CONTACT, browser);
  try {
    await Promise.all([ada.open(), bo.open()]);
    await Promise.all([ada.onboard({ displayName: 'Ada', passphrase: PASSPHRASE, relayUrl: DEAD_RELAY }), bo.onboard({ displayName: CONTACT, relayUrl: DEAD_RELAY })]);
    // A contact of her own, so the conversation's header carries every control it can have.
    await addByInvite(bo, ada, CONTACT);
  } finally {
    await bo.remove();
  }
});

after(async () => {
  await ada?.remove();
  await browser?.close();
});

const shots = join(buildDir, '..', 'test-logs', 'layout');

// A failing test leaves a photograph of the page.
const check = photographedTest(() => ada, shots, skip);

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

// Scrolls the open conversation to its end; answers whether the row being edited is drawn, when
// `editing`, else whether the newest row is. Run in the page, again and again until it answers true.
function toNewestInPage(editing) {
  const list = document.querySelector('.messages-scroll');
  list.scrollTop = list.scrollHeight;
  const rows = list.querySelectorAll('.message-row');
  const reached = list.scrollTop + list.clientHeight >= list.scrollHeight - 2 && rows.length > 0;
  return reached && (editing ? list.querySelector('.message-row textarea') !== null : true);
}

check('an edit in progress keeps its text while its row is scrolled far from the view and back', async () => {
  await noteToSelf().click();
  await ada.page.waitForFunction(toNewestInPage, false);
  const last = ada.page.locator('.message-row').filter({ hasText: `later note ${LATER_NOTES}` }).last();
  await last.hover();
  await last.getByRole('button', { name: t('rich.editAction') }).click();
  const editor = ada.page.locator('.message-row').getByRole('textbox', { name: t('rich.editAction') });
  await editor.fill(`later note ${LATER_NOTES}, half rewritten`);
  // Far enough up that the row is no longer drawn, then back to the end.
  await ada.page.evaluate(() => (document.querySelector('.messages-scroll').scrollTop = 0));
  await editor.waitFor({ state: 'detached' });
  await ada.page.waitForFunction(toNewestInPage, true);
  assert.equal(await editor.inputValue(), `later note ${LATER_NOTES}, half rewritten`);
  await ada.page.locator('.message-row').getByRole('button', { name: t('common.cancel') }).click();
  await editor.waitFor({ state: 'detached' });
});

// Every text in a header or a button of the page that takes more than one line, as
// "where: text" entries. Each text node is measured by its own line boxes.
const wrappedTexts = () =>
  ada.page.evaluate(() => {
    const found = [];
    for (const root of document.querySelectorAll('header, [class*="header"], button, .space-msg-head')) {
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
  t = await ada.chooseLanguage(language, t);
}

const rail = () => ada.page.getByRole('navigation', { name: t('app.name') });
const contactRow = () => ada.page.getByRole('complementary', { name: t('rail.directMessages') }).getByRole('button', { name: CONTACT }).first();
// Found by its place, not its role: a composer behind an open dialog is out of reach and has no role.
const channelComposer = (channel) => ada.page.locator(`textarea[aria-label="${t('spaces.composerPlaceholder', { channel })}"]`);
const contactComposer = () => ada.page.getByRole('textbox', { name: t('chat.composerPlaceholder') });
const noteComposer = () => ada.page.getByRole('textbox', { name: t('v5.noteComposerPlaceholder') });
const threadDrawer = () => ada.page.getByRole('complementary', { name: t('spaces.threadTitle') });

// Types `text` with the keyboard wherever the focus is, checks that it landed in `box`, and empties it.
async function typedLandsIn(box, text) {
  await ada.page.keyboard.type(text);
  assert.equal(await box.inputValue(), text, `typed into ${await box.getAttribute('aria-label')}`);
  await box.fill('');
}

// The open pane's own composer (not the thread's), and the name in its header.
const paneComposer = () => ada.page.locator('.chat-pane textarea.composer-input');
const paneName = () => ada.page.locator('.chat-pane .chat-header :is(.contact-name, .channel-name)');

// Alt+Down, as a person uses it from the composer: the next conversation or channel opens.
async function nextByKeyboard() {
  const before = await paneName().textContent();
  await ada.page.keyboard.press('Alt+ArrowDown');
  await ada.page.waitForFunction((name) => document.querySelector('.chat-pane .chat-header :is(.contact-name, .channel-name)')?.textContent !== name, before);
}

// A workspace of her own, LAN only, through the create dialog; it opens on `channel`.
async function createSpace(name, channel) {
  await rail().getByRole('button', { name: t('spaces.createSpaceTooltip') }).click();
  const create = ada.page.getByRole('dialog', { name: new RegExp(t('spaces.createTitle')) });
  await create.getByLabel(t('spaces.nameLabel')).fill(name);
  await create.getByLabel(t('spaces.initialChannelLabel')).fill(channel);
  await create.getByRole('button', { name: t('spaces.policies.lanOnly') }).click();
  await create.getByRole('button', { name: t('spaces.createSubmit') }).click();
  await channelComposer(channel).waitFor({ timeout: 30_000 });
}

// A channel in the open workspace, through its dialog; the new channel opens.
async function createChannel(name) {
  await ada.page.getByRole('button', { name: t('spaces.newChannel') }).click();
  const dialog = ada.page.getByRole('dialog', { name: new RegExp(t('spaces.newChannel')) });
  await dialog.getByLabel(t('spaces.channelNameLabel')).fill(name);
  await dialog.getByRole('button', { name: t('spaces.createChannelSubmit') }).click();
  await channelComposer(name).waitFor({ timeout: 30_000 });
  await dialog.waitFor({ state: 'hidden' });
}

check('what is typed right after opening a conversation or channel lands in its composer', async () => {
  await directMessages().click();
  await contactRow().click();
  await typedLandsIn(contactComposer(), 'right after a click');
  await nextByKeyboard();
  await typedLandsIn(paneComposer(), 'right after Alt+Down');

  await createSpace(SPACE, 'general');
  // Typed the moment the composer shows, as a person who waits for nothing else would.
  await ada.page.keyboard.type('Welcome aboard');
  assert.equal(await channelComposer('general').inputValue(), 'Welcome aboard');
  await ada.page.getByRole('button', { name: t('chat.send'), exact: true }).click();
  await ada.page.getByRole('article').filter({ hasText: 'Welcome aboard' }).waitFor({ timeout: 30_000 });

  await createChannel('random');
  await typedLandsIn(channelComposer('random'), 'right after creating it');
  await ada.page.getByRole('button', { name: 'general', exact: true }).first().click();
  await typedLandsIn(channelComposer('general'), 'right after a click');
  await nextByKeyboard();
  await typedLandsIn(paneComposer(), 'right after Alt+Down');
});

// Bo's program is gone: a post to the workspace he joins waits for his copy, and says so in every
// language and theme the checks below draw it in.
check('a post a member\'s copy waits for shows a waiting mark, offers no Retry and claims no road', async () => {
  await rail().getByRole('button', { name: SPACE }).click();
  await ada.page.getByRole('complementary', { name: SPACE }).getByRole('button', { name: t('spaces.membersAndRoles') }).first().click();
  const members = ada.page.getByRole('dialog', { name: `${SPACE} · ${t('spaces.membersAndRoles')}` });
  await members.getByRole('tab', { name: t('spaces.tabInvite') }).click();
  await members.getByRole('button', { name: t('spaces.inviteAction'), exact: true }).first().click();
  await members.getByRole('alert').filter({ hasText: t.pattern('spaces.invitedPartialResult') }).waitFor({ timeout: 60_000 });
  await ada.page.keyboard.press('Escape');
  await ada.page.getByRole('button', { name: 'general', exact: true }).first().click();
  await channelComposer('general').fill('Waiting for Bo');
  await ada.page.getByRole('button', { name: t('chat.send'), exact: true }).click();
  const post = ada.page.getByRole('article').filter({ hasText: 'Waiting for Bo' });
  await post.getByRole('img', { name: t('spaces.statusWaiting') }).waitFor({ timeout: 30_000 });
  assert.equal(await post.getByRole('button', { name: t('v7.retrySend') }).count(), 0);
  assert.equal(await post.getByText(t('chat.transportLocal')).count(), 0);
});

// While on, every send waits SLOW_SEND_MS on its way to the program, as over a distant relay; the
// page's connection is routed through the test from the first time on.
let slowSends = false;
let sendsRouted = false;
async function sendSlowly() {
  slowSends = true;
  if (sendsRouted) return;
  sendsRouted = true;
  await ada.page.routeWebSocket(/\/__quorvane\/ws/, (socket) => {
    const program = socket.connectToServer();
    socket.onMessage((frame) => {
      if (slowSends && typeof frame === 'string' && /"cmd":"send_(dm_rich|space_message_rich)"/.test(frame)) setTimeout(() => program.send(frame), SLOW_SEND_MS);
      else program.send(frame);
    });
  });
  await ada.page.reload();
  await ada.untilMainScreen();
}

// The texts of the open conversation's own messages, oldest first.
const ownTexts = () => ada.page.locator('.chat-pane .message-row.outgoing .md-body').allTextContents();

check('typing on while a send answers slowly keeps what was typed since and sends nothing twice', async () => {
  await sendSlowly();
  try {
    // Enter, then ordinary typing that goes on through the send and past its end.
    const typeThrough = async (box, shown, first) => {
      await box.click();
      await ada.page.keyboard.type(first);
      await ada.page.keyboard.press('Enter');
      await ada.page.keyboard.type(' and more', { delay: 70 });
      await shown(first).waitFor({ timeout: 30_000 });
      assert.equal(await box.inputValue(), ' and more', `what is left in ${await box.getAttribute('aria-label')}`);
      await ada.page.keyboard.press('Enter');
      await shown('and more').waitFor({ timeout: 30_000 });
      assert.equal(await shown(first).count(), 1, `${first} was sent once`);
      assert.equal(await box.inputValue(), '');
    };
    await directMessages().click();
    await noteToSelf().click();
    await typeThrough(noteComposer(), (text) => ada.page.locator('.message-row .md-body').filter({ hasText: new RegExp(`^${text}$`) }), 'a note sent slowly');
    await rail().getByRole('button', { name: SPACE }).click();
    await ada.page.getByRole('button', { name: 'general', exact: true }).first().click();
    await typeThrough(channelComposer('general'), (text) => ada.page.locator('.space-msg-text .md-body').filter({ hasText: new RegExp(`^${text}$`) }), 'a post sent slowly');
    const post = ada.page.getByRole('article').filter({ hasText: 'Welcome aboard' });
    await post.hover();
    await post.locator('.thread-trigger-btn').click();
    await threadDrawer().waitFor();
    await typeThrough(threadDrawer().getByRole('textbox', { name: t('spaces.threadPlaceholder') }), (text) => threadDrawer().locator('.thread-reply-card .md-body').filter({ hasText: new RegExp(`^${text}$`) }), 'a reply sent slowly');
    await threadDrawer().getByRole('button', { name: t('common.cancel') }).click();
  } finally {
    slowSends = false;
  }
});

check('typed fast while sends answer slowly, each Enter is a message or post of its own, in the order typed', async () => {
  await sendSlowly();
  try {
    const typeFast = async (box, ownTextsSelector, mark) => {
      const texts = () => ada.page.locator(ownTextsSelector).allTextContents();
      const before = (await texts()).length;
      const typed = ['alpha', 'bravo', 'charlie', 'delta', 'echo', 'foxtrot', 'golf', 'hotel', 'india', 'juliett'].map((word, i) => `${mark}${i} ${word}`);
      await box.click();
      for (const text of typed) {
        await ada.page.keyboard.type(text, { delay: 40 });
        await ada.page.keyboard.press('Enter');
      }
      await ada.page.waitForFunction(([selector, count]) => document.querySelectorAll(selector).length >= count, [ownTextsSelector, before + typed.length], { timeout: 30_000 });
      assert.deepEqual((await texts()).slice(before), typed);
      assert.equal(await box.inputValue(), '');
    };
    await directMessages().click();
    await contactRow().click();
    await typeFast(contactComposer(), '.chat-pane .message-row.outgoing .md-body', 'k');
    await rail().getByRole('button', { name: SPACE }).click();
    await ada.page.getByRole('button', { name: 'general', exact: true }).first().click();
    await typeFast(channelComposer('general'), '.space-msg-text .md-body', 'p');
  } finally {
    slowSends = false;
  }
});

check('over a silent road a message shows at once waiting for the relay, and still waits once the road gave up', async () => {
  // A relay that takes every connection and never says a word.
  const held = [];
  const silent = createServer((socket) => held.push(socket));
  silent.listen(0, '127.0.0.1');
  await once(silent, 'listening');
  const relayAt = (url) => ada.page.evaluate((relayUrl) => window.__QUORVANE__.invoke('update_settings', { relayUrl }), url);
  // The newest envelope the program sent or tried to send, as its record of roads lists it.
  const newestSent = async () => {
    const status = await ada.page.evaluate(() => window.__QUORVANE__.invoke('get_network_status'));
    return status.recent_envelopes.find((envelope) => envelope.direction === 'outgoing') ?? null;
  };
  try {
    await relayAt(`http://127.0.0.1:${silent.address().port}/api/quorvane`);
    await directMessages().click();
    await contactRow().click();
    const before = await newestSent();
    await contactComposer().fill('into the silence');
    await ada.page.keyboard.press('Enter');
    const row = ada.page.locator('.chat-pane .message-row.outgoing').filter({ hasText: 'into the silence' });
    await row.getByRole('img', { name: t('chat.statusWaiting') }).waitFor({ timeout: 30_000 });
    assert.ok(held.some((socket) => !socket.destroyed), 'the relay still holds the road');
    assert.equal(await row.getByRole('button', { name: t('v7.retrySend') }).count(), 0, 'nothing to retry while it waits');
    // The road gives up: the record lists the message as taken by none.
    await ada.page.waitForFunction(
      async (beforeId) => {
        const status = await window.__QUORVANE__.invoke('get_network_status');
        const newest = status.recent_envelopes.find((envelope) => envelope.direction === 'outgoing');
        return newest && newest.id !== beforeId && newest.transport === 'local';
      },
      before?.id ?? null,
      { timeout: 60_000 },
    );
    // It goes again by itself once a road is up, so it reads waiting, never failed.
    assert.equal(await row.getByRole('button', { name: t('v7.retrySend') }).count(), 0, 'nothing to retry once it gave up');
    await row.getByRole('img', { name: t('chat.statusWaiting') }).waitFor({ timeout: 5_000 });
  } finally {
    await relayAt(DEAD_RELAY);
    for (const socket of held) socket.destroy();
    silent.close();
  }
});

// What keeps the headers, composers and posts drawn now from being used, as "what: detail"
// entries; run in the page. A header keeps its name whole (its pills give way first), and every
// control drawn in a header or composer lies whole inside it, inside its pane and inside the
// window; nothing scrolls sideways out of sight. Posts keep room for more than a word per line.
function layoutProblemsInPage() {
  const problems = [];
  // Drawn and meant to be seen (the row toolbars hide their buttons as one-pixel boxes until hovered).
  const drawn = (el) => {
    const box = el.getBoundingClientRect();
    return box.width > 1 && box.height > 1 && getComputedStyle(el).visibility !== 'hidden';
  };
  const inside = (inner, outer) => inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5 && inner.top >= outer.top - 0.5 && inner.bottom <= outer.bottom + 0.5;
  const windowBox = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
  const label = (el) => (el.getAttribute('aria-label') || el.getAttribute('title') || el.textContent || el.tagName).trim().slice(0, 40);
  for (const name of document.querySelectorAll('.chat-header :is(.contact-name, .channel-name)')) {
    if (drawn(name) && name.scrollWidth > name.clientWidth + 1) problems.push(`name cut: "${name.textContent}" shows ${name.clientWidth} of ${name.scrollWidth} px`);
  }
  for (const bar of document.querySelectorAll('.chat-header, .composer-bar')) {
    if (!drawn(bar)) continue;
    const where = bar.classList.contains('chat-header') ? 'header' : 'composer';
    const barBox = bar.getBoundingClientRect();
    const pane = bar.closest('.chat-pane, .thread-drawer')?.getBoundingClientRect() ?? windowBox;
    for (const control of bar.querySelectorAll('button, select, textarea')) {
      if (!drawn(control) || control.closest('[role=menu], [role=dialog], [role=listbox]')) continue;
      const box = control.getBoundingClientRect();
      if (!inside(box, barBox) || !inside(box, pane) || !inside(box, windowBox)) problems.push(`${where} control cut or out of reach: ${label(control)}`);
    }
    for (const part of [bar, ...bar.querySelectorAll('*')]) {
      if (drawn(part) && part.scrollWidth > part.clientWidth + 1 && ['auto', 'scroll', 'hidden'].includes(getComputedStyle(part).overflowX) && part.querySelector('button, select')) {
        problems.push(`${where} hides controls sideways: ${part.className}`);
      }
    }
  }
  // A title and the buttons beside it never lie over one another.
  for (const header of document.querySelectorAll('.chat-header, .sidebar-header')) {
    if (!drawn(header)) continue;
    const buttons = [...header.querySelectorAll('button, select')].filter(drawn).map((control) => [control, control.getBoundingClientRect()]);
    for (const title of header.querySelectorAll('h1, h2, strong')) {
      if (!drawn(title)) continue;
      const box = title.getBoundingClientRect();
      for (const [control, other] of buttons) {
        const overlap = Math.min(box.right, other.right) - Math.max(box.left, other.left) > 1 && Math.min(box.bottom, other.bottom) - Math.max(box.top, other.top) > 1;
        if (overlap && !control.contains(title)) problems.push(`"${title.textContent.trim()}" lies under ${label(control)}`);
      }
    }
  }
  for (const button of document.querySelectorAll('button')) {
    if (drawn(button) && !button.closest('dialog') && button.scrollWidth > button.clientWidth + 1) problems.push(`words spill out of a button: ${label(button)}`);
  }
  for (const card of document.querySelectorAll('.space-msg-card, .thread-reply-card, .thread-root-card')) {
    if (!drawn(card)) continue;
    const cardBox = card.getBoundingClientRect();
    for (const control of card.querySelectorAll('button, select')) {
      if (!drawn(control) || control.closest('[role=menu], [role=dialog]')) continue;
      const box = control.getBoundingClientRect();
      if (box.left < cardBox.left - 0.5 || box.right > cardBox.right + 0.5) problems.push(`post control cut: ${label(control)}`);
    }
  }
  for (const drawer of document.querySelectorAll('.thread-drawer')) {
    const count = drawer.querySelector('.chat-header .quor-pill');
    if (!count || !drawn(count) || count.scrollWidth > count.clientWidth + 1) problems.push('the thread drawer hides its reply count');
  }
  for (const text of document.querySelectorAll('.space-msg-card .space-msg-text')) {
    if (drawn(text) && text.getBoundingClientRect().width < 200) problems.push(`posts squeezed to ${Math.round(text.getBoundingClientRect().width)} px`);
  }
  return [...new Set(problems)];
}

// Header buttons of the open pane that a narrow width folded away, by label; run in the page.
function foldedInPage() {
  const header = document.querySelector('.chat-pane .chat-header');
  return [...(header?.querySelectorAll('.header-secondary') ?? [])]
    .filter((control) => control.getClientRects().length === 0)
    .map((control) => control.getAttribute('aria-label') || control.getAttribute('title'));
}

// Each folded header button is offered in the header's ⋮ menu: problems as "folded: label" entries.
async function foldedOutOfReach(where) {
  const folded = await ada.page.evaluate(foldedInPage);
  if (folded.length === 0) return [];
  const header = ada.page.locator('.chat-pane .chat-header');
  await header.getByRole('button', { name: t('v5.moreActions') }).click();
  const menu = header.getByRole('menu');
  await ada.capture(join(shots, 'seen'), `${where}-menu`);
  const offered = (await menu.locator('.header-menu-item').evaluateAll((items) => items.filter((item) => item.getClientRects().length > 0).map((item) => item.textContent.trim())));
  await header.getByRole('button', { name: t('v5.moreActions') }).click();
  // The timer's menu row holds its choices, not its title.
  return folded.filter((label) => label !== t('v4.timerTooltip') && !offered.includes(label.replace(/ \(⌘F\)$/, ''))).map((label) => `folded out of reach: ${label}`);
}

async function layoutProblems(where) {
  const found = [...(await wrappedTexts()).map((text) => `wraps: ${text}`), ...(await ada.page.evaluate(layoutProblemsInPage)), ...(await foldedOutOfReach(where))];
  return found.map((problem) => `${where}: ${problem}`);
}

check('every header keeps its name readable and its controls whole, from the smallest window up, in both languages and themes, with the thread drawer open too', async () => {
  const problems = [];
  for (const language of ['en', 'tr']) {
    await chooseLanguage(language);
    for (const colorScheme of ['light', 'dark']) {
      await ada.page.emulateMedia({ colorScheme });
      for (const size of SIZES) {
        await ada.page.setViewportSize(size);
        const where = `${language} ${colorScheme} ${size.width}×${size.height}`;
        await directMessages().click();
        await contactRow().click();
        await contactComposer().waitFor();
        problems.push(...(await layoutProblems(`${where}, conversation`)));
        await ada.capture(join(shots, 'seen'), `${where}-conversation`);
        await noteToSelf().click();
        problems.push(...(await layoutProblems(`${where}, note to self`)));
        await rail().getByRole('button', { name: SPACE }).click();
        await ada.page.getByRole('button', { name: 'random', exact: true }).first().click();
        await channelComposer('random').waitFor();
        problems.push(...(await layoutProblems(`${where}, channel`)));
        await ada.page.getByRole('button', { name: 'general', exact: true }).first().click();
        const post = ada.page.getByRole('article').filter({ hasText: 'Welcome aboard' });
        await post.waitFor();
        await ada.capture(join(shots, 'seen'), `${where}-channel`);
        await post.hover();
        await post.locator('.thread-trigger-btn').click();
        await threadDrawer().waitFor();
        problems.push(...(await layoutProblems(`${where}, thread drawer`)));
        await ada.capture(join(shots, 'seen'), `${where}-thread`);
        await threadDrawer().getByRole('button', { name: t('common.cancel') }).click();
        await threadDrawer().waitFor({ state: 'hidden' });
      }
    }
  }
  await chooseLanguage('en');
  await ada.page.emulateMedia({ colorScheme: 'light' });
  await ada.page.setViewportSize({ width: 1280, height: 860 });
  assert.deepEqual(problems, []);
});

// Names drawn cut for want of room, as "name (title)" entries, that give no way to read them whole
// (a title holding their whole text); run in the page.
function unreadableCutNamesInPage() {
  const names = document.querySelectorAll('.chat-header :is(.contact-name, .channel-name, strong), .sidebar-pane .channel-name');
  return [...names]
    .filter((name) => name.getClientRects().length > 0 && name.scrollWidth > name.clientWidth + 1)
    .filter((name) => name.getAttribute('title') !== name.textContent.trim())
    .map((name) => `${name.textContent.trim()} (${name.getAttribute('title')})`);
}

check('a channel name too long for its header, row or drawer can be read whole', async () => {
  const long = 'itinerary-and-bookings-for-the-autumn-offsite';
  await rail().getByRole('button', { name: SPACE }).click();
  await createChannel(long);
  await channelComposer(long).fill('Booked');
  await ada.page.keyboard.press('Enter');
  const post = ada.page.getByRole('article').filter({ hasText: 'Booked' });
  await post.waitFor({ timeout: 30_000 });
  const cut = [];
  for (const size of [{ width: 1340, height: 860 }, { width: 900, height: 580 }]) {
    await ada.page.setViewportSize(size);
    cut.push(...(await ada.page.evaluate(unreadableCutNamesInPage)).map((name) => `${size.width}×${size.height}: ${name}`));
    await post.hover();
    await post.locator('.thread-trigger-btn').click();
    await threadDrawer().waitFor();
    cut.push(...(await ada.page.evaluate(unreadableCutNamesInPage)).map((name) => `${size.width}×${size.height}, thread drawer: ${name}`));
    await ada.capture(join(shots, 'seen'), `long-channel-${size.width}x${size.height}`);
    await threadDrawer().getByRole('button', { name: t('common.cancel') }).click();
    await threadDrawer().waitFor({ state: 'hidden' });
  }
  await ada.page.setViewportSize({ width: 1280, height: 860 });
  assert.deepEqual(cut, []);
});

// A channel's post of number `n`, four digits, so no text holds another.
const busyPost = (n) => `busy post #${String(n).padStart(4, '0')}`;
const BUSY_SPACE = 'Busy Harbour';
const BUSY_POSTS = 1000;
// More than one window of posts lies between the newest and the first.
const NEWEST_WINDOW = 500;
const NEEDLE = 'the lighthouse keeper ledger';

// Posts `texts` to the channel through the program's own command, a few at a time, from the page.
function postAll(spaceId, channelId, texts) {
  return ada.page.evaluate(
    async ([space, channel, all]) => {
      let next = 0;
      const worker = async () => {
        while (next < all.length) {
          const text = all[next++];
          await window.__QUORVANE__.invoke('send_space_message', { spaceId: space, channelId: channel, text, threadRootId: null });
        }
      };
      await Promise.all(Array.from({ length: 8 }, worker));
    },
    [spaceId, channelId, texts],
  );
}

// A channel's posts in its message list.
const POST = '.space-msg-card';

check('a busy channel opens on its newest post, shows its first after scrolling to the top, and a search hit in an old post on a jump', async () => {
  await createSpace(BUSY_SPACE, 'busy');
  // Open while the posts are written, so the busy channel is opened afresh afterwards.
  await createChannel('quiet');
  const busy = await ada.page.evaluate(async (name) => {
    const spaces = await window.__QUORVANE__.invoke('list_spaces', {});
    const space = spaces.find((s) => s.name === name);
    return { spaceId: space.space_id, channelId: space.channels.find((c) => c.name === 'busy').channel_id };
  }, BUSY_SPACE);
  // In the order posted: the first alone, the needle more than a window from the end, the newest last.
  const needleAt = BUSY_POSTS - NEWEST_WINDOW - 50;
  await postAll(busy.spaceId, busy.channelId, [busyPost(0)]);
  await postAll(busy.spaceId, busy.channelId, Array.from({ length: needleAt - 1 }, (_, i) => busyPost(i + 1)));
  await postAll(busy.spaceId, busy.channelId, [`${busyPost(needleAt)} ${NEEDLE}`]);
  await postAll(busy.spaceId, busy.channelId, Array.from({ length: BUSY_POSTS - needleAt - 2 }, (_, i) => busyPost(needleAt + 1 + i)));
  await postAll(busy.spaceId, busy.channelId, [busyPost(BUSY_POSTS - 1)]);

  await ada.page.getByRole('button', { name: 'busy', exact: true }).first().click();
  await ada.page.waitForFunction(rowOnScreenInPage, [POST, busyPost(BUSY_POSTS - 1)], { timeout: 30_000 });
  const oldestShown = busyPost(BUSY_POSTS - NEWEST_WINDOW);

  // Straight to the top of the newest window: the posts older than it come in above, and the one
  // the reader looks at stays on screen.
  await ada.page.evaluate(() => (document.querySelector('.chat-pane .messages-scroll').scrollTop = 0));
  await ada.page.waitForFunction(rowDrawnInPage, [POST, busyPost(BUSY_POSTS - NEWEST_WINDOW - 1)], { timeout: 30_000 });
  await ada.page.locator('.older-loading-note').waitFor({ state: 'hidden', timeout: 30_000 });
  assert.ok(await ada.page.evaluate(rowOnScreenInPage, [POST, oldestShown]), `${oldestShown} stays on screen`);
  await ada.page.waitForFunction(scrollUpUntilRowInPage, [POST, busyPost(0)], { timeout: 60_000, polling: 100 });
  await ada.capture(join(shots, 'seen'), 'busy-channel-first-post');

  // From another channel, so the jump opens the busy one afresh on its newest window.
  await ada.page.getByRole('button', { name: 'quiet', exact: true }).first().click();
  await channelComposer('quiet').waitFor();
  await rail().getByRole('button', { name: t('rich.quickSearchTitle') }).click();
  const search = ada.page.getByRole('dialog', { name: new RegExp(t('rich.quickSearchTitle')) });
  await search.getByLabel(t('rich.quickSearchPlaceholder')).fill('lighthouse');
  await search.getByRole('listbox').getByText(NEEDLE).first().click();
  await search.waitFor({ state: 'hidden' });
  await ada.page.waitForFunction(rowOnScreenInPage, [POST, NEEDLE], { timeout: 30_000 });
});

// What a receiver that holds the pairing code sends with its download (see the transfer server).
function pairingProof(code) {
  return createHmac('sha256', code.trim()).update('quorvane device transfer pairing proof v1').digest('hex');
}

// Takes the offer as another device would, from loopback: the server listens on every interface.
async function downloadOffer(link) {
  const { url, code } = JSON.parse(Buffer.from(link.replace(/^quorvane:\/\/transfer\//, ''), 'base64url').toString());
  const local = url.replace(/^http:\/\/[^/]+:(\d+)\//, 'http://127.0.0.1:$1/');
  const answer = await fetch(local, { headers: { 'X-Quorvane-Pairing-Proof': pairingProof(code) } });
  assert.equal(answer.status, 200);
  await answer.arrayBuffer();
}

check('the transfer offer counting down and ended, and the replace-vault question, read whole in both languages and themes', async () => {
  const problems = [];
  for (const language of ['en', 'tr']) {
    await chooseLanguage(language);
    for (const colorScheme of ['light', 'dark']) {
      await ada.page.emulateMedia({ colorScheme });
      const where = `${language} ${colorScheme}`;
      await rail().getByRole('button', { name: t('rail.settings') }).click();
      const settings = ada.page.getByRole('dialog', { name: new RegExp(t('settings.title')) });
      const fold = settings.locator('details').filter({ hasText: t('v12.deviceTransferTitle') });
      if ((await fold.getAttribute('open')) === null) await settings.getByText(t('v12.deviceTransferTitle')).click();
      await settings.getByRole('button', { name: t('v12.startTransferBtn') }).click();
      const ready = settings.getByText(t.pattern('v12.transferReadyPill'));
      await ready.waitFor({ timeout: 30_000 });
      // It counts down: the seconds shown drop while it waits.
      const secondsIn = (text) => Number(text.match(/(\d+)\D*$/)[1]);
      const shownFirst = secondsIn(await ready.textContent());
      await ready.filter({ hasText: new RegExp(`· ${shownFirst - 1}\\D*$`) }).waitFor({ timeout: 5_000 });
      await ready.scrollIntoViewIfNeeded();
      await ada.capture(join(shots, 'seen'), `${where}-transfer-ready`);
      const link = await settings.locator('.proof-wire').filter({ hasText: 'quorvane://transfer/' }).textContent();
      await downloadOffer(link);
      await settings.getByText(t('v12.transferEndedCompleted')).waitFor({ timeout: 10_000 });
      if ((await settings.getByText(link).count()) > 0) problems.push(`${where}: the ended offer still shows its link`);
      await ada.capture(join(shots, 'seen'), `${where}-transfer-ended`);
      await ada.page.keyboard.press('Escape');
      await settings.waitFor({ state: 'hidden' });
      // Taken whole: this program has stood down, and says so above the workspace, also in the smallest window.
      await ada.page.getByRole('alert').filter({ hasText: t('v12.movedAwayTitle') }).waitFor({ timeout: 10_000 });
      for (const size of [SIZES[0], { width: 1280, height: 860 }]) {
        await ada.page.setViewportSize(size);
        await directMessages().click();
        await contactRow().click();
        problems.push(...(await layoutProblems(`${where} ${size.width}×${size.height}, moved away`)));
        await ada.capture(join(shots, 'seen'), `${where}-moved-away-${size.width}x${size.height}`);
      }

      await rail().getByRole('button', { name: t('rail.lockVault') }).click();
      await ada.page.getByText(t('v12.onboardingTransferToggle')).click();
      await ada.page.getByLabel(t('v12.onboardingTransferToggle')).fill(link);
      await ada.page.getByRole('button', { name: t('v12.receiveTransferBtn') }).click();
      const question = ada.page.getByRole('dialog', { name: t('vaultReplace.title') });
      await question.waitFor();
      await ada.capture(join(shots, 'seen'), `${where}-replace-question`);
      await question.getByRole('button', { name: t('common.cancel') }).click();
      await question.waitFor({ state: 'hidden' });
      await ada.page.getByLabel(t('onboarding.passphrase')).fill(PASSPHRASE);
      await ada.page.getByRole('button', { name: t('onboarding.unlockButton') }).click();
      await noteToSelf().waitFor({ timeout: 30_000 });
    }
  }
  await chooseLanguage('en');
  await ada.page.emulateMedia({ colorScheme: 'light' });
  assert.deepEqual(problems, []);
});

// A vault without a passphrase opens by itself once it has replaced another: the workspace says so.
check('the note after a replacement that opened by itself reads whole in both languages and themes', async () => {
  const [sender, receiver] = [new Person('Cy', browser), new Person('Di', browser)];
  const en = textsOf('en');
  try {
    await Promise.all([sender.open(), receiver.open()]);
    // The receiver is a fresh program: nothing to replace, so no question, only the note after.
    await sender.onboard({ displayName: 'Cy', relayUrl: DEAD_RELAY });
    await sender.rail().getByRole('button', { name: en('rail.settings') }).click();
    const settings = sender.dialog('settings.title');
    await settings.getByText(en('v12.deviceTransferTitle')).click();
    await settings.getByRole('button', { name: en('v12.startTransferBtn') }).click();
    const link = await settings.locator('.proof-wire').filter({ hasText: 'quorvane://transfer/' }).textContent();
    const local = link.replace(/^quorvane:\/\/transfer\//, '');
    const payload = JSON.parse(Buffer.from(local, 'base64url').toString());
    payload.url = payload.url.replace(/^http:\/\/[^/]+:(\d+)\//, 'http://127.0.0.1:$1/');
    const loopbackLink = `quorvane://transfer/${Buffer.from(JSON.stringify(payload)).toString('base64url')}`;

    await receiver.page.getByText(en('v12.onboardingTransferToggle')).click();
    await receiver.page.getByLabel(en('v12.onboardingTransferToggle')).fill(loopbackLink);
    await receiver.page.getByRole('button', { name: en('v12.receiveTransferBtn') }).click();
    const note = receiver.page.locator('.vault-replaced-notice');
    await note.waitFor({ timeout: 30_000 });
    for (const language of ['en', 'tr']) {
      if (language === 'tr') {
        await receiver.rail().getByRole('button', { name: en('rail.settings') }).click();
        const own = receiver.dialog('settings.title');
        await own.getByRole('group', { name: en('settings.language') }).getByRole('button', { name: 'Türkçe' }).click();
        await receiver.page.keyboard.press('Escape');
        await own.waitFor({ state: 'hidden' });
      }
      const texts = textsOf(language);
      await receiver.page.waitForFunction((start) => document.querySelector('.vault-replaced-notice')?.textContent.startsWith(start), texts('vaultReplace.doneOpen').slice(0, 10));
      for (const colorScheme of ['light', 'dark']) {
        await receiver.page.emulateMedia({ colorScheme });
        await receiver.capture(join(shots, 'seen'), `${language} ${colorScheme}-replaced-note`);
      }
    }
    assert.deepEqual([...sender.errors, ...receiver.errors], []);
  } finally {
    await Promise.all([sender.remove(), receiver.remove()]);
  }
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
