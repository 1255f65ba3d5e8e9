// Serves the package folder (the example pages and the module) read-only over plain
// HTTP: `node page_server.mjs HOST PORT ROOT`; prints "ready" once listening.

import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const [host, port, root] = [process.argv[2], Number(process.argv[3]), path.resolve(process.argv[4])];
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.mjs': 'text/javascript; charset=utf-8' };

http.createServer((req, res) => {
  const file = path.join(root, path.normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)));
  const type = TYPES[path.extname(file)];
  if (!file.startsWith(root + path.sep) || !type || !fs.existsSync(file)) {
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    return res.end('not found\n');
  }
  res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' });
  fs.createReadStream(file).pipe(res);
}).listen(port, host, () => console.log('ready'));
