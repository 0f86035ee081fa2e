// Journeys through the real product: two people, each with the real program (`quorvane
// --bridge`, a home and profile of their own) and a Chromium page, clicking and typing by role
// and label. Ada starts the in-app relay from the network dialog on a free loopback port and
// Bo points at it. Visible texts come from the page's own tables by key.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, writeFileSync } from 'node:fs';
import { networkInterfaces } from 'node:os';
import { join } from 'node:path';
import { buildDir, realProgramPath } from './harness.mjs';
import { Person, addByInvite, createSpace, openMembers, openTwoPeople } from './people.mjs';
import { openControlledRoad, openSlowRoad } from './slowRoad.mjs';
import { t } from './texts.mjs';

const skip = !existsSync(realProgramPath) && 'the real program is not built';
const PASSPHRASE = 'correct horse battery staple';
// Nothing answers here; Ada's own relay replaces it once she starts it.
const DEAD_RELAY = 'http://127.0.0.1:1/api/quorvane';
// Bo's name is markup and script: it must show as these very characters, never as elements.
const BO_NAME = 'Bo <img src=x onerror="window.__injected=1"><b>bold</b>';
// A call offers media candidates on every interface of the host, and a transfer link names the
// host's address on its network: those journeys run only where loopback is all there is (the test
// stage starts this file in a network namespace of its own).
const onlyLoopback = Object.values(networkInterfaces()).flat().every((address) => address.internal);
const loopbackAlone = { unless: !onlyLoopback && 'the host has interfaces beyond loopback: run it under unshare -rn' };
const HOSTILE_TEXT = '<script>window.__injected=2</script><img src=x onerror="window.__injected=3"> & <a href="javascript:alert(1)">x</a>';

let people;
let browser;
let ada;
let bo;
let relayUrl;

before(async () => {
  if (skip) return;
  people = await openTwoPeople();
  ({ browser, ada, bo } = people);
});

after(async () => {
  await people?.end();
});

const failureShots = join(buildDir, '..', 'test-logs', 'journeys');

// A journey ends with both people on the direct messages, no dialog open and no call left running
// (`endButton` names the button that ends one), whatever its outcome, so the next one starts from a
// known screen; a failing one leaves photographs of both pages.
function journey(name, body, { unless = false, endButton } = {}) {
  test(name, { skip: skip || unless }, async () => {
    let failure;
    try {
      await body();
    } catch (error) {
      failure = error;
      await Promise.allSettled([ada, bo].map((person) => person.capture(failureShots, name)));
    }
    const reset = await Promise.allSettled(
      [ada, bo].map(async (person) => {
        const end = endButton?.(person);
        if (end && (await end.isVisible())) await end.click();
        await person.toDirectMessages();
      }),
    );
    if (failure) throw failure;
    const stuck = reset.find((outcome) => outcome.status === 'rejected');
    if (stuck) throw stuck.reason;
  });
}

journey('onboarding with a passphrase, the in-app relay from the network dialog, onboarding without one', async () => {
  await ada.onboard({ displayName: 'Ada', passphrase: PASSPHRASE, relayUrl: DEAD_RELAY });
  relayUrl = await ada.startOwnRelay();
  assert.match(relayUrl, /^http:\/\/127\.0\.0\.1:\d+/);

  await bo.onboard({ displayName: BO_NAME, relayUrl });
  assert.equal(await bo.rail().getByRole('button', { name: t('rail.lockVault') }).count(), 0, 'no passphrase, nothing to lock');
});

journey('lock, a wrong passphrase opens nothing, the right one unlocks', async () => {
  await ada.rail().getByRole('button', { name: t('rail.lockVault') }).click();
  const unlock = ada.page.getByRole('button', { name: t('onboarding.unlockButton') });
  await unlock.waitFor();
  await ada.page.getByLabel(t('onboarding.passphrase')).fill('not the passphrase');
  await unlock.click();
  await ada.page.getByRole('alert').filter({ hasText: t('onboarding.wrongPassphrase') }).waitFor();
  assert.equal(await ada.noteToSelf().count(), 0);
  await ada.page.getByLabel(t('onboarding.passphrase')).fill(PASSPHRASE);
  await unlock.click();
  await ada.untilMainScreen();
});


journey('contacts by invite both ways; the markup name shows as text', async () => {
  await addByInvite(bo, ada, BO_NAME);
  await addByInvite(ada, bo, 'Ada');
  assert.equal(await ada.page.locator('img[src=x], b').count(), 0, 'the name made no elements');
});

// Ada and Bo each with their conversation open.
async function face() {
  await Promise.all([ada.openConversation(BO_NAME), bo.openConversation('Ada')]);
}

