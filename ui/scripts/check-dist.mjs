// The native build embeds dist/ as a fixed table of five files; anything else means the bundler
// split the page or emitted an extra asset, which the shell would not serve.
import { readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';

const root = new URL('../dist/', import.meta.url).pathname;

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const full = join(dir, name);
    return statSync(full).isDirectory() ? walk(full) : [relative(root, full)];
  });
}

const files = walk(root).sort();
const fixed = ['index.html', 'manifest.webmanifest', 'theme-init.js'];
const scripts = files.filter((f) => /^assets\/index-[\w-]+\.js$/.test(f));
const styles = files.filter((f) => /^assets\/index-[\w-]+\.css$/.test(f));
const problems = [];
for (const f of fixed) if (!files.includes(f)) problems.push(`missing ${f}`);
if (scripts.length !== 1) problems.push(`expected one script, found ${scripts.length}`);
if (styles.length !== 1) problems.push(`expected one stylesheet, found ${styles.length}`);
const extra = files.filter((f) => !fixed.includes(f) && !scripts.includes(f) && !styles.includes(f));
if (extra.length > 0) problems.push(`unexpected files: ${extra.join(', ')}`);
if (problems.length > 0) {
  console.error(`dist/ is not the five-file page: ${problems.join('; ')}`);
  process.exit(1);
}
console.log(`dist/ holds ${files.join(', ')}`);
