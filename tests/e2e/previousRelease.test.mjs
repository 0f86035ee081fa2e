// A contact still on the previous release, with real programs: Ada runs this build, Bo the
// previous release. Ada restores an older backup, and Bo writes four messages before she writes
// anything: all four reach her, each once, and then they talk both ways.
//
// Run by hand (CI does not list this file), from tests/e2e, with both programs built:
//   QUORVANE_BIN=<this build>/src/quorvane QUORVANE_PREVIOUS_BIN=<previous release>/src/quorvane \
//     unshare -rn sh -c 'ip link set lo up && exec "$@"' alone \
//     node --test --test-concurrency=1 previousRelease.test.mjs
// QUORVANE_PREVIOUS_BIN names a release whose reader knows no session-start body kind of its own
// (5f2159ce, say). With QUORVANE_BIN naming a build that starts sessions with such a kind (af7ff182),
// Bo never takes Ada's new session and his four are lost: that is the fault this covers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, launchChromium, realProgramPath } from './harness.mjs';
import { Person, addByInvite } from './people.mjs';
import { t } from './texts.mjs';

const currentProgram = process.env.QUORVANE_BIN ?? realProgramPath;
const previousProgram = process.env.QUORVANE_PREVIOUS_BIN;
const missing = !previousProgram
  ? 'QUORVANE_PREVIOUS_BIN is not set: it must name the previous release\'s quorvane'
  : [currentProgram, previousProgram].filter((path) => !existsSync(path)).map((path) => `${path} is not built`).join('; ');

const PASSPHRASE = 'correct horse battery staple';
const BACKUP_SECRET = 'backup secret';
// Nothing answers here; Ada's own relay replaces it once she starts it.
const DEAD_RELAY = 'http://127.0.0.1:1/api/quorvane';
const BO_NAME = 'Bo Earlier';
const failureShots = join(buildDir, '..', 'test-logs', 'previous-release');

let browser;
let ada;
let bo;

before(async () => {
  if (missing) return;
  browser = await launchChromium();
  ada = new Person('Ada', browser, { programPath: currentProgram });
  bo = new Person('Bo', browser, { programPath: previousProgram });
  await Promise.all([ada.open(), bo.open()]);
});

after(async () => {
  await Promise.allSettled([ada, bo].filter(Boolean).map((person) => person.remove()));
  await browser?.close();
});

// Without both programs the file fails saying so: a skip would pass it unnoticed.
test('both programs are given', () => {
  assert.equal(missing, '', missing);
});

// A failing step leaves photographs of both pages and both programs' error output; the later steps
// go on from where it stopped and fail too.
function step(name, body) {
  test(name, { skip: missing ? 'the programs are not given' : false }, async () => {
    try {
      await body();
    } catch (error) {
      mkdirSync(failureShots, { recursive: true });
      for (const person of [ada, bo]) {
        await person.capture(failureShots, name).catch(() => {});
        writeFileSync(join(failureShots, `${person.name}-stderr.txt`), person.program?.stderr() ?? '');
      }
      throw error;
    }
  });
}

async function face() {
  await Promise.all([ada.openConversation(BO_NAME), bo.openConversation('Ada')]);
}

// Settings, with the backup secret filled in.
async function adaSettings() {
  await ada.rail().getByRole('button', { name: t('rail.settings') }).click();
  const settings = ada.dialog('settings.title');
  await settings.getByLabel(t('v4.backupPassPlaceholder')).fill(BACKUP_SECRET);
  return settings;
}

async function exchange(label, rounds) {
  for (let i = 1; i <= rounds; i += 1) {
    await bo.send(`${label}, Bo ${i}`);
    await ada.message(`${label}, Bo ${i}`).waitFor({ timeout: 30_000 });
    await ada.send(`${label}, Ada ${i}`);
    await bo.message(`${label}, Ada ${i}`).waitFor({ timeout: 30_000 });
  }
}

const backupFile = () => join(ada.home.home, 'ada-older.quorvault');

step('Ada on this build and Bo on the previous release meet over her relay and talk', async () => {
  await ada.onboard({ displayName: 'Ada', passphrase: PASSPHRASE, relayUrl: DEAD_RELAY });
  const relayUrl = await ada.startOwnRelay();
  await bo.onboard({ displayName: BO_NAME, relayUrl });
  await addByInvite(bo, ada, BO_NAME);
  await addByInvite(ada, bo, 'Ada');
  await face();
  await exchange('first words', 2);
});

