// Two friends who talk fast: Ann and Bob, each the real program (`quorvane --bridge`) on a home
// of their own, both on the in-app relay a third program runs. Each sends its messages 40 at a
// time, both at once, then Ann sends a burst of 200 at once. Timed: until every message of the
// talk arrived on both sides, and until every message of the burst arrived at Bob.
//
//   taskset -c 4-7 node bench/talk/fast_talk_bench.mjs [runs] [messages each way]
//
// QUORVANE_BUILD_DIR names the build whose program runs. Arrivals are counted by the contacts'
// unread counts, which every stored incoming message raises; a notice of an unreadable envelope is
// looked for in the newest 500 messages of each side while the talk runs and after it.
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { launchChromium, repoRoot } from '../../tests/e2e/harness.mjs';
import { freePort } from '../../tests/e2e/people.mjs';
import { startCommandPerson } from '../page/largeProfile.mjs';

const runs = Number(process.argv[2] ?? 1);
const EACH_WAY = Number(process.argv[3] ?? 5200);
const AT_ONCE = 40;
const BURST = 200;
const LIMIT_MS = 15 * 60_000;
const UNREADABLE_NOTICE_PROTOCOL = 'Unreadable envelope';

const seconds = (ms) => (ms / 1000).toFixed(1);
const pause = (ms) => new Promise((done) => setTimeout(done, ms));

async function stopPerson(person) {
  await person.commands?.close().catch(() => {});
  await person.program.stop();
}

// Sends `count` texts to `peerId`, `atOnce` commands in flight at a time.
function talk(person, peerId, count, atOnce, label) {
  const calls = Array.from({ length: count }, (_, i) => ['send_message', { peerId, text: `${label} ${i}` }]);
  return person.commands.invokeAll(calls, atOnce);
}

async function unreadFrom(person, peerId) {
  const contacts = await person.commands.invoke('list_contacts');
  return contacts.find((c) => c.peer_id === peerId)?.unread_count ?? 0;
}

// The newest 500 messages of the conversation: notices, and own messages that read failed.
async function look(person, peerId) {
  const listed = await person.commands.invoke('list_messages', { peerId });
  return {
    notices: listed.filter((m) => m.proof.protocol === UNREADABLE_NOTICE_PROTOCOL).map((m) => m.id),
    failed: listed.filter((m) => m.direction === 'outgoing' && m.delivery_state === 'failed').length,
  };
}

// Polls until `ann` holds `toAnn` messages from Bob and `bob` holds `toBob` from Ann; the time
// of the last arrival seen, or null past the limit. Notices seen on the way are gathered.
async function untilArrived(ann, bob, toAnn, toBob, startedAt, seen) {
  for (;;) {
    const [atAnn, atBob] = await Promise.all([unreadFrom(ann.person, bob.id), unreadFrom(bob.person, ann.id)]);
    for (const [side, other] of [[ann, bob], [bob, ann]]) {
      for (const id of (await look(side.person, other.id)).notices) seen.add(id);
    }
    if (atAnn >= toAnn && atBob >= toBob) return performance.now() - startedAt;
    if (performance.now() - startedAt > LIMIT_MS) {
      console.log(`  gave up: Ann holds ${atAnn} of ${toAnn}, Bob ${atBob} of ${toBob}`);
      return null;
    }
    await pause(250);
  }
}

async function run(browser, index) {
  const work = join(repoRoot, 'build', 'talk-bench', `run-${index}`);
  rmSync(work, { recursive: true, force: true });
  for (const name of ['host', 'ann', 'bob']) mkdirSync(join(work, name), { recursive: true });
  const host = await startCommandPerson(browser, join(work, 'host'));
  const annPerson = await startCommandPerson(browser, join(work, 'ann'));
  const bobPerson = await startCommandPerson(browser, join(work, 'bob'));
  try {
    await host.commands.invoke('initialize_vault', { displayName: 'Host', transportMode: 'lan_only', relayUrl: null });
    const port = await freePort();
    const relayUrl = (await host.commands.invoke('start_embedded_relay', { port, accessToken: null, connectSelf: false })).embedded_relay_url;
    const annProfile = await annPerson.commands.invoke('initialize_vault', { displayName: 'Ann', transportMode: 'server_only', relayUrl });
    const bobProfile = await bobPerson.commands.invoke('initialize_vault', { displayName: 'Bob', transportMode: 'server_only', relayUrl });
    await annPerson.commands.invoke('add_contact_by_invite', { inviteUri: bobProfile.invite_uri });
    await bobPerson.commands.invoke('add_contact_by_invite', { inviteUri: annProfile.invite_uri });
    for (const person of [annPerson, bobPerson]) {
      while ((await person.commands.invoke('get_network_status')).relay_state !== 'connected') await pause(100);
    }
    const ann = { person: annPerson, id: annProfile.peer_id };
    const bob = { person: bobPerson, id: bobProfile.peer_id };
    const seen = new Set();

    const talkStarted = performance.now();
    const [annSent, bobSent] = await Promise.all([talk(annPerson, bob.id, EACH_WAY, AT_ONCE, 'Ann'), talk(bobPerson, ann.id, EACH_WAY, AT_ONCE, 'Bob')]);
    const sendingTook = performance.now() - talkStarted;
    const talkTook = await untilArrived(ann, bob, annSent.length, bobSent.length, talkStarted, seen);

    const burstStarted = performance.now();
    await talk(annPerson, bob.id, BURST, BURST, 'burst');
    const burstTook = await untilArrived(ann, bob, EACH_WAY, EACH_WAY + BURST, burstStarted, seen);
    await pause(2000);
    const ends = await Promise.all([look(annPerson, bob.id), look(bobPerson, ann.id)]);
    for (const end of ends) for (const id of end.notices) seen.add(id);
    const failed = ends[0].failed + ends[1].failed;
    const arrived = [await unreadFrom(annPerson, bob.id), await unreadFrom(bobPerson, ann.id)];
    console.log(
      `run ${index + 1}: ${EACH_WAY} each way arrived in ${talkTook === null ? 'never' : `${seconds(talkTook)} s`} ` +
        `(sending took ${seconds(sendingTook)} s); burst of ${BURST} in ${burstTook === null ? 'never' : `${seconds(burstTook)} s`}; ` +
        `arrived ${arrived[1]} at Bob, ${arrived[0]} at Ann; notices ${seen.size}; failed among the newest 500 ${failed}`,
    );
    return { talkTook, burstTook, notices: seen.size };
  } finally {
    await Promise.allSettled([stopPerson(host), stopPerson(annPerson), stopPerson(bobPerson)]);
    rmSync(work, { recursive: true, force: true });
  }
}

const browser = await launchChromium();
try {
  for (let index = 0; index < runs; index += 1) await run(browser, index);
} finally {
  await browser.close();
}
