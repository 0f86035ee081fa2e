// The page in a Chromium tab that is hidden (its window minimised): the browser then draws no
// frames, and the page must still take in what the program announces. Playwright keeps every page
// it drives visible, so this test speaks the DevTools protocol to Chromium itself, over a pipe.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freshHome, isStandIn, startProgram } from './harness.mjs';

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

// Counts the chimes the page plays instead of playing them.
const countChimes = `
  window.__chimes = 0;
  window.AudioContext = function CountedChime() {
    window.__chimes += 1;
    throw new Error('no audio here');
  };
`;

// A direct message as the program announces it.
const incoming = {
  id: 'hidden-1',
  peer_id: 'quor_peer',
  direction: 'incoming',
  text: 'while you were away',
  sent_at_ms: Date.now(),
  delivery_state: 'delivered',
  transport: 'relay',
  proof: { protocol: '', ratchet_n: 0, ratchet_pn: 0, dh_pub_short: '', ciphertext_bytes: 0, ciphertext_sha256: '', wire_preview_b64: '' },
  reply_to_msg_id: null,
  reply_preview: null,
  attachment: null,
  edited_at_ms: null,
  expires_at_ms: null,
  is_deleted: false,
  is_starred: false,
  reactions: [],
};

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
  const evaluate = async (expression) => (await page('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true })).result.value;
  await page('Page.enable');
  await page('Page.addScriptToEvaluateOnNewDocument', { source: countChimes });
  await page('Page.navigate', { url: address });
  const started = Date.now();
  while (!(await evaluate("document.getElementById('root')?.childElementCount > 0 && !!document.querySelector('form, .onboarding-card')"))) {
    assert.ok(Date.now() - started < 30_000, 'the page started');
    await new Promise((done) => setTimeout(done, 100));
  }

  const { windowId } = await browser.send('Browser.getWindowForTarget', { targetId });
  await browser.send('Browser.setWindowBounds', { windowId, bounds: { windowState: 'minimized' } });
  const hidden = await evaluate(`new Promise((done) => {
    let framed = false;
    requestAnimationFrame(() => (framed = true));
    setTimeout(() => done({ state: document.visibilityState, framed }), 500);
  })`);
  assert.deepEqual(hidden, { state: 'hidden', framed: false }, 'a minimised tab is hidden and draws no frame');

  const chimed = await evaluate(`(async () => {
    await window.__QUORVANE__.invoke('emit_test_event', { name: 'quorvane://message', payload: ${JSON.stringify(incoming)} });
    const until = Date.now() + 5000;
    while (window.__chimes === 0 && Date.now() < until) await new Promise((done) => setTimeout(done, 50));
    return { chimes: window.__chimes, state: document.visibilityState };
  })()`);
  assert.deepEqual(chimed, { chimes: 1, state: 'hidden' }, 'the chime played while the tab was hidden');
});
