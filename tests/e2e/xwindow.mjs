// The program's window seen from outside with the X tools: found by its title, photographed.
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildDir } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));

export const x = (command, args) => execFileSync(command, args, { encoding: 'utf8', timeout: 15000 });

// The window titled Quorvane: its id and size, or null.
export function findWindow() {
  const tree = x('xwininfo', ['-root', '-tree']);
  const match = tree.match(/^\s*(0x[0-9a-f]+) "Quorvane": .*\s(\d+)x(\d+)\+(\d+)\+(\d+)/m);
  return match ? { id: match[1], width: Number(match[2]), height: Number(match[3]), tree } : { id: null, tree };
}

// Saves a screenshot of window `id` as build/test-logs/`name` and returns how many colours it has.
export function photograph(id, name) {
  const logs = join(buildDir, '..', 'test-logs');
  mkdirSync(logs, { recursive: true });
  const shot = join(logs, name);
  x('import', ['-window', id, shot]);
  return Number(x('identify', ['-format', '%k', shot]).trim());
}

// Compiles the tool that hides, shows and covers windows (probe/xwindows.c) into `dir`; returns its path.
export function buildWindowTool(dir) {
  const output = join(dir, 'xwindows');
  execFileSync('cc', ['-O2', '-Wall', '-Wextra', '-Werror', '-o', output, join(here, 'probe', 'xwindows.c'), '-lX11'], { stdio: ['ignore', 'ignore', 'inherit'] });
  return output;
}
