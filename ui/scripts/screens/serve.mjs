// Serves ui/dist on 127.0.0.1 with the development fixture injected, for looking at screens in
// headless Chromium. Prints the port it bound; not part of the page build.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
const dist = join(here, '..', '..', 'dist');
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.webmanifest': 'application/manifest+json' };

const server = createServer(async (req, res) => {
  const path = new URL(req.url ?? '/', 'http://127.0.0.1').pathname;
  try {
    if (path === '/__fixture.js') {
      res.writeHead(200, { 'content-type': 'text/javascript' }).end(await readFile(join(here, 'fixture.js')));
      return;
    }
    const file = path === '/' ? 'index.html' : normalize(path).replace(/^(\.\.[/\\])+/, '').slice(1);
    let body = await readFile(join(dist, file));
    if (file === 'index.html') body = Buffer.from(body.toString().replace('<script src="/theme-init.js">', '<script src="/__fixture.js"></script><script src="/theme-init.js">'));
    res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' }).end(body);
  } catch {
    res.writeHead(404).end();
  }
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
