// Starting the program for a test: its own HOME and XDG_DATA_HOME, its output
// watched line by line, and an end that never outlives the test.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, '..', '..');
export const buildDir = process.env.QUORVANE_BUILD_DIR ?? join(repoRoot, 'build', 'default');

// The program under test: the stand-in host knows the test commands
// (echo, emit_test_event, report); QUORVANE_BIN may name the real program.
export const programPath = process.env.QUORVANE_BIN ?? join(buildDir, 'src', 'quorvane_testhost');
export const isStandIn = programPath.endsWith('quorvane_testhost');
// The real program, whatever QUORVANE_BIN says: the window test starts it beside the stand-in.
export const realProgramPath = join(buildDir, 'src', 'quorvane');

export const policy =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; " +
  "media-src 'self' data: blob:; font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost";

// Chromium as every browser test runs it: headless, none of its own background traffic, and no
// name resolving, so whatever a page might reach for beyond loopback goes nowhere. `extraArgs`
// adds switches a test needs (fake media devices for calls).
const chromiumArgs = [
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
];

export function launchChromium(extraArgs = []) {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: [...chromiumArgs, ...extraArgs] });
}

// Chromium on a profile of its own in `userDataDir`, kept on disk as a person's is, in the shape of
// a browser whose one context is that profile: `newContext` starts it, closing the context closes
// Chromium as a person does.
export function chromiumOnProfile(userDataDir) {
  return {
    newContext: (options = {}) =>
      chromium.launchPersistentContext(userDataDir, { executablePath: '/usr/bin/chromium', headless: true, args: chromiumArgs, ...options }),
  };
}

export function freshHome() {
  const home = mkdtempSync(join(tmpdir(), 'quorvane-e2e-'));
  return { home, remove: () => rmSync(home, { recursive: true, force: true }) };
}

// Runs `program` with `args`; `lines` collects its standard output.
export function startProgram(args, home, extraEnv = {}, program = programPath) {
  if (!existsSync(program)) throw new Error(`${program} is not built`);
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    QUORVANE_PROFILE: 'e2e',
    http_proxy: '',
    https_proxy: '',
    ...extraEnv,
  };
  const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = [];
  const waiters = [];
  let buffered = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    buffered += chunk;
    let end;
    while ((end = buffered.indexOf('\n')) >= 0) {
      const line = buffered.slice(0, end);
      buffered = buffered.slice(end + 1);
      lines.push(line);
      for (const waiter of [...waiters]) waiter(line);
    }
  });
  let stderr = '';
  const errorWaiters = [];
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    const lines = chunk.split('\n');
    // A line cut between chunks is matched once whole.
    lines[0] = stderr.slice(stderr.lastIndexOf('\n') + 1) + lines[0];
    stderr += chunk;
    for (const line of lines.slice(0, -1)) for (const waiter of [...errorWaiters]) waiter(line);
  });
  const exited = new Promise((done) => child.on('close', (code, signal) => done({ code, signal })));

  // The first line of standard output (or error) that matches `pattern`, waited for at most `ms`.
  const waitOn = (seen, waiters) => (pattern, ms = 15000) =>
    new Promise((done, fail) => {
      const found = seen().find((line) => pattern.test(line));
      if (found) return done(found);
      const timer = setTimeout(() => {
        waiters.splice(waiters.indexOf(check), 1);
        fail(new Error(`no line matching ${pattern} within ${ms} ms; output: ${lines.join('\n')}\n${stderr}`));
      }, ms);
      const check = (line) => {
        if (!pattern.test(line)) return;
        clearTimeout(timer);
        waiters.splice(waiters.indexOf(check), 1);
        done(line);
      };
      waiters.push(check);
    });
  const waitForLine = waitOn(() => lines, waiters);
  const waitForErrorLine = waitOn(() => stderr.split('\n').slice(0, -1), errorWaiters);

  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    const result = await exited;
    clearTimeout(timer);
    return result;
  };
  return { child, lines, waitForLine, waitForErrorLine, stop, exited, stderr: () => stderr };
}

// The first round reported by window-events-probe.js (as "REPORT {...}" lines of the stand-in host)
// that `matches`, waited for at most `ms`.
export async function probeRound(run, matches, ms = 20_000) {
  const rounds = () => run.lines.filter((line) => line.startsWith('REPORT ')).map((line) => JSON.parse(line.slice('REPORT '.length)));
  for (const until = Date.now() + ms; Date.now() < until; await new Promise((done) => setTimeout(done, 100))) {
    const found = rounds().find(matches);
    if (found) return found;
  }
  throw new Error(`no such round within ${ms} ms: ${JSON.stringify(rounds().slice(-5))}`);
}