journey('a direct conversation: text, reply, edit, delete, reaction, read ticks', async () => {
  await face();
  await ada.send('Hello Bo');
  await bo.message('Hello Bo').waitFor({ timeout: 30_000 });

  await bo.message('Hello Bo').hover();
  await bo.message('Hello Bo').getByRole('button', { name: t('rich.replyAction') }).click();
  await bo.send('Hello Ada');
  const reply = ada.message('Hello Ada');
  await reply.waitFor({ timeout: 30_000 });
  await reply.getByRole('button', { name: 'Hello Bo' }).waitFor();

  const first = ada.message('Hello Bo');
  await first.hover();
  await first.getByRole('button', { name: t('rich.editAction') }).click();
  await ada.page.getByRole('textbox', { name: t('rich.editAction') }).fill('Hello Bo, amended');
  await ada.page.getByRole('button', { name: t('rich.saveEdit'), exact: true }).click();
  await bo.message('Hello Bo, amended').getByText(t('rich.editedTag')).waitFor({ timeout: 30_000 });

  await ada.send('a slip of the tongue');
  await bo.message('a slip of the tongue').waitFor({ timeout: 30_000 });
  const slip = ada.message('a slip of the tongue');
  await slip.hover();
  await slip.getByRole('button', { name: t('rich.deleteAction') }).click();
  const confirm = ada.page.getByRole('button', { name: t('rich.confirmDelete') });
  if (await confirm.isVisible().catch(() => false)) await confirm.click();
  await bo.page.getByText(t('rich.messageDeleted')).waitFor({ timeout: 30_000 });
  assert.equal(await bo.message('a slip of the tongue').count(), 0);

  const received = bo.message('Hello Bo, amended');
  await received.hover();
  await received.getByRole('button', { name: t('rich.addReaction') }).click();
  await bo.page.getByRole('menuitem').first().click();
  await ada.message('Hello Bo, amended').getByRole('button', { name: /1$/ }).waitFor({ timeout: 30_000 });

  // Bo has the conversation open, so Ada's first message is read.
  await ada.message('Hello Bo, amended').getByRole('img', { name: t('v7.statusRead') }).waitFor({ timeout: 30_000 });
});

// Until Ada's program is connected to her relay, or no longer connected when `connected` is false.
async function untilAdaRelayConnected(connected = true) {
  await ada.page.waitForFunction(
    async (wanted) => ((await window.__QUORVANE__.invoke('get_network_status', {})).relay_state === 'connected') === wanted,
    connected,
    { timeout: 30_000, polling: 250 },
  );
}

// Ada's relay address set to `url`, once her program is connected to it.
async function adaRelayAt(url) {
  await ada.page.evaluate((address) => window.__QUORVANE__.invoke('update_settings', { relayUrl: address }), url);
  await untilAdaRelayConnected();
}

// The relay's address with its port replaced by a road's.
const overRoad = (road) => relayUrl.replace(`:${new URL(relayUrl).port}`, `:${road.port}`);

// The relay's port in Ada's relay address replaced by a road that holds every chunk up to 300 ms
// in each direction, as a relay far away; `use(false)` puts the direct address back.
async function adaOverALaggingRoad() {
  const road = await openSlowRoad(Number(new URL(relayUrl).port), 300);
  await adaRelayAt(overRoad(road));
  return async () => {
    await adaRelayAt(relayUrl);
    await road.close();
  };
}

journey('typed fast over a lagging road, each Enter shows at once and arrives as a message of its own, in order', async () => {
  const back = await adaOverALaggingRoad();
  try {
    await face();
    const typed = ['alpha', 'bravo', 'charlie', 'delta', 'echo', 'foxtrot', 'golf', 'hotel', 'india', 'juliett'].map((word, i) => `k${i} ${word}`);
    await ada.composer().click();
    for (const text of typed) {
      await ada.page.keyboard.type(text, { delay: 40 });
      await ada.page.keyboard.press('Enter');
      // Shown before the relay could have answered, and the box is free for the next.
      await ada.message(text).waitFor({ timeout: 5_000 });
    }
    assert.equal(await ada.composer().inputValue(), '');
    for (const text of typed) await bo.message(text).getByText(text, { exact: true }).waitFor({ timeout: 30_000 });
    const arrived = await bo.page.locator('.message-row.incoming .md-body').allTextContents();
    assert.deepEqual(arrived.slice(-typed.length), typed);
    // Each mark ends as the peer's confirmation, never Retry.
    for (const text of typed) await ada.message(text).getByRole('img', { name: t('chat.statusDelivered') }).or(ada.message(text).getByRole('img', { name: t('v7.statusRead') })).waitFor({ timeout: 30_000 });
    assert.equal(await ada.page.getByRole('button', { name: t('v7.retrySend') }).count(), 0);
  } finally {
    await back();
  }
});

