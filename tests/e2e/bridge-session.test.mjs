// The bridge's session against another server on 127.0.0.1: browsers send a host's cookies to
// every port of it, so a listener on another port receives the bridge's cookie once the browser
// visits it, and may set cookies of the same name. Neither may let it call a command or hear an
// event, nor lock the page out.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer, request } from 'node:http';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { once } from 'node:events';
import { chromiumOnProfile, freshHome, isStandIn, launchChromium, startProgram } from './harness.mjs';

let home;
let program;
let browser;
let context;
let page;
let bridge; // URL of the bridge's origin
let other; // the other port's server
const cookiesSeen = [];
const consoleErrors = [];

// Another local server: it records the Cookie header of every request, and `/toss` sets cookies
// named like the bridge's for paths of the bridge.
function startOtherServer(cookieName) {
  const server = createServer((incoming, answer) => {
    cookiesSeen.push(incoming.headers.cookie ?? '');
    const headers = { 'Content-Type': 'text/html; charset=utf-8' };
    if (incoming.url === '/toss') {
      headers['Set-Cookie'] = [`${cookieName}=x; Path=/__quorvane`, `${cookieName}=y; Path=/__quorvane/ws`];
    }
    answer.writeHead(200, headers);
    answer.end('<!doctype html><title>elsewhere</title><p>elsewhere</p>');
  });
  server.listen(0, '127.0.0.1');
  return server;
}

// A WebSocket client that sends whatever headers it likes, as a process that is not a browser can.
// Resolves with the refusal's status, or with the open connection.
function openSocket(port, headers) {
  return new Promise((done, fail) => {
    const upgrade = request({
      host: '127.0.0.1',
      port,
      path: '/__quorvane/ws',
      headers: {
        Connection: 'Upgrade',
        Upgrade: 'websocket',
        'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': randomBytes(16).toString('base64'),
        ...headers,
      },
    });
    upgrade.on('response', (response) => done({ refused: response.statusCode }));
    upgrade.on('upgrade', (_response, socket, head) => done(socketReader(socket, head)));
    upgrade.on('error', fail);
    upgrade.end();
  });
}

// Collects the data messages a server sends (frames from a server are not masked). `settled`
// resolves at the first message or at the close, whichever comes first.
function socketReader(socket, head) {
  const messages = [];
  let settle;
  const settled = new Promise((done) => (settle = done));
  socket.on('close', () => settle());
  let pending = Buffer.from(head);
  socket.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    while (pending.length >= 2) {
      let length = pending[1] & 0x7f;
      let offset = 2;
      if (length === 126) {
        if (pending.length < 4) return;
        length = pending.readUInt16BE(2);
        offset = 4;
      } else if (length === 127) {
        if (pending.length < 10) return;
        length = Number(pending.readBigUInt64BE(2));
        offset = 10;
      }
      if (pending.length < offset + length) return;
      const opcode = pending[0] & 0x0f;
      if (opcode === 1 || opcode === 2) {
        messages.push(pending.subarray(offset, offset + length).toString('utf8'));
        settle();
      }
      pending = pending.subarray(offset + length);
    }
  });
  socket.on('error', () => {});
  const send = (text) => {
    const payload = Buffer.from(text);
    const mask = randomBytes(4);
    const header =
      payload.length < 126
        ? Buffer.from([0x81, 0x80 | payload.length])
        : Buffer.from([0x81, 0x80 | 126, payload.length >> 8, payload.length & 0xff]);
    socket.write(Buffer.concat([header, mask, payload.map((byte, i) => byte ^ mask[i % 4])]));
  };
  return { messages, settled, send, end: () => socket.destroy() };
}

// A call the page's bindings answer in this program: an echo with the stand-in host, the network
// status with the real one.
async function pageAnswers() {
  if (isStandIn) {
    return page.evaluate(() => window.__QUORVANE__.invoke('echo', { n: 1 }).then((ok) => ok.n === 1, () => false));
  }
  return page.evaluate(() =>
    window.__QUORVANE__.invoke('get_network_status', {}).then(
      () => true,
      (err) => typeof err === 'string' && !err.startsWith('Command ') && !err.includes('closed'),
    ),
  );
}

before(async () => {
  home = freshHome();
  program = startProgram(['--bridge'], home.home);
  const address = (await program.waitForLine(/^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}$/)).trim();
  bridge = new URL(address);
  other = startOtherServer(`quorvane-${bridge.port}`);
  await once(other, 'listening');
  browser = await launchChromium();
  context = await browser.newContext();
  page = await context.newPage();
  page.on('console', (message) => {
    if (message.type() === 'error') consoleErrors.push(message.text());
  });
  page.on('pageerror', (error) => consoleErrors.push(String(error)));
  const response = await page.goto(address);
  assert.equal(response.status(), 200);
  await page.waitForFunction(() => '__QUORVANE__' in window);
});

