// The page with a year of history, timed in Chromium against the real program (`quorvane
// --bridge`): opening the big conversation and the big channel, where the first open lands,
// scrolling, typing, a burst of 200 incoming messages, switching between workspaces. The burst is
// timed twice: through the in-app relay Ada runs herself, and through one a third program runs.
// Then a conversation of 200 photos of 4 MiB: its list, opening it, scrolling through it, and the
// memory of the page and the program meanwhile. Then a conversation of 50,000 messages: how long a
// window of older messages takes to show once the reader is at the top, and what the program's
// answer for a window costs near its newest end and near its first message.
//
//   taskset -c 6,7 node bench/page/page_bench.mjs [runs]
//
// BENCH_STEPS=history, BENCH_STEPS=photos or BENCH_STEPS=older runs one part only; BENCH_STEPS=channel only opens the
// channel of 1,000 posts (on the history profile).
// The profile is made on the first run (a few minutes) and kept under build/; every run starts
// from a fresh copy of it. QUORVANE_BUILD_DIR names the build whose program runs; BENCH_CPU_PROFILE=dir writes a
// JavaScript CPU profile of each step there (open it in Chromium's developer tools);
// BENCH_BURST_CONCURRENCY sets how many of the burst's sends Bo has in flight at once (8; 200 sends all at once).
import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium, repoRoot } from '../../tests/e2e/harness.mjs';
import { Person } from '../../tests/e2e/people.mjs';
import { largeProfile, startCommandPerson } from './largeProfile.mjs';
import { childProcessNamed, treeRssMiB } from '../processes.mjs';
import { photoProfile } from './photoProfile.mjs';
import { LONG_HISTORY_MESSAGES, longHistoryProfile } from './longHistoryProfile.mjs';

const runs = Number(process.argv[2] ?? 3);
const BURST = 200;
const BURST_CONCURRENCY = Number(process.env.BENCH_BURST_CONCURRENCY ?? 8);
const LAST_DRAWN = 8;
const TYPED = 'the quick brown fox jumps over the lazy dog';
const cpuProfileDir = process.env.BENCH_CPU_PROFILE ?? null;
const steps = new Set((process.env.BENCH_STEPS ?? 'history,photos,older').split(','));

// The page's helpers (window.__bench), installed by evaluating their file in the page.
const pageProbes = readFileSync(join(dirname(fileURLToPath(import.meta.url)), 'pageProbes.js'), 'utf8');
const installProbes = (page) => page.evaluate(pageProbes);

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  if (sorted.length === 0) return NaN;
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))] ?? NaN;
};
const longTaskSummary = (tasks) => ({ count: tasks.length, maxMs: Math.round(Math.max(0, ...tasks.map((task) => task.duration))) });

// Runs `step` under a JavaScript CPU profile when asked for one.
async function profiled(page, name, step) {
  if (!cpuProfileDir) return step();
  const session = await page.context().newCDPSession(page);
  await session.send('Profiler.enable');
  await session.send('Profiler.setSamplingInterval', { interval: 200 });
  await session.send('Profiler.start');
  try {
    return await step();
  } finally {
    const { profile } = await session.send('Profiler.stop');
    mkdirSync(cpuProfileDir, { recursive: true });
    writeFileSync(join(cpuProfileDir, `${name}.cpuprofile`), JSON.stringify(profile));
    await session.detach();
  }
}

// Clicks `locator`'s element from inside the page and times until message `id` shows.
async function clickUntilShown(locator, id) {
  return locator.evaluate((element, newest) => {
    const startedAt = performance.now();
    element.click();
    return window.__bench.untilShown(newest, startedAt).then((ms) => ({ ms, longTasks: window.__bench.longTasksSince(startedAt) }));
  }, id);
}

const invoke = (page, cmd, args) => page.evaluate(([c, a]) => window.__QUORVANE__.invoke(c, a), [cmd, args]);

async function settledDistance(page) {
  await page.waitForTimeout(3000); // the issue's own measure: where the view is 3 s after opening
  return page.evaluate(() => window.__bench.distanceFromBottom());
}

async function openConversation(ada, profile) {
  const newest = (await invoke(ada.page, 'list_messages', { peerId: profile.boPeerId })).at(-1).id;
  const result = await clickUntilShown(ada.sidebarContact('Bo'), newest);
  return { openMs: result.ms, openLongTasks: longTaskSummary(result.longTasks), landingPx: await settledDistance(ada.page) };
}