journey('a disappearing timer marks the messages sent under it on both sides', async () => {
  await face();
  const timer = ada.page.getByRole('combobox', { name: t('v4.timerTooltip') });
  await timer.selectOption({ label: t('v4.ttl_3600') });
  await ada.send('this one fades');
  await ada.message('this one fades').getByTitle(t('v4.disappearingMessageBadge')).waitFor();
  await bo.message('this one fades').getByTitle(t('v4.disappearingMessageBadge')).waitFor({ timeout: 30_000 });
  await timer.selectOption({ label: t('v4.ttl_0') });
});

journey('markup and script in a message render as text', async () => {
  await face();
  await bo.send(HOSTILE_TEXT);
  const shown = ada.message('window.__injected=2');
  await shown.waitFor({ timeout: 30_000 });
  assert.equal((await shown.locator('.message-bubble').textContent()).includes(HOSTILE_TEXT), true);
  assert.equal(await shown.locator('script, img[src=x], a[href^=javascript]').count(), 0);
  assert.equal(await ada.page.evaluate(() => window.__injected ?? null), null);
});

journey('an inline and a chunked attachment arrive whole', async () => {
  await face();
  const small = join(ada.home.home, 'note.txt');
  const large = join(ada.home.home, 'scan.bin');
  writeFileSync(small, 'a small attachment\n');
  writeFileSync(large, Buffer.alloc(200 * 1024, 7));
  for (const [path, name] of [
    [small, 'note.txt'],
    [large, 'scan.bin'],
  ]) {
    const chooser = ada.page.waitForEvent('filechooser');
    await ada.page.getByRole('button', { name: t('rich.attachFileTooltip') }).click();
    await (await chooser).setFiles(path);
    await ada.page.getByText(name).first().waitFor();
    await ada.page.getByRole('button', { name: t('chat.send'), exact: true }).click();
    await bo.message(name).getByRole('button', { name: t('rich.saveFile') }).waitFor({ timeout: 60_000 });
  }
});

journey('a voice note recorded from the fake microphone arrives playable', async () => {
  await face();
  await ada.page.getByRole('button', { name: t('v4.voiceRecordTooltip') }).click();
  // The running time shows a second of sound is in.
  await ada.page.getByText('00:01', { exact: true }).waitFor();
  await ada.page.getByRole('button', { name: t('v4.voiceAttach') }).click();
  await ada.page.getByText(/^voice-\d+\./).first().waitFor();
  await ada.page.getByRole('button', { name: t('chat.send'), exact: true }).click();
  await bo.message('voice-').locator('audio').waitFor({ timeout: 30_000 });
});

journey('a poll answered by the other side', async () => {
  await face();
  await ada.page.getByRole('button', { name: t('v7.createPollTooltip') }).click();
  const dialog = ada.dialog('v7.createPollTitle');
  await dialog.getByLabel(t('v7.pollQuestionLabel')).fill('Lunch where?');
  await dialog.getByLabel(t('v7.pollOptionPlaceholder', { n: 1 })).fill('Harbour');
  await dialog.getByLabel(t('v7.pollOptionPlaceholder', { n: 2 })).fill('Hill');
  await dialog.getByRole('button', { name: t('v7.sendPollBtn') }).click();
  const poll = bo.message('Lunch where?');
  await poll.waitFor({ timeout: 30_000 });
  await poll.getByRole('button', { name: /Hill/ }).click();
  await ada.message('Lunch where?').getByText(t('v7.pollVotesCount', { count: 1 })).waitFor({ timeout: 30_000 });
});

const callDock = (person) => person.page.getByRole('dialog', { name: t('v11.callTitle') });

journey(
  'a voice call with fake media: rung, answered, connected on both sides, ended by either',
  async () => {
    await face();
    await ada.page.getByRole('button', { name: t('v11.audioCallTooltip') }).click();
    await callDock(bo).getByRole('button', { name: t('v11.acceptAudio') }).click({ timeout: 30_000 });
    // Connected, the dock shows the call's running time instead of its state.
    const runningTime = /^\d{2}:\d{2}$/;
    await Promise.all([ada, bo].map((person) => callDock(person).getByText(runningTime).waitFor({ timeout: 30_000 })));
    await callDock(bo).getByRole('button', { name: t('v11.hangup') }).click();
    await Promise.all([ada, bo].map((person) => callDock(person).waitFor({ state: 'detached', timeout: 30_000 })));
    await ada.message(t('v12.callLogAudio')).waitFor({ timeout: 30_000 });
  },
  { ...loopbackAlone, endButton: (person) => callDock(person).getByRole('button', { name: t('v11.hangup') }) },
);

