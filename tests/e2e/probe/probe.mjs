// The page probe for the real program: a small library preloaded into it that turns the web
// view's console to standard output and adds painted-probe.js to the page.
import { execFileSync } from 'node:child_process';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const paintedProbeScript = join(here, 'painted-probe.js');

// Compiles the preload library into `dir` and returns its path.
export function buildProbeLibrary(dir) {
  const output = join(dir, 'page-probe.so');
  const flags = execFileSync('pkg-config', ['--cflags', '--libs', 'webkit2gtk-4.1'], { encoding: 'utf8' }).trim().split(/\s+/);
  execFileSync('cc', ['-shared', '-fPIC', '-O2', '-Wall', '-Wextra', '-Werror', '-o', output, join(here, 'page-probe.c'), ...flags, '-ldl'], {
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  return output;
}

// The environment that loads the probe into the program.
export function probeEnvironment(library) {
  return { LD_PRELOAD: library, QUORVANE_PROBE_SCRIPT: paintedProbeScript };
}

// The probe's report in a line of output, or null.
export function paintedReport(line) {
  const at = line.indexOf('QUORVANE-PAINTED ');
  return at < 0 ? null : JSON.parse(line.slice(at + 'QUORVANE-PAINTED '.length));
}

// The wall-clock time of the first window mapping in a line of output, or null.
export function mappedAt(line) {
  const found = /QUORVANE-MAPPED (\d+)/.exec(line);
  return found ? Number(found[1]) : null;
}

// Console lines at error level, in WebKit's "<where>: CONSOLE [<source>] ERROR <text>" form.
export const consoleErrorLine = /CONSOLE (\S+ )?ERROR /;
