// People for the journeys: each runs the real program with `--bridge` in a home of their own
// (own XDG_DATA_HOME and profile) and uses it in a Chromium context of their own, by the
// printed address, as a person would.
import { createServer } from 'node:net';
import { test } from 'node:test';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { freshHome, launchChromium, startProgram, realProgramPath } from './harness.mjs';
import { t, textsOf } from './texts.mjs';

// The first address line the program prints: loopback, its port, whatever carries the secret.
export const bridgeAddressLine = /^http:\/\/127\.0\.0\.1:\d+\/\S*$/;

// A port nothing listens on right now, found by binding port 0 on loopback.
export function freePort() {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

// Chromium with fake capture devices that need no prompt and media candidates on loopback, where
// the calls of these tests stay, and one person (their program started) for each of `names`;
// `end` removes them all and closes the browser.
export async function openPeople(names, personOptions = {}) {
  const browser = await launchChromium(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--allow-loopback-in-peer-connection']);
  const people = names.map((name) => new Person(name, browser, personOptions));
  const end = async () => {
    await Promise.allSettled(people.map((person) => person.remove()));
    await browser.close();
  };
  try {
    await Promise.all(people.map((person) => person.open()));
  } catch (error) {
    await end();
    throw error;
  }
  return { browser, people, end };
}

// Ada and Bo, as most journeys need them.
export async function openTwoPeople(personOptions = {}) {
  const { browser, people, end } = await openPeople(['Ada', 'Bo'], personOptions);
  const [ada, bo] = people;
  return { browser, ada, bo, end };
}

export class Person {
  // `initScript` runs in the page before the page's own script, on every load; `programPath`
  // names another build of the program to run (an earlier release, say).
  constructor(name, browser, { initScript, programPath = realProgramPath } = {}) {
    this.name = name;
    this.browser = browser;
    this.initScript = initScript;
    this.programPath = programPath;
    this.home = freshHome();
    this.errors = [];
    this.dialogAnswers = [];
  }

  // Starts (or starts again) the program on this person's home and opens its address.
  async open() {
    this.program = startProgram(['--bridge'], this.home.home, { LANG: 'en_US.UTF-8' }, this.programPath);
    this.address = (await this.program.waitForLine(bridgeAddressLine, 30_000)).trim();
    this.context = await this.browser.newContext({ viewport: { width: 1280, height: 860 }, locale: 'en-US' });
    // A grant denies whatever it leaves out: without capture, a call offers no candidate on loopback.
    await this.context.grantPermissions(['clipboard-read', 'clipboard-write', 'microphone', 'camera'], { origin: new URL(this.address).origin });
    if (this.initScript) await this.context.addInitScript(this.initScript);
    this.page = await this.context.newPage();
    this.page.on('pageerror', (error) => this.errors.push(`${this.name}: ${error}`));
    // File dialogs are the browser's prompt through the bridge: answered with the paths queued.
    this.page.on('dialog', (dialog) => {
      const answer = this.dialogAnswers.shift();
      if (dialog.type() === 'prompt' && answer !== undefined) void dialog.accept(answer);
      else void dialog.dismiss();
    });
    await this.page.goto(this.address);
    return this;
  }

  // Quits: the page closes, then the program is stopped by its PID.
  async quit() {
    await this.context?.close().catch(() => {});
    this.context = undefined;
    const ended = await this.program?.stop();
    this.program = undefined;
    return ended;
  }

  async remove() {
    await this.quit();
    this.home.remove();
  }

  // The titles of the dialogs open on the page.
  openDialogs() {
    return this.page.locator('dialog[open]').evaluateAll((dialogs) =>
      dialogs.map((dialog) => document.getElementById(dialog.getAttribute('aria-labelledby'))?.textContent ?? '(untitled)'),
    );
  }

  // A photograph of the page and the titles of its open dialogs, kept under `dir` as `label`.
  async capture(dir, label) {
    if (!this.page || this.page.isClosed()) return;
    mkdirSync(dir, { recursive: true });
    const name = `${label.replace(/[^\w-]+/g, '-').slice(0, 60)}-${this.name}`;
    await this.page.screenshot({ path: join(dir, `${name}.png`) });
    writeFileSync(join(dir, `${name}.txt`), `open dialogs: ${JSON.stringify(await this.openDialogs())}\n`);
  }

  // Back to the direct messages with no dialog open, as a person would get there: the close button
  // in the header of the dialog on top, one dialog at a time (Escape in a filled search field would
  // only empty the field).
  async toDirectMessages() {
    if (!this.page || this.page.isClosed()) return;
    const open = this.page.locator('dialog.quor-dialog[open]');
    for (let left = await open.count(); left > 0; left = await open.count()) {
      await open.last().locator('header').getByRole('button', { name: t('safety.close') }).click({ timeout: 5_000 });
      await this.page.waitForFunction((before) => document.querySelectorAll('dialog.quor-dialog[open]').length < before, left, { timeout: 5_000 });
    }
    await this.rail().getByRole('button', { name: t('rail.directMessages') }).click();
  }

  rail() {
    return this.page.getByRole('navigation', { name: t('app.name') });
  }

  noteToSelf() {
    return this.page.getByRole('button', { name: new RegExp(t('v5.noteToSelf')) }).first();
  }

  // The main screen, or the failure the form shows instead (so a refusal reads as itself).
  async untilMainScreen() {
    const refusal = this.page.locator('form [role=alert]');
    await this.noteToSelf().or(refusal).first().waitFor({ timeout: 30_000 });
    if ((await refusal.count()) > 0) throw new Error(`${this.name}: the form refused: ${await refusal.first().textContent()}`);
  }

  // Creates the identity on the onboarding card.
  async onboard({ displayName, passphrase = '', relayUrl }) {
    const page = this.page;
    await page.getByRole('button', { name: t('onboarding.createButton') }).waitFor();
    await page.getByLabel(t('onboarding.displayName')).fill(displayName);
    await page.getByLabel(t('onboarding.relayUrl')).fill(relayUrl);
    if (passphrase) await page.getByLabel(t('onboarding.passphrase')).fill(passphrase);
    await page.getByRole('button', { name: t('onboarding.createButton') }).click();
    await this.untilMainScreen();
  }

  // Starts the in-app relay from the network dialog on `port` (a free loopback port unless given)
  // and gives its address once this person's program is connected to it.
  async startOwnRelay(port) {
    await this.rail().getByRole('button', { name: t('rail.network') }).click();
    const network = this.dialog('network.title');
    await network.getByLabel(t('network.embeddedPort'), { exact: true }).fill(String(port ?? (await freePort())));
    await network.getByRole('button', { name: t('network.startEmbedded') }).click();
    const localUrl = network.getByText(new RegExp(`^${t('network.localUrl')}:`));
    await localUrl.waitFor({ timeout: 30_000 });
    const url = (await localUrl.textContent()).slice(t('network.localUrl').length + 1).trim();
    await network.getByText(t('common.connected')).first().waitFor({ timeout: 30_000 });
    await this.page.keyboard.press('Escape');
    return url;
  }

  // Picks the page's language in the settings dialog; `shown` gives the texts of the language the
  // page shows now. Gives the texts of the one picked.
  async chooseLanguage(language, shown) {
    await this.page.getByRole('navigation', { name: shown('app.name') }).getByRole('button', { name: shown('rail.settings') }).click();
    const settings = this.page.getByRole('dialog', { name: new RegExp(shown('settings.title')) });
    await settings.getByRole('group', { name: shown('settings.language') }).getByRole('button', { name: language === 'tr' ? 'Türkçe' : 'English' }).click();
    const picked = textsOf(language);
    await this.page.getByRole('dialog', { name: new RegExp(picked('settings.title')) }).waitFor();
    await this.page.keyboard.press('Escape');
    await settings.waitFor({ state: 'hidden' });
    return picked;
  }

  dialog(titleKey) {
    return this.page.getByRole('dialog', { name: new RegExp(t(titleKey)) });
  }

  async copiedText() {
    return this.page.evaluate(() => navigator.clipboard.readText());
  }

  // The sidebar's row of the contact named `name` (matched as plain text).
  sidebarContact(name) {
    return this.page.getByRole('complementary', { name: t('rail.directMessages') }).getByRole('button', { name }).first();
  }

  async openConversation(name) {
    await this.sidebarContact(name).click();
  }

  composer() {
    return this.page.getByRole('textbox', { name: t('chat.composerPlaceholder') });
  }

  async send(text) {
    await this.composer().fill(text);
    await this.page.getByRole('button', { name: t('chat.send'), exact: true }).click();
    await this.message(text).waitFor();
  }

  // The newest message row of the open conversation holding `text` as its own, not in the quote
  // of a reply to it.
  message(text) {
    const quote = this.page.locator('.quote-chip-btn').filter({ hasText: text });
    return this.page.locator('.message-row').filter({ hasText: text }).filter({ hasNot: quote }).last();
  }
}

// A test of one person's page that leaves a photograph of it under `dir` when it fails; `person`
// gives the person (made once the tests start).
export function photographedTest(person, dir, skip) {
  return (name, body) =>
    test(name, { skip }, async () => {
      try {
        await body();
      } catch (error) {
        await person()?.capture(dir, name);
        throw error;
      }
    });
}

// `from` copies their invite in the add-contact dialog; `to` pastes it in theirs.
export async function addByInvite(from, to, expectedName) {
  await from.page.getByRole('button', { name: t('sidebar.addContact'), exact: true }).first().click();
  await from.dialog('addContact.title').getByRole('button', { name: t('sidebar.copyMyInvite') }).click();
  await from.dialog('addContact.title').getByRole('button', { name: t('sidebar.copied') }).waitFor();
  const invite = await from.copiedText();
  await from.page.keyboard.press('Escape');

  await to.page.getByRole('button', { name: t('sidebar.addContact'), exact: true }).first().click();
  const dialog = to.dialog('addContact.title');
  await dialog.getByRole('tab', { name: t('addContact.tabInvite') }).click();
  await dialog.getByLabel(t('addContact.pasteInviteLabel')).fill(invite);
  await dialog.getByRole('button', { name: t('addContact.submit'), exact: true }).click();
  await to.sidebarContact(expectedName).waitFor({ timeout: 30_000 });
  if (await dialog.isVisible()) await to.page.keyboard.press('Escape');
}

// `owner` creates the workspace `space` with a first channel "general", running over `relayUrl`
// (never a hosted relay), and waits until it is open.
export async function createSpace(owner, space, relayUrl) {
  await owner.rail().getByRole('button', { name: t('spaces.createSpaceTooltip') }).click();
  const create = owner.dialog('spaces.createTitle');
  await create.getByLabel(t('spaces.nameLabel')).fill(space);
  await create.getByLabel(t('spaces.initialChannelLabel')).fill('general');
  await create.getByRole('button', { name: t('spaces.policies.customServer') }).click();
  await create.getByLabel(t('spaces.customUrlLabel')).fill(relayUrl);
  await create.getByRole('button', { name: t('spaces.createSubmit') }).click();
  await owner.page.getByRole('complementary', { name: space }).waitFor({ timeout: 30_000 });
}

// The members dialog of the open workspace `space`.
export async function openMembers(person, space) {
  await person.page.getByRole('complementary', { name: space }).getByRole('button', { name: t('spaces.membersAndRoles') }).first().click();
  return person.page.getByRole('dialog', { name: `${space} · ${t('spaces.membersAndRoles')}` });
}