journey('search, star, forward to Note to Self', async () => {
  await face();
  await ada.rail().getByRole('button', { name: t('rich.quickSearchTitle') }).click();
  const search = ada.dialog('rich.quickSearchTitle');
  await search.getByLabel(t('rich.quickSearchPlaceholder')).fill('amended');
  await search.getByRole('listbox').getByText('Hello Bo, amended').first().waitFor();
  await ada.page.keyboard.press('Escape');
  await search.waitFor({ state: 'hidden' });

  const first = ada.message('Hello Bo, amended');
  await first.hover();
  await first.getByRole('button', { name: t('v9.starAction') }).click();
  await ada.rail().getByRole('button', { name: t('v9.starredTitle') }).click();
  await ada.dialog('v9.starredTitle').getByText('Hello Bo, amended').waitFor();
  await ada.page.keyboard.press('Escape');

  await first.hover();
  await first.getByRole('button', { name: t('v7.forwardAction') }).click();
  const forward = ada.dialog('v7.forwardTitle');
  await forward.getByRole('button', { name: `${t('v7.forwardSendBtn')} ${t('v5.noteToSelf')}` }).click();
  await forward.getByRole('button', { name: `${t('v7.forwardedDone')} ${t('v5.noteToSelf')}` }).waitFor();
  await ada.page.keyboard.press('Escape');
  await ada.noteToSelf().click();
  await ada.message('Hello Bo, amended').waitFor();
});

// The safety number as the dialog shows it, once all its digits are in.
async function safetyNumber(person, contactName) {
  await person.openConversation(contactName);
  await person.page.getByRole('button', { name: t('chat.verifySafetyNumber') }).click();
  const digits = person.page.getByRole('status', { name: t('safety.title') }).filter({ hasText: /^[\d\s]{30,}$/ });
  await digits.waitFor();
  return (await digits.textContent()).replace(/\s+/g, '');
}

journey('the safety number is equal on both sides and marked verified', async () => {
  const seenByAda = await safetyNumber(ada, BO_NAME);
  const seenByBo = await safetyNumber(bo, 'Ada');
  assert.match(seenByAda, /^\d{30,}$/);
  assert.equal(seenByAda, seenByBo);
  await ada.page.getByRole('button', { name: t('safety.markVerified') }).click();
  await ada.page.getByText(t('safety.statusVerified')).waitFor();
  await ada.page.keyboard.press('Escape');
  await bo.page.keyboard.press('Escape');
  await ada.page.getByText(t('sidebar.verifiedShort'), { exact: true }).first().waitFor();
});

async function post(person, channel, text) {
  await person.page.getByRole('textbox', { name: t('spaces.composerPlaceholder', { channel }) }).fill(text);
  await person.page.getByRole('button', { name: t('chat.send'), exact: true }).click();
}

const spacePost = (person, text) => person.page.getByRole('article').filter({ hasText: text }).last();

const SPACE = 'Harbour Team';
const toSpace = (person) => person.rail().getByRole('button', { name: SPACE }).click({ timeout: 30_000 });

journey('a workspace: a channel, posts both ways, a thread reply', async () => {
  await createSpace(ada, SPACE, relayUrl);

  const members = await openMembers(ada, SPACE);
  await members.getByRole('tab', { name: t('spaces.tabInvite') }).click();
  await members.getByRole('button', { name: t('spaces.inviteAction'), exact: true }).first().click();
  await members.getByRole('status').filter({ hasText: t.pattern('spaces.invitedResult') }).waitFor({ timeout: 30_000 });
  await ada.page.keyboard.press('Escape');

  await toSpace(bo);
  await post(ada, 'general', 'Welcome aboard');
  await spacePost(bo, 'Welcome aboard').waitFor({ timeout: 30_000 });
  await post(bo, 'general', 'Glad to be here');
  await spacePost(ada, 'Glad to be here').waitFor({ timeout: 30_000 });

  await spacePost(bo, 'Welcome aboard').getByRole('button', { name: t('spaces.startThread') }).click();
  const thread = bo.page.getByRole('complementary', { name: t('spaces.threadTitle') });
  await thread.getByRole('textbox', { name: t('spaces.threadPlaceholder') }).fill('A thread reply');
  await thread.getByRole('button', { name: t('chat.send') }).click();
  await spacePost(ada, 'Welcome aboard').getByRole('button', { name: t('spaces.threadRepliesCount', { count: 1 }) }).waitFor({ timeout: 30_000 });
});

// Ada reaches this workspace's relay over a road the test controls (300 ms of lag), Bo directly.
const NIGHT = 'Night Shift';
const postsWith = (person, text) => person.page.getByRole('article').filter({ hasText: text });
const waitingMark = (person, text) => postsWith(person, text).getByRole('img', { name: t('spaces.statusWaiting') });

