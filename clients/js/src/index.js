// The Plovex Print Agent client for web pages (and Node 20+): finds the agent, pairs
// with its code and keeps the token, lists printers, submits jobs and follows them.
// No dependencies: only fetch, TextEncoder, btoa and crypto.getRandomValues.

export const DEFAULT_PORT = 9419;
export const DEFAULT_HTTPS_PORT = 9443;

const STORAGE_PREFIX = 'plovex-print-agent:';
// The agent's own final job states.
const AGENT_FINAL_STATES = new Set(['completed', 'failed', 'cancelled']);
// The print queue's final job states (IPP: canceled, aborted, completed).
const PRINTER_FINAL_STATES = new Set(['canceled', 'aborted', 'completed']);
// Members of a job passed to the agent as they are, when given.
const JOB_OPTIONS = ['title', 'waitForPrinterSeconds', 'sides'];
// Answers worth another try for requests that are safe to repeat.
const TRANSIENT_STATUSES = new Set([502, 503, 504]);
// Node's names for a certificate it does not trust.
const CERTIFICATE_CODES = new Set([
  'DEPTH_ZERO_SELF_SIGNED_CERT', 'SELF_SIGNED_CERT_IN_CHAIN', 'UNABLE_TO_VERIFY_LEAF_SIGNATURE',
  'UNABLE_TO_GET_ISSUER_CERT_LOCALLY', 'CERT_HAS_EXPIRED', 'ERR_TLS_CERT_ALTNAME_INVALID',
  'CERT_UNTRUSTED', 'CERT_SIGNATURE_FAILURE',
]);

// ---------------------------------------------------------------------------
// Errors

// The stable reason of an agent's answer, by its HTTP status.
const REASONS = new Map([
  [400, 'invalid'], [401, 'not-paired'], [403, 'forbidden'], [404, 'not-found'],
  [409, 'conflict'], [413, 'too-large'], [429, 'throttled'], [502, 'printing-system'],
  [503, 'busy'],
]);

/** The reason an answer of this HTTP status gets: 0 (no answer) is "unreachable", a
 *  status without a reason of its own "failed". */
export function reasonOf(status) {
  if (!status) return 'unreachable';
  return REASONS.get(status) ?? 'failed';
}

/** Base of every error this client throws. `status` is the HTTP status (0 when no
 *  answer came), `reason` a stable word for what happened (reasonOf, or "wrong-code"
 *  for a pairing code the agent refused), `agentMessage` the agent's own "message"
 *  ("" when none); `retryAfterSeconds` is set when the reason is "throttled". */
export class AgentError extends Error {
  constructor(message, { status = 0, url = '', agentMessage = '', body = null, cause, reason, retryAfterSeconds } = {}) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = 'AgentError';
    this.status = status;
    this.reason = reason ?? reasonOf(status);
    this.url = url;
    this.agentMessage = agentMessage;
    this.body = body;
    if (retryAfterSeconds !== undefined) this.retryAfterSeconds = retryAfterSeconds;
  }
}

/** 401: no token, or the agent no longer knows it (the stored token is dropped). */
export class NotPairedError extends AgentError {
  constructor(message, init) { super(message, { ...init, reason: 'not-paired' }); this.name = 'NotPairedError'; }
}

/** 429 from pairing: `retryAfterSeconds` says when the next attempt may succeed. */
export class TooManyAttemptsError extends AgentError {
  constructor(message, init, retryAfterSeconds) {
    super(message, { ...init, reason: 'throttled', retryAfterSeconds });
    this.name = 'TooManyAttemptsError';
  }
}

/** No answer at all (agent not running, address wrong, blocked by the browser). */
export class AgentUnreachableError extends AgentError {
  constructor(message, init) { super(message, init); this.name = 'AgentUnreachableError'; }
}

/** An HTTPS agent the browser cannot talk to yet: its self-made certificate must be
 *  accepted once by opening `openUrl` in this browser. A browser does not tell a
 *  refused certificate from an unreachable address, so there this error means "could
 *  not reach it over HTTPS"; Node reports the certificate itself. */
export class CertificateNotAcceptedError extends AgentUnreachableError {
  constructor(message, init, openUrl) {
    super(message, { ...init, reason: 'certificate' });
    this.name = 'CertificateNotAcceptedError';
    this.openUrl = openUrl;
  }
}

