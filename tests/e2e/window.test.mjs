// The real window under Xvfb (run through xvfb-run): size, policy, links, attachments under the
// page's scheme and a painted page, seen from outside with the X tools and a screenshot; a window covered by another or
// taken off the screen still takes in what the program announces.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { freshHome, startProgram, policy, isStandIn, probeRound } from './harness.mjs';
import { x, buildWindowTool, findWindow, photograph } from './xwindow.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const home = freshHome();
let program;

after(async () => {
  await program?.stop();
  home.remove();
});

test('the window opens at 1340×860 with the page painted under the policy', { skip: !isStandIn && 'needs the stand-in host' }, async () => {
  assert.ok(process.env.DISPLAY, 'run under xvfb-run');
  program = startProgram([], home.home, { QUORVANE_TEST_SCRIPT: join(here, 'window-probe.js') });
  const reportLine = await program.waitForLine(/^REPORT /, 30000);
  const report = JSON.parse(reportLine.slice('REPORT '.length));

  assert.equal(report.insideShell, true);
  assert.ok(report.rootChildren > 0, 'the page rendered into #root');
  assert.equal(report.before, 'quorvane://localhost/index.html');
  assert.equal(report.after, report.before, 'no link navigated the window');
  assert.equal(report.inlineRan, false);
  assert.equal(report.violation?.policy, policy, 'the policy arrived as the response header');
  assert.match(report.refused, /^links of this kind are not opened/);
  // Attachments come through the page's scheme as bytes the page shows and plays.
  assert.deepEqual(report.attachments.photo, { status: 200, width: 40 });
  assert.equal(report.attachments.voice.status, 200, JSON.stringify(report.attachments.voice));
  assert.ok(Math.abs(report.attachments.voice.duration - 0.5) < 0.05, JSON.stringify(report.attachments.voice));
  assert.deepEqual(report.attachments.locked, { status: 423, text: 'vault is locked' });
  assert.deepEqual(report.attachments.missing, { status: 404, text: 'Attachment att_missing not found' });
  const external = program.lines.filter((line) => line.startsWith('EXTERNAL '));
  assert.ok(external.includes('EXTERNAL https://example.invalid/opened'), external.join('\n'));
  assert.ok(external.includes('EXTERNAL https://example.invalid/followed'), external.join('\n'));
  assert.ok(!external.some((line) => line.includes('file:')), external.join('\n'));

  const { id, width, height, tree } = findWindow();
  assert.ok(id, `no window titled Quorvane:\n${tree}`);
  assert.equal(`${width}x${height}`, '1340x860');
  const hints = x('xprop', ['-id', id, 'WM_NORMAL_HINTS']);
  assert.match(hints, /minimum size: 900 by 580/);

  const colours = photograph(id, 'window-smoke.png');
  assert.ok(colours > 16, `the screenshot looks blank (${colours} colours)`);

  // A stop request runs the exit work before the window goes.
  const ended = await program.stop();
  assert.equal(ended.code, 0);
  assert.ok(program.lines.includes('SHUTDOWN'));
});

test('a window covered by another or taken off the screen takes in incoming messages at once', { skip: !isStandIn && 'needs the stand-in host' }, async () => {
  assert.ok(process.env.DISPLAY, 'run under xvfb-run');
  const eventsHome = freshHome();
  const tool = buildWindowTool(eventsHome.home);
  const run = startProgram([], eventsHome.home, { QUORVANE_TEST_SCRIPT: join(here, 'window-events-probe.js') });
  let cover;
  try {
    // The first rounds can run before the window is first painted: wait for one that drew a frame.
    await probeRound(run, (r) => r.chimedAfterMs !== null && r.framed, 60_000);
    const { id, tree } = findWindow();
    assert.ok(id, `no window titled Quorvane:\n${tree}`);

    cover = spawn(tool, ['cover'], { stdio: ['ignore', 'pipe', 'inherit'] });
    await new Promise((done) => cover.stdout.once('data', done));
    const coveredAt = Date.now();
    const covered = await probeRound(run, (r) => r.sentAt > coveredAt + 300);
    cover.kill();
    cover = undefined;

    x(tool, ['unmap', id]);
    const hiddenAt = Date.now();
    const hidden = await probeRound(run, (r) => r.sentAt > hiddenAt + 300 && r.state === 'hidden');
    x(tool, ['map', id]);

    assert.equal(hidden.framed, false, 'a window off the screen draws no frame');
    assert.notEqual(covered.chimedAfterMs, null, `the chime played while covered: ${JSON.stringify(covered)}`);
    assert.notEqual(hidden.chimedAfterMs, null, `the chime played while off the screen: ${JSON.stringify(hidden)}`);
  } finally {
    cover?.kill();
    await run.stop();
    eventsHome.remove();
  }
});

test('without a display the program says how to start it', async () => {
  const bare = freshHome();
  const run = startProgram([], bare.home, { DISPLAY: '', WAYLAND_DISPLAY: '' });
  const ended = await run.exited;
  bare.remove();
  assert.equal(ended.code, 101);
  assert.match(run.stderr(), /^error while building Quorvane application: no graphical display.*xvfb-run.*--bridge/m);
});

test('--version prints the product and its version', async () => {
  const bare = freshHome();
  const run = startProgram(['--version'], bare.home);
  const ended = await run.exited;
  bare.remove();
  assert.equal(ended.code, 0);
  assert.deepEqual(run.lines, ['Quorvane 1.4.0']);
});
