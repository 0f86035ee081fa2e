// The real program in its own window under Xvfb (run through xvfb-run), seen from outside:
// a preloaded probe turns the web view's console on (the program's standard error) and says when the
// onboarding card has been drawn; the window is found and photographed with the X tools.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { freshHome, startProgram, realProgramPath } from './harness.mjs';
import { findWindow, photograph } from './xwindow.mjs';
import { buildProbeLibrary, probeEnvironment, paintedReport, consoleErrorLine } from './probe/probe.mjs';
import { t } from './texts.mjs';

const home = freshHome();
let program;

after(async () => {
  await program?.stop();
  home.remove();
});

test('the real program opens its window on the painted onboarding card with a quiet console', { skip: !existsSync(realProgramPath) && 'the real program is not built' }, async () => {
  assert.ok(process.env.DISPLAY, 'run under xvfb-run');
  const library = buildProbeLibrary(home.home);
  program = startProgram([], home.home, { ...probeEnvironment(library), LANG: 'en_US.UTF-8', LANGUAGE: 'en' }, realProgramPath);
  const report = paintedReport(await program.waitForErrorLine(/QUORVANE-PAINTED /, 120_000));
  assert.deepEqual(report.texts, [t('app.name'), t('onboarding.createTitle'), t('onboarding.createButton')]);

  const { id, tree } = findWindow();
  assert.ok(id, `no window titled Quorvane:\n${tree}`);
  const colours = photograph(id, 'window-real-onboarding.png');
  assert.ok(colours > 16, `the screenshot looks blank (${colours} colours)`);

  const ended = await program.stop();
  assert.equal(ended.code, 0, program.stderr());
  const errors = [...program.lines, ...program.stderr().split('\n')].filter((line) => consoleErrorLine.test(line));
  assert.deepEqual(errors, [], 'no error in the web view console');
});