step('Ada backs up, and they talk on past the backup', async () => {
  const settings = await adaSettings();
  ada.dialogAnswers.push(backupFile());
  await settings.getByRole('button', { name: t('v4.exportBackupBtn') }).click();
  await settings.getByText(t.pattern('v4.backupExported')).waitFor({ timeout: 30_000 });
  await ada.page.keyboard.press('Escape');

  await face();
  await exchange('after the backup', 3);
});

const BO_FIRST = [1, 2, 3, 4].map((n) => `after the restore Bo writes first, ${n} of 4`);

// The sessions Bo's program took from an X3DH header, read from his vault: the previous release's
// page shows nothing when it takes one. The fault covered here is that it dropped the start of the
// session Ada's restored program opens, and what Bo wrote in his old session was never sent again.
// His program holds the vault exclusively, so a copy of it and its write-ahead log is read.
function sessionsBoTook() {
  const data = join(bo.home.home, 'data');
  const vault = readdirSync(data, { recursive: true }).find((path) => path.endsWith('vault-e2e.db'));
  const copy = mkdtempSync(join(tmpdir(), 'quorvane-vault-copy-'));
  try {
    for (const suffix of ['', '-wal']) {
      if (existsSync(join(data, vault + suffix))) copyFileSync(join(data, vault + suffix), join(copy, `vault.db${suffix}`));
    }
    const query = "SELECT count(*) FROM processed_envelopes WHERE envelope_id LIKE 'x3dh:%'";
    return Number(execFileSync('sqlite3', [join(copy, 'vault.db'), query], { encoding: 'utf8' }));
  } finally {
    rmSync(copy, { recursive: true, force: true });
  }
}

async function untilBoTakesANewSession(taken, ms) {
  for (const until = Date.now() + ms; Date.now() < until; await new Promise((done) => setTimeout(done, 100))) {
    if (sessionsBoTook() > taken) return true;
  }
  return false;
}

step('after Ada restores the older backup, Bo takes her new session and writes four before she writes, and all four reach her once', async () => {
  const taken = sessionsBoTook();
  const settings = await adaSettings();
  ada.dialogAnswers.push(backupFile());
  await settings.getByRole('button', { name: t('v4.restoreBackupBtn') }).click();
  await ada.page.getByRole('button', { name: t('vaultReplace.confirm') }).click();
  const unlock = ada.page.getByRole('button', { name: t('onboarding.unlockButton') });
  await unlock.waitFor({ timeout: 30_000 });
  await ada.page.getByLabel(t('onboarding.passphrase')).fill(PASSPHRASE);
  await unlock.click();
  await ada.untilMainScreen();

  // Ada's program starts the session once her road is up, before she writes anything; Bo writes
  // once his program took it (or gave up waiting, so the loss shows as well).
  const tookIt = await untilBoTakesANewSession(taken, 30_000);
  await face();
  for (const text of BO_FIRST) await bo.send(text);
  const arrivals = await Promise.allSettled(BO_FIRST.map((text) => ada.message(text).waitFor({ timeout: 60_000 })));
  const lost = BO_FIRST.filter((text, i) => arrivals[i].status === 'rejected');
  assert.ok(tookIt, `Bo's program never took the session Ada's restored program started; lost at Ada: ${JSON.stringify(lost)}`);
  assert.deepEqual(lost, [], 'every message Bo wrote reaches Ada');
});

step('then Ada writes and Bo reads it, Bo answers and Ada reads it', async () => {
  await face();
  await ada.send('after the restore, Ada writes');
  await bo.message('after the restore, Ada writes').waitFor({ timeout: 60_000 });
  await bo.send('after the restore, Bo answers');
  await ada.message('after the restore, Bo answers').waitFor({ timeout: 60_000 });
  // Anything Bo's program sent again has had its time to show by now.
  for (const text of BO_FIRST) assert.equal(await ada.page.locator('.message-row').filter({ hasText: text }).count(), 1, `${text} shows once`);
});

step('no page error on either side', async () => {
  assert.deepEqual([...ada.errors, ...bo.errors], []);
});