async function typeInComposer(ada) {
  await ada.composer().click();
  await ada.page.evaluate(() => {
    const delays = [];
    window.__bench.keyDelays = delays;
    window.addEventListener(
      'keydown',
      (event) => {
        const pressed = event.timeStamp;
        requestAnimationFrame(() => setTimeout(() => delays.push(performance.now() - pressed), 0));
      },
      { capture: true },
    );
  });
  await ada.page.keyboard.type(TYPED, { delay: 50 });
  await ada.page.waitForFunction((count) => window.__bench.keyDelays.length >= count, TYPED.length);
  const delays = await ada.page.evaluate(() => window.__bench.keyDelays);
  await ada.composer().fill('');
  return { keyP50Ms: percentile(delays, 50), keyP95Ms: percentile(delays, 95) };
}

// Scrolls from the newest message towards the oldest at 120 px a frame, as a flung wheel would.
async function scrollConversation(ada) {
  return ada.page.evaluate(async () => {
    const el = document.querySelector('.messages-scroll');
    const startedAt = performance.now();
    const gaps = [];
    let last = await window.__bench.frame();
    for (let i = 0; i < 300 && el.scrollTop > 0; i += 1) {
      el.scrollTop -= 120;
      const now = await window.__bench.frame();
      gaps.push(now - last);
      last = now;
    }
    el.scrollTop = el.scrollHeight;
    await window.__bench.frame();
    return { gaps, longTasks: window.__bench.longTasksSince(startedAt) };
  });
}

// Bo sends BURST messages, a few at a time (a backlog flushed on reconnect); Ada, with the
// conversation open, shows them.
async function burst(ada, bo, profile) {
  const texts = Array.from({ length: BURST }, (_, i) => `burst ${i + 1} of ${BURST}`);
  const since = await ada.page.evaluate(() => {
    window.__bench.burstSeen = new Map();
    const seen = window.__bench.burstSeen;
    new MutationObserver((records) => {
      const at = Date.now();
      for (const record of records) {
        for (const node of record.addedNodes) {
          for (const match of (node.textContent ?? '').matchAll(/burst (\d+) of/g)) if (!seen.has(match[1])) seen.set(match[1], at);
        }
      }
    }).observe(document.querySelector('.messages-scroll'), { childList: true, subtree: true });
    return performance.now();
  });
  const sentAt = [];
  const startedAt = Date.now();
  for (let i = 0; i < texts.length; i += BURST_CONCURRENCY) {
    const group = texts.slice(i, i + BURST_CONCURRENCY);
    await bo.commands.invokeAll(group.map((text) => ['send_dm_rich', { peerId: profile.adaPeerId, text, replyToMsgId: null, attachment: null }]), BURST_CONCURRENCY);
    const at = Date.now();
    for (const _ of group) sentAt.push(at);
  }
  const sendMs = Date.now() - startedAt;
  // All are in once the newest few were drawn, newest as the conversation orders them (by Bo's
  // send time, which sends in flight together do not follow): the list draws the rows near its
  // end, so older rows of a large batch may never be drawn while following, as it should be.
  const boOrder = (await bo.commands.invoke('list_messages', { peerId: profile.adaPeerId }))
    .map((message) => /^burst (\d+) of/.exec(message.text)?.[1])
    .filter(Boolean);
  const lastGroup = boOrder.slice(-LAST_DRAWN);
  const shownMs = await ada.page.evaluate(async ([numbers, started]) => {
    while (!numbers.every((n) => window.__bench.burstSeen.has(n))) {
      await window.__bench.frame();
      if (Date.now() - started > 180_000) return null;
    }
    await window.__bench.frame();
    return Date.now() - started;
  }, [lastGroup, startedAt]);
  const { seen, longTasks } = await ada.page.evaluate((from) => ({ seen: [...window.__bench.burstSeen], longTasks: window.__bench.longTasksSince(from) }), since);
  const lags = seen.map(([number, at]) => at - sentAt[Number(number) - 1]);
  return { burstSendMs: sendMs, burstAllShownMs: shownMs, burstLagP95Ms: percentile(lags, 95), burstLongTasks: longTaskSummary(longTasks) };
}

