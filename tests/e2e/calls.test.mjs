// Calls and huddles that must end, and that never run together: three real programs, Ada running
// the in-app relay and Bo and Cem using it, each with a Chromium page on fake capture devices. Every
// page records the capture tracks and peer connections it opens, so each test can tell that nothing
// is left live once a call or huddle is over. Media candidates cover every interface of the host: run
// it where loopback is all there is (scripts/test.sh starts it under unshare -rn like the journeys).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { networkInterfaces } from 'node:os';
import { join } from 'node:path';
import { buildDir, realProgramPath } from './harness.mjs';
import { addByInvite, createSpace, openMembers, openPeople } from './people.mjs';
import { openSlowRoad } from './slowRoad.mjs';
import { t } from './texts.mjs';

const onlyLoopback = Object.values(networkInterfaces()).flat().every((address) => address.internal);
const skip =
  (!existsSync(realProgramPath) && 'the real program is not built') ||
  (!onlyLoopback && 'the host has interfaces beyond loopback: run it under unshare -rn');
const DEAD_RELAY = 'http://127.0.0.1:1/api/quorvane';
const SPACE = 'Call Room';
const CEM_PASSPHRASE = 'cem passphrase 42';
// The workspace's signals travel a road that lags up to this much per chunk.
const ROAD_LAG_MS = 300;