journey('workspace posts written as the road drops wait, reach the member once it is back, and show once', async () => {
  const road = await openControlledRoad(Number(new URL(relayUrl).port), 300);
  try {
    await adaRelayAt(overRoad(road));
    await createSpace(ada, NIGHT, overRoad(road));
    const members = await openMembers(ada, NIGHT);
    await members.getByRole('tab', { name: t('spaces.tabInvite') }).click();
    await members.getByRole('button', { name: t('spaces.inviteAction'), exact: true }).first().click();
    await members.getByRole('status').filter({ hasText: t.pattern('spaces.invitedResult') }).waitFor({ timeout: 30_000 });
    await ada.page.keyboard.press('Escape');
    await bo.rail().getByRole('button', { name: NIGHT }).click({ timeout: 30_000 });
    await post(ada, 'general', 'night one');
    await spacePost(bo, 'night one').waitFor({ timeout: 30_000 });
    await postsWith(ada, 'night one').getByText(t('chat.transportRelay')).waitFor({ timeout: 30_000 });

    // Handed to the live connection, and the road drops under it.
    await post(ada, 'general', 'handed as the road dropped');
    road.cut();
    await waitingMark(ada, 'handed as the road dropped').waitFor({ timeout: 30_000 });
    await post(ada, 'general', 'written while the road is down');
    await waitingMark(ada, 'written while the road is down').waitFor({ timeout: 30_000 });
    for (const text of ['handed as the road dropped', 'written while the road is down']) {
      assert.equal(await postsWith(ada, text).getByText(t('chat.transportRelay')).count(), 0, `${text}: handed over is not delivered`);
      assert.equal(await postsWith(ada, text).getByText(t('chat.transportLocal')).count(), 0, `${text}: waiting, not kept on this device`);
    }
    assert.equal(await ada.page.getByRole('button', { name: t('v7.retrySend') }).count(), 0, 'it goes again by itself');

    // The road comes back holding everything for a while: a post goes out, and the channel
    // reloads before the post's answer is back.
    road.hold();
    await post(ada, 'general', 'after the road reset');
    await ada.page.waitForFunction(
      async ([space, text]) => {
        const spaces = await window.__QUORVANE__.invoke('list_spaces', {});
        const found = spaces.find((s) => s.name === space);
        const posts = await window.__QUORVANE__.invoke('list_space_messages', { spaceId: found.space_id, channelId: found.channels[0].channel_id });
        return posts.some((m) => m.text === text);
      },
      [NIGHT, 'after the road reset'],
      { timeout: 30_000, polling: 100 },
    );
    await ada.rail().getByRole('button', { name: NIGHT }).click();
    await spacePost(ada, 'after the road reset').waitFor({ timeout: 30_000 });
    road.mend();

    const written = ['night one', 'handed as the road dropped', 'written while the road is down', 'after the road reset'];
    for (const text of written) await spacePost(bo, text).waitFor({ timeout: 60_000 });
    for (const text of written) {
      await waitingMark(ada, text).waitFor({ state: 'detached', timeout: 60_000 });
      await postsWith(ada, text).getByText(t('chat.transportRelay')).waitFor({ timeout: 30_000 });
    }
    for (const text of written) {
      assert.equal(await postsWith(ada, text).count(), 1, `${text} shows once on Ada's page`);
      assert.equal(await postsWith(bo, text).count(), 1, `${text} reached Bo once`);
    }
  } finally {
    await adaRelayAt(relayUrl);
    await road.close();
  }
});

const huddle = (person) => person.page.getByRole('region', { name: t('v13.huddleTitle') });

journey(
  'a huddle in the channel joined by both',
  async () => {
    await Promise.all([ada, bo].map(toSpace));
    await ada.page.getByRole('button', { name: t('v13.huddleShort'), exact: true }).click();
    await huddle(ada).waitFor();
    await bo.page.getByRole('button', { name: t('v13.joinHuddleCount', { count: 1 }), exact: true }).click({ timeout: 30_000 });
    // Each sees the other's chip connected once the media between them flows.
    await huddle(ada).locator('.huddle-peer-chip.is-connected').filter({ hasText: 'Bo <img' }).waitFor({ timeout: 30_000 });
    await huddle(bo).locator('.huddle-peer-chip.is-connected').filter({ hasText: 'Ada' }).waitFor({ timeout: 30_000 });
    await Promise.all([ada, bo].map((person) => huddle(person).getByRole('button', { name: t('v13.leaveHuddle') }).click()));
    await Promise.all([ada, bo].map((person) => huddle(person).waitFor({ state: 'detached', timeout: 30_000 })));
  },
  { ...loopbackAlone, endButton: (person) => huddle(person).getByRole('button', { name: t('v13.leaveHuddle') }) },
);

