// The API reference (docs/openapi.yaml) as a checker of the agent's answers: each
// answer's status must be documented for its operation, and its body must match the
// schema documented for that status, strictly: a member the reference does not name
// is a problem here, although the published schemas leave objects open (so that web
// apps' own validators accept what newer agents add). The event stream's events are
// checked against the schemas its answer names by event ("x-events"); a "features"
// list against the names it documents ("x-features").
//
// checkedFetch wraps a fetch for the Node tests; watchPage does the same for every
// call a browser page makes to the agent. Both add what they find to a list the tests
// assert empty.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';
import YAML from 'yaml';

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.PLOVEX_SOURCE_DIR || path.resolve(here, '../../..');
export const referenceFile = path.join(sourceDir, 'docs/openapi.yaml');

const METHODS = ['get', 'post', 'put', 'delete', 'patch'];
const SCHEMAS = '#/components/schemas/';

function isObjectSchema(s) {
  const types = Array.isArray(s.type) ? s.type : [s.type];
  return types.includes('object') || 'properties' in s || 'allOf' in s;
}

// The test's strict copy of a schema: every object schema that leaves its members
// open gets "unevaluatedProperties: false", except the direct members of an allOf
// (their parent gets it, so that each member may name only some of the members);
// those members' references go to open copies of the components ("#/$defs/open/").
// Component references go to "#/$defs/schemas/". Extensions are dropped; a list with
// "x-features" may only hold the names it documents.
function strictify(schema, member = false) {
  if (Array.isArray(schema)) return schema.map((s) => strictify(s));
  if (!schema || typeof schema !== 'object') return schema;
  const out = {};
  for (const [k, v] of Object.entries(schema)) {
    if (k.startsWith('x-')) continue;
    if (k === '$ref') {
      out.$ref = v.startsWith(SCHEMAS) ? `#/$defs/${member ? 'open' : 'schemas'}/${v.slice(SCHEMAS.length)}` : v;
    } else if (k === 'properties' || k === 'patternProperties' || k === '$defs') {
      out[k] = Object.fromEntries(Object.entries(v).map(([name, s]) => [name, strictify(s)]));
    } else if (k === 'allOf') {
      out[k] = v.map((s) => strictify(s, true));
    } else if (['items', 'additionalProperties', 'unevaluatedProperties', 'not', 'if', 'then', 'else',
      'contains', 'propertyNames'].includes(k) || ['anyOf', 'oneOf', 'prefixItems'].includes(k)) {
      out[k] = strictify(v);
    } else {
      out[k] = v;
    }
  }
  if (schema['x-features'] && out.items) out.items = { ...out.items, enum: Object.keys(schema['x-features']) };
  if (isObjectSchema(out) && !member && !('additionalProperties' in out) && !('unevaluatedProperties' in out)) {
    out.unevaluatedProperties = false;
  }
  return out;
}

// "/v1/jobs/{id}" -> a matcher of concrete paths; the more literal segments, the
// better a match ("/v1/jobs/seen" before "/v1/jobs/{id}").
function templateMatcher(template) {
  const parts = template.split('/');
  const literal = parts.filter((p) => !/^\{.*\}$/.test(p)).length;
  return {
    literal,
    matches: (pathname) => {
      const segments = pathname.split('/');
      return segments.length === parts.length && parts.every((p, i) => /^\{.*\}$/.test(p) ? segments[i] !== '' : p === segments[i]);
    },
  };
}

// Splits an event stream into events; keeps what is not complete yet.
function eventSplitter() {
  let buffer = '';
  return (text) => {
    buffer += text;
    const blocks = buffer.split('\n\n');
    buffer = blocks.pop();
    return blocks.map((block) => {
      const ev = { event: 'message', data: [], id: null };
      for (const line of block.split('\n')) {
        if (line.startsWith(':')) continue;
        const colon = line.indexOf(':');
        const field = colon < 0 ? line : line.slice(0, colon);
        const value = colon < 0 ? '' : line.slice(colon + 1).replace(/^ /, '');
        if (field === 'data') ev.data.push(value);
        else if (field === 'event') ev.event = value;
        else if (field === 'id') ev.id = value;
      }
      return { ...ev, data: ev.data.join('\n'), comment: ev.data.length === 0 };
    }).filter((ev) => !ev.comment);
  };
}

