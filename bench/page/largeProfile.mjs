// A heavy user's profile after a year, made through the real program's own commands: Ada with 25
// contacts, a conversation of 5,000 messages with Bo (markup, replies, reactions), 10 workspaces,
// one of them with a channel of 1,000 posts. Ada runs the in-app relay on loopback; Bo and the
// other contacts reach her through it. The made homes are kept under build/ and reused.
import { existsSync, mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { realProgramPath, startProgram } from '../../tests/e2e/harness.mjs';
import { bridgeAddressLine, freePort } from '../../tests/e2e/people.mjs';

export const PROFILE_VERSION = 1;
export const CONTACTS = 25;
export const CONVERSATION_MESSAGES = 5000;
export const WORKSPACES = 10;
export const CHANNEL_POSTS = 1000;
const SEND_CONCURRENCY = 16;

const environment = { LANG: 'en_US.UTF-8' };

// Commands over the bridge's socket from a same-origin document that is not the app, so no page
// renders while the profile fills up.
async function openCommandPage(browser, address) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(address);
  await page.waitForFunction(() => sessionStorage.getItem('quorvane-session') !== null);
  // One of the page's own files shown as text: same origin, no app running.
  const asset = await page.evaluate(() => document.querySelector('script[src]').src);
  await page.goto(asset);
  await page.evaluate(async () => {
    const socket = new WebSocket(`ws://${location.host}/__quorvane/ws`);
    await new Promise((done, fail) => {
      socket.addEventListener('open', done);
      socket.addEventListener('error', fail);
    });
    socket.send(sessionStorage.getItem('quorvane-session'));
    const pending = new Map();
    let nextId = 1;
    socket.addEventListener('message', (message) => {
      const data = JSON.parse(message.data);
      const call = pending.get(data.id);
      if (!call) return;
      pending.delete(data.id);
      if ('err' in data) call.reject(new Error(String(data.err)));
      else call.resolve(data.ok);
    });
    window.benchInvoke = (cmd, args = {}) =>
      new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        socket.send(JSON.stringify({ id, cmd, args: JSON.stringify(args) }));
      });
    // Runs `calls` ([cmd, args] pairs) a few at a time; answers in order.
    window.benchInvokeAll = async (calls, concurrency) => {
      const answers = new Array(calls.length);
      let next = 0;
      const worker = async () => {
        while (next < calls.length) {
          const index = next++;
          answers[index] = await window.benchInvoke(...calls[index]);
        }
      };
      await Promise.all(Array.from({ length: concurrency }, worker));
      return answers;
    };
  });
  return {
    invoke: (cmd, args) => page.evaluate(([c, a]) => window.benchInvoke(c, a), [cmd, args]),
    invokeAll: (calls, concurrency = SEND_CONCURRENCY) => page.evaluate(([c, n]) => window.benchInvokeAll(c, n), [calls, concurrency]),
    close: () => context.close(),
  };
}

/** A program on `home` with its bridge address. */
export async function startPerson(home) {
  const program = startProgram(['--bridge'], home, environment, realProgramPath);
  const address = (await program.waitForLine(bridgeAddressLine, 30_000)).trim();
  return { program, address };
}

/** Starts a program on `home` and a command client for it. */
export async function startCommandPerson(browser, home) {
  const person = await startPerson(home);
  person.commands = await openCommandPage(browser, person.address);
  return person;
}

export async function stopPerson(person) {
  await person.commands?.close().catch(() => {});
  await person.program.stop();
}

// Body texts with the light markup, a link and now and then a fenced block or several lines.
function bodyText(index, who) {
  const forms = [
    `${who} note ${index}: the **harbour** plan is _on_ for Tuesday, see https://example.org/plan/${index}`,
    `line one of ${index}\nline two with \`inline code\` and ~~struck~~ words\nline three`,
    `${index}: short`,
    `A longer message ${index} that wraps over several lines in the list because it just keeps going, as people write when they explain something at length, with **bold** and *italic* parts and a ||spoiler|| at the end.`,
    `code ${index}:\n\`\`\`ts\nconst answer = ${index};\nconsole.log(answer);\n\`\`\``,
    `@Ada look at ${index}`,
  ];
  return forms[index % forms.length];
}

async function initialize(person, displayName, relayUrl) {
  return person.commands.invoke('initialize_vault', { displayName, transportMode: 'server_only', relayUrl });
}

// Ada and Bo each send half of the conversation, in rounds, replying and reacting as they go.
async function fillConversation(ada, bo, adaProfile, boProfile, last) {
  const rounds = 10;
  const perRound = CONVERSATION_MESSAGES / rounds / 2;
  let index = 0;
  for (let round = 0; round < rounds; round += 1) {
    for (const [sender, to, who] of [
      [ada, boProfile.peer_id, 'Ada'],
      [bo, adaProfile.peer_id, 'Bo'],
    ]) {
      const calls = [];
      for (let i = 0; i < perRound; i += 1, index += 1) calls.push(['send_dm_rich', { peerId: to, text: bodyText(index, who), replyToMsgId: null, attachment: null }]);
      const sent = await sender.commands.invokeAll(calls);
      const replies = sent.filter((_, i) => i % 9 === 0).map((m, i) => ['send_dm_rich', { peerId: to, text: `reply ${round}.${i}`, replyToMsgId: m.id, attachment: null }]);
      await sender.commands.invokeAll(replies);
      index += replies.length;
      const reactions = sent.filter((_, i) => i % 7 === 3).map((m) => ['toggle_dm_reaction', { peerId: to, msgId: m.id, emoji: '👍' }]);
      await sender.commands.invokeAll(reactions);
    }
  }
  await bo.commands.invoke('send_dm_rich', { peerId: adaProfile.peer_id, text: last, replyToMsgId: null, attachment: null });
  // Everything Bo sent is in once his last message is.
  for (;;) {
    const listed = await ada.commands.invoke('list_messages', { peerId: boProfile.peer_id });
    if (listed.some((m) => m.text === last)) break;
    await new Promise((done) => setTimeout(done, 500));
  }
}