async function openChannel(ada, profile) {
  const space = (await invoke(ada.page, 'list_spaces', {})).find((s) => s.name === profile.workspaces[0]);
  const channelId = space.channels[0].channel_id;
  const newest = (await invoke(ada.page, 'list_space_messages', { spaceId: space.space_id, channelId })).at(-1).id;
  const result = await clickUntilShown(ada.rail().getByRole('button', { name: profile.workspaces[0], exact: true }), newest);
  return { channelOpenMs: result.ms, channelLongTasks: longTaskSummary(result.longTasks), channelLandingPx: await settledDistance(ada.page) };
}

// Every workspace in turn, twice: the time from the click to its channel's composer painted.
async function switchWorkspaces(ada, profile) {
  const times = [];
  for (let round = 0; round < 2; round += 1) {
    for (const name of [...profile.workspaces.slice(1), profile.workspaces[0]]) {
      const button = ada.rail().getByRole('button', { name, exact: true });
      times.push(
        await button.evaluate(async (element, spaceName) => {
          const startedAt = performance.now();
          element.click();
          for (;;) {
            await window.__bench.frame();
            const aside = document.querySelector(`aside[aria-label="${CSS.escape(spaceName)}"]`);
            if (aside && document.querySelector('.messages-scroll')) break;
          }
          await window.__bench.frame();
          return performance.now() - startedAt;
        }, name),
      );
    }
  }
  return { switchMedianMs: median(times), switchMaxMs: Math.max(...times) };
}

async function untilRelayConnected(status, page) {
  const startedAt = Date.now();
  while ((await status()).relay_state !== 'connected') {
    if (Date.now() - startedAt > 60_000) throw new Error('the relay connection did not come up in 60 s');
    await page.waitForTimeout(200);
  }
}

// Ada (the page) and Bo (commands only) on a fresh copy of the profile, with the relay run by
// Ada's program or, with `thirdHost`, by a program of its own on the port both know.
async function withPeople(browser, profile, thirdHost, steps) {
  const home = mkdtempSync(join(tmpdir(), 'quorvane-page-bench-'));
  cpSync(profile.dir, home, { recursive: true });
  const ada = new Person('Ada', browser);
  ada.home.remove();
  ada.home = { home: join(home, 'ada'), remove: () => {} };
  let bo;
  let host;
  try {
    if (thirdHost) {
      mkdirSync(join(home, 'host'));
      host = await startCommandPerson(browser, join(home, 'host'));
      await host.commands.invoke('start_embedded_relay', { port: profile.relayPort, accessToken: null, connectSelf: false });
    }
    await ada.open();
    await ada.untilMainScreen();
    await installProbes(ada.page);
    if (!thirdHost) {
      await ada.page.evaluate((port) => window.__QUORVANE__.invoke('start_embedded_relay', { port, accessToken: null, connectSelf: true }), profile.relayPort);
    }
    bo = await startCommandPerson(browser, join(home, 'bo'));
    await untilRelayConnected(() => invoke(ada.page, 'get_network_status', {}), ada.page);
    await untilRelayConnected(() => bo.commands.invoke('get_network_status'), ada.page);
    const result = await steps(ada, bo);
    if (ada.errors.length) result.pageErrors = ada.errors;
    return result;
  } finally {
    for (const person of [bo, host]) {
      await person?.commands.close().catch(() => {});
      await person?.program.stop();
    }
    await ada.quit();
    rmSync(home, { recursive: true, force: true });
  }
}

// Ada's page on a fresh copy of a profile of hers alone, on the main screen with the probes in;
// `steps(ada)` gives the run's result.
async function withAdaAlone(browser, profile, steps) {
  const home = mkdtempSync(join(tmpdir(), 'quorvane-page-bench-'));
  cpSync(profile.dir, home, { recursive: true });
  const ada = new Person('Ada', browser);
  ada.home.remove();
  ada.home = { home: join(home, 'ada'), remove: () => {} };
  try {
    await ada.open();
    await ada.untilMainScreen();
    await installProbes(ada.page);
    const result = await steps(ada);
    if (ada.errors.length) result.pageErrors = ada.errors;
    return result;
  } finally {
    await ada.quit();
    rmSync(home, { recursive: true, force: true });
  }
}

