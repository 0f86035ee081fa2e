// The conversation of 200 photos of 4 MiB in the window (WebKitGTK), the real program under Xvfb:
// a preloaded probe (tests/e2e/probe/) adds pageProbes.js and windowPhotosProbe.js to its page,
// which list Note to Self, open it and scroll from the newest photo to the oldest; the memory of the
// program and its web-view processes is read at every step.
//
//   xvfb-run -a -s "-screen 0 1600x1000x24" taskset -c 6,7 node bench/page/window_photos_bench.mjs [runs]
//
// The profile is the page benchmark's (made with Chromium on the first run, kept under build/).
import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium, realProgramPath, repoRoot, startProgram } from '../../tests/e2e/harness.mjs';
import { buildProbeLibrary } from '../../tests/e2e/probe/probe.mjs';
import { treeRssMiB } from '../processes.mjs';
import { photoProfile } from './photoProfile.mjs';

const runs = Number(process.argv[2] ?? 3);
const here = dirname(fileURLToPath(import.meta.url));
const STEP = /QUORVANE-PHOTOS (\{.*\})/;

async function oneRun(profile, library, script) {
  const home = mkdtempSync(join(tmpdir(), 'quorvane-window-bench-'));
  cpSync(join(profile.dir, 'ada'), home, { recursive: true });
  const program = startProgram([], home, { LD_PRELOAD: library, QUORVANE_PROBE_SCRIPT: script, LANG: 'en_US.UTF-8', LANGUAGE: 'en' }, realProgramPath);
  try {
    const result = { memory: {} };
    let seen = 0;
    let peak = 0;
    for (const until = Date.now() + 600_000; Date.now() < until; await new Promise((done) => setTimeout(done, 50))) {
      // The web view's console goes to the program's standard error.
      const steps = program.stderr().split('\n').map((line) => STEP.exec(line)?.[1]).filter(Boolean).map((text) => JSON.parse(text));
      for (const step of steps.slice(seen)) {
        const memory = treeRssMiB(program.child.pid);
        peak = Math.max(peak, memory);
        if (step.phase === 'failed') throw new Error(step.error);
        if (step.phase !== 'scrolled') result.memory[step.phase] = memory;
        Object.assign(result, step);
      }
      seen = steps.length;
      if (result.phase === 'done') break;
      if (program.child.exitCode !== null) throw new Error(`the program ended: ${program.stderr()}`);
    }
    if (result.phase !== 'done') throw new Error('the window did not finish in 10 minutes');
    result.memory.peak = peak;
    delete result.phase;
    delete result.held;
    return result;
  } finally {
    await program.stop();
    rmSync(home, { recursive: true, force: true });
  }
}

async function main() {
  if (!process.env.DISPLAY) throw new Error('run under xvfb-run');
  const browser = await launchChromium();
  let profile;
  try {
    profile = await photoProfile(browser, join(repoRoot, 'build', 'page-bench'));
  } finally {
    await browser.close();
  }
  const scratch = mkdtempSync(join(tmpdir(), 'quorvane-window-probe-'));
  try {
    const library = buildProbeLibrary(scratch);
    const script = join(scratch, 'probe.js');
    writeFileSync(script, ['pageProbes.js', 'windowPhotosProbe.js'].map((name) => readFileSync(join(here, name), 'utf8')).join('\n'));
    const results = [];
    for (let run = 0; run < runs; run += 1) {
      const result = await oneRun(profile, library, script);
      results.push(result);
      console.log(`run ${run + 1}: ${JSON.stringify(result)}`);
    }
    const rows = [
      ['200 photos in the window: list_messages answer (ms / KiB)', (r) => `${Math.round(r.listMs)} / ${Math.round(r.listBytes / 1024)}`],
      ['open, newest row painted (ms)', (r) => Math.round(r.rowMs)],
      ['open, newest photo shown (ms)', (r) => Math.round(r.photoMs)],
      ['scroll to the oldest, frame gap p95 (ms)', (r) => Math.round(r.gapP95Ms)],
      ['photos held at once, at most', (r) => r.mostHeld],
      ['memory of the program and its web view (MiB): listed / opened / peak / at the oldest', (r) => `${r.memory.listed} / ${r.memory.opened} / ${r.memory.peak} / ${r.memory.done}`],
    ];
    console.log(`\n| row | ${results.map((_, i) => `run ${i + 1}`).join(' | ')} |`);
    console.log(`|---|${results.map(() => '---').join('|')}|`);
    for (const [name, pick] of rows) console.log(`| ${name} | ${results.map(pick).join(' | ')} |`);
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
}

await main();
