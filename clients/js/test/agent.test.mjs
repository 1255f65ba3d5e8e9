// The client in Node against the real agent: finding it, pairing, tokens per agent URL,
// printers, jobs to a raw TCP sink (text, ArrayBuffer, Blob), following by polling
// or by the event stream when the agent has it, the events iterator across a restart
// of the agent and while its streams are all taken, cancel, retry and the agent's
// refusals with their reasons. Every answer is checked against the API reference.

import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';
import {
  AgentError, AgentNotFoundError, NotPairedError, PrintAgent, TooManyAttemptsError, memoryStorage,
} from '../src/index.js';
import { checkedFetch, loadReference } from './reference.mjs';
import { agentBin, eventually, freePort, startAgent, startSink } from './support.mjs';

describe('the client against the real agent', { skip: !agentBin && 'PLOVEX_AGENT_BIN not set' }, () => {
  let agent, other, sink;
  const storage = memoryStorage();
  // Every answer the client gets is checked against the API reference.
  const problems = [];
  const fetch = checkedFetch(problems);
  afterEach(() => assert.deepEqual(problems.splice(0), [], 'answers the API reference does not describe'));
  before(async () => {
    [agent, other, sink] = await Promise.all([startAgent(), startAgent(), startSink()]);
  });
  after(async () => {
    await Promise.all([agent?.stop(), other?.stop(), sink?.close()]);
  });
  const client = (url = agent.url) => new PrintAgent(url, { storage, fetch, retryDelayMs: 50, pollIntervalMs: 50 });

  test('find: this computer first, then the LAN addresses given; none answering', async () => {
    const found = await PrintAgent.find({ port: agent.port, storage, fetch });
    assert.equal(found.url, agent.url);
    assert.equal(found.lastHealth.agent, 'plovex-print-agent');
    // Nothing on this computer's port: the next address is taken.
    const closed = await freePort();
    const lan = await PrintAgent.find({ port: closed, lanAddresses: [other.url], storage, fetch });
    assert.equal(lan.url, other.url);

    const nowhere = await freePort();
    await assert.rejects(PrintAgent.find({ port: nowhere, storage, findTimeoutMs: 2000 }), (e) => {
      assert.ok(e instanceof AgentNotFoundError);
      assert.deepEqual(e.tried.map((t) => t.url), [`http://127.0.0.1:${nowhere}`, `http://localhost:${nowhere}`]);
      assert.equal(e.tried[0].error.status, 0);
      return true;
    });
  });

  test('pairing: wrong code, right code, one token per agent URL, unpairing', async () => {
    const c = client();
    assert.equal(await c.isPaired(), false);
    // Following jobs is open to programs of this computer's user; printing needs a token.
    assert.deepEqual(await c.jobs(), []);
    await assert.rejects(c.print({ contentType: 'escpos', data: 'x', address: '127.0.0.1:9' }),
      (e) => e instanceof NotPairedError && e.status === 401 && e.agentMessage === 'unauthorized');
    const code = await agent.code();
    const wrong = code === '000000' ? '111111' : '000000';
    await assert.rejects(c.pair(wrong), (e) => e instanceof AgentError && !(e instanceof NotPairedError) &&
      e.status === 401 && e.reason === 'wrong-code' && e.message === 'invalid pairing code');
    assert.equal(await c.isPaired(), false);

    await c.pair(` ${code.slice(0, 3)} ${code.slice(3)} `);  // spaces as the user may type them
    assert.match(await c.token(), /^[0-9a-f]{64}$/);
    assert.deepEqual(await c.jobs(), []);

    // A client id that an app of another origin holds is not taken over; the code stays.
    const page = await fetch(`${agent.url}/v1/pair`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ pairingCode: await agent.code(), clientId: 'held', origin: 'https://elsewhere.example' }),
    });
    assert.equal(page.status, 201);
    const kept = await agent.code();
    await assert.rejects(new PrintAgent(agent.url, { storage: memoryStorage(), fetch, clientId: 'held' }).pair(kept),
      (e) => e.status === 409 && e.reason === 'conflict' && e.message === 'client id is in use by another app');
    assert.equal(await agent.code(), kept);

    const o = client(other.url);
    assert.equal(await o.isPaired(), false, 'the other agent has its own token');
    await o.pair(await other.code());
    assert.notEqual(await o.token(), await c.token());
    assert.equal(await c.clientId(), await o.clientId());

    // A token the agent no longer knows is dropped at its first refusal.
    await o.unpair();
    assert.equal(await o.token(), null);
    await storage.setItem(o.tokenKey, 'f'.repeat(64));
    await assert.rejects(o.jobs(), NotPairedError);
    assert.equal(await o.token(), null);
    assert.notEqual(await c.token(), null);
  });

  test('printers: none here; details of an unknown printer is 404', async () => {
    const c = client();
    assert.deepEqual(await c.printers(), []);
    await assert.rejects(c.printer('Nope'), (e) => e instanceof AgentError && e.status === 404);
  });

  test('printers: a printing system that is not running is an error, not an empty list', async () => {
    const down = await startAgent({ printing: false });
    try {
      const c = client(down.url);
      const refused = (e) =>
        e instanceof AgentError && e.status === 502 && e.message === 'printing system is not running';
      await assert.rejects(c.printers(), refused);
      await assert.rejects(c.printer('Nope'), refused);
    } finally {
      await down.stop();
    }
  });

  test('jobs from text, ArrayBuffer, typed array and Blob reach the printer byte for byte', async () => {
    const c = client();
    if (!(await c.isPaired())) await c.pair(await agent.code());
    const bytes = Uint8Array.from({ length: 70000 }, (_, i) => (i * 7) & 0xff);
    const cases = [
      { data: 'Grüße\n\x1bd\x03', contentType: 'escpos', want: Buffer.from('Grüße\n\x1bd\x03', 'utf8') },
      { data: bytes.buffer, contentType: 'zpl', want: Buffer.from(bytes) },
      { data: bytes.subarray(5, 70), contentType: 'tspl', want: Buffer.from(bytes.subarray(5, 70)) },
      { data: new Blob(['%PDF-1.4\n%%EOF\n'], { type: 'application/pdf' }), want: Buffer.from('%PDF-1.4\n%%EOF\n') },
    ];
    const printed = [];
    for (const [i, k] of cases.entries()) {
      const before = sink.received.length;
      const submitted = await c.print({ data: k.data, contentType: k.contentType, address: sink.address });
      printed.push(submitted.id);
      assert.match(submitted.id, /^[0-9a-f-]{32,36}$/, 'an id is made');
      assert.equal(submitted.state, 'queued');
      const updates = [];
      const done = await c.follow(submitted.id, { onUpdate: (j) => updates.push(j.state) });
      assert.equal(done.state, 'completed', `case ${i}: ${JSON.stringify(done)}`);
      assert.equal(updates.at(-1), 'completed');
      await eventually(() => sink.received.length > before, 'the sink to receive case ' + i);
      assert.deepEqual(sink.received.at(-1), k.want, `case ${i}`);
    }
    const listed = await c.jobs({ clientId: await c.clientId(), state: 'completed' });
    assert.equal(listed.length, cases.length);
    assert.equal(listed[0].destination, 'tcp');
    assert.equal(listed[0].address, sink.address);

    // The same id again answers the job, not a second print.
    const again = await c.print({ id: listed[0].id, data: 'x', contentType: 'escpos', address: sink.address });
    assert.equal(again.state, 'completed');
    const copies = await c.print({ id: 'two-copies', data: 'ab', contentType: 'escpos', address: sink.address, copies: 2 });
    assert.equal(copies.id, 'two-copies');
    assert.equal((await c.follow('two-copies')).state, 'completed');
    // The sink answers status queries as a ready receipt printer.
    const status = await c.printerStatus(sink.address, { refresh: true });
    assert.deepEqual([status.state, status.language, status.fresh], ['ready', 'escpos', true]);

    // The most recently changed first; ascending ids without "order".
    const newest = await c.jobs({ order: 'newest', limit: 2 });
    assert.deepEqual(newest.map((j) => j.id), ['two-copies', printed.at(-1)]);
    const ids = (await c.jobs()).map((j) => j.id);
    assert.deepEqual(ids, [...ids].sort());
  });

  test('failed job, retry once the printer is there; cancel; the agent\'s refusals', async () => {
    const c = client();
    if (!(await c.isPaired())) await c.pair(await agent.code());
    // Nothing listens yet, and the job does not wait for the printer: every attempt fails.
    const port = await freePort();
    const job = await c.print({ data: 'late', contentType: 'escpos', address: `127.0.0.1:${port}`, waitForPrinterSeconds: 0 });
    const failed = await c.follow(job.id);
    assert.equal(failed.state, 'failed');
    assert.match(failed.error, /127\.0\.0\.1/);

    const late = await startSink(port);
    try {
      const retried = await c.retry(job.id);
      assert.equal(retried.state, 'queued');
      assert.equal((await c.follow(job.id)).state, 'completed');
      await eventually(() => late.received.length === 1, 'the late printer to receive the job');
      assert.deepEqual(late.received[0], Buffer.from('late'));
    } finally {
      await late.close();
    }

    // Cancelled while it waits for its printer.
    const closed = await freePort();
    const doomed = await c.print({ data: 'never', contentType: 'escpos', address: `127.0.0.1:${closed}` });
    const cancelled = await c.cancel(doomed.id);
    assert.equal(cancelled.state, 'cancelled');
    assert.equal((await c.follow(doomed.id)).state, 'cancelled');

    const table = [
      [() => c.job('no-such-job'), 404, 'not-found', 'job not found'],
      [() => c.cancel('no-such-job'), 404, 'not-found', 'job not found'],
      [() => c.retry(job.id), 409, 'conflict', 'job cannot be retried'],
      [() => c.print({ data: 'x', contentType: 'postscript', address: sink.address }), 400, 'invalid', 'unsupported contentType'],
      [() => c.print({ data: 'x', contentType: 'escpos', address: sink.address, copies: 11 }), 400, 'invalid', 'copies must be between 1 and 10'],
      [() => c.print({ data: '', contentType: 'escpos', address: sink.address }), 400, 'invalid', 'payloadBase64 is required'],
      // 16 MiB and 3 bytes.
      [() => c.print({ payloadBase64: 'AAAA'.repeat(16 * 1024 * 1024 / 3 + 1), contentType: 'zpl', address: sink.address }),
        413, 'too-large', 'payload exceeds 16 MiB'],
      [() => new PrintAgent(agent.url, { storage: memoryStorage(), fetch }).print({ data: 'x', contentType: 'zpl', address: sink.address }),
        401, 'not-paired', 'unauthorized'],
    ];
    for (const [call, status, reason, message] of table) {
      await assert.rejects(call(), (e) => {
        assert.ok(e instanceof AgentError, String(e));
        assert.equal(e.status, status, message);
        assert.equal(e.reason, reason, message);
        assert.equal(e.agentMessage, message);
        assert.equal(e.message, message);
        return true;
      });
    }
  });

  test('events(): a job as it prints, what was missed, an agent restart, all streams taken', async () => {
    const c = client();
    if (!(await c.isPaired())) await c.pair(await agent.code());
    const it = c.events({ offlineAfterMs: 300, maxRetryDelayMs: 100 });
    const next = async () => (await it.next()).value;
    assert.deepEqual(await next(), { type: 'connection', state: 'connected' });
    const submitted = await c.print({ data: 'evt', contentType: 'escpos', address: sink.address });
    const seen = [];
    for (let ev = await next(); ; ev = await next()) {
      if (ev.type !== 'job' || ev.job.id !== submitted.id) continue;
      assert.match(ev.id, /^[0-9a-f]+-\d+$/);
      seen.push(ev);
      if (ev.job.state === 'completed') break;
    }
    assert.deepEqual(seen.map((e) => e.job.state), ['queued', 'processing', 'completed']);
    assert.equal(seen.at(-1).job.address, sink.address);

    // Resumed after the first of them: the agent sends what came after it again.
    const later = c.events({ lastEventId: seen[0].id });
    assert.equal((await later.next()).value.state, 'connected');
    const replayed = [];
    while (replayed.length < 2) {
      const ev = (await later.next()).value;
      if (ev.type === 'job' && ev.job.id === submitted.id) replayed.push(ev.id);
    }
    assert.deepEqual(replayed, seen.slice(1).map((e) => e.id));
    await later.return();

    // The agent stops, stays away, comes back: a new run, so the events since are lost.
    await agent.kill();
    assert.equal((await next()).state, 'reconnecting');
    const offline = await next();
    assert.equal(offline.state, 'offline');
    assert.equal(offline.error.reason, 'unreachable');
    await agent.start();
    assert.deepEqual(await next(), { type: 'connection', state: 'connected' });
    const reset = await next();
    assert.equal(reset.type, 'reset');
    await it.return();

    // Every stream taken (by this computer's own programs): busy, then in once one closes.
    const held = [];
    try {
      for (;;) {
        const controller = new AbortController();
        const res = await fetch(agent.url + '/v1/events', { signal: controller.signal });
        if (res.status === 503) {
          assert.equal((await res.json()).message, 'too many event streams');
          break;
        }
        held.push(controller);
        assert.ok(held.length <= 64, 'at most 64 streams');
      }
      const waiting = c.events({ maxRetryDelayMs: 100 });
      const busy = (await waiting.next()).value;
      assert.equal(busy.state, 'reconnecting');
      assert.equal(busy.error.reason, 'busy');
      held.pop().abort();
      assert.deepEqual((await waiting.next()).value, { type: 'connection', state: 'connected' });
      await waiting.return();
    } finally {
      for (const h of held) h.abort();
    }
  });

  test('pairing too often with wrong codes: throttled, with the time to wait', async () => {
    const o = new PrintAgent(other.url, { storage: memoryStorage(), fetch, retries: 0 });
    const code = await other.code();
    const wrong = code === '000000' ? '111111' : '000000';
    let error;
    for (let i = 0; i < 10 && error?.reason !== 'throttled'; i++) error = await o.pair(wrong).catch((e) => e);
    assert.ok(error instanceof TooManyAttemptsError, String(error));
    assert.equal(error.reason, 'throttled');
    assert.ok(error.retryAfterSeconds > 0, String(error.retryAfterSeconds));
  });

  test('every operation of the API reference, called on the agent, answers as documented', async () => {
    const c = client();
    if (!(await c.isPaired())) await c.pair(await agent.code());
    const token = await c.token();
    // Bodies that get past the first refusal; other POSTs send {}. Path parameters name
    // nothing that exists.
    const bodies = {
      'POST /v1/jobs/seen': { ids: ['openapi-none'] },
      'POST /v1/settings': { lanShareEnabled: false },
    };
    const operations = loadReference().operations.map((o) => o.key).filter((k) => !k.startsWith('HEAD '));
    // Unpairing last: it ends this caller's pairing.
    operations.sort((a, b) => (a === 'DELETE /v1/pair') - (b === 'DELETE /v1/pair'));
    for (const key of operations) {
      const [method, template] = key.split(' ');
      const path = template.replace(/\{[^}]*\}/g, 'openapi-none');
      const controller = new AbortController();
      const init = { method, headers: { Authorization: `Bearer ${token}` }, signal: controller.signal };
      if (method === 'POST') {
        init.headers['Content-Type'] = 'application/json';
        init.body = JSON.stringify(bodies[key] ?? {});
      }
      await fetch(agent.url + path, init);
      controller.abort();  // the checker has read the body (an event stream stays open)
    }
  });
});