/** The browser does not let this site reach the local network (or this computer's
 *  loopback address): the user denied the site's local-network permission. */
export class LocalNetworkDeniedError extends AgentUnreachableError {
  constructor(message, init) { super(message, { ...init, reason: 'local-network-denied' }); this.name = 'LocalNetworkDeniedError'; }
}

/** `find` found no agent: `tried` lists each address with why it failed. */
export class AgentNotFoundError extends AgentError {
  constructor(message, tried) {
    super(message);
    this.name = 'AgentNotFoundError';
    this.tried = tried;
  }
}

// ---------------------------------------------------------------------------
// Helpers

function isLoopbackHost(host) {
  const h = host.replace(/^\[|\]$/g, '').toLowerCase();
  return h === 'localhost' || h.endsWith('.localhost') || h === '::1' || /^127\./.test(h);
}

/** Where a URL sits for the browser's local-network rules: 'loopback', 'local' or
 *  'public'. */
export function addressSpaceOf(url) {
  const host = new URL(url).hostname.replace(/^\[|\]$/g, '').toLowerCase();
  if (isLoopbackHost(host)) return 'loopback';
  const v4 = host.match(/^(\d+)\.(\d+)\.(\d+)\.(\d+)$/);
  if (v4) {
    const [a, b] = [Number(v4[1]), Number(v4[2])];
    if (a === 10 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168) ||
        (a === 169 && b === 254) || (a === 100 && b >= 64 && b <= 127)) {
      return 'local';
    }
    return 'public';
  }
  if (host.includes(':')) {
    return /^(fc|fd|fe[89ab])/.test(host) ? 'local' : 'public';
  }
  return host.endsWith('.local') ? 'local' : 'public';
}

// Whether this browser's fetch takes `targetAddressSpace` with the given value
// (an unknown value of that member makes fetch throw).
const spaceSupport = new Map();
function supportsTargetAddressSpace(space) {
  if (!spaceSupport.has(space)) {
    let ok = false;
    try {
      ok = typeof Request === 'function' && 'targetAddressSpace' in Request.prototype &&
        new Request('http://127.0.0.1/', { targetAddressSpace: space }).targetAddressSpace === space;
    } catch { ok = false; }
    spaceSupport.set(space, ok);
  }
  return spaceSupport.get(space);
}

// The state of the browser's local-network permission for calls into `space`
// ('loopback' or 'local'), or null where the browser has none.
async function localNetworkPermission(space) {
  const names = space === 'loopback' ? ['loopback-network', 'local-network-access'] : ['local-network', 'local-network-access'];
  for (const name of names) {
    try {
      return (await globalThis.navigator.permissions.query({ name })).state;
    } catch { /* not a permission of this browser */ }
  }
  return null;
}

function pageIsHttps() {
  return globalThis.location?.protocol === 'https:';
}

function defaultStorage() {
  try {
    if (globalThis.localStorage) return globalThis.localStorage;
  } catch { /* storage denied (sandboxed frame, privacy settings) */ }
  return memoryStorage();
}

/** A Storage-like object kept in memory (the default where localStorage is missing). */
export function memoryStorage() {
  const m = new Map();
  return {
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem: (k, v) => { m.set(k, String(v)); },
    removeItem: (k) => { m.delete(k); },
  };
}

/** A random id: a UUID where the page may make one, else 32 hex digits (pages on
 *  plain http are not secure contexts and have no crypto.randomUUID). */
