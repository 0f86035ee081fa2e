// Start-up of the real program beside the floor of its runtime: WebKitGTK's own MiniBrowser
// opening a one-line local page. For each, in alternating runs with a fresh HOME: the time
// from exec to the window mapped and to the first paint (the onboarding card, the floor's
// line), and the memory of the program and its web-view processes right after that paint.
//
//   xvfb-run -a -s "-screen 0 1600x1000x24" node bench/startup/startup_bench.mjs [runs]
//
// QUORVANE_BIN names the program (build/default/src/quorvane by default), QUORVANE_MINIBROWSER
// the floor browser (found with dpkg by default).
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildProbeLibrary, probeEnvironment, paintedReport, mappedAt } from '../../tests/e2e/probe/probe.mjs';
import { processTree } from '../processes.mjs';

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const runs = Number(process.argv[2] ?? 5);
const TIMEOUT_MS = 60_000;

function miniBrowserPath() {
  if (process.env.QUORVANE_MINIBROWSER) return process.env.QUORVANE_MINIBROWSER;
  const files = execFileSync('dpkg', ['-L', 'libwebkit2gtk-4.1-0'], { encoding: 'utf8' }).split('\n');
  const found = files.find((file) => /\/MiniBrowser$/.test(file));
  if (!found) throw new Error('MiniBrowser is not installed (libwebkit2gtk-4.1-0)');
  return found;
}

// Pss and Rss in KiB of `pid` and every process below it.
function treeMemory(pid) {
  const total = { pss: 0, rss: 0, processes: [] };
  for (const member of processTree(pid)) {
    try {
      const rollup = readFileSync(`/proc/${member}/smaps_rollup`, 'utf8');
      const name = readFileSync(`/proc/${member}/comm`, 'utf8').trim();
      const kib = (field) => Number(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(rollup)?.[1] ?? 0);
      total.pss += kib('Pss');
      total.rss += kib('Rss');
      total.processes.push(`${name} ${(kib('Pss') / 1024).toFixed(0)}`);
    } catch {
      // gone meanwhile, or a helper (bwrap, dbus-proxy) not ours to read
    }
  }
  return total;
}

// Starts `command`, waits for its mapping and its paint, reads the memory, stops it by PID.
async function measure(command, args, env) {
  const startedAt = Date.now();
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const result = { mappedMs: null, paintedMs: null };
  const exited = new Promise((done) => child.on('close', done));
  let timer;
  try {
    await new Promise((done, fail) => {
      timer = setTimeout(() => fail(new Error(`${command}: no paint within ${TIMEOUT_MS} ms`)), TIMEOUT_MS);
      child.on('close', () => fail(new Error(`${command} ended before its paint`)));
      const watch = (stream) => {
        let buffered = '';
        stream.setEncoding('utf8');
        stream.on('data', (chunk) => {
          buffered += chunk;
          let end;
          while ((end = buffered.indexOf('\n')) >= 0) {
            const line = buffered.slice(0, end);
            buffered = buffered.slice(end + 1);
            const mapped = mappedAt(line);
            if (mapped !== null && result.mappedMs === null) result.mappedMs = mapped - startedAt;
            const painted = line.includes('QUORVANE-PAINTED ') ? paintedReport(line) : null;
            if (painted && result.paintedMs === null) {
              result.paintedMs = painted.at - startedAt;
              Object.assign(result, treeMemory(child.pid));
              done();
            }
          }
        });
      };
      watch(child.stdout);
      watch(child.stderr);
    });
  } finally {
    clearTimeout(timer);
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    const force = setTimeout(() => child.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(force);
  }
  return result;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

async function main() {
  if (!process.env.DISPLAY) throw new Error('run under a display, e.g. xvfb-run -a -s "-screen 0 1600x1000x24"');
  const work = mkdtempSync(join(tmpdir(), 'quorvane-startup-'));
  try {
    const library = buildProbeLibrary(work);
    const program = process.env.QUORVANE_BIN ?? join(repoRoot, 'build', 'default', 'src', 'quorvane');
    const browser = miniBrowserPath();
    const floorPage = join(work, 'floor.html');
    writeFileSync(
      floorPage,
      '<!doctype html><p>Hello</p><script>requestAnimationFrame(() => requestAnimationFrame(() => console.info(`QUORVANE-PAINTED ${JSON.stringify({ at: Date.now() })}`)))</script>\n',
    );
    const contenders = [
      {
        name: 'quorvane',
        start: (home) => measure(program, [], { ...probeEnvironment(library), HOME: home, XDG_DATA_HOME: join(home, 'data'), QUORVANE_PROFILE: 'bench' }),
      },
      {
        name: 'MiniBrowser',
        start: (home) =>
          measure(browser, ['--enable-write-console-messages-to-stdout=true', `file://${floorPage}`], {
            LD_PRELOAD: library,
            HOME: home,
            XDG_DATA_HOME: join(home, 'data'),
            XDG_CACHE_HOME: join(home, 'cache'),
          }),
      },
    ];
    const samples = new Map(contenders.map(({ name }) => [name, []]));
    for (let run = 0; run < runs; run += 1) {
      for (const { name, start } of contenders) {
        const home = mkdtempSync(join(work, `${name}-`));
        try {
          const sample = await start(home);
          samples.get(name).push(sample);
          console.log(
            `run ${run + 1} ${name.padEnd(11)} mapped ${sample.mappedMs} ms  painted ${sample.paintedMs} ms  ` +
              `PSS ${(sample.pss / 1024).toFixed(0)} MiB  RSS ${(sample.rss / 1024).toFixed(0)} MiB  (${sample.processes.join(', ')})`,
          );
        } finally {
          rmSync(home, { recursive: true, force: true });
        }
      }
    }
    const summary = Object.fromEntries(
      [...samples].map(([name, list]) => [
        name,
        {
          mapped: median(list.map((s) => s.mappedMs)),
          painted: median(list.map((s) => s.paintedMs)),
          pssMiB: median(list.map((s) => s.pss)) / 1024,
          rssMiB: median(list.map((s) => s.rss)) / 1024,
        },
      ]),
    );
    const ours = summary.quorvane;
    const floor = summary.MiniBrowser;
    console.log(`\nmedians of ${runs} runs     mapped     painted    PSS        RSS`);
    for (const [name, s] of Object.entries(summary)) {
      console.log(
        `${name.padEnd(20)} ${`${s.mapped.toFixed(0)} ms`.padEnd(10)} ${`${s.painted.toFixed(0)} ms`.padEnd(10)} ${`${s.pssMiB.toFixed(0)} MiB`.padEnd(10)} ${s.rssMiB.toFixed(0)} MiB`,
      );
    }
    const ratio = (a, b) => (b > 0 ? (a / b).toFixed(2) : 'n/a');
    console.log(
      `${'ratio'.padEnd(20)} ${`${ratio(ours.mapped, floor.mapped)}×`.padEnd(10)} ${`${ratio(ours.painted, floor.painted)}×`.padEnd(10)} ` +
        `${`${ratio(ours.pssMiB, floor.pssMiB)}×`.padEnd(10)} ${ratio(ours.rssMiB, floor.rssMiB)}×`,
    );
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

await main();