journey('a workspace role change, then a member removed reads nothing new', async () => {
  await Promise.all([ada, bo].map(toSpace));
  const members = await openMembers(ada, SPACE);
  const boRow = members.locator('.space-member-row').filter({ hasText: 'Bo <img' });
  await boRow.getByLabel(t('spaces.inviteRoleLabel')).selectOption({ label: t('spaces.roles.moderator') });
  await members.getByRole('status').filter({ hasText: t.pattern('spaces.roleUpdatedResult') }).waitFor({ timeout: 30_000 });
  await bo.page.getByRole('complementary', { name: SPACE }).getByText(t('spaces.roles.moderator')).first().waitFor({ timeout: 30_000 });

  await boRow.getByRole('button', { name: t('spaces.removeMemberTooltip') }).click();
  await members.getByRole('status').filter({ hasText: t.pattern('spaces.removedResult') }).waitFor({ timeout: 30_000 });
  await ada.page.keyboard.press('Escape');
  await post(ada, 'general', 'After Bo left');
  await spacePost(ada, 'After Bo left').waitFor();
  // A direct message sent after the post comes through the same relay: once it is in, the post would be too.
  await ada.rail().getByRole('button', { name: t('rail.directMessages') }).click();
  await ada.openConversation(BO_NAME);
  await ada.send('sent after the removal');
  await bo.rail().getByRole('button', { name: t('rail.directMessages') }).click();
  await bo.openConversation('Ada');
  await bo.message('sent after the removal').waitFor({ timeout: 30_000 });
  const stillListed = bo.rail().getByRole('button', { name: SPACE });
  if ((await stillListed.count()) > 0) {
    await stillListed.click();
    assert.equal(await spacePost(bo, 'After Bo left').count(), 0, 'a removed member reads nothing new');
  }
});

journey('quit and restart: the history is intact and a message sent meanwhile arrives', async () => {
  const ended = await bo.quit();
  assert.equal(ended.code, 0);
  await ada.openConversation(BO_NAME);
  await ada.send('sent while you were away');
  await bo.open();
  await bo.untilMainScreen();
  await bo.openConversation('Ada');
  await bo.message('Hello Bo, amended').waitFor({ timeout: 30_000 });
  await bo.message('sent while you were away').waitFor({ timeout: 30_000 });
});

// The rows `person`'s open conversation draws, read a view at a time from its top down to its end
// (a long conversation draws only the rows near the view), each once: its text and the name of its
// mark. The view is left at the end.
async function conversationRows(person) {
  const scroller = person.page.locator('.chat-pane .messages-scroll');
  const rows = new Map();
  for (let top = 0, atEnd = false; !atEnd; ) {
    const view = await scroller.evaluate(async (element, at) => {
      element.scrollTop = at;
      // The list draws the rows near the new view once it has seen the scroll.
      await new Promise((drawn) => requestAnimationFrame(() => requestAnimationFrame(drawn)));
      return {
        drawn: [...element.querySelectorAll('.message-row[data-msg-id]')].map((row) => ({
          id: row.dataset.msgId,
          text: row.textContent,
          mark: row.querySelector('.delivery-mark')?.getAttribute('aria-label') ?? null,
        })),
        height: element.clientHeight,
        atEnd: element.scrollTop + element.clientHeight >= element.scrollHeight - 1,
      };
    }, top);
    for (const row of view.drawn) rows.set(row.id, row);
    ({ atEnd } = view);
    top += view.height;
  }
  return [...rows.values()];
}

// Until `person`'s open conversation shows a row for each of `texts` and `holds(row)` for every
// such row, read anew for at most `ms`; gives the rows of each text.
async function untilConversationShows(person, texts, holds, ms) {
  const until = Date.now() + ms;
  for (;;) {
    const rows = await conversationRows(person);
    const found = texts.map((text) => rows.filter((row) => row.text.includes(text)));
    const missing = texts.filter((text, i) => found[i].length === 0 || !found[i].every(holds));
    if (missing.length === 0) return found;
    if (Date.now() > until) {
      const shown = missing.map((text) => `${text}: ${found[texts.indexOf(text)].map((row) => row.mark).join(', ') || 'no row'}`);
      assert.fail(`${person.name}'s page after ${ms} ms:\n${shown.join('\n')}`);
    }
  }
}

// A weekend away: Bo's program is off while Ada pastes line after line and sends a file in chunks,
// then Ada's program restarts too (her relay with it, on its port, keeping what it holds for Bo)
// before Bo's comes back. Ada's conversation stays open from then on: the receipts show there as
// they come, whatever reloads of the conversation cross them.
const WEEKEND_LINES = Array.from({ length: 30 }, (_, i) => `weekend note ${String(i + 1).padStart(2, '0')} of 30`);
const WEEKEND_FILE = 'weekend-scans.bin';
const confirmedMark = (row) => [t('chat.statusDelivered'), t('v7.statusRead')].includes(row.mark);