// Installed before the page's own script: every capture and connection the page makes is kept, and
// a test may hold the next capture back, as a slow microphone would, until it lets it go.
function recordMedia() {
  const seen = { tracks: [], connections: [], held: [], holding: false };
  let holdNext = false;
  let letGo = () => {};
  seen.holdNext = () => {
    holdNext = true;
  };
  seen.releaseHeld = () => letGo();
  Object.defineProperty(window, '__media', { value: seen });
  const devices = navigator.mediaDevices;
  for (const name of ['getUserMedia', 'getDisplayMedia']) {
    const capture = devices?.[name]?.bind(devices);
    if (!capture) continue;
    devices[name] = async (constraints) => {
      const held = name === 'getUserMedia' && holdNext;
      if (held) {
        holdNext = false;
        seen.holding = true;
        await new Promise((go) => {
          letGo = go;
        });
        seen.holding = false;
      }
      const stream = await capture(constraints);
      seen.tracks.push(...stream.getTracks());
      if (held) seen.held.push(...stream.getTracks());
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
let cem;
let everyone = [];
let relayUrl;
let slowRoad;

before(async () => {
  if (skip) return;
  people = await openPeople(['Ada', 'Bo', 'Cem'], { initScript: recordMedia });
  everyone = people.people;
  [ada, bo, cem] = everyone;

  await ada.onboard({ displayName: 'Ada', relayUrl: DEAD_RELAY });
  relayUrl = await ada.startOwnRelay();

  await Promise.all([bo.onboard({ displayName: 'Bo', relayUrl }), cem.onboard({ displayName: 'Cem', passphrase: CEM_PASSPHRASE, relayUrl })]);
  for (const other of [bo, cem]) {
    await addByInvite(other, ada, other.name);
    await addByInvite(ada, other, 'Ada');
  }

  // The workspace's signals take the lagging road to the relay.
  slowRoad = await openSlowRoad(Number(new URL(relayUrl).port), ROAD_LAG_MS);
  const slowUrl = new URL(relayUrl);
  slowUrl.port = String(slowRoad.port);
  await createSpace(ada, SPACE, slowUrl.toString());
  const members = await openMembers(ada, SPACE);
  await members.getByRole('tab', { name: t('spaces.tabInvite') }).click();
  for (const name of ['Bo', 'Cem']) {
    await members.locator('.space-member-row').filter({ hasText: name }).getByRole('button', { name: t('spaces.inviteAction'), exact: true }).click();
    await members.getByRole('status').filter({ hasText: t.pattern('spaces.invitedResult') }).last().waitFor({ timeout: 30_000 });
  }
  await ada.page.keyboard.press('Escape');
  await Promise.all([bo, cem].map((person) => person.rail().getByRole('button', { name: SPACE }).waitFor({ timeout: 30_000 })));
});

after(async () => {
  await people?.end();
  await slowRoad?.close();
});

const failureShots = join(buildDir, '..', 'test-logs', 'calls');
const callDock = (person) => person.page.getByRole('dialog', { name: t('v11.callTitle') });
const huddle = (person) => person.page.getByRole('region', { name: t('v13.huddleTitle') });
const runningTime = /^\d{2}:\d{2}$/;
const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
// The channel header's huddle button as it reads before joining: "Huddle" or "Join (n)".
const joinLabel = new RegExp(`^(${escaped(t('v13.huddleShort'))}|${escaped(t('v13.joinHuddleCount', { count: 9 })).replace('9', '\\d+')})$`);

// A test ends with nothing captured left running on any page, whatever its outcome; a failing one
// leaves photographs of every page.
function scene(name, body) {
  test(name, { skip }, async () => {
    try {
      await body();
    } catch (error) {
      await Promise.allSettled(everyone.map((person) => person.capture(failureShots, name)));
      throw error;
    } finally {
      await Promise.allSettled(
        everyone.map(async (person) => {
          for (const end of [callDock(person).getByRole('button', { name: t('v11.hangup') }), huddle(person).getByRole('button', { name: t('v13.leaveHuddle') })]) {
            if (await end.isVisible()) await end.click();
          }
        }),
      );
    }
    await Promise.all(everyone.map((person) => untilMediaReleased(person)));
  });
}

async function face(caller = ada, callee = bo) {
  await Promise.all([caller.toDirectMessages(), callee.toDirectMessages()]);
  await Promise.all([caller.openConversation(callee.name), callee.openConversation(caller.name)]);
}

// `caller` calls, `callee` answers, both see the running time.
async function connectedCall(caller = ada, callee = bo) {
  await face(caller, callee);
  await caller.page.getByRole('button', { name: t('v11.audioCallTooltip') }).click();
  await callDock(callee).getByRole('button', { name: t('v11.acceptAudio') }).click({ timeout: 30_000 });
  await Promise.all([caller, callee].map((person) => callDock(person).getByText(runningTime).waitFor({ timeout: 30_000 })));
}

// Opens the workspace's channel and presses its huddle button.
async function joinHuddle(person) {
  await person.rail().getByRole('button', { name: SPACE }).click({ timeout: 30_000 });
  await person.page.getByRole('button', { name: joinLabel }).click({ timeout: 30_000 });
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

// Ada presses Join while her microphone is slow to open, and meanwhile a private call begins.
for (const [how, privateCall] of [
  ['placing a call', () => connectedCall(ada, bo)],
  ['answering a call', () => connectedCall(cem, ada)],
]) {
  scene(`a huddle joined while the microphone opens never starts beside a call begun by ${how}`, async () => {
    await ada.page.evaluate(() => window.__media.holdNext());
    await joinHuddle(ada);
    await ada.page.waitForFunction(() => window.__media.holding, null, { timeout: 10_000 });
    await privateCall();
    await ada.page.evaluate(() => window.__media.releaseHeld());
    // The late microphone is let go, or (the fault) the huddle opens with it.
    await ada.page.waitForFunction(
      () => (window.__media.held.length > 0 && window.__media.held.every((track) => track.readyState === 'ended')) || document.querySelector('.huddle-dock') !== null,
      null,
      { timeout: 10_000 },
    );
    assert.equal(await huddle(ada).count(), 0, 'Ada is in no huddle during her call');
    assert.deepEqual(await mediaLeft(ada), { liveTracks: 1, openConnections: 1 }, 'the call alone holds a microphone and a connection');
  });
}

// A reload sends no word of its own: the page's unload hang-up, or its DTLS session closing, tells.
scene('a call whose peer reloads its page ends on the other side within seconds, logging only the talk', async () => {
  await connectedCall();
  const connected = Date.now();
  await bo.page.reload();
  const gone = Date.now();
  // Nothing waits for ICE to give up on the silent peer.
  await callDock(ada).waitFor({ state: 'detached', timeout: 5_000 });
  await untilMediaReleased(ada);
  await bo.untilMainScreen();
  const logged = await loggedSeconds(ada);
  // Only the time media flowed counts, never the wait for the end.
  assert.ok(logged >= 1 && logged <= Math.ceil((gone - connected) / 1000) + 1, `logged ${logged} s of talk for a call that lasted ${(gone - connected) / 1000} s`);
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

// Every open connection of the page is up and receiving audio: the member hears the others.
const hearsEveryone = (person, others) =>
  person.page.waitForFunction(
    (count) => {
      const open = window.__media.connections.filter((pc) => pc.connectionState !== 'closed');
      return (
        open.length === count &&
        open.every((pc) => pc.connectionState === 'connected' && pc.getReceivers().some((receiver) => receiver.getSynchronizationSources().length > 0))
      );
    },
    others,
    { timeout: 30_000, polling: 250 },
  );

scene('three members joining at once on a lagging road always end up hearing each other', async () => {
  const trio = [ada, bo, cem];
  for (let round = 1; round <= 10; round += 1) {
    await Promise.all(trio.map((person) => person.rail().getByRole('button', { name: SPACE }).click()));
    await Promise.all(trio.map((person) => person.page.getByRole('button', { name: joinLabel }).waitFor({ timeout: 30_000 })));
    await Promise.all(trio.map((person) => person.page.getByRole('button', { name: joinLabel }).click()));
    try {
      await Promise.all(trio.map((person) => hearsEveryone(person, 2)));
    } catch (error) {
      throw new Error(`round ${round}: ${error.message}`);
    }
    // One link per pair, and every chip says so.
    for (const person of trio) {
      assert.deepEqual(await mediaLeft(person), { liveTracks: 1, openConnections: 2 }, `round ${round}: ${person.name}`);
      await huddle(person).locator('.huddle-peer-chip.is-connected').nth(2).waitFor({ timeout: 10_000 });
    }
    await Promise.all(trio.map((person) => huddle(person).getByRole('button', { name: t('v13.leaveHuddle') }).click()));
    await Promise.all(trio.map((person) => untilMediaReleased(person)));
    // Everyone's leave has arrived everywhere before the next round begins.
    await Promise.all(trio.map((person) => person.page.getByRole('button', { name: t('v13.huddleShort'), exact: true }).waitFor({ timeout: 30_000 })));
  }
});

// The vault locks after idle minutes; Cem's clock runs fast, so the minutes pass at once.
scene('a running call keeps the idle lock away, and the lock comes once the call is over', async () => {
  await cem.page.clock.install();
  await cem.rail().getByRole('button', { name: t('rail.settings') }).click();
  await cem.dialog('settings.title').getByLabel(t('v6.autoLockLabel')).selectOption('5');
  await cem.toDirectMessages();
  await connectedCall(ada, cem);
  // Six idle minutes: the idle check runs, and must find the call.
  await cem.page.clock.fastForward('06:00');
  assert.deepEqual(await mediaLeft(cem), { liveTracks: 1, openConnections: 1 }, 'the call still runs on Cem\'s side');
  assert.equal(await cem.page.getByRole('button', { name: t('onboarding.unlockButton') }).count(), 0);
  await callDock(ada).getByRole('button', { name: t('v11.hangup') }).click();
  await untilMediaReleased(cem);
  // Without a call, the next idle minutes lock the vault.
  await cem.page.clock.fastForward('06:00');
  const unlock = cem.page.getByRole('button', { name: t('onboarding.unlockButton') });
  await unlock.waitFor({ timeout: 30_000 });
  await cem.page.getByLabel(t('onboarding.passphrase')).fill(CEM_PASSPHRASE);
  await unlock.click();
  await cem.untilMainScreen();
});

scene('a member removed during a huddle is cut off from it', async () => {
  await joinHuddle(ada);
  await huddle(ada).waitFor();
  await joinHuddle(bo);
  await huddle(ada).locator('.huddle-peer-chip.is-connected').filter({ hasText: 'Bo' }).waitFor({ timeout: 30_000 });
  await huddle(bo).locator('.huddle-peer-chip.is-connected').filter({ hasText: 'Ada' }).waitFor({ timeout: 30_000 });

  const members = await openMembers(ada, SPACE);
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

// The loopback goes down for longer than a blip: no member may sit on alone with a live microphone.
scene('a huddle whose links all die in a long outage ends for each member, microphone released', async () => {
  const pair = [ada, cem];
  await joinHuddle(ada);
  await huddle(ada).waitFor();
  await joinHuddle(cem);
  await Promise.all(pair.map((person) => hearsEveryone(person, 1)));
  execFileSync('ip', ['link', 'set', 'lo', 'down']);
  try {
    await Promise.all(
      pair.map(async (person) => {
        await person.page.getByRole('alert').filter({ hasText: t('v13.huddleConnectionLost') }).waitFor({ timeout: 60_000 });
        await huddle(person).waitFor({ state: 'detached', timeout: 1_000 });
        await untilMediaReleased(person, 5_000);
      }),
    );
  } finally {
    execFileSync('ip', ['link', 'set', 'lo', 'up']);
  }
  for (const person of pair) await person.page.getByRole('alert').getByRole('button', { name: t('common.cancel') }).click();
});

test('no page error on any side', { skip }, () => {
  assert.deepEqual(everyone.flatMap((person) => person.errors), []);
});