after(async () => {
  await browser?.close();
  other?.close();
  await program?.stop();
  home?.remove();
});

test('the page holds its session secret out of the address bar and out of every cookie', async () => {
  assert.equal(await pageAnswers(), true);
  const url = new URL(page.url());
  assert.equal(url.search, '');
  assert.equal(url.hash, '');
  const secret = await page.evaluate(() => sessionStorage.getItem('quorvane-session'));
  assert.match(secret ?? '', /^[0-9a-f]{64}$/);
  const cookies = await context.cookies(bridge.origin);
  assert.ok(cookies.length > 0);
  for (const cookie of cookies) assert.notEqual(cookie.value, secret);
});

test('another port that receives every cookie neither calls a command nor hears an event', async () => {
  // A link opened from the page: the browser sends the bridge's cookie to the other port.
  const visit = await context.newPage();
  await visit.goto(`http://127.0.0.1:${other.address().port}/`);
  await visit.close();
  const cookie = cookiesSeen.at(-1);
  assert.match(cookie, new RegExp(`quorvane-${bridge.port}=`), 'the other port got the cookie');
  const cookieValue = cookie.match(new RegExp(`quorvane-${bridge.port}=([^;]*)`))[1];

  const forged = { Cookie: cookie, Origin: bridge.origin };
  const call = JSON.stringify({ id: 1, cmd: 'get_app_diagnostics', args: '{}' });
  for (const first of [call, cookieValue, '']) {
    const socket = await openSocket(Number(bridge.port), forged);
    assert.equal(socket.refused, undefined, 'the cookie and a forged origin pass the handshake');
    if (isStandIn) {
      // An event emitted while it waits does not reach it.
      const heard = await page.evaluate(async () => {
        let seen = 0;
        const unlisten = await window.__QUORVANE__.listen('quorvane://typing', () => (seen += 1));
        await window.__QUORVANE__.invoke('emit_test_event', { name: 'quorvane://typing', payload: { peer_id: 'p', is_typing: true } });
        await new Promise((done) => setTimeout(done, 50));
        unlisten();
        return seen;
      });
      assert.equal(heard, 1, 'the page itself hears the event');
    }
    socket.send(first);
    socket.send(call);
    await socket.settled;
    socket.end();
    assert.deepEqual(socket.messages, [], `nothing answered after ${JSON.stringify(first.slice(0, 20))}`);
  }
  assert.equal(await pageAnswers(), true, 'the page still works');
});

test('an attachment goes to the bridge\'s page only: another port can neither read nor show it', { skip: !isStandIn && 'needs the stand-in host' }, async () => {
  // The width of the photo an image element shows from `url`; 0 when it shows none.
  const widthShown = (url) => {
    const image = new Image();
    image.src = url;
    return image.decode().then(() => image.naturalWidth, () => 0);
  };
  const own = await page.evaluate(async () => {
    const response = await fetch('/__quorvane/attachment/att_photo', { headers: window.__QUORVANE__.requestHeaders });
    const image = new Image();
    image.src = URL.createObjectURL(await response.blob());
    return { status: response.status, width: await image.decode().then(() => image.naturalWidth, () => 0) };
  });
  assert.deepEqual(own, { status: 200, width: 40 });

  const visit = await context.newPage();
  await visit.goto(`http://127.0.0.1:${other.address().port}/`);
  const target = `${bridge.origin}/__quorvane/attachment/att_photo`;
  const elsewhere = {
    width: await visit.evaluate(widthShown, target),
    read: await visit.evaluate((url) => fetch(url, { credentials: 'include' }).then((r) => r.status, () => 'refused'), target),
  };
  await visit.close();
  assert.deepEqual(elsewhere, { width: 0, read: 'refused' });
});

// One GET from a process that is not a browser: it sends whatever headers it likes.
function rawGet(port, path, headers) {
  return new Promise((done, fail) => {
    const asked = request({ host: '127.0.0.1', port, path, headers }, (response) => {
      let body = '';
      response.setEncoding('latin1');
      response.on('data', (chunk) => (body += chunk));
      response.on('end', () => done({ status: response.statusCode, body }));
    });
    asked.on('error', fail);
    asked.end();
  });
}