journey('away for a weekend: every message Bo holds shows delivered at Ada after both programs restarted', async () => {
  assert.equal((await bo.quit()).code, 0);
  await ada.openConversation(BO_NAME);
  for (const text of WEEKEND_LINES) {
    await ada.composer().fill(text);
    await ada.composer().press('Enter');
    await ada.message(text).waitFor();
  }
  const scans = join(ada.home.home, WEEKEND_FILE);
  writeFileSync(scans, Buffer.alloc(300 * 1024, 9));
  const chooser = ada.page.waitForEvent('filechooser');
  await ada.page.getByRole('button', { name: t('rich.attachFileTooltip') }).click();
  await (await chooser).setFiles(scans);
  await ada.page.getByText(WEEKEND_FILE).first().waitFor();
  await ada.page.getByRole('button', { name: t('chat.send'), exact: true }).click();
  const written = [...WEEKEND_LINES, WEEKEND_FILE];
  // The relay holds them all for Bo, and nobody confirmed any.
  await untilConversationShows(ada, written, (row) => row.mark === t('chat.statusSent'), 60_000);

  assert.equal((await ada.quit()).code, 0);
  await ada.open();
  const unlock = ada.page.getByRole('button', { name: t('onboarding.unlockButton') });
  await unlock.waitFor({ timeout: 30_000 });
  await ada.page.getByLabel(t('onboarding.passphrase')).fill(PASSPHRASE);
  await unlock.click();
  await ada.untilMainScreen();
  assert.equal(await ada.startOwnRelay(Number(new URL(relayUrl).port)), relayUrl);
  await ada.openConversation(BO_NAME);
  await ada.message(WEEKEND_FILE).waitFor();

  await bo.open();
  await bo.untilMainScreen();
  await untilConversationShows(ada, written, confirmedMark, 90_000);

  await bo.openConversation('Ada');
  const held = await untilConversationShows(bo, written, () => true, 60_000);
  for (const [i, rows] of held.entries()) assert.equal(rows.length, 1, `${written[i]} shows once at Bo`);
  await bo.message(WEEKEND_FILE).getByRole('button', { name: t('rich.saveFile') }).waitFor({ timeout: 60_000 });
});

// Bo keeps the conversation open throughout: three written while Ada's road is down wait for her
// live connection, two written once the road is back go by plain calls while that connection still
// waits for its next try, so the later two reach Bo first. The last is the conversation's newest
// message from then on.
const NEWEST_AFTER_THE_DROP = 'written once the road is back 5';
journey('after a road drop the open conversation shows the messages in the order they were written, each once', async () => {
  const road = await openControlledRoad(Number(new URL(relayUrl).port), 100);
  try {
    await adaRelayAt(overRoad(road));
    await face();
    road.cut();
    await untilAdaRelayConnected(false);
    const whileDown = [1, 2, 3].map((n) => `written while the road is down ${n}`);
    const onceBack = ['written once the road is back 4', NEWEST_AFTER_THE_DROP];
    for (const text of whileDown) await ada.send(text);
    road.holdLive();
    for (const text of onceBack) await ada.send(text);
    for (const text of onceBack) await bo.message(text).waitFor({ timeout: 30_000 });
    road.mend();
    for (const text of whileDown) await bo.message(text).waitFor({ timeout: 60_000 });

    const written = [...whileDown, ...onceBack];
    const arrived = await bo.page.locator('.message-row.incoming .md-body').allTextContents();
    assert.deepEqual(arrived.slice(-written.length), written);
    for (const text of written) assert.equal(await bo.page.locator('.message-row').filter({ hasText: text }).count(), 1, `${text} shows once`);
  } finally {
    await adaRelayAt(relayUrl);
    await road.close();
  }
});

// A third program on a fresh profile takes Ada's identity through `receive` on its onboarding card,
// then shows her conversation with Bo down to `newest`, the last message it held (older ones lie
// outside the drawn window of a long conversation).
async function asNewDevice(name, newest, receive) {
  const newcomer = new Person(name, browser);
  try {
    await newcomer.open();
    await receive(newcomer);
    // A passphrase-protected vault arrives locked behind the same passphrase.
    const unlock = newcomer.page.getByRole('button', { name: t('onboarding.unlockButton') });
    await newcomer.noteToSelf().or(unlock).first().waitFor({ timeout: 30_000 });
    if (await unlock.isVisible()) {
      await newcomer.page.getByLabel(t('onboarding.passphrase')).fill(PASSPHRASE);
      await unlock.click();
    }
    await newcomer.untilMainScreen();
    await newcomer.openConversation(BO_NAME);
    await newcomer.message(newest).waitFor({ timeout: 30_000 });
    assert.deepEqual(newcomer.errors, []);
  } finally {
    await newcomer.remove();
  }
}