export function randomId() {
  const c = globalThis.crypto;
  if (typeof c?.randomUUID === 'function') return c.randomUUID();
  const bytes = new Uint8Array(16);
  c.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

/** Standard Base64 with padding of a Blob, ArrayBuffer, typed array, DataView or
 *  text (UTF-8). */
export async function toBase64(data) {
  let bytes;
  if (typeof data === 'string') {
    bytes = new TextEncoder().encode(data);
  } else if (data instanceof ArrayBuffer) {
    bytes = new Uint8Array(data);
  } else if (ArrayBuffer.isView(data)) {
    bytes = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  } else if (typeof Blob === 'function' && data instanceof Blob) {
    bytes = new Uint8Array(await data.arrayBuffer());
  } else {
    throw new TypeError('data must be a Blob, an ArrayBuffer, a typed array or a string');
  }
  if (typeof bytes.toBase64 === 'function') return bytes.toBase64();
  let out = '';
  // A multiple of 3 bytes per piece, so that no padding falls inside the text.
  const chunk = 3 * 8192;
  for (let i = 0; i < bytes.length; i += chunk) {
    out += btoa(String.fromCharCode.apply(null, bytes.subarray(i, i + chunk)));
  }
  return out;
}

function sleep(ms, signal) {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(signal.reason);
    const t = setTimeout(() => { signal?.removeEventListener('abort', onAbort); resolve(); }, ms);
    function onAbort() { clearTimeout(t); reject(signal.reason); }
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}

function normalizeBase(url) {
  const u = new URL(url);
  return u.origin;
}

/** True when the job entry `job` will not change any more: the print queue's state
 *  has ended when the agent reports one, else the agent's own state is final. A job
 *  the agent failed or cancelled is over either way. */
export function isJobFinished(job) {
  if (!job) return false;
  if (job.state === 'failed' || job.state === 'cancelled') return true;
  if (job.printer && typeof job.printer === 'object' && job.printer.state) {
    return PRINTER_FINAL_STATES.has(job.printer.state);
  }
  return AGENT_FINAL_STATES.has(job.state);
}

// Whether trying again may mend what kept the event stream from opening: no answer
// (over HTTPS, where a browser cannot tell that from a certificate it has not
// accepted, only once a stream has been open), or the agent busy or failing.
function isPassingTrouble(e, connectedOnce) {
  if (e instanceof LocalNetworkDeniedError) return false;
  if (e instanceof CertificateNotAcceptedError) return connectedOnce;
  if (e instanceof AgentUnreachableError) return true;
  return e instanceof AgentError && e.status >= 500;
}

// The error that ends events(): an agent without the route says so.
function noEventStream(e) {
  if (!(e instanceof AgentError) || (e.status !== 404 && e.status !== 405)) return e;
  return new AgentError('this print agent has no event stream (an older version)',
    { status: e.status, url: e.url, body: e.body, reason: 'not-found' });
}

// An event of the stream as events() gives it; null for events it does not pass on.
function agentEvent({ event, data, id }) {
  let value;
  try { value = JSON.parse(data); } catch { return null; }
  switch (event) {
    case 'job': return { type: 'job', id, job: value };
    case 'printer': return { type: 'printer', id, printer: value };
    case 'printers': return { type: 'printers', id, error: value?.error ?? null };
    case 'reset': return { type: 'reset', id };
    default: return null;
  }
}

// Splits a text/event-stream into events. `push(text)` returns the complete events.
function eventParser() {
  let buffer = '';
  let data = [];
  let event = '';
  let id = null;
  return (text) => {
    buffer += text;
    const out = [];
    let nl;
    while ((nl = buffer.search(/\r\n|\r|\n/)) >= 0) {
      const line = buffer.slice(0, nl);
      const len = buffer[nl] === '\r' && buffer[nl + 1] === '\n' ? 2 : 1;
      if (buffer[nl] === '\r' && nl + 1 === buffer.length) break;  // maybe a split \r\n
      buffer = buffer.slice(nl + len);
      if (line === '') {
        if (data.length) out.push({ event: event || 'message', data: data.join('\n'), id });
        data = [];
        event = '';
        continue;
      }
      if (line.startsWith(':')) continue;
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? '' : line.slice(colon + 1);
      if (value.startsWith(' ')) value = value.slice(1);
      if (field === 'data') data.push(value);
      else if (field === 'event') event = value;
      else if (field === 'id' && !value.includes('\0')) id = value;
    }
    return out;
  };
}

// ---------------------------------------------------------------------------
// The client

/**
 * One agent at one URL. The token for that URL is kept in `storage` under
 * "plovex-print-agent:token:" + URL; the client id under "plovex-print-agent:client-id".
 */
export class PrintAgent {
  constructor(url, options = {}) {
    this.url = normalizeBase(url);
    this.storage = options.storage ?? defaultStorage();
    this.fetch = options.fetch ?? globalThis.fetch.bind(globalThis);
    this.timeoutMs = options.timeoutMs ?? 15000;
    this.retries = options.retries ?? 2;
    this.retryDelayMs = options.retryDelayMs ?? 500;
    this.pollIntervalMs = options.pollIntervalMs ?? 1000;
    this.followOutageMs = options.followOutageMs ?? 30000;
    this.offlineAfterMs = options.offlineAfterMs ?? 15000;
    this.maxRetryDelayMs = options.maxRetryDelayMs ?? 10000;
    this.idleTimeoutMs = options.idleTimeoutMs ?? 45000;
    this._clientId = options.clientId ?? null;
    this._events = null;  // null: not tried yet; false: the agent has no event stream
  }

  /**
   * Finds a running agent: first on this computer (http://127.0.0.1:9419, then
   * http://localhost:9419), then at each address of `lanAddresses` (from an https page at
   * https://ADDRESS:9443, else http://ADDRESS:9419; an entry with a scheme is used as
   * it is). Resolves with the first agent whose health answers.
   */
  static async find(options = {}) {
    const candidates = PrintAgent.candidateURLs(options);
    const tried = [];
    const timeoutMs = options.findTimeoutMs ?? 2500;
    for (const url of candidates) {
      const agent = new PrintAgent(url, options);
      try {
        const health = await agent._request('GET', '/v1/health', { retries: 0, timeoutMs, auth: false });
        if (health?.agent === 'plovex-print-agent') {
          agent.lastHealth = health;
          return agent;
        }
        tried.push({ url: agent.url, error: new AgentError('not a print agent', { url: agent.url }) });
      } catch (e) {
        tried.push({ url: agent.url, error: e });
      }
    }
    // The browser's own refusals say more than "not found".
    for (const kind of [LocalNetworkDeniedError, CertificateNotAcceptedError]) {
      const hit = tried.find((t) => t.error instanceof kind);
      if (hit) throw hit.error;
    }
    throw new AgentNotFoundError(
      'no print agent answered at ' + candidates.map(normalizeBase).join(', '), tried);
  }

  /** The URLs `find` tries, in order. */
  static candidateURLs(options = {}) {
    const port = options.port ?? DEFAULT_PORT;
    const httpsPort = options.httpsPort ?? DEFAULT_HTTPS_PORT;
    const https = options.https ?? pageIsHttps();
    const out = [];
    if (options.loopback !== false) {
      out.push(`http://127.0.0.1:${port}`, `http://localhost:${port}`);
    }
    for (const a of options.lanAddresses ?? []) {
      if (/^https?:\/\//i.test(a)) { out.push(a); continue; }
      const host = a.includes(':') && !a.startsWith('[') ? `[${a}]` : a;
      out.push(https ? `https://${host}:${httpsPort}` : `http://${host}:${port}`);
    }
    return [...new Set(out.map(normalizeBase))];
  }

  get tokenKey() { return `${STORAGE_PREFIX}token:${this.url}`; }

  /** The client id sent with pairing and jobs: given, or made once and stored. */
  async clientId() {
    if (this._clientId) return this._clientId;
    const key = `${STORAGE_PREFIX}client-id`;
    let id = await this.storage.getItem(key);
    if (!id) {
      id = 'web-' + randomId();
      await this.storage.setItem(key, id);
    }
    this._clientId = id;
    return id;
  }

  async token() { return (await this.storage.getItem(this.tokenKey)) || null; }
  async isPaired() { return (await this.token()) !== null; }
  async forgetToken() { await this.storage.removeItem(this.tokenKey); }

  /** GET /v1/health. */
  async health() {
    const h = await this._request('GET', '/v1/health', { auth: false });
    this.lastHealth = h;
    return h;
  }

  /** Whether the agent offers `feature`, a name of health's "features" ("events",
   *  "printer-details", ...); false on agents too old to list them. Reads health only
   *  when no answer of it is held yet (`lastHealth`). */
  async supports(feature) {
    const h = this.lastHealth ?? await this.health();
    return Array.isArray(h?.features) && h.features.includes(feature);
  }

  /** Pairs with the code the user reads off the agent and stores the token. */
  async pair(code) {
    const body = { pairingCode: String(code).replace(/\s+/g, ''), clientId: await this.clientId() };
    const origin = globalThis.location?.origin;
    if (origin && origin !== 'null') body.origin = origin;
    const answer = await this._request('POST', '/v1/pair', { body, retries: 0, auth: false });
    if (!answer?.token) throw new AgentError('the agent sent no token', { status: 201, url: this.url });
    await this.storage.setItem(this.tokenKey, answer.token);
    return answer;
  }

  /** DELETE /v1/pair, then forgets the token (also when the agent no longer knew it). */
  async unpair() {
    try {
      await this._request('DELETE', '/v1/pair', { retries: 0 });
    } catch (e) {
      if (!(e instanceof NotPairedError)) throw e;
    }
    await this.forgetToken();
  }

  /** The printers (GET /v1/printers). */
  async printers() {
    const answer = await this._request('GET', '/v1/printers');
    return answer?.printers ?? [];
  }

  /** One printer with its details (GET /v1/printers/{id}); on an agent without that
   *  route, the entry of the listing. */
  async printer(id) {
    try {
      return await this._request('GET', `/v1/printers/${encodeURIComponent(id)}`);
    } catch (e) {
      if (!(e instanceof AgentError) || e.status !== 404 || e.body !== null) throw e;
    }
    const found = (await this.printers()).find((p) => p.id === id || p.name === id);
    if (!found) throw new AgentError('printer not found', { status: 404, url: this.url, agentMessage: 'printer not found' });
    return found;
  }

  /** POST /v1/printers/{id}/test. */
  async testPrint(id) {
    return this._request('POST', `/v1/printers/${encodeURIComponent(id)}/test`, { retries: 0 });
  }
  /**
   * GET /v1/tcp-printers/{address}/status: what the label or receipt printer at
   * `address` (as a job's address) last said of itself and when; `refresh` asks it now.
   * Only for printers this app's jobs have used.
   */
  async printerStatus(address, { refresh = false } = {}) {
    const q = refresh ? '?refresh=1' : '';
    return this._request('GET', `/v1/tcp-printers/${encodeURIComponent(address)}/status${q}`, { retries: refresh ? 0 : undefined });
  }


  /**
   * Submits a job. `data`: Blob, ArrayBuffer, typed array or text. `printer`: a print
   * queue (destination "system"); or `address` "HOST:PORT" of a raw TCP printer
   * (destination "tcp"). `contentType`: "pdf", "escpos", "zpl", "tspl" or "dpl" ("pdf"
   * for a Blob of type application/pdf). The id is made when absent; submitting again
   * with the same id is safe, so lost answers are retried. `title`: the job's name in
   * the print queue. `waitForPrinterSeconds` (0..600, TCP only): how long the agent
   * waits for a printer that is off or cannot print (default 60; 0: no waiting).
   * `sides` (PDF to a print queue): "one-sided", "two-sided-long-edge" or
   * "two-sided-short-edge".
   */
  async print(job) {
    const { data, id, printer, address, copies, mediaSize } = job;
    let { contentType, destination } = job;
    if (!contentType && typeof Blob === 'function' && data instanceof Blob && data.type === 'application/pdf') {
      contentType = 'pdf';
    }
    if (!contentType) throw new TypeError('contentType is required');
    destination ??= address ? 'tcp' : 'system';
    const body = {
      id: id ?? randomId(),
      clientId: job.clientId ?? await this.clientId(),
      destination,
      printerId: printer ?? '',
      address: address ?? '',
      contentType,
      payloadBase64: job.payloadBase64 ?? await toBase64(data),
      copies: copies ?? 1,
      mediaSize: mediaSize ?? '',
    };
    // Options an older agent ignores, sent only when given.
    for (const k of JOB_OPTIONS) if (job[k] !== undefined) body[k] = job[k];
    return this._request('POST', '/v1/jobs', { body });
  }

  /** GET /v1/jobs/{id}. */
  async job(id) { return this._request('GET', `/v1/jobs/${encodeURIComponent(id)}`); }

  /** GET /v1/jobs: ascending ids, or with `order: 'newest'` the most recently changed
   *  first; filters: state, clientId, limit (1 to 1000, the agent's default 100). */
  async jobs(filter = {}) {
    const q = new URLSearchParams();
    for (const k of ['state', 'clientId', 'limit', 'order']) if (filter[k] !== undefined) q.set(k, String(filter[k]));
    const qs = q.toString();
    const answer = await this._request('GET', '/v1/jobs' + (qs ? '?' + qs : ''));
    return answer?.jobs ?? [];
  }

  /** POST /v1/jobs/{id}/cancel. */
  async cancel(id) { return this._request('POST', `/v1/jobs/${encodeURIComponent(id)}/cancel`, { retries: 0 }); }

  /** POST /v1/jobs/{id}/retry. */
  async retry(id) { return this._request('POST', `/v1/jobs/${encodeURIComponent(id)}/retry`, { retries: 0 }); }

  /**
   * Follows a job until it is finished (isJobFinished) and resolves with its last
   * entry. Reads the agent's event stream (GET /v1/events) where the agent has one,
   * else asks GET /v1/jobs/{id} every `pollIntervalMs`. `onUpdate(job)` sees every
   * new entry; `signal` stops following (the promise rejects with its reason).
   */
  async follow(id, { signal, onUpdate, pollIntervalMs } = {}) {
    let last = null;
    const seen = (entry) => {
      if (!entry || entry.id !== id) return false;
      const key = JSON.stringify(entry);
      if (key !== last) {
        last = key;
        onUpdate?.(entry);
      }
      return isJobFinished(entry);
    };
    // The agent may be away for a while (restarting, the computer waking up): keep
    // trying for followOutageMs, then give up with the last error. The browser's own
    // refusals and every answer of the agent end the follow at once.
    let outageSince = 0;
    const answered = () => { outageSince = 0; };
    const tolerate = async (e) => {
      if (signal?.aborted) throw signal.reason;
      if (!(e instanceof AgentUnreachableError) || e instanceof CertificateNotAcceptedError ||
          e instanceof LocalNetworkDeniedError) {
        throw e;
      }
      outageSince ||= Date.now();
      if (Date.now() - outageSince > this.followOutageMs) throw e;
      await sleep(this.retryDelayMs, signal);
    };
    if (this._events !== false) {
      const result = await this._followEvents(id, seen, signal, tolerate, answered);
      if (result) return result;
    }
    const interval = pollIntervalMs ?? this.pollIntervalMs;
    for (;;) {
      let entry;
      try {
        entry = await this.job(id);
      } catch (e) {
        await tolerate(e);
        continue;
      }
      answered();
      if (seen(entry)) return entry;
      await sleep(interval, signal);
    }
  }

  // Follows over GET /v1/events; resolves null when the agent has no event stream, or
  // when all of its streams are taken.
  async _followEvents(id, seen, signal, tolerate, answered) {
    let lastEventId = null;
    for (;;) {
      if (signal?.aborted) throw signal.reason;
      let stream;
      try {
        stream = await this._openEvents(lastEventId, signal);
      } catch (e) {
        if (e instanceof AgentError && (e.status === 404 || e.status === 405)) {
          this._events = false;
          return null;
        }
        // The agent's event streams are all taken (or it is stopping): this follow
        // polls; the next one tries the stream again.
        if (e instanceof AgentError && e.status === 503) return null;
        await tolerate(e);
        continue;
      }
      try {
        this._events = true;
        // The job as it is now: events only tell what changes after the stream opened.
        const now = await this.job(id);
        answered();
        if (seen(now)) return now;
        for await (const ev of this._readEvents(stream.res, signal)) {
          if (ev.id !== null) lastEventId = ev.id;
          if (ev.event === 'job') {
            let entry;
            try { entry = JSON.parse(ev.data); } catch { continue; }
            if (seen(entry)) return entry;
          } else if (ev.event === 'reset') {
            // Events were lost: read the job again.
            const fresh = await this.job(id);
            if (seen(fresh)) return fresh;
          } else if (ev.event === 'shutdown') {
            break;
          }
        }
        // The stream ended (the agent stopping or restarting): open it again shortly.
        await sleep(this.retryDelayMs, signal);
      } catch (e) {
        await tolerate(e);
      } finally {
        stream.close();
      }
    }
  }

  /**
   * The agent's events as they happen, for as long as the caller reads them: an async
   * iterator of
   *   { type: 'job', id, job }          a job changed (its GET /v1/jobs entry)
   *   { type: 'printer', id, printer }  a printer's state changed (its GET /v1/printers entry)
   *   { type: 'printers', id, error }   the printing system went away (error: why) or is back (null)
   *   { type: 'reset', id }             events were missed: read jobs and printers afresh
   *   { type: 'connection', state, error }  'connected', 'reconnecting' or 'offline'
   * `id` is the event's id: given back as `lastEventId`, a later call goes on from there.
   * A broken stream is opened again with Last-Event-ID (the agent then sends what was
   * missed, or 'reset'), after a pause that doubles from `retryDelayMs` up to
   * `maxRetryDelayMs` while the agent stays away (or all its streams are taken);
   * 'offline' follows 'reconnecting' once that has lasted `offlineAfterMs`. Refusals
   * that trying again cannot mend end the iteration with their AgentError (not paired,
   * forbidden, an agent without an event stream: reason "not-found"). `break` or
   * `signal` ends it (the signal by throwing its reason).
   */
  async *events({ signal, lastEventId = null, offlineAfterMs = this.offlineAfterMs, maxRetryDelayMs = this.maxRetryDelayMs } = {}) {
    let state = null;       // the connection state last told
    let failures = 0;       // tries in a row that got no stream
    let outageSince = 0;    // when the stream was lost or first refused; 0 while it is open
    let connectedOnce = false;
    let lastError = null;
    for (;;) {
      if (signal?.aborted) throw signal.reason;
      let stream = null;
      try {
        stream = await this._openEvents(lastEventId, signal);
      } catch (e) {
        if (signal?.aborted) throw signal.reason;
        if (!isPassingTrouble(e, connectedOnce)) throw noEventStream(e);
        lastError = e;
        failures++;
      }
      if (stream) {
        try {
          connectedOnce = true;
          failures = 0;
          outageSince = 0;
          lastError = null;
          state = 'connected';
          yield { type: 'connection', state };
          for await (const ev of this._readEvents(stream.res, signal)) {
            if (ev.id !== null) lastEventId = ev.id;
            if (ev.event === 'shutdown') break;
            const out = agentEvent(ev);
            if (out) yield out;
          }
        } finally {
          stream.close();
        }
      }
      outageSince ||= Date.now();
      const next = Date.now() - outageSince >= offlineAfterMs ? 'offline' : 'reconnecting';
      if (next !== state && !(state === 'offline' && next === 'reconnecting')) {
        state = next;
        yield { type: 'connection', state, error: lastError };
      }
      const pause = Math.min(maxRetryDelayMs, this.retryDelayMs * 2 ** Math.max(0, failures - 1));
      await sleep(pause * (0.8 + 0.4 * Math.random()), signal);
    }
  }

  // Opens GET /v1/events, resumed after `lastEventId`: the answer and `close()`, which
  // ends it; a refusal is thrown as its AgentError.
  async _openEvents(lastEventId, signal) {
    const controller = new AbortController();
    const onAbort = () => controller.abort(signal.reason);
    signal?.addEventListener('abort', onAbort, { once: true });
    const close = () => {
      controller.abort();
      signal?.removeEventListener('abort', onAbort);
    };
    try {
      const headers = { Accept: 'text/event-stream' };
      if (lastEventId) headers['Last-Event-ID'] = lastEventId;
      const res = await this._fetch('/v1/events', { method: 'GET', headers, signal: controller.signal }, true);
      if (!res.ok) throw await this._errorOf(res);
      return { res, close };
    } catch (e) {
      close();
      throw e;
    }
  }

  // The events of one open stream ({event, data, id}) until it ends or breaks, or
  // nothing (not even the agent's keep-alive comment) came for `idleTimeoutMs`: a
  // connection that died without a word.
  async *_readEvents(res, signal) {
    const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
    const parse = eventParser();
    let idle;
    const arm = () => {
      clearTimeout(idle);
      idle = setTimeout(() => reader.cancel().catch(() => {}), this.idleTimeoutMs);
    };
    try {
      for (;;) {
        arm();
        let chunk;
        try {
          chunk = await reader.read();
        } catch {
          if (signal?.aborted) throw signal.reason;
          return;  // the connection broke
        }
        if (chunk.done) return;
        yield* parse(chunk.value);
      }
    } finally {
      clearTimeout(idle);
      reader.cancel().catch(() => {});
    }
  }

  // One fetch with the token, the local-network option and the time-out; network
  // failures become AgentUnreachableError (or CertificateNotAcceptedError).
  async _fetch(path, init, stream = false, auth = true, timeoutMs = this.timeoutMs) {
    const headers = { ...(init.headers ?? {}) };
    if (auth) {
      const token = await this.token();
      if (token) headers.Authorization = `Bearer ${token}`;
    }
    const space = addressSpaceOf(this.url);
    const request = { ...init, headers, cache: 'no-store' };
    if (space !== 'public' && supportsTargetAddressSpace(space)) request.targetAddressSpace = space;
    const controller = new AbortController();
    const outer = init.signal;
    const onAbort = () => controller.abort(outer.reason);
    outer?.addEventListener('abort', onAbort, { once: true });
    // A stream stays open: only its start is timed.
    const timer = setTimeout(() => controller.abort(new Error('timeout')), timeoutMs);
    request.signal = controller.signal;
    const url = this.url + path;
    try {
      return await this.fetch(url, request);
    } catch (e) {
      if (outer?.aborted) throw outer.reason;
      throw await this._networkError(url, e, controller.signal.aborted);
    } finally {
      clearTimeout(timer);
      if (!stream) outer?.removeEventListener('abort', onAbort);
    }
  }

  async _networkError(url, cause, timedOut) {
    const u = new URL(url);
    const code = cause?.cause?.code ?? cause?.code;
    const inBrowser = typeof window === 'object' && typeof document === 'object';
    const space = addressSpaceOf(url);
    // Only a secure context asks the user; elsewhere the state says nothing.
    if (inBrowser && globalThis.isSecureContext && space !== 'public' &&
        (await localNetworkPermission(space)) === 'denied') {
      return new LocalNetworkDeniedError(
        `this browser does not let the page reach ${u.origin}: allow this site to access devices on the local network in its site settings`,
        { url, cause });
    }
    if (u.protocol === 'https:' && (CERTIFICATE_CODES.has(code) || (inBrowser && !timedOut))) {
      const open = u.origin + '/';
      return new CertificateNotAcceptedError(
        `could not reach ${u.origin} over HTTPS: open ${open} once in this browser and accept its certificate`,
        { url, cause }, open);
    }
    const why = timedOut ? 'no answer in time' : (code ? String(code) : cause?.message ?? 'network error');
    return new AgentUnreachableError(`could not reach the print agent at ${u.origin}: ${why}`, { url, cause });
  }

  // The error of a refusal. `pairing`: the answer of POST /v1/pair, whose 401 is a
  // wrong code, not a missing token.
  async _errorOf(res, { pairing = false } = {}) {
    let body = null;
    let agentMessage = '';
    const text = await res.text().catch(() => '');
    if ((res.headers.get('Content-Type') ?? '').includes('application/json')) {
      try {
        body = JSON.parse(text);
        agentMessage = typeof body?.message === 'string' ? body.message : '';
      } catch { body = null; }
    }
    const init = { status: res.status, url: res.url || this.url, agentMessage, body };
    const message = agentMessage || `HTTP ${res.status}${text ? ': ' + text.trim().slice(0, 200) : ''}`;
    if (res.status === 401 && pairing) return new AgentError(message, { ...init, reason: 'wrong-code' });
    if (res.status === 401) {
      // The agent does not know this token (unpaired on the agent, or another pairing of
      // this client id replaced it): keep no stale token.
      if (agentMessage === 'unauthorized') await this.forgetToken();
      return new NotPairedError(message, init);
    }
    if (res.status === 429) {
      const header = Number.parseInt(res.headers.get('Retry-After') ?? '', 10);
      const seconds = Number.isInteger(body?.retryAfterSeconds) ? body.retryAfterSeconds
        : Number.isFinite(header) ? header : 60;
      return new TooManyAttemptsError(message, init, seconds);
    }
    return new AgentError(message, init);
  }

  async _request(method, path, { body, retries = this.retries, auth = true, timeoutMs } = {}) {
    const init = { method, headers: {} };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    for (let attempt = 0; ; attempt++) {
      let res;
      try {
        res = await this._fetch(path, init, false, auth, timeoutMs ?? this.timeoutMs);
      } catch (e) {
        if (attempt < retries && e instanceof AgentUnreachableError && !(e instanceof CertificateNotAcceptedError)) {
          await sleep(this.retryDelayMs * (attempt + 1));
          continue;
        }
        throw e;
      }
      if (res.ok) {
        const text = await res.text();
        return text ? JSON.parse(text) : null;
      }
      const error = await this._errorOf(res, { pairing: method === 'POST' && path === '/v1/pair' });
      if (attempt < retries && TRANSIENT_STATUSES.has(res.status)) {
        await sleep(this.retryDelayMs * (attempt + 1));
        continue;
      }
      throw error;
    }
  }
}

export default PrintAgent;
