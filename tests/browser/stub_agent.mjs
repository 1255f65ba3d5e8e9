// A stand-in for the agent's API on 127.0.0.1: serves the status page it is given
// and answers "/v1/health", "/v1/pairings" (and removing one), "/v1/printers", the printer test,
// "/v1/settings", the job listing, one job, cancel, retry and "/v1/jobs/seen" from a state
// object that the test changes between steps, and "/v1/events" as an event stream
// the test writes to (stub.send, stub.dropStreams). Every request is recorded.

import http from 'node:http';

export function defaultState() {
  return {
    health: {
      agent: 'plovex-print-agent',
      clientCount: 2,
      lanHttpURLs: ['http://192.168.1.20:9419'],
      lanHttpsPort: '9443',
      lanHttpsURLs: ['https://192.168.1.20:9443'],
      lanShareEnabled: false,
      listen: '0.0.0.0:9419',
      paired: true,
      pairingCode: '482913',
      platform: 'darwin',
      relay: { active: false, consecutiveFailures: 0 },
      status: 'ok',
      version: '2.3.25',
    },
    healthStatus: 200,
    pairings: {
      clientId: 'c2',
      origin: 'https://shop.example',
      paired: true,
      clients: [
        { tokenHash: 'aa', clientId: 'shop', origin: 'https://shop.example', pairedAt: '2025-03-04T10:11:12+01:00' },
        { tokenHash: 'bb', clientId: 'kiosk', origin: 'lan:kiosk', pairedAt: '2025-03-05T08:00:00Z' },
        // An older agent's entry: no client id, nothing to remove it by.
        { tokenHash: 'cc' },
      ],
    },
    // client id -> [status, body] for DELETE /v1/pairings/{clientId} (default: removed)
    removeAnswers: {},
    printers: [],
    printersStatus: 200,
    // printer id -> [status, delay in ms]
    testAnswers: {},
    // 'ok' | 'message' | 'unreadable' | 'drop'
    settingsMode: 'ok',
    // The job listing (entries of GET /v1/jobs); id -> [status, body] for cancel/retry.
    jobs: [],
    controlAnswers: {},
    // id -> the body of GET /v1/jobs/{id}
    jobStatus: {},
    eventsStatus: 200,
  };
}

export function startStub(page) {
  const state = defaultState();
  const requests = [];
  const json = (res, status, body) => {
    res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
    res.end(JSON.stringify(body) + '\n');
  };
  const streams = new Set();
  let seq = 0;
  // Writes one event to every open stream; returns its id.
  const send = (event, data) => {
    const id = `stub-${++seq}`;
    for (const s of streams) s.write(`id: ${id}\nevent: ${event}\ndata: ${JSON.stringify(data)}\n\n`);
    return id;
  };
  const dropStreams = () => { for (const s of streams) s.destroy(); streams.clear(); };
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      requests.push({ method: req.method, url: req.url, body, headers: req.headers });
      const path = req.url.split('?')[0];
      if (req.method === 'GET' && path === '/') {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
        res.end(page);
      } else if (req.method === 'GET' && path === '/v1/health') {
        if (state.healthStatus !== 200) return json(res, state.healthStatus, { message: 'down' });
        json(res, 200, state.health);
      } else if (req.method === 'GET' && path === '/v1/pairings') {
        json(res, 200, state.pairings);
      } else if (req.method === 'DELETE' && /^\/v1\/pairings\/[^/]+$/.test(path)) {
        const id = decodeURIComponent(path.split('/')[3]);
        const [status, answer] = state.removeAnswers[id] || [200, { paired: false }];
        if (status === 200) state.pairings.clients = state.pairings.clients.filter((c) => c.clientId !== id);
        json(res, status, answer);
      } else if (req.method === 'GET' && path === '/v1/printers') {
        if (state.printersStatus !== 200) {
          return json(res, state.printersStatus,
            { message: state.printersStatus === 502 ? 'printing system is not running' : 'unauthorized' });
        }
        json(res, 200, { printers: state.printers });
      } else if (req.method === 'POST' && /^\/v1\/printers\/[^/]+\/test$/.test(path)) {
        const id = decodeURIComponent(path.split('/')[3]);
        const [status, delay] = state.testAnswers[id] || [404, 0];
        setTimeout(() => json(res, status, status < 300 ? { id: 'job-1' } : { message: 'printer failed' }), delay);
      } else if (req.method === 'GET' && path === '/v1/jobs') {
        json(res, 200, { jobs: state.jobs });
      } else if (req.method === 'GET' && /^\/v1\/jobs\/[^/]+$/.test(path)) {
        const id = decodeURIComponent(path.split('/')[3]);
        const job = state.jobStatus[id];
        if (!job) return json(res, 404, { message: 'job not found' });
        json(res, 200, job);
      } else if (req.method === 'POST' && /^\/v1\/jobs\/[^/]+\/(cancel|retry)$/.test(path)) {
        const id = decodeURIComponent(path.split('/')[3]);
        const [status, answer] = state.controlAnswers[id] || [404, { message: 'job not found' }];
        json(res, status, answer);
      } else if (req.method === 'POST' && path === '/v1/jobs/seen') {
        json(res, 200, { marked: JSON.parse(body).ids.length });
      } else if (req.method === 'GET' && path === '/v1/events') {
        if (state.eventsStatus !== 200) return json(res, state.eventsStatus, { message: 'no events' });
        res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
        res.write(': hello\n\n');
        streams.add(res);
        res.on('close', () => streams.delete(res));
      } else if (req.method === 'POST' && path === '/v1/settings') {
        switch (state.settingsMode) {
          case 'ok': {
            state.health.lanShareEnabled = JSON.parse(body).lanShareEnabled === true;
            return json(res, 200, { lanShareEnabled: state.health.lanShareEnabled });
          }
          case 'message':
            return json(res, 403, { message: 'settings can only be changed on this computer' });
          case 'unreadable':
            res.writeHead(500, { 'Content-Type': 'text/plain' });
            return res.end('oops');
          default:
            req.socket.destroy();
        }
      } else {
        res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
        res.end('404 page not found\n');
      }
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        url: `http://127.0.0.1:${server.address().port}`,
        state,
        requests,
        send,
        dropStreams,
        streamCount: () => streams.size,
        close: () => new Promise((r) => { dropStreams(); server.closeAllConnections(); server.close(r); }),
      });
    });
  });
}