journey('a backup restored into a fresh profile brings the identity and the history', async () => {
  const file = join(ada.home.home, 'ada.quorvault');
  await ada.rail().getByRole('button', { name: t('rail.settings') }).click();
  const settings = ada.dialog('settings.title');
  await settings.getByLabel(t('v4.backupPassPlaceholder')).fill('backup secret');
  ada.dialogAnswers.push(file);
  await settings.getByRole('button', { name: t('v4.exportBackupBtn') }).click();
  await settings.getByText(t.pattern('v4.backupExported')).waitFor({ timeout: 30_000 });
  await ada.page.keyboard.press('Escape');

  await asNewDevice('Cy', NEWEST_AFTER_THE_DROP, async (cy) => {
    await cy.page.getByText(t('v4.onboardingRestoreToggle')).click();
    await cy.page.getByLabel(t('v4.backupPassPlaceholder')).fill('backup secret');
    cy.dialogAnswers.push(file);
    await cy.page.getByRole('button', { name: t('v4.restoreBackupBtn') }).click();
  });
});

// Ada's backup is older than what Bo holds of their conversation once she restores it, as after a
// lost laptop: her sessions start afresh, and both sides read each other again.
journey('a restored older backup keeps the conversation talking both ways', async () => {
  const file = join(ada.home.home, 'ada-older.quorvault');
  const openSettings = async () => {
    await ada.rail().getByRole('button', { name: t('rail.settings') }).click();
    const settings = ada.dialog('settings.title');
    await settings.getByLabel(t('v4.backupPassPlaceholder')).fill('backup secret');
    return settings;
  };
  let settings = await openSettings();
  ada.dialogAnswers.push(file);
  await settings.getByRole('button', { name: t('v4.exportBackupBtn') }).click();
  await settings.getByText(t.pattern('v4.backupExported')).waitFor({ timeout: 30_000 });
  await ada.page.keyboard.press('Escape');

  await face();
  for (let i = 1; i <= 3; i += 1) {
    await bo.send(`before the restore, Bo ${i}`);
    await ada.message(`before the restore, Bo ${i}`).waitFor({ timeout: 30_000 });
    await ada.send(`before the restore, Ada ${i}`);
    await bo.message(`before the restore, Ada ${i}`).waitFor({ timeout: 30_000 });
  }

  settings = await openSettings();
  ada.dialogAnswers.push(file);
  await settings.getByRole('button', { name: t('v4.restoreBackupBtn') }).click();
  await ada.page.getByRole('button', { name: t('vaultReplace.confirm') }).click();
  const unlock = ada.page.getByRole('button', { name: t('onboarding.unlockButton') });
  await unlock.waitFor({ timeout: 30_000 });
  await ada.page.getByLabel(t('onboarding.passphrase')).fill(PASSPHRASE);
  await unlock.click();
  await ada.untilMainScreen();

  await face();
  await bo.send('after the restore, Bo writes');
  await ada.message('after the restore, Bo writes').waitFor({ timeout: 60_000 });
  await ada.send('after the restore, Ada writes');
  await bo.message('after the restore, Ada writes').waitFor({ timeout: 60_000 });
  await bo.send('after the restore, Bo answers');
  await ada.message('after the restore, Bo answers').waitFor({ timeout: 60_000 });
});

// Last, since Ada's program stands down once her vault is moved: it says so, and from then on her
// conversations go on only on the device that took the vault.
journey(
  'a device transfer to a third program brings the identity and the history, and the old program stands down',
  async () => {
    await ada.rail().getByRole('button', { name: t('rail.settings') }).click();
    const settings = ada.dialog('settings.title');
    await settings.getByText(t('v12.deviceTransferTitle')).click();
    await settings.getByRole('button', { name: t('v12.startTransferBtn') }).click();
    await settings.getByRole('button', { name: t('v12.copyTransferUri') }).click();
    await settings.getByRole('button', { name: t('sidebar.copied') }).waitFor();
    const link = await ada.copiedText();
    // The link carries the address to fetch from: loopback here, never another.
    const { url } = JSON.parse(Buffer.from(link.replace(/^quorvane:\/\/transfer\//, ''), 'base64url').toString());
    assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\//);

    await asNewDevice('Di', 'after the restore, Bo answers', async (di) => {
      await di.page.getByText(t('v12.onboardingTransferToggle')).click();
      await di.page.getByLabel(t('v12.onboardingTransferToggle')).fill(link);
      await di.page.getByRole('button', { name: t('v12.receiveTransferBtn') }).click();
    });
    await ada.page.keyboard.press('Escape');
    await ada.page.getByRole('alert').filter({ hasText: t('v12.movedAwayTitle') }).waitFor({ timeout: 30_000 });
  },
  loopbackAlone,
);

test('no page error on either side', { skip }, () => {
  assert.deepEqual([...ada.errors, ...bo.errors], []);
});
