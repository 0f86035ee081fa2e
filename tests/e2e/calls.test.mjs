// Calls and huddles that must end: two real programs, Ada running the in-app relay and Bo using it,
// each with a Chromium page on fake capture devices. Every page records the capture tracks and peer
// connections it opens, so each test can tell that nothing is left live once a call or huddle is
// over. Media candidates cover every interface of the host: run it where loopback is all there is
// (scripts/test.sh starts it under unshare -rn like the journeys).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { networkInterfaces } from 'node:os';
import { join } from 'node:path';
import { buildDir, realProgramPath } from './harness.mjs';
import { addByInvite, createSpace, freePort, openMembers, openTwoPeople } from './people.mjs';
import { t } from './texts.mjs';

const onlyLoopback = Object.values(networkInterfaces()).flat().every((address) => address.internal);
const skip =
  (!existsSync(realProgramPath) && 'the real program is not built') ||
  (!onlyLoopback && 'the host has interfaces beyond loopback: run it under unshare -rn');
const DEAD_RELAY = 'http://127.0.0.1:1/api/quorvane';
const SPACE = 'Call Room';

// Installed before the page's own script: every capture and connection the page makes is kept.
function recordMedia() {
  const seen = { tracks: [], connections: [] };
  Object.defineProperty(window, '__media', { value: seen });
  const devices = navigator.mediaDevices;
  for (const name of ['getUserMedia', 'getDisplayMedia']) {
    const capture = devices?.[name]?.bind(devices);
    if (!capture) continue;
    devices[name] = async (constraints) => {
      const stream = await capture(constraints);
      seen.tracks.push(...stream.getTracks());
      return stream;
    };
  }
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Native {
    constructor(...args) {
      super(...args);
      seen.connections.push(this);
    }
  };
}

// How much of what the page opened is still running.
const mediaLeft = (person) =>
  person.page.evaluate(() => ({
    liveTracks: window.__media.tracks.filter((track) => track.readyState === 'live').length,
    openConnections: window.__media.connections.filter((pc) => pc.connectionState !== 'closed').length,
  }));

// Waits (with a bound) until the page holds no live capture track and no open connection.
const untilMediaReleased = (person, timeout = 30_000) =>
  person.page.waitForFunction(
    () =>
      window.__media.tracks.every((track) => track.readyState === 'ended') &&
      window.__media.connections.every((pc) => pc.connectionState === 'closed'),
    null,
    { timeout, polling: 200 },
  );

let people;
let ada;
let bo;
let relayUrl;

before(async () => {
  if (skip) return;
  people = await openTwoPeople({ initScript: recordMedia });
  ({ ada, bo } = people);

  await ada.onboard({ displayName: 'Ada', relayUrl: DEAD_RELAY });
  await ada.rail().getByRole('button', { name: t('rail.network') }).click();
  const network = ada.dialog('network.title');
  await network.getByLabel(t('network.embeddedPort'), { exact: true }).fill(String(await freePort()));
  await network.getByRole('button', { name: t('network.startEmbedded') }).click();
  const localUrl = network.getByText(new RegExp(`^${t('network.localUrl')}:`));
  await localUrl.waitFor({ timeout: 30_000 });
  relayUrl = (await localUrl.textContent()).slice(t('network.localUrl').length + 1).trim();
  await network.getByText(t('common.connected')).first().waitFor({ timeout: 30_000 });
  await ada.page.keyboard.press('Escape');

  await bo.onboard({ displayName: 'Bo', relayUrl });
  await addByInvite(bo, ada, 'Bo');
  await addByInvite(ada, bo, 'Ada');
});

after(async () => {
  await people?.end();
});

const failureShots = join(buildDir, '..', 'test-logs', 'calls');
const callDock = (person) => person.page.getByRole('dialog', { name: t('v11.callTitle') });
const huddle = (person) => person.page.getByRole('region', { name: t('v13.huddleTitle') });
const runningTime = /^\d{2}:\d{2}$/;

// A test ends with nothing captured left running on either page, whatever its outcome; a failing one
// leaves photographs of both pages.
function scene(name, body) {
  test(name, { skip }, async () => {
    try {
      await body();
    } catch (error) {
      await Promise.allSettled([ada, bo].map((person) => person.capture(failureShots, name)));
      throw error;
    } finally {
      await Promise.allSettled(
        [ada, bo].map(async (person) => {
          for (const end of [callDock(person).getByRole('button', { name: t('v11.hangup') }), huddle(person).getByRole('button', { name: t('v13.leaveHuddle') })]) {
            if (await end.isVisible()) await end.click();
          }
        }),
      );
    }
    await Promise.all([ada, bo].map((person) => untilMediaReleased(person)));
  });
}

async function face() {
  await Promise.all([ada.toDirectMessages(), bo.toDirectMessages()]);
  await Promise.all([ada.openConversation('Bo'), bo.openConversation('Ada')]);
}

// Ada calls, Bo answers, both see the running time.
async function connectedCall() {
  await face();
  await ada.page.getByRole('button', { name: t('v11.audioCallTooltip') }).click();
  await callDock(bo).getByRole('button', { name: t('v11.acceptAudio') }).click({ timeout: 30_000 });
  await Promise.all([ada, bo].map((person) => callDock(person).getByText(runningTime).waitFor({ timeout: 30_000 })));
}

