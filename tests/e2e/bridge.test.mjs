// The page in headless Chromium against `quorvane --bridge`.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { freshHome, isStandIn, launchChromium, policy, startProgram } from './harness.mjs';

let home;
let program;
let browser;
let context;
let page;
let address;
const consoleErrors = [];

before(async () => {
  home = freshHome();
  program = startProgram(['--bridge'], home.home);
  address = (await program.waitForLine(/^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}$/)).trim();
  browser = await launchChromium();
  context = await browser.newContext();
  page = await context.newPage();
  page.on('console', (message) => {
    if (message.type() === 'error') consoleErrors.push(message.text());
  });
  page.on('pageerror', (error) => consoleErrors.push(String(error)));
});

after(async () => {
  await browser?.close();
  const ended = await program?.stop();
  home?.remove();
  if (ended) assert.equal(ended.code, 0, 'the bridge stops cleanly on SIGTERM');
});

test('a wrong or missing token is refused with 401 and nothing else', async () => {
  // Chromium shows its own error page for an empty 401, so these requests
  // come from a client without the browser's cookies.
  const origin = new URL(address).origin;
  for (const target of [`${origin}/?token=${'0'.repeat(64)}`, `${origin}/`, `${origin}/index.html`, `${origin}/nowhere`]) {
    const response = await fetch(target, { redirect: 'manual' });
    assert.equal(response.status, 401, target);
    assert.equal(await response.text(), '');
    assert.equal(response.headers.get('set-cookie'), null);
  }
  // A foreign page cannot reach the socket: no cookie, wrong origin.
  const answer = await fetch(`${origin}/__quorvane/ws`, { headers: { Origin: 'http://evil.example' } });
  assert.equal(answer.status, 403);
});

test('the page loads under the policy with no console error', async () => {
  const response = await page.goto(address);
  assert.equal(response.status(), 200);
  assert.equal(new URL(page.url()).search, '', 'the token leaves the address bar');
  assert.equal(response.headers()['content-security-policy'], policy);
  await page.waitForFunction(() => document.getElementById('root')?.childElementCount > 0);
  assert.equal(await page.evaluate(() => '__QUORVANE__' in window), true);
  await page.waitForLoadState('networkidle');
  assert.deepEqual(consoleErrors, []);
  // The token was good once.
  assert.equal((await fetch(address)).status, 401);
});

test('an inline script does not run, inline styles do', async () => {
  const outcome = await page.evaluate(
    () =>
      new Promise((done) => {
        let violated = '';
        document.addEventListener('securitypolicyviolation', (event) => (violated = event.effectiveDirective), { once: true });
        const script = document.createElement('script');
        script.textContent = 'window.__inlineRan = true;';
        document.head.append(script);
        const box = document.createElement('div');
        box.style.width = '37px';
        document.body.append(box);
        setTimeout(() => done({ ran: window.__inlineRan === true, violated, width: box.getBoundingClientRect().width }), 100);
      }),
  );
  assert.equal(outcome.ran, false);
  assert.match(outcome.violated, /^script-src/);
  assert.equal(outcome.width, 37);
});

test('a command round-trips; an unknown one is refused by name', async () => {
  if (isStandIn) {
    const echoed = await page.evaluate(() => window.__QUORVANE__.invoke('echo', { peerId: 'p-1', text: 'çağrı "x"', n: [1, 2] }));
    assert.deepEqual(echoed, { peerId: 'p-1', text: 'çağrı "x"', n: [1, 2] });
  } else {
    // The real dispatcher knows the command: it answers a record, or the
    // command's own error while its body is not built yet.
    const outcome = await page.evaluate(() =>
      window.__QUORVANE__.invoke('get_network_status', {}).then((ok) => ({ ok }), (err) => ({ err })),
    );
    if ('ok' in outcome) assert.equal(outcome.ok.relay_state, 'disconnected');
    else assert.ok(typeof outcome.err === 'string' && !outcome.err.startsWith('Command '), outcome.err);
  }
  const refused = await page.evaluate(() => window.__QUORVANE__.invoke('LOCK_VAULT', {}).then(() => 'resolved', (error) => error));
  assert.equal(refused, 'Command LOCK_VAULT not found');
});

test('after its connection closes, calls fail at once with a clear error and the page connects again', { timeout: 60_000 }, async () => {
  // The page's connection runs through a route the test can close, which keeps back one call.
  const routes = [];
  let heldSeen;
  const held = new Promise((done) => (heldSeen = done));
  await page.routeWebSocket(/\/__quorvane\/ws/, (socket) => {
    const program = socket.connectToServer();
    socket.onMessage((frame) => {
      if (typeof frame === 'string' && frame.includes('"cmd":"HELD_CALL"')) heldSeen();
      else program.send(frame);
    });
    routes.push(socket);
  });
  await page.reload();
  await page.waitForFunction(() => '__QUORVANE__' in window);
  const probe = () => page.evaluate(() => window.__QUORVANE__.invoke('LOCK_VAULT', {}).then(() => 'resolved', (error) => error));
  assert.equal(await probe(), 'Command LOCK_VAULT not found');
  await page.evaluate(() => {
    window.backAgain = new Promise((done) => window.addEventListener('quorvane:reconnected', done, { once: true }));
  });

  // One call is out as the connection closes, the next is made right after its close was handled.
  const outcomes = page.evaluate(async () => {
    const settle = (call) => call.then(() => 'resolved', (error) => error);
    const pendingCall = await settle(window.__QUORVANE__.invoke('HELD_CALL', {}));
    const newCall = await settle(window.__QUORVANE__.invoke('LOCK_VAULT', {}));
    return { pendingCall, newCall };
  });
  await held;
  await routes[0].close();
  assert.deepEqual(await outcomes, { pendingCall: 'connection to Quorvane closed', newCall: 'connection to Quorvane closed' });

  await page.evaluate(() => window.backAgain);
  assert.equal(routes.length, 2, 'one new connection');
  assert.equal(await probe(), 'Command LOCK_VAULT not found');
});

test('an event reaches the page, and not after unlisten', { skip: !isStandIn && 'needs the stand-in host' }, async () => {
  const received = await page.evaluate(async () => {
    const seen = [];
    const unlisten = await window.__QUORVANE__.listen('quorvane://typing', (payload) => seen.push(payload));
    await window.__QUORVANE__.invoke('emit_test_event', { name: 'quorvane://typing', payload: { peer_id: 'p1', is_typing: true } });
    await new Promise((done) => setTimeout(done, 50));
    unlisten();
    await window.__QUORVANE__.invoke('emit_test_event', { name: 'quorvane://typing', payload: { peer_id: 'p1', is_typing: false } });
    await new Promise((done) => setTimeout(done, 50));
    return seen;
  });
  assert.deepEqual(received, [{ peer_id: 'p1', is_typing: true }]);
});
