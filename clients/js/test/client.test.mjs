// The client in Node against a stub agent: following a job over the event stream
// (print-queue states, other jobs' events, split chunks, resumption with Last-Event-ID,
// reset), the fall-back to polling, the events iterator (connection states, resumption,
// back-off, refusals), printer details, retries, error reasons, and the helpers.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  AgentError, AgentUnreachableError, CertificateNotAcceptedError, NotPairedError, PrintAgent,
  TooManyAttemptsError, addressSpaceOf, isJobFinished, memoryStorage, randomId, toBase64,
} from '../src/index.js';
import { eventStream, json, startStub } from './stub_agent.mjs';
import { eventually, selfSignedCertificate } from './support.mjs';

const TOKEN = 'a'.repeat(64);

async function pairedClient(url, options = {}) {
  const storage = memoryStorage();
  const c = new PrintAgent(url, { storage, retryDelayMs: 20, pollIntervalMs: 20, ...options });
  await storage.setItem(c.tokenKey, TOKEN);
  return c;
}

describe('helpers', () => {
  test('toBase64 of text, buffers, views and Blobs', async () => {
    const big = Uint8Array.from({ length: 100001 }, (_, i) => (i * 31) & 0xff);
    const cases = [
      ['', Buffer.alloc(0)],
      ['Grüße €', Buffer.from('Grüße €', 'utf8')],
      [big.buffer, Buffer.from(big)],
      [big.subarray(1, 24578), Buffer.from(big.subarray(1, 24578))],
      [new DataView(big.buffer, 7, 5), Buffer.from(big.subarray(7, 12))],
      [new Blob([big.subarray(0, 3), 'x']), Buffer.concat([Buffer.from(big.subarray(0, 3)), Buffer.from('x')])],
    ];
    for (const [data, want] of cases) assert.equal(await toBase64(data), want.toString('base64'));
    await assert.rejects(toBase64(42), TypeError);
  });

  test('address spaces, candidate URLs, ids', () => {
    const spaces = {
      'http://127.0.0.1:9419': 'loopback', 'http://127.9.9.9': 'loopback', 'http://localhost:9419': 'loopback',
      'http://[::1]:9419': 'loopback', 'https://10.1.2.3:9443': 'local', 'http://192.168.1.20:9419': 'local',
      'http://172.16.0.1': 'local', 'http://172.32.0.1': 'public', 'http://printer.local': 'local',
      'http://[fd00::1]': 'local', 'https://example.com': 'public', 'http://8.8.8.8': 'public',
    };
    for (const [url, space] of Object.entries(spaces)) assert.equal(addressSpaceOf(url), space, url);

    assert.deepEqual(PrintAgent.candidateURLs({ lanAddresses: ['192.168.1.20', 'fd00::5'] }),
      ['http://127.0.0.1:9419', 'http://localhost:9419', 'http://192.168.1.20:9419', 'http://[fd00::5]:9419']);
    assert.deepEqual(PrintAgent.candidateURLs({ https: true, lanAddresses: ['192.168.1.20', 'http://10.0.0.9:8000/x'] }),
      ['http://127.0.0.1:9419', 'http://localhost:9419', 'https://192.168.1.20:9443', 'http://10.0.0.9:8000']);
    assert.deepEqual(PrintAgent.candidateURLs({ loopback: false, port: 1, httpsPort: 2, https: true, lanAddresses: ['h.local'] }),
      ['https://h.local:2']);

    assert.notEqual(randomId(), randomId());
    assert.match(randomId(), /^[0-9a-f-]{32,36}$/);
  });

  test("the package's version is the agent's (CMakeLists.txt)", () => {
    const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../..');
    const agent = fs.readFileSync(path.join(root, 'CMakeLists.txt'), 'utf8').match(/^set\(PLOVEX_VERSION "([^"]+)"\)$/m)?.[1];
    const client = JSON.parse(fs.readFileSync(path.join(root, 'clients/js/package.json'), 'utf8')).version;
    assert.equal(client, agent);
  });

  test('when a job is finished', () => {
    const cases = [
      [{ state: 'queued' }, false], [{ state: 'processing' }, false],
      [{ state: 'completed' }, true], [{ state: 'failed' }, true], [{ state: 'cancelled' }, true],
      [{ state: 'completed', printer: { state: 'pending' } }, false],
      [{ state: 'completed', printer: { state: 'held' } }, false],
      [{ state: 'completed', printer: { state: 'processing' } }, false],
      [{ state: 'completed', printer: { state: 'stopped' } }, false],
      [{ state: 'completed', printer: { state: 'completed' } }, true],
      [{ state: 'completed', printer: { state: 'aborted' } }, true],
      [{ state: 'completed', printer: { state: 'canceled' } }, true],
      [{ state: 'processing', printer: { state: 'completed' } }, true],
      [{ state: 'failed', printer: { state: 'processing' } }, true],
      [{ state: 'cancelled', printer: { state: 'held' } }, true],
      [null, false],
    ];
    for (const [job, want] of cases) assert.equal(isJobFinished(job), want, JSON.stringify(job));
  });
});