async function addOtherContacts(browser, ada, adaProfile, relayUrl, work) {
  for (let n = 0; n < CONTACTS - 1; n += 1) {
    const home = join(work, `contact-${n}`);
    mkdirSync(home, { recursive: true });
    const other = await startCommandPerson(browser, home);
    try {
      const profile = await initialize(other, `Contact ${n + 1}`, relayUrl);
      await ada.commands.invoke('add_contact_by_invite', { inviteUri: profile.invite_uri });
      await other.commands.invoke('add_contact_by_invite', { inviteUri: adaProfile.invite_uri });
      await other.commands.invoke('send_message', { peerId: adaProfile.peer_id, text: `hello from contact ${n + 1}` });
    } finally {
      await stopPerson(other);
      rmSync(home, { recursive: true, force: true });
    }
  }
}

async function fillWorkspaces(ada) {
  const spaces = [];
  for (let n = 0; n < WORKSPACES; n += 1) {
    spaces.push(
      await ada.commands.invoke('create_space', {
        name: `Workspace ${n + 1}`,
        description: null,
        initialChannelName: 'general',
        transportPolicy: 'lan_only',
        relayUrl: null,
        relayToken: null,
        allowLanHybrid: null,
      }),
    );
  }
  const big = spaces[0];
  const channelId = big.channels[0].channel_id;
  const posts = Array.from({ length: CHANNEL_POSTS }, (_, i) => ['send_space_message', { spaceId: big.space_id, channelId, text: bodyText(i, 'Ada'), threadRootId: null }]);
  const sent = await ada.commands.invokeAll(posts);
  await ada.commands.invokeAll(sent.filter((_, i) => i % 20 === 5).map((m) => ['send_space_message', { spaceId: big.space_id, channelId, text: 'in the thread', threadRootId: m.id }]));
  await ada.commands.invokeAll(sent.filter((_, i) => i % 11 === 2).map((m) => ['toggle_space_reaction', { spaceId: big.space_id, channelId, msgId: m.id, emoji: '🎉' }]));
  return spaces.map((s) => s.name);
}

/**
 * The profile kept in `dir`, made when missing: `make(work)` fills a scratch folder and returns
 * the profile's facts, and only a finished one takes the place of `dir`. Gives { dir, ...facts }.
 */
export async function cachedProfile(dir, make) {
  const metaFile = join(dir, 'profile.json');
  if (!existsSync(metaFile)) {
    rmSync(dir, { recursive: true, force: true });
    const work = `${dir}.making`;
    rmSync(work, { recursive: true, force: true });
    mkdirSync(work, { recursive: true });
    const startedAt = Date.now();
    const facts = await make(work);
    writeFileSync(join(work, 'profile.json'), JSON.stringify(facts));
    renameSync(work, dir);
    console.log(`profile made in ${((Date.now() - startedAt) / 1000).toFixed(0)} s`);
  }
  return { dir, ...JSON.parse(readFileSync(metaFile, 'utf8')) };
}

/**
 * The cached profile (made when missing): { dir, relayPort, adaPeerId, boPeerId, workspaces },
 * where `dir` holds the homes "ada" and "bo".
 */
export function largeProfile(browser, cacheRoot) {
  return cachedProfile(join(cacheRoot, `page-bench-profile-v${PROFILE_VERSION}`), async (work) => {
    for (const name of ['ada', 'bo']) mkdirSync(join(work, name), { recursive: true });
    const ada = await startCommandPerson(browser, join(work, 'ada'));
    const bo = await startCommandPerson(browser, join(work, 'bo'));
    try {
      const relayPort = await freePort();
      await initialize(ada, 'Ada', 'http://127.0.0.1:1/api/quorvane');
      const relayUrl = (await ada.commands.invoke('start_embedded_relay', { port: relayPort, accessToken: null, connectSelf: true })).embedded_relay_url;
      const adaProfile = await ada.commands.invoke('get_profile');
      const boProfile = await initialize(bo, 'Bo', relayUrl);
      await ada.commands.invoke('add_contact_by_invite', { inviteUri: boProfile.invite_uri });
      await bo.commands.invoke('add_contact_by_invite', { inviteUri: adaProfile.invite_uri });
      console.log('profile: conversation…');
      const lastMessage = 'the last message of the year';
      await fillConversation(ada, bo, adaProfile, boProfile, lastMessage);
      console.log('profile: contacts…');
      await addOtherContacts(browser, ada, adaProfile, relayUrl, work);
      console.log('profile: workspaces…');
      const workspaces = await fillWorkspaces(ada);
      return { relayPort, adaPeerId: adaProfile.peer_id, boPeerId: boProfile.peer_id, workspaces };
    } finally {
      await Promise.allSettled([stopPerson(ada), stopPerson(bo)]);
    }
  });
}