// Ada's program on a fresh copy of the photo profile: her Note to Self listed, opened, scrolled from
// the newest photo to the oldest; the memory of Chromium and of the program along the way.
function photoRun(browser, profile) {
  const browserPid = childProcessNamed('chromium');
  return withAdaAlone(browser, profile, async (ada) => {
    const memory = () => ({ pageMiB: treeRssMiB(browserPid), programMiB: treeRssMiB(ada.program.child.pid) });
    const listed = await ada.page.evaluate(async (peerId) => {
      const startedAt = performance.now();
      const list = await window.__QUORVANE__.invoke('list_messages', { peerId });
      return { listMs: performance.now() - startedAt, listBytes: JSON.stringify(list).length, newestId: list.at(-1).id };
    }, profile.selfPeerId);
    const before = memory();
    const opened = await ada.noteToSelf().evaluate((element, newest) => window.__bench.openAndTime(element, newest), listed.newestId);
    const afterOpen = memory();
    // From the newest photo to the oldest at 120 px a frame, a pause now and then to read the memory.
    let peak = afterOpen;
    let mostHeld = 0;
    const gaps = [];
    for (let round = 0; round < 400; round += 1) {
      const step = await ada.page.evaluate(() => window.__bench.scrollUp(20));
      gaps.push(...step.gaps);
      mostHeld = Math.max(mostHeld, step.held);
      const now = memory();
      if (now.pageMiB + now.programMiB > peak.pageMiB + peak.programMiB) peak = now;
      if (step.atTop) break;
    }
    await ada.page.waitForTimeout(2000); // let go of what left the screen, then read again
    const afterScroll = memory();
    return {
      listMs: listed.listMs,
      listBytes: listed.listBytes,
      photoRowMs: opened.rowMs,
      photoShownMs: opened.photoMs,
      photoOpenLongTasks: longTaskSummary(opened.longTasks),
      photoScrollP95Ms: percentile(gaps, 95),
      photosHeldMost: mostHeld,
      memoryBefore: before,
      memoryAfterOpen: afterOpen,
      memoryPeak: peak,
      memoryAfterScroll: afterScroll,
    };
  });
}

// How many older windows are read in the page, one after another from the top.
const OLDER_WINDOWS = 5;

// Ada's program on a fresh copy of the long history: the program's answer for a window read from the
// page, near the newest end and near the first message; then Note to Self opened, and from its top
// each older window timed until its newest row is drawn above the rows that were there.
function olderRun(browser, profile) {
  return withAdaAlone(browser, profile, async (ada) => {
    const answers = await ada.page.evaluate(async (peerId) => {
      const timed = async (before) => {
        const startedAt = performance.now();
        const list = await window.__QUORVANE__.invoke('list_messages', before === undefined ? { peerId } : { peerId, before });
        return { ms: performance.now() - startedAt, list };
      };
      const newest = await timed();
      const second = await timed(newest.list[0].id);
      let read = second;
      let oldest = second;
      let windows = 2;
      while (read.list.length > 0) {
        oldest = read;
        read = await timed(read.list[0].id);
        windows += 1;
      }
      // The window before the last: one full window near the first message.
      const nearFirst = await timed(oldest.list.at(-1).id);
      return { newestMs: newest.ms, secondMs: second.ms, nearFirstMs: nearFirst.ms, nearFirstRows: nearFirst.list.length, windows, newestId: newest.list.at(-1).id };
    }, profile.selfPeerId);
    await ada.noteToSelf().evaluate((element, newest) => {
      const startedAt = performance.now();
      element.click();
      return window.__bench.untilShown(newest, startedAt);
    }, answers.newestId);
    await ada.page.waitForTimeout(500);
    const shown = [];
    const longTasks = [];
    for (let n = 0; n < OLDER_WINDOWS; n += 1) {
      const step = await ada.page.evaluate(async () => {
        const el = document.querySelector('.messages-scroll');
        const firstBefore = el.querySelector('[data-msg-id]')?.getAttribute('data-msg-id');
        const startedAt = performance.now();
        el.scrollTop = 0;
        for (;;) {
          await window.__bench.frame();
          const first = el.querySelector('[data-msg-id]')?.getAttribute('data-msg-id');
          if (first !== firstBefore && !document.querySelector('.older-loading-note')) break;
          if (performance.now() - startedAt > 60_000) return null;
        }
        await window.__bench.frame();
        return { ms: performance.now() - startedAt, longTasks: window.__bench.longTasksSince(startedAt) };
      });
      if (step === null) throw new Error('an older window did not show in 60 s');
      shown.push(step.ms);
      longTasks.push(...step.longTasks);
      await ada.page.waitForTimeout(300);
    }
    return { ...answers, olderShownMs: shown, olderLongTasks: longTaskSummary(longTasks) };
  });
}