export class Reference {
  constructor(doc) {
    this.doc = doc;
    const components = doc.components?.schemas ?? {};
    const root = {
      $id: 'plovex-api',
      $defs: {
        schemas: Object.fromEntries(Object.entries(components).map(([n, s]) => [n, strictify(s)])),
        open: Object.fromEntries(Object.entries(components).map(([n, s]) => [n, strictify(s, true)])),
        answers: {},
      },
    };
    // Every answer schema of every operation, and the events' schemas, under names
    // "a0", "a1", ...
    this.operations = [];
    let count = 0;
    const add = (schema) => {
      const name = `a${count++}`;
      root.$defs.answers[name] = strictify(schema);
      return name;
    };
    for (const [template, item] of Object.entries(doc.paths ?? {})) {
      for (const method of METHODS) {
        const op = item[method];
        if (!op) continue;
        const key = `${method.toUpperCase()} ${template}`;
        const answers = {};
        for (const [status, r] of Object.entries(op.responses ?? {})) {
          const response = this.resolve(r);
          const media = {};
          for (const [type, m] of Object.entries(response.content ?? {})) {
            const events = {};
            for (const [event, s] of Object.entries(m['x-events'] ?? {})) events[event] = add(s);
            media[type] = { schema: m.schema ? add(m.schema) : null, events };
          }
          answers[status] = media;
        }
        this.operations.push({ key, method: method.toUpperCase(), ...templateMatcher(template), answers });
      }
    }
    this.ajv = new Ajv2020({ allErrors: true, strictTypes: false });
    addFormats(this.ajv);
    this.ajv.addSchema(root);
    this.validators = new Map();
  }

  resolve(r) {
    if (!r?.$ref) return r;
    const at = r.$ref.replace(/^#\//, '').split('/');
    return this.resolve(at.reduce((o, k) => o?.[k], this.doc));
  }

  validator(name) {
    if (!this.validators.has(name)) {
      this.validators.set(name, this.ajv.getSchema(`plovex-api#/$defs/answers/${name}`));
    }
    return this.validators.get(name);
  }

  operation(method, pathname) {
    const found = this.operations.filter((o) => o.method === method && o.matches(pathname));
    return found.sort((a, b) => b.literal - a.literal)[0] ?? null;
  }

  problemsOf(name, value, what) {
    const validate = this.validator(name);
    if (validate(value)) return [];
    const errors = validate.errors.map((e) => `${e.instancePath || '/'} ${e.message}${e.params?.unevaluatedProperty ? ` "${e.params.unevaluatedProperty}"` : ''}`);
    return [`${what}: ${errors.join('; ')}: ${JSON.stringify(value).slice(0, 400)}`];
  }

  // The answer's media entry, or a problem.
  media(method, url, status, contentType) {
    const { pathname } = new URL(url);
    const op = this.operation(method, pathname);
    if (!op) return { problem: `${method} ${pathname} is not in the reference` };
    const documented = op.answers[String(status)] ?? op.answers.default;
    const what = `${op.key} answered ${status}`;
    if (!documented) return { problem: `${what}, which the reference does not list` };
    const type = (contentType ?? '').split(';')[0].trim();
    const types = Object.keys(documented);
    if (types.length === 0) return { what, media: null };
    if (!documented[type]) return { problem: `${what} as "${type}", the reference documents ${types.join(', ')}` };
    return { what, media: documented[type] };
  }

  /** The problems of one answer (`body`: its text; null for a stream). */
  checkAnswer({ method, url, status, contentType, body }) {
    if (method === 'HEAD' || method === 'OPTIONS') return [];
    const { problem, what, media } = this.media(method, url, status, contentType);
    if (problem) return [problem];
    if (!media?.schema || body === null || !contentType.startsWith('application/json')) return [];
    let value;
    try { value = JSON.parse(body); } catch { return [`${what} with a body that is not JSON: ${body.slice(0, 200)}`]; }
    return this.problemsOf(media.schema, value, what);
  }

  /** A checker of one event stream's text, chunk by chunk: returns the problems of the
   *  events each chunk completes. */
  eventChecker(method, url, status, contentType) {
    const { problem, media } = this.media(method, url, status, contentType);
    const split = eventSplitter();
    return (text) => {
      if (problem) return [];
      const problems = [];
      for (const ev of split(text)) {
        const what = `event "${ev.event}" of ${new URL(url).pathname}`;
        const name = media?.events?.[ev.event];
        if (!name) {
          problems.push(`${what} is not in the reference`);
          continue;
        }
        if (ev.id === null) problems.push(`${what} has no id`);
        let value;
        try { value = JSON.parse(ev.data); } catch { problems.push(`${what} with data that is not JSON: ${ev.data.slice(0, 200)}`); continue; }
        problems.push(...this.problemsOf(name, value, what));
      }
      return problems;
    };
  }
}

let loaded = null;
export function loadReference(file = referenceFile) {
  if (file === referenceFile && loaded) return loaded;
  const reference = new Reference(YAML.parse(fs.readFileSync(file, 'utf8')));
  if (file === referenceFile) loaded = reference;
  return reference;
}

// The problems of an event stream's body, read beside the caller's copy.
async function checkStream(body, check, problems) {
  const reader = body.pipeThrough(new TextDecoderStream()).getReader();
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return;
      problems.push(...check(value));
    }
  } catch { /* the stream was closed */ }
}