describe('a stub agent', () => {
  let stub;
  before(async () => { stub = await startStub(); });
  after(() => stub?.close());
  const fresh = () => { stub.routes.clear(); stub.requests.length = 0; };

  test('follow over the event stream until the print queue ends the job', async () => {
    fresh();
    let stream;
    stub.routes.set('GET /v1/jobs/j1', (req, res) => json(res, 200, { id: 'j1', state: 'processing', updatedAt: 't0' }));
    stub.routes.set('GET /v1/events', (req, res) => { stream = eventStream(res); });
    const c = await pairedClient(stub.url);
    const updates = [];
    const following = c.follow('j1', { onUpdate: (j) => updates.push([j.state, j.printer?.state]) });
    await eventually(() => stream && stub.requests.some((r) => r.url === '/v1/jobs/j1'), 'the stream and the first read');
    const events = stub.requests.find((r) => r.url === '/v1/events');
    assert.equal(events.headers.authorization, `Bearer ${TOKEN}`);
    assert.equal(events.headers.accept, 'text/event-stream');
    assert.equal(events.headers['last-event-id'], undefined);

    stream.raw(': keep-alive\n\n');
    stream.send('job', { id: 'other', state: 'completed' }, 'r1-1');
    stream.send('printer', { id: 'Office', state: 'idle' }, 'r1-2');
    const printer = { queue: 'Office', jobId: 12, state: 'pending', reasons: [], updatedAt: 't1' };
    stream.send('job', { id: 'j1', state: 'completed', printer }, 'r1-3');
    // One event in pieces, CRLF line ends, two data lines.
    const processing = JSON.stringify({ id: 'j1', state: 'completed', printer: { ...printer, state: 'processing' } });
    stream.raw('id: r1-4\r\nevent: jo');
    await new Promise((r) => setTimeout(r, 20));
    stream.raw(`b\r\ndata: ${processing.slice(0, 10)}`);
    await new Promise((r) => setTimeout(r, 20));
    stream.raw(`\r\ndata:${processing.slice(10)}\r`);
    await new Promise((r) => setTimeout(r, 20));
    stream.raw('\n\r\n');
    await eventually(() => updates.length === 3, 'the split event');
    stream.send('job', { id: 'j1', state: 'completed', printer: { ...printer, state: 'completed', reasons: ['job-completed-successfully'] } }, 'r1-5');
    const done = await following;
    assert.equal(done.printer.state, 'completed');
    assert.deepEqual(updates, [['processing', undefined], ['completed', 'pending'], ['completed', 'processing'], ['completed', 'completed']]);
  });

  test('the stream ends: opened again with Last-Event-ID; reset reads the job again', async () => {
    fresh();
    const streams = [];
    let job = { id: 'j2', state: 'queued' };
    stub.routes.set('GET /v1/jobs/j2', (req, res) => json(res, 200, job));
    stub.routes.set('GET /v1/events', (req, res) => { streams.push(eventStream(res)); });
    const c = await pairedClient(stub.url);
    const following = c.follow('j2');
    await eventually(() => streams.length === 1 && stub.requests.filter((r) => r.url === '/v1/jobs/j2').length === 1, 'the first stream');
    streams[0].send('job', { id: 'j2', state: 'processing' }, 'run7-41');
    streams[0].send('shutdown', {}, 'run7-42');
    streams[0].end();
    await eventually(() => streams.length === 2, 'the stream to be opened again');
    const second = stub.requests.filter((r) => r.url === '/v1/events')[1];
    assert.equal(second.headers['last-event-id'], 'run7-42');
    job = { id: 'j2', state: 'failed', error: 'printer unplugged' };
    streams[1].send('reset', {}, 'run8-1');
    const done = await following;
    assert.deepEqual(done, job);
  });

  test('no event stream (404): polling, asked once per client', async () => {
    fresh();
    let reads = 0;
    stub.routes.set('GET /v1/jobs/j3', (req, res) => {
      reads++;
      json(res, 200, { id: 'j3', state: reads < 4 ? 'processing' : 'completed' });
    });
    const c = await pairedClient(stub.url);
    const states = [];
    assert.equal((await c.follow('j3', { onUpdate: (j) => states.push(j.state) })).state, 'completed');
    assert.deepEqual(states, ['processing', 'completed']);
    assert.equal(reads, 4);
    assert.equal((await c.follow('j3')).state, 'completed');
    assert.equal(stub.requests.filter((r) => r.url === '/v1/events').length, 1);
    assert.ok(stub.requests.filter((r) => r.url === '/v1/jobs/j3').every((r) => r.headers.authorization === `Bearer ${TOKEN}`));

    // Stopped by the caller.
    const controller = new AbortController();
    stub.routes.set('GET /v1/jobs/j4', (req, res) => json(res, 200, { id: 'j4', state: 'processing' }));
    const stopped = c.follow('j4', { signal: controller.signal });
    controller.abort(new Error('page closed'));
    await assert.rejects(stopped, /page closed/);
  });

  test('event streams all taken (503): this follow polls, the next tries the stream again', async () => {
    fresh();
    stub.routes.set('GET /v1/events', (req, res) => json(res, 503, { message: 'too many event streams' }));
    stub.routes.set('GET /v1/jobs/busy', (req, res) => json(res, 200, { id: 'busy', state: 'completed' }));
    const c = await pairedClient(stub.url);
    assert.equal((await c.follow('busy')).state, 'completed');
    assert.equal((await c.follow('busy')).state, 'completed');
    assert.equal(stub.requests.filter((r) => r.url === '/v1/events').length, 2);
  });

  test('follow rides out a short outage, and gives up after a long one', async () => {
    fresh();
    // Polling: the first reads get no answer at all.
    let reads = 0;
    stub.routes.set('GET /v1/jobs/j6', (req, res) => (++reads <= 4 ? req.socket.destroy() : json(res, 200, { id: 'j6', state: 'completed' })));
    const c = await pairedClient(stub.url);
    assert.equal((await c.follow('j6')).state, 'completed');
    assert.equal(reads, 5);
    stub.routes.set('GET /v1/jobs/j7', (req) => req.socket.destroy());
    const impatient = await pairedClient(stub.url, { followOutageMs: 200 });
    await assert.rejects(impatient.follow('j7'), AgentUnreachableError);
    // Refusals end it at once.
    stub.routes.set('GET /v1/jobs/j8', (req, res) => json(res, 401, { message: 'unauthorized' }));
    await assert.rejects(c.follow('j8'), (e) => e.status === 401);

    // Events: the connection breaks mid-stream; it is opened again from the last id.
    const streams = [];
    stub.routes.set('GET /v1/jobs/j9', (req, res) => json(res, 200, { id: 'j9', state: 'processing' }));
    stub.routes.set('GET /v1/events', (req, res) => { streams.push([req, eventStream(res)]); });
    const e = await pairedClient(stub.url);
    const following = e.follow('j9');
    await eventually(() => streams.length === 1, 'the first stream');
    streams[0][1].send('job', { id: 'j9', state: 'processing', printer: { state: 'pending' } }, 'r2-8');
    await new Promise((r) => setTimeout(r, 30));
    streams[0][0].socket.destroy();
    await eventually(() => streams.length === 2, 'the stream opened again');
    assert.equal(streams[1][0].headers['last-event-id'], 'r2-8');
    streams[1][1].send('job', { id: 'j9', state: 'completed', printer: { state: 'aborted', reasons: ['job-canceled-at-device'] } }, 'r2-9');
    assert.equal((await following).printer.state, 'aborted');
  });

  test('events(): what the stream says, resumption with Last-Event-ID, the connection', async () => {
    fresh();
    const streams = [];
    stub.routes.set('GET /v1/events', (req, res) => { streams.push([req, eventStream(res)]); });
    const c = await pairedClient(stub.url);
    const it = c.events();
    const next = async () => (await it.next()).value;
    assert.deepEqual(await next(), { type: 'connection', state: 'connected' });
    const [, s] = streams[0];
    const job = { id: 'j1', state: 'queued' };
    s.raw(': keep-alive\n\n');
    s.send('job', job, 'r1-1');
    s.send('printer', { id: 'Office', state: 'stopped' }, 'r1-2');
    s.send('printers', { error: 'printing system is not running' }, 'r1-3');
    s.send('something-newer', { x: 1 }, 'r1-4');  // events it does not know are passed over
    s.send('printers', { error: null }, 'r1-5');
    assert.deepEqual(await next(), { type: 'job', id: 'r1-1', job });
    assert.deepEqual(await next(), { type: 'printer', id: 'r1-2', printer: { id: 'Office', state: 'stopped' } });
    assert.deepEqual(await next(), { type: 'printers', id: 'r1-3', error: 'printing system is not running' });
    assert.deepEqual(await next(), { type: 'printers', id: 'r1-5', error: null });
    // The agent stops: told, opened again from the last id; the agent says what was lost.
    s.send('shutdown', {}, 'r1-6');
    assert.deepEqual(await next(), { type: 'connection', state: 'reconnecting', error: null });
    assert.deepEqual(await next(), { type: 'connection', state: 'connected' });
    assert.equal(streams[1][0].headers['last-event-id'], 'r1-6');
    streams[1][1].send('reset', {}, 'r2-1');
    assert.deepEqual(await next(), { type: 'reset', id: 'r2-1' });
    // A broken connection: the same.
    streams[1][0].socket.destroy();
    assert.equal((await next()).state, 'reconnecting');
    assert.equal((await next()).state, 'connected');
    assert.equal(streams[2][0].headers['last-event-id'], 'r2-1');
    // Ending the loop closes the stream.
    const closed = new Promise((r) => streams[2][0].socket.once('close', r));
    await it.return();
    await closed;
    assert.equal(streams.length, 3);

    // A later call goes on from an id it was given.
    const again = c.events({ lastEventId: 'r2-1' });
    assert.equal((await again.next()).value.state, 'connected');
    assert.equal(streams[3][0].headers['last-event-id'], 'r2-1');
    await again.return();
  });

  test('events(): back-off while the agent is away or busy, offline, back again', async () => {
    fresh();
    const tries = [];
    let open = false;
    stub.routes.set('GET /v1/events', (req, res) => {
      tries.push(Date.now());
      if (tries.length <= 2) return json(res, 503, { message: 'too many event streams' });
      if (!open) return req.socket.destroy();  // no answer at all
      eventStream(res);
    });
    const c = await pairedClient(stub.url, { retryDelayMs: 40, maxRetryDelayMs: 400 });
    const it = c.events({ offlineAfterMs: 500 });
    const first = (await it.next()).value;
    assert.equal(first.state, 'reconnecting');
    assert.ok(first.error instanceof AgentError && first.error.reason === 'busy', String(first.error));
    const offline = (await it.next()).value;
    assert.equal(offline.state, 'offline');
    assert.ok(offline.error instanceof AgentUnreachableError, String(offline.error));
    assert.ok(Date.now() - tries[0] >= 500);
    // The pauses grow, up to the bound (each within its random 20 %).
    const gaps = tries.slice(1).map((t, i) => t - tries[i]);
    assert.ok(gaps.length >= 4, JSON.stringify(gaps));
    for (const [i, gap] of gaps.entries()) {
      const want = Math.min(400, 40 * 2 ** i);
      assert.ok(gap >= want * 0.8 - 5 && gap <= want * 1.2 + 150, `pause ${i}: ${gap} ms, want about ${want}: ${gaps}`);
    }
    open = true;
    assert.deepEqual((await it.next()).value, { type: 'connection', state: 'connected' });
    await it.return();
  });

  test('events(): a silent connection is opened again; refusals end the loop', async () => {
    fresh();
    let opened = 0;
    stub.routes.set('GET /v1/events', (req, res) => { opened++; eventStream(res); });
    const c = await pairedClient(stub.url, { idleTimeoutMs: 100 });
    const it = c.events();
    assert.equal((await it.next()).value.state, 'connected');
    assert.equal((await it.next()).value.state, 'reconnecting', 'nothing came for 100 ms');
    assert.equal((await it.next()).value.state, 'connected');
    assert.equal(opened, 2);
    await it.return();

    const refusals = [
      [401, { message: 'unauthorized' }, (e) => e instanceof NotPairedError && e.reason === 'not-paired'],
      [403, { message: 'origin not allowed' }, (e) => e.reason === 'forbidden' && e.status === 403],
      [404, null, (e) => e.reason === 'not-found' && /no event stream/.test(e.message)],
    ];
    for (const [status, body, check] of refusals) {
      stub.routes.set('GET /v1/events', (req, res) => {
        if (body) return json(res, status, body);
        res.writeHead(status, { 'Content-Type': 'text/plain' });
        res.end('404 page not found\n');
      });
      await assert.rejects((async () => { for await (const ev of (await pairedClient(stub.url)).events()) void ev; })(), check, `status ${status}`);
    }

    // Stopped by the caller's signal.
    stub.routes.set('GET /v1/events', (req, res) => { eventStream(res); });
    const controller = new AbortController();
    const seen = [];
    const loop = (async () => { for await (const ev of c.events({ signal: controller.signal })) seen.push(ev.state); })();
    await eventually(() => seen.length === 1, 'the connection');
    controller.abort(new Error('page closed'));
    await assert.rejects(loop, /page closed/);
  });

  test('printer details: the route, its 404, or the listing on an agent without it', async () => {
    fresh();
    const office = { id: 'Office', name: 'Office', isDefault: true, contentTypes: ['pdf'], mediaSizes: ['A4'] };
    stub.routes.set('GET /v1/printers', (req, res) => json(res, 200, { printers: [office] }));
    const c = await pairedClient(stub.url);
    assert.deepEqual(await c.printer('Office'), office);
    await assert.rejects(c.printer('Label'), (e) => e instanceof AgentError && e.status === 404);
    stub.routes.set('GET /v1/printers/Label%2F1', (req, res) => json(res, 200, { id: 'Label/1', name: 'Label', state: 'idle' }));
    assert.equal((await c.printer('Label/1')).state, 'idle');
    stub.routes.set('GET /v1/printers/Gone', (req, res) => json(res, 404, { message: 'printer not found' }));
    await assert.rejects(c.printer('Gone'), (e) => e.status === 404 && e.agentMessage === 'printer not found');
    assert.equal(stub.requests.filter((r) => r.url === '/v1/printers').length, 2, 'no listing after a JSON 404');
  });

  test('retries: reads and submissions after 503, never cancel; errors keep status and message', async () => {
    fresh();
    let n = 0;
    stub.routes.set('GET /v1/printers', (req, res) => (++n < 3 ? json(res, 503, { message: 'busy' }) : json(res, 200, { printers: [] })));
    const c = await pairedClient(stub.url);
    assert.deepEqual(await c.printers(), []);
    assert.equal(n, 3);
    stub.routes.set('GET /v1/printers', (req, res) => { n++; json(res, 503, { message: 'busy' }); });
    n = 0;
    await assert.rejects(c.printers(), (e) => e.status === 503 && e.agentMessage === 'busy' && e.message === 'busy');
    assert.equal(n, 3, 'two further tries');

    const bodies = [];
    stub.routes.set('POST /v1/jobs', (req, res, body) => {
      bodies.push(JSON.parse(body));
      if (bodies.length === 1) return req.socket.destroy();  // the answer is lost
      json(res, 202, { id: bodies.at(-1).id, state: 'queued' });
    });
    const job = await c.print({ data: 'hi', contentType: 'escpos', printer: 'Receipt', mediaSize: '80mm', title: 'Order 42', sides: 'one-sided' });
    assert.equal(bodies.length, 2);
    assert.deepEqual(bodies[0], bodies[1], 'the same job, the same id');
    assert.deepEqual(bodies[0], {
      id: job.id, clientId: await c.clientId(), destination: 'system', printerId: 'Receipt', address: '',
      contentType: 'escpos', payloadBase64: 'aGk=', copies: 1, mediaSize: '80mm', title: 'Order 42', sides: 'one-sided',
    });

    stub.routes.set('POST /v1/jobs/j5/cancel', (req, res) => json(res, 503, { message: 'job store is unavailable' }));
    await assert.rejects(c.cancel('j5'), (e) => e instanceof AgentError && e.status === 503);
    assert.equal(stub.requests.filter((r) => r.url === '/v1/jobs/j5/cancel').length, 1);

    stub.routes.set('GET /v1/jobs', (req, res) => { res.writeHead(500, { 'Content-Type': 'text/plain' }); res.end('oops'); });
    await assert.rejects(c.jobs({ state: 'failed', limit: 5 }), (e) => e.status === 500 && e.agentMessage === '' && e.message === 'HTTP 500: oops');
    assert.equal(stub.requests.at(-1).url, '/v1/jobs?state=failed&limit=5');
  });

  test('pairing: the body, throttling, a token refused', async () => {
    fresh();
    const bodies = [];
    stub.routes.set('POST /v1/pair', (req, res, body) => {
      bodies.push(JSON.parse(body));
      if (bodies.length === 1) return json(res, 429, { message: 'too many failed pairing attempts', retryAfterSeconds: 42 });
      json(res, 201, { paired: true, token: TOKEN });
    });
    const c = new PrintAgent(stub.url, { storage: memoryStorage(), clientId: 'shop-till-1' });
    await assert.rejects(c.pair('123456'), (e) => e instanceof TooManyAttemptsError && e.retryAfterSeconds === 42 && e.status === 429);
    await c.pair(123456);
    assert.deepEqual(bodies[1], { pairingCode: '123456', clientId: 'shop-till-1' });
    assert.equal(await c.token(), TOKEN);
    assert.equal(stub.requests.at(-1).headers.authorization, undefined, 'pairing sends no token');
  });

  test('every refusal is an AgentError with a stable reason', async () => {
    fresh();
    const c = await pairedClient(stub.url, { retries: 0 });
    const answer = (status, body, headers = {}) => (req, res) => {
      res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
      res.end(JSON.stringify(body));
    };
    const cases = [
      // [method, path, answer, call, reason, class, retryAfterSeconds]
      ['POST', '/v1/pair', answer(401, { message: 'invalid pairing code' }), () => c.pair('000000'), 'wrong-code', AgentError],
      ['GET', '/v1/jobs/a', answer(401, { message: 'unauthorized' }), () => c.job('a'), 'not-paired', NotPairedError],
      ['GET', '/v1/jobs/b', answer(400, { message: 'invalid JSON' }), () => c.job('b'), 'invalid', AgentError],
      ['GET', '/v1/jobs/c', answer(403, { message: 'origin not allowed' }), () => c.job('c'), 'forbidden', AgentError],
      ['GET', '/v1/jobs/d', answer(404, { message: 'job not found' }), () => c.job('d'), 'not-found', AgentError],
      ['POST', '/v1/jobs/e/retry', answer(409, { message: 'job cannot be retried' }), () => c.retry('e'), 'conflict', AgentError],
      ['POST', '/v1/jobs', answer(413, { message: 'payload exceeds 16 MiB' }), () => c.print({ data: 'x', contentType: 'zpl' }), 'too-large', AgentError],
      ['POST', '/v1/pair', answer(429, { message: 'too many failed pairing attempts', retryAfterSeconds: 42 }), () => c.pair('1'), 'throttled', TooManyAttemptsError, 42],
      ['POST', '/v1/pair', answer(429, { message: 'slow down' }, { 'Retry-After': '7' }), () => c.pair('1'), 'throttled', TooManyAttemptsError, 7],
      ['GET', '/v1/printers', answer(502, { message: 'printing system is not running' }), () => c.printers(), 'printing-system', AgentError],
      ['GET', '/v1/jobs/f', answer(503, { message: 'job queue is full' }), () => c.job('f'), 'busy', AgentError],
      ['GET', '/v1/jobs/g', answer(500, { message: 'could not persist job' }), () => c.job('g'), 'failed', AgentError],
      ['GET', '/v1/jobs/h', (req) => req.socket.destroy(), () => c.job('h'), 'unreachable', AgentUnreachableError],
    ];
    for (const [method, route, handler, call, reason, kind, retryAfter] of cases) {
      stub.routes.set(`${method} ${route}`, handler);
      await assert.rejects(call(), (e) => {
        assert.equal(e.constructor, kind, `${route}: ${e}`);
        assert.equal(e.reason, reason, route);
        assert.equal(e.retryAfterSeconds, retryAfter, route);
        return true;
      });
    }
    assert.equal(await c.token(), null, 'the token the agent refused is dropped');
  });

  test('nothing listening: unreachable, not a certificate problem', async () => {
    const gone = await startStub();
    const url = gone.url;
    await gone.close();
    const c = new PrintAgent(url, { storage: memoryStorage(), retries: 1, retryDelayMs: 10 });
    await assert.rejects(c.health(), (e) => e instanceof AgentUnreachableError && !(e instanceof CertificateNotAcceptedError) && e.status === 0);
  });
});

describe('an HTTPS agent with a certificate not trusted yet', () => {
  let stub, dir;
  const certificate = (() => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'plovex-js-tls-'));
    return selfSignedCertificate(dir);
  })();
  before(async () => {
    if (!certificate) return;
    stub = await startStub({ tls: certificate });
    stub.routes.set('GET /v1/health', (req, res) => json(res, 200, { agent: 'plovex-print-agent', status: 'ok' }));
  });
  after(async () => { await stub?.close(); fs.rmSync(dir, { recursive: true, force: true }); });

  test('its own error names the address to open once', { skip: !certificate && 'openssl is missing' }, async () => {
    await assert.rejects(PrintAgent.find({ loopback: false, lanAddresses: [stub.url], storage: memoryStorage() }), (e) => {
      assert.ok(e instanceof CertificateNotAcceptedError, String(e));
      assert.equal(e.openUrl, stub.url + '/');
      assert.match(e.message, new RegExp(`open ${stub.url}/ once`));
      return true;
    });
    assert.ok(stub.requests.length === 0, 'the TLS handshake failed before any request');
  });
});
