// A stand-in for the agent on 127.0.0.1 (or https with a given certificate): each test
// sets the answers it needs in `routes` ("METHOD /path" -> handler(req, res, body));
// other requests get the router's plain-text 404. Every request is recorded.

import http from 'node:http';
import https from 'node:https';

export function json(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
  res.end(JSON.stringify(body) + '\n');
}

export function startStub({ tls } = {}) {
  const routes = new Map();
  const requests = [];
  const open = new Set();
  const handler = (req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      requests.push({ method: req.method, url: req.url, body, headers: req.headers });
      const route = routes.get(`${req.method} ${req.url.split('?')[0]}`);
      if (route) return route(req, res, body);
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end('404 page not found\n');
    });
  };
  const server = tls ? https.createServer(tls, handler) : http.createServer(handler);
  server.on('connection', (s) => { open.add(s); s.on('close', () => open.delete(s)); });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        url: `${tls ? 'https' : 'http'}://127.0.0.1:${server.address().port}`,
        routes,
        requests,
        close: () => new Promise((r) => { for (const s of open) s.destroy(); server.close(r); }),
      });
    });
  });
}

/** An event stream answer kept open: `send(event, data, id)` writes one event,
 *  `raw(text)` any text, `end()` closes it. */
export function eventStream(res) {
  res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
  res.flushHeaders();
  return {
    send: (event, data, id) => res.write(`${id ? `id: ${id}\n` : ''}event: ${event}\ndata: ${JSON.stringify(data)}\n\n`),
    raw: (text) => res.write(text),
    end: () => res.end(),
  };
}