// The talk time of the newest call row of the open conversation, in seconds.
async function loggedSeconds(person) {
  const row = person.page.locator('.call-log-card').last();
  await row.waitFor({ timeout: 30_000 });
  const [minutes, seconds] = (await row.locator('.mono').textContent()).split(':').map(Number);
  return minutes * 60 + seconds;
}

scene('two contacts who call each other at once end up in one call', async () => {
  await face();
  const rowsBefore = await Promise.all([ada, bo].map((person) => person.page.locator('.call-log-card').count()));
  await Promise.all([ada, bo].map((person) => person.page.getByRole('button', { name: t('v11.audioCallTooltip') }).click()));
  await Promise.all([ada, bo].map((person) => callDock(person).getByText(runningTime).waitFor({ timeout: 30_000 })));
  await callDock(ada).getByRole('button', { name: t('v11.hangup') }).click();
  await Promise.all([ada, bo].map((person) => callDock(person).waitFor({ state: 'detached', timeout: 30_000 })));
  for (const [index, person] of [ada, bo].entries()) {
    await person.page.locator('.call-log-card').nth(rowsBefore[index]).waitFor({ timeout: 30_000 });
    assert.equal(await person.page.locator('.call-log-card').filter({ hasText: t('v12.callOutcome_busy') }).count(), 0, `${person.name} logged no busy call`);
  }
});

scene('a call whose peer reloads its page ends on the other side, logging only the talk', async () => {
  await connectedCall();
  const connected = Date.now();
  // A reload sends nothing: only the connection can tell Ada that Bo is gone.
  await bo.page.reload();
  await bo.untilMainScreen();
  await callDock(ada).waitFor({ state: 'detached', timeout: 60_000 });
  await untilMediaReleased(ada);
  const lasted = (Date.now() - connected) / 1000;
  // Only the time media flowed counts: never more than the call lasted, never the wait for it to end.
  const logged = await loggedSeconds(ada);
  assert.ok(logged >= 1 && logged <= lasted + 2, `logged ${logged} s of talk for a call that ended after ${lasted} s`);
});

scene('blocking the peer of a running call ends it on both sides', async () => {
  await connectedCall();
  await ada.page.getByRole('button', { name: t('v5.moreActions') }).click();
  await ada.page.getByRole('menuitem', { name: t('v9.blockContact') }).click();
  try {
    await callDock(ada).waitFor({ state: 'detached', timeout: 10_000 });
    await untilMediaReleased(ada);
    // The hang-up went out before the block: Bo hears of the end at once, not after losing the link.
    await callDock(bo).waitFor({ state: 'detached', timeout: 8_000 });
  } finally {
    // The scenes after this one need Bo as an ordinary contact.
    await ada.page.getByRole('button', { name: t('v9.unblockContact') }).click();
    await ada.page.getByText(t('v9.blockedBanner')).waitFor({ state: 'detached' });
  }
});

scene('a member removed during a huddle is cut off from it', async () => {
  await createSpace(ada, SPACE, relayUrl);
  let members = await openMembers(ada, SPACE);
  await members.getByRole('tab', { name: t('spaces.tabInvite') }).click();
  await members.getByRole('button', { name: t('spaces.inviteAction'), exact: true }).first().click();
  await members.getByRole('status').filter({ hasText: t.pattern('spaces.invitedResult') }).waitFor({ timeout: 30_000 });
  await ada.page.keyboard.press('Escape');

  await bo.rail().getByRole('button', { name: SPACE }).click({ timeout: 30_000 });
  await ada.page.getByRole('button', { name: t('v13.huddleShort'), exact: true }).click();
  await huddle(ada).waitFor();
  await bo.page.getByRole('button', { name: t('v13.joinHuddleCount', { count: 1 }), exact: true }).click({ timeout: 30_000 });
  await huddle(ada).locator('.huddle-peer-chip.is-connected').filter({ hasText: 'Bo' }).waitFor({ timeout: 30_000 });
  await huddle(bo).locator('.huddle-peer-chip.is-connected').filter({ hasText: 'Ada' }).waitFor({ timeout: 30_000 });

  members = await openMembers(ada, SPACE);
  await members.locator('.space-member-row').filter({ hasText: 'Bo' }).getByRole('button', { name: t('spaces.removeMemberTooltip') }).click();
  await members.getByRole('status').filter({ hasText: t.pattern('spaces.removedResult') }).waitFor({ timeout: 30_000 });
  await ada.page.keyboard.press('Escape');

  // Ada stays in her huddle with no connection to Bo; Bo, out of the workspace, is out of it too.
  await huddle(ada).locator('.huddle-peer-chip').filter({ hasText: 'Bo' }).waitFor({ state: 'detached', timeout: 10_000 });
  await ada.page.waitForFunction(() => window.__media.connections.every((pc) => pc.connectionState === 'closed'), null, { timeout: 10_000 });
  assert.equal((await mediaLeft(ada)).liveTracks, 1, 'Ada still has her own microphone in the huddle');
  await huddle(bo).waitFor({ state: 'detached', timeout: 30_000 });
  await untilMediaReleased(bo, 10_000);
});

test('no page error on either side', { skip }, () => {
  assert.deepEqual([...ada.errors, ...bo.errors], []);
});