async function oneRun(browser, profile) {
  const result = await withPeople(browser, profile, false, async (ada, bo) => {
    const steps = {};
    Object.assign(steps, await profiled(ada.page, 'open', () => openConversation(ada, profile)));
    Object.assign(steps, await profiled(ada.page, 'type', () => typeInComposer(ada)));
    const scrolled = await profiled(ada.page, 'scroll', () => scrollConversation(ada));
    Object.assign(steps, { scrollP50Ms: percentile(scrolled.gaps, 50), scrollP95Ms: percentile(scrolled.gaps, 95), scrollLongTasks: longTaskSummary(scrolled.longTasks) });
    await ada.page.waitForTimeout(500);
    Object.assign(steps, await profiled(ada.page, 'burst', () => burst(ada, bo, profile)));
    Object.assign(steps, await profiled(ada.page, 'channel', () => openChannel(ada, profile)));
    Object.assign(steps, await profiled(ada.page, 'switch', () => switchWorkspaces(ada, profile)));
    return steps;
  });
  result.thirdHost = await withPeople(browser, profile, true, async (ada, bo) => {
    await openConversation(ada, profile);
    return profiled(ada.page, 'burst-third-host', () => burst(ada, bo, profile));
  });
  return result;
}

const CHANNEL_ROWS = [
  ['open channel of 1,000 posts: newest painted (ms)', (r) => r.channelOpenMs, '≤ 300'],
  ['open channel of 1,000 posts: long tasks (count / longest ms)', (r) => `${r.channelLongTasks.count} / ${r.channelLongTasks.maxMs}`, ''],
];

// Only the channel of 1,000 posts opened, right after unlocking.
const channelRun = (browser, profile) => withPeople(browser, profile, false, (ada) => profiled(ada.page, 'channel', () => openChannel(ada, profile)));

const HISTORY_ROWS = [
  ['burst of 200 incoming: last shown, from the first send (ms)', (r) => r.burstAllShownMs, '≤ send time + 1000'],
  ['burst: time the peer took to send them (ms)', (r) => r.burstSendMs, ''],
  ['burst: last shown after the last send (ms)', (r) => r.burstAllShownMs - r.burstSendMs, '≤ 1000'],
  ['burst: lag of a shown message p95 (ms)', (r) => r.burstLagP95Ms, '≤ 1000'],
  ['burst: long tasks (count / longest ms)', (r) => `${r.burstLongTasks.count} / ${r.burstLongTasks.maxMs}`, '0 over 50'],
  ['burst via a third program\'s relay: last shown, from the first send (ms)', (r) => r.thirdHost.burstAllShownMs, '≤ send time + 1000'],
  ['burst via a third program\'s relay: time the peer took to send them (ms)', (r) => r.thirdHost.burstSendMs, ''],
  ['burst via a third program\'s relay: last shown after the last send (ms)', (r) => r.thirdHost.burstAllShownMs - r.thirdHost.burstSendMs, '≤ 1000'],
  ['burst via a third program\'s relay: lag of a shown message p95 (ms)', (r) => r.thirdHost.burstLagP95Ms, '≤ 1000'],
  ['open big conversation: newest painted (ms)', (r) => r.openMs, '≤ 300'],
  ['open big conversation: long tasks (count / longest ms)', (r) => `${r.openLongTasks.count} / ${r.openLongTasks.maxMs}`, ''],
  ...CHANNEL_ROWS,
  ['scroll: frame gap p50 (ms)', (r) => r.scrollP50Ms, ''],
  ['scroll: frame gap p95 (ms)', (r) => r.scrollP95Ms, '≤ 20'],
  ['scroll: long tasks (count / longest ms)', (r) => `${r.scrollLongTasks.count} / ${r.scrollLongTasks.maxMs}`, ''],
  ['keystroke to paint p95 (ms)', (r) => r.keyP95Ms, '≤ 30'],
  ['switch workspace median / max (ms)', (r) => `${Math.round(r.switchMedianMs)} / ${Math.round(r.switchMaxMs)}`, '≤ 200'],
  ['first open: distance from bottom, conversation / channel (px)', (r) => `${r.landingPx} / ${r.channelLandingPx}`, '0'],
];

