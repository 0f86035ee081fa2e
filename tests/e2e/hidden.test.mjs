// The page in a Chromium tab that is hidden (its window minimised): the browser then draws no
// frames, and the page must still take in what the program announces. Playwright keeps every page
// it drives visible, so this test speaks the DevTools protocol to Chromium itself, over a pipe. The
// probe the window test adds to its page (window-events-probe.js) has the stand-in host announce a
// message again and again and reports whether the page took each in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { freshHome, isStandIn, probeRound, startProgram } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));

const skip = !isStandIn && 'needs the stand-in host';

// Chromium driven over --remote-debugging-pipe: a command is one JSON text followed by a zero byte.
function launchPipedChromium() {
  const profile = mkdtempSync(join(tmpdir(), 'quorvane-hidden-'));
  const child = spawn(
    '/usr/bin/chromium',
    [
      '--headless',
      '--no-sandbox',
      '--remote-debugging-pipe',
      `--user-data-dir=${profile}`,
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-quic',
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
      'about:blank',
    ],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] },
  );
  const [toBrowser, fromBrowser] = [child.stdio[3], child.stdio[4]];
  let nextId = 0;
  const pending = new Map();
  let buffered = Buffer.alloc(0);
  fromBrowser.on('data', (chunk) => {
    buffered = Buffer.concat([buffered, chunk]);
    for (let end = buffered.indexOf(0); end >= 0; end = buffered.indexOf(0)) {
      const reply = JSON.parse(buffered.subarray(0, end).toString('utf8'));
      buffered = buffered.subarray(end + 1);
      const waiter = pending.get(reply.id);
      if (!waiter) continue;
      pending.delete(reply.id);
      if (reply.error) waiter.fail(new Error(`${reply.error.message}`));
      else waiter.done(reply.result);
    }
  });
  const send = (method, params = {}, sessionId = undefined) =>
    new Promise((done, fail) => {
      nextId += 1;
      pending.set(nextId, { done, fail });
      toBrowser.write(`${JSON.stringify({ id: nextId, method, params, sessionId })}\0`);
    });
  const close = async () => {
    const exited = new Promise((done) => child.once('exit', done));
    await send('Browser.close').catch(() => {});
    const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
    await exited;
    clearTimeout(timer);
    rmSync(profile, { recursive: true, force: true });
  };
  return { send, close };
}

let home;
let program;
let browser;

before(async () => {
  if (skip) return;
  home = freshHome();
  program = startProgram(['--bridge'], home.home);
  browser = launchPipedChromium();
});

after(async () => {
  await browser?.close();
  await program?.stop();
  home?.remove();
});

test('a hidden tab takes in an incoming message at once, though it draws no frame', { skip }, async () => {
  const address = (await program.waitForLine(/^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}$/)).trim();
  const { targetId } = await browser.send('Target.createTarget', { url: 'about:blank', newWindow: true });
  const { sessionId } = await browser.send('Target.attachToTarget', { targetId, flatten: true });
  const page = (method, params) => browser.send(method, params, sessionId);
  await page('Page.enable');
  await page('Page.addScriptToEvaluateOnNewDocument', { source: readFileSync(join(here, 'window-events-probe.js'), 'utf8') });
  await page('Page.navigate', { url: address });
  const shown = await probeRound(program, (r) => r.chimedAfterMs !== null, 30_000);

  const { windowId } = await browser.send('Browser.getWindowForTarget', { targetId });
  await browser.send('Browser.setWindowBounds', { windowId, bounds: { windowState: 'minimized' } });
  const minimisedAt = Date.now();
  const hidden = await probeRound(program, (r) => r.sentAt > minimisedAt + 300 && r.state === 'hidden');

  assert.equal(shown.framed, true, 'a shown tab draws frames');
  assert.equal(hidden.framed, false, 'a minimised tab draws no frame');
  assert.notEqual(hidden.chimedAfterMs, null, `the chime played while the tab was hidden: ${JSON.stringify(hidden)}`);
});