test('the cookie replayed with forged headers reads no attachment and tells nothing of any id or of the vault', async () => {
  const visit = await context.newPage();
  await visit.goto(`http://127.0.0.1:${other.address().port}/`);
  await visit.close();
  const cookie = cookiesSeen.at(-1);
  const cookieValue = cookie.match(new RegExp(`quorvane-${bridge.port}=([^;]*)`))[1];
  // The stand-in has a photo, refuses one id as locked and knows no other; the real program's vault
  // is locked here.
  const ids = isStandIn ? ['att_photo', 'att_locked', 'att_missing'] : ['att_0123456789abcdef'];
  const browserLike = {
    Cookie: cookie,
    Origin: bridge.origin,
    Referer: `${bridge.origin}/`,
    'Sec-Fetch-Site': 'same-origin',
    'Sec-Fetch-Mode': 'cors',
    'Sec-Fetch-Dest': 'empty',
  };
  const answers = [];
  for (const id of ids) {
    for (const proof of [undefined, '0'.repeat(64), cookieValue]) {
      const headers = proof === undefined ? browserLike : { ...browserLike, 'X-Quorvane-Session': proof };
      answers.push({ id, proof, ...(await rawGet(Number(bridge.port), `/__quorvane/attachment/${id}`, headers)) });
    }
  }
  for (const answer of answers) assert.deepEqual({ status: answer.status, body: answer.body }, { status: 403, body: '' }, JSON.stringify(answer));

  // The page itself learns what the stranger could not (the browser logs the refusals it asked for).
  const errorsBefore = consoleErrors.length;
  const own = await page.evaluate(
    (wanted) =>
      Promise.all(
        wanted.map((id) =>
          fetch(`/__quorvane/attachment/${id}`, { headers: window.__QUORVANE__.requestHeaders }).then((response) => response.status),
        ),
      ),
    ids,
  );
  assert.deepEqual(own, isStandIn ? [200, 423, 404] : [423]);
  consoleErrors.splice(errorsBefore).forEach((text) => assert.match(text, /status of 4(04|23)/));
});

test('cookies tossed by another port do not lock the page out, and a reload keeps the session', async () => {
  const toss = await context.newPage();
  await toss.goto(`http://127.0.0.1:${other.address().port}/toss`);
  await toss.close();
  const named = (await context.cookies()).filter((cookie) => cookie.name === `quorvane-${bridge.port}`);
  assert.ok(named.some((cookie) => cookie.path === '/__quorvane'), 'the tossed cookie is in the browser');

  await page.reload();
  await page.waitForFunction(() => '__QUORVANE__' in window);
  assert.equal(await pageAnswers(), true);
  await page.waitForLoadState('networkidle');
  assert.deepEqual(consoleErrors, []);
});

// The files under `folder` that hold `secret`, as text of one or two bytes a character. The tab's
// session storage, where the secret stays so that a reload keeps the session, is the one place
// meant to hold it: Chromium may keep it on disk for restoring the tab.
function filesHolding(folder, secret) {
  const forms = [Buffer.from(secret, 'latin1'), Buffer.from(secret, 'utf16le')];
  const found = [];
  for (const entry of readdirSync(folder, { withFileTypes: true, recursive: true })) {
    if (!entry.isFile()) continue;
    const path = join(entry.parentPath ?? entry.path, entry.name);
    if (path.includes('/Session Storage/')) continue;
    let bytes;
    try {
      bytes = readFileSync(path);
    } catch {
      continue; // gone meanwhile
    }
    if (forms.some((form) => bytes.includes(form))) found.push(path.slice(folder.length + 1));
  }
  return found;
}

test('the session secret lands in no address the browser keeps: its profile holds it nowhere', async () => {
  const own = freshHome();
  const profile = join(own.home, 'chromium-profile');
  const run = startProgram(['--bridge'], own.home);
  let browserOnProfile;
  try {
    const address = (await run.waitForLine(/^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}$/)).trim();
    browserOnProfile = await chromiumOnProfile(profile).newContext();
    const opened = await browserOnProfile.newPage();
    await opened.goto(address);
    await opened.waitForFunction(() => '__QUORVANE__' in window);
    const secret = await opened.evaluate(() => sessionStorage.getItem('quorvane-session'));
    assert.match(secret ?? '', /^[0-9a-f]{64}$/);
    const url = new URL(opened.url());
    assert.equal(url.search + url.hash, '', 'the spent token left the address bar');
    assert.equal(await opened.evaluate(() => document.querySelector('meta[name="quorvane-session"]')), null);
    // Closed as a person closes it: the history and everything else is written out.
    await browserOnProfile.close();
    browserOnProfile = undefined;
    assert.ok(readdirSync(join(profile, 'Default')).includes('History'), 'the profile keeps a history');
    assert.deepEqual(filesHolding(profile, secret), []);
  } finally {
    await browserOnProfile?.close();
    await run.stop();
    own.remove();
  }
});