// The channel opened first, on a program that did nothing else yet.
const CHANNEL_ONLY_ROWS = [...CHANNEL_ROWS, ['first open: distance from bottom, channel (px)', (r) => r.channelLandingPx, '0']];

const OLDER_ROWS = [
  [`${LONG_HISTORY_MESSAGES} messages: an older window shown after reaching the top, median / slowest of ${OLDER_WINDOWS} (ms)`, (r) => `${Math.round(median(r.older.olderShownMs))} / ${Math.round(Math.max(...r.older.olderShownMs))}`, '≤ 300'],
  [`${LONG_HISTORY_MESSAGES} messages: long tasks while they showed (count / longest ms)`, (r) => `${r.older.olderLongTasks.count} / ${r.older.olderLongTasks.maxMs}`, ''],
  [`${LONG_HISTORY_MESSAGES} messages: list_messages answer, newest / next older / near the first message (ms)`, (r) => `${Math.round(r.older.newestMs)} / ${Math.round(r.older.secondMs)} / ${Math.round(r.older.nearFirstMs)}`, 'flat'],
];

const mem = (m) => `${m.pageMiB} / ${m.programMiB}`;
const PHOTO_ROWS = [
  ['200 photos: list_messages answer (ms / KiB)', (r) => `${Math.round(r.photos.listMs)} / ${Math.round(r.photos.listBytes / 1024)}`, ''],
  ['200 photos: open, newest row painted (ms)', (r) => r.photos.photoRowMs, '≤ 300'],
  ['200 photos: open, newest photo shown (ms)', (r) => r.photos.photoShownMs, ''],
  ['200 photos: open, long tasks (count / longest ms)', (r) => `${r.photos.photoOpenLongTasks.count} / ${r.photos.photoOpenLongTasks.maxMs}`, ''],
  ['200 photos: scroll to the oldest, frame gap p95 (ms)', (r) => r.photos.photoScrollP95Ms, ''],
  ['200 photos: photos held at once, at most', (r) => r.photos.photosHeldMost, 'what is on screen'],
  ['200 photos: memory, page / program (MiB): before opening', (r) => mem(r.photos.memoryBefore), ''],
  ['200 photos: memory after opening', (r) => mem(r.photos.memoryAfterOpen), ''],
  ['200 photos: memory at its peak while scrolling', (r) => mem(r.photos.memoryPeak), 'bounded'],
  ['200 photos: memory at the oldest', (r) => mem(r.photos.memoryAfterScroll), 'near after opening'],
];

async function main() {
  const browser = await launchChromium();
  try {
    const cache = join(repoRoot, 'build', 'page-bench');
    const profile = steps.has('history') || steps.has('channel') ? await largeProfile(browser, cache) : null;
    const photos = steps.has('photos') ? await photoProfile(browser, cache) : null;
    const longHistory = steps.has('older') ? await longHistoryProfile(browser, cache) : null;
    const results = [];
    for (let run = 0; run < runs; run += 1) {
      const result = steps.has('history') ? await oneRun(browser, profile) : {};
      if (!steps.has('history') && steps.has('channel')) Object.assign(result, await channelRun(browser, profile));
      if (photos) result.photos = await photoRun(browser, photos);
      if (longHistory) result.older = await olderRun(browser, longHistory);
      results.push(result);
      console.log(`run ${run + 1}: ${JSON.stringify(result)}`);
    }
    console.log(`\n| row | ${results.map((_, i) => `run ${i + 1}`).join(' | ')} | aim |`);
    console.log(`|---|${results.map(() => '---').join('|')}|---|`);
    const rows = steps.has('history') ? HISTORY_ROWS : steps.has('channel') ? CHANNEL_ONLY_ROWS : [];
    for (const [name, pick, aim] of [...rows, ...(photos ? PHOTO_ROWS : []), ...(longHistory ? OLDER_ROWS : [])]) {
      const cells = results.map((r) => {
        const value = pick(r);
        return typeof value === 'number' ? Math.round(value) : value;
      });
      console.log(`| ${name} | ${cells.join(' | ')} | ${aim} |`);
    }
  } finally {
    await browser.close();
  }
}

await main();
