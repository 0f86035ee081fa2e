// A first start in headless Chromium against `quorvane --bridge` with a fresh profile: create a
// vault, lock it, unlock it, then the language and the high-contrast theme. Screenshots of the
// onboarding card and the rail in light and dark are kept as artefacts, never compared.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { buildDir, freshHome, isStandIn, launchChromium, startProgram } from './harness.mjs';

const artefacts = process.env.QUORVANE_E2E_ARTEFACTS ?? join(buildDir, 'e2e-artefacts');
const PASSPHRASE = 'correct horse battery staple';
// No relay answers here: a loopback port nothing listens on keeps the test off the network.
const DEAD_RELAY = 'http://127.0.0.1:1/api/quorvane';

const skip = isStandIn ? 'needs the real program: the stand-in host has no vault' : false;

let home;
let program;
let browser;
let context;
let page;
const pageErrors = [];

before(async () => {
  if (skip) return;
  mkdirSync(artefacts, { recursive: true });
  home = freshHome();
  program = startProgram(['--bridge'], home.home);
  const address = (await program.waitForLine(/^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}$/)).trim();
  browser = await launchChromium();
  context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  page = await context.newPage();
  page.on('pageerror', (error) => pageErrors.push(String(error)));
  await page.goto(address);
});

after(async () => {
  await browser?.close();
  await program?.stop();
  home?.remove();
});

// Light and dark follow the system scheme while no scheme is stored, which is the fresh profile's.
async function shootBothSchemes(name) {
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    await page.screenshot({ path: join(artefacts, `${name}-${colorScheme}.png`), animations: 'disabled' });
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

const rail = () => page.getByRole('navigation', { name: 'Quorvane' });
// The empty conversation pane offers a Note to Self button too; the sidebar's row comes first.
const noteToSelf = () => page.getByRole('button', { name: /Note to Self/ }).first();

// The main screen, or the failure the form shows instead (so a refusal reads as itself, not a timeout).
async function untilMainScreen() {
  const refusal = page.locator('form [role=alert]');
  await noteToSelf().or(refusal).first().waitFor({ timeout: 30_000 });
  if ((await refusal.count()) > 0) assert.fail(`the form refused: ${await refusal.first().textContent()}`);
}

test('a fresh profile creates a vault, locks it, and unlocks only with the right passphrase', { skip }, async () => {
  await page.getByRole('button', { name: 'Create Encrypted Vault' }).waitFor();
  await shootBothSchemes('onboarding');

  await page.getByLabel('Display Name').fill('Ada E2E');
  await page.locator('#create-relay').fill(DEAD_RELAY);
  await page.getByLabel('Vault Passphrase').fill(PASSPHRASE);
  await page.getByRole('button', { name: 'Create Encrypted Vault' }).click();
  await untilMainScreen();

  await rail().getByRole('button', { name: 'Lock Vault' }).click();
  const unlock = page.getByRole('button', { name: 'Unlock Vault' });
  await unlock.waitFor();
  await page.getByLabel('Vault Passphrase').fill('not the passphrase');
  await unlock.click();
  await page.getByRole('alert').filter({ hasText: 'Passphrase verification failed. Please try again.' }).waitFor();
  assert.equal(await noteToSelf().count(), 0, 'a wrong passphrase opens nothing');

  await page.getByLabel('Vault Passphrase').fill(PASSPHRASE);
  await unlock.click();
  await untilMainScreen();
  await rail().waitFor();
  await shootBothSchemes('rail');
  assert.deepEqual(pageErrors, []);
});

test('the language switch turns the texts Turkish', { skip }, async () => {
  await rail().getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('button', { name: 'Türkçe' }).click();
  await rail().getByRole('button', { name: 'Kasayı Kilitle' }).waitFor();
  await page.getByRole('button', { name: /Kendime Notlar/ }).first().waitFor();
  assert.equal(await rail().getByRole('button', { name: 'Lock Vault' }).count(), 0);
});

test('the high-contrast theme applies its palette', { skip }, async () => {
  const palette = () =>
    page.evaluate(() => {
      const style = getComputedStyle(document.documentElement);
      return { contrast: document.documentElement.dataset.contrast ?? null, bg: style.getPropertyValue('--bg').trim(), border: style.getPropertyValue('--border').trim() };
    });
  assert.equal((await palette()).contrast, null);
  await page.getByLabel('Yüksek Karşıtlık Modu').check();
  assert.deepEqual(await palette(), { contrast: 'high', bg: '#000', border: '#5cc4ff' });
  await page.screenshot({ path: join(artefacts, 'settings-high-contrast.png') });
});
