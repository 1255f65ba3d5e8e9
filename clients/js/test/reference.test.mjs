// The checker of answers against the API reference (reference.mjs) is strict: an
// answer that holds a member, a status, a path, an event or a feature name the
// reference does not document is reported, and one that matches is not.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { loadReference } from './reference.mjs';

const reference = loadReference();
const agent = 'http://127.0.0.1:9419';
const json = 'application/json';

const health = {
  agent: 'plovex-print-agent', clientCount: 0, features: ['events'], lanHttpURLs: null, lanHttpsPort: '9443',
  lanHttpsURLs: null, lanShareEnabled: false, listen: '127.0.0.1:9419', paired: false, platform: 'linux',
  relay: { active: false, consecutiveFailures: 0 }, status: 'ok', version: '2.3.25',
  attention: { failedJobs: 0, printers: [{ id: 'Office', name: 'Office', reasons: ['media-empty'], words: 'Out of paper' }] },
};
const queueSide = { queue: 'Office', jobId: 7, state: 'pending', reasons: [], updatedAt: '2025-01-02T03:04:05.123Z' };
const entry = {
  id: 'j1', clientId: 'shop', destination: 'system', printerId: 'Office', address: '', contentType: 'pdf',
  copies: 1, mediaSize: '', state: 'completed', updatedAt: '2025-01-02T03:04:05Z', printer: queueSide,
  words: { label: 'Waiting', text: 'Waiting in Office', outcome: 'pending' },
};
const details = {
  id: 'Office', name: 'Office', isDefault: true, contentTypes: ['pdf'], mediaSizes: ['A4'],
  media: [{ name: 'iso_a4_210x297mm', label: 'A4', widthMm: 210, heightMm: 297 }],
};
const event = (name, data, id = 'abc-1') => `${id ? `id: ${id}\n` : ''}event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;

test('answers and events against the reference: documented ones pass, anything else is named', () => {
  const answers = [
    // [what, method, path, status, body, the problem's words (null: none)]
    ['health', 'GET', '/v1/health', 200, health, null],
    ['a member health does not document', 'GET', '/v1/health', 200, { ...health, plantedMember: 1 }, 'unevaluated properties "plantedMember"'],
    ['a nested member', 'GET', '/v1/health', 200, { ...health, attention: { ...health.attention, jobs: [] } }, '"jobs"'],
    ['a feature the reference does not name', 'GET', '/v1/health', 200, { ...health, features: ['teleport'] }, '/features/0'],
    ['a required member missing', 'GET', '/v1/health', 200, { ...health, version: undefined }, "must have required property 'version'"],
    ['a job entry', 'GET', '/v1/jobs', 200, { jobs: [entry] }, null],
    ['a member of its print-queue side', 'GET', '/v1/jobs', 200, { jobs: [{ ...entry, printer: { ...queueSide, since: 'x' } }] }, '"since"'],
    ['a literal path before a template', 'POST', '/v1/jobs/seen', 200, { marked: 1 }, null],
    ['printer details (two schemas joined)', 'GET', '/v1/printers/Office', 200, details, null],
    ['a member of neither', 'GET', '/v1/printers/Office', 200, { ...details, colour: true }, '"colour"'],
    ['a status not documented', 'GET', '/v1/jobs/j1', 418, { message: 'teapot' }, 'answered 418'],
    ['a path not documented', 'GET', '/v1/teapot', 200, {}, 'is not in the reference'],
  ];
  for (const [what, method, path, status, body, problem] of answers) {
    const found = reference.checkAnswer({ method, url: agent + path, status, contentType: json, body: JSON.stringify(body) });
    if (problem === null) assert.deepEqual(found, [], what);
    else assert.ok(found.length === 1 && found[0].includes(problem), `${what}: ${JSON.stringify(found)}`);
  }

  const events = [
    ['job and printer events', event('job', entry) + ': keep-alive\n\n' + event('printer', { ...details, media: undefined }) +
      event('printers', { error: 'printing system is not running' }) + event('printers', { error: null }) + event('reset', {}), null],
    ['a member of a printers event', event('printers', { error: null, printers: [] }), '"printers"'],
    ['an event the reference does not name', event('teleport', {}), '"teleport" of /v1/events is not in the reference'],
    ['a member of a job event', event('job', { ...entry, planted: 'x' }), '"planted"'],
    ['an event without an id', event('reset', {}, null), 'has no id'],
  ];
  for (const [what, text, problem] of events) {
    const check = reference.eventChecker('GET', agent + '/v1/events', 200, 'text/event-stream');
    // In two pieces, split inside an event.
    const found = [...check(text.slice(0, 10)), ...check(text.slice(10))];
    if (problem === null) assert.deepEqual(found, [], what);
    else assert.ok(found.length === 1 && found[0].includes(problem), `${what}: ${JSON.stringify(found)}`);
  }
});