/** A fetch that checks every answer against the reference, adding what it finds to
 *  `problems`. */
export function checkedFetch(problems, reference = loadReference(), fetchImpl = globalThis.fetch) {
  return async (input, init = {}) => {
    const res = await fetchImpl(input, init);
    const answer = { method: (init.method ?? 'GET').toUpperCase(), url: String(input), status: res.status, contentType: res.headers.get('Content-Type') ?? '' };
    if (answer.contentType.startsWith('text/event-stream') && res.body) {
      problems.push(...reference.checkAnswer({ ...answer, body: null }));
      const [mine, theirs] = res.body.tee();
      checkStream(mine, reference.eventChecker(answer.method, answer.url, answer.status, answer.contentType), problems);
      return new Response(theirs, { status: res.status, statusText: res.statusText, headers: res.headers });
    }
    problems.push(...reference.checkAnswer({ ...answer, body: await res.clone().text() }));
    return res;
  };
}

/** Checks every answer a page of `context` gets from the agent at `agentUrl`. */
export async function watchPage(context, agentUrl, problems, reference = loadReference()) {
  const streams = new Map();
  await context.exposeBinding('__plovexAnswer', (source, answer) => {
    problems.push(...reference.checkAnswer(answer));
  });
  await context.exposeBinding('__plovexEvents', (source, { stream, answer, text }) => {
    if (!streams.has(stream)) streams.set(stream, reference.eventChecker(answer.method, answer.url, answer.status, answer.contentType));
    problems.push(...streams.get(stream)(text));
  });
  await context.addInitScript((agent) => {
    const original = window.fetch;
    let streams = 0;
    window.fetch = async function (input, init) {
      const res = await original.call(this, input, init);
      const url = String(input instanceof Request ? input.url : input);
      if (!url.startsWith(agent + '/')) return res;
      const answer = { method: (init?.method ?? 'GET').toUpperCase(), url, status: res.status, contentType: res.headers.get('Content-Type') ?? '' };
      if (answer.contentType.startsWith('text/event-stream') && res.body) {
        const stream = ++streams;
        window.__plovexAnswer({ ...answer, body: null });
        const [mine, theirs] = res.body.tee();
        (async () => {
          const reader = mine.pipeThrough(new TextDecoderStream()).getReader();
          try {
            for (;;) {
              const { done, value } = await reader.read();
              if (done) return;
              await window.__plovexEvents({ stream, answer, text: value });
            }
          } catch { /* the stream was closed */ }
        })();
        return new Response(theirs, { status: res.status, statusText: res.statusText, headers: res.headers });
      }
      res.clone().text().then((body) => window.__plovexAnswer({ ...answer, body }));
      return res;
    };
  }, new URL(agentUrl).origin);
}
