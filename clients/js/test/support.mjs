// Test support: the real agent in a private data directory, a TCP sink standing in
// for a raw printer, free ports, and waiting for conditions.

import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

// The agent: PLOVEX_AGENT_BIN, else the one of the repository's build tree.
const builtAgent = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../../build/bin/plovex-print-agent-service');
export const agentBin = process.env.PLOVEX_AGENT_BIN || (fs.existsSync(builtAgent) ? builtAgent : '');

export function freePort(host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, host, () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

/** A stand-in CUPS scheduler on loopback that takes connections and closes them: an
 *  agent pointed at it (CUPS_SERVER) finds the printing system running and learns
 *  nothing from it, and `lpstat` finds no printer. */
export function startSchedulerStandIn() {
  const server = net.createServer((s) => s.destroy());
  return new Promise((resolve, reject) => {
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => resolve({
      address: `127.0.0.1:${server.address().port}`,
      close: () => new Promise((r) => server.close(r)),
    }));
  });
}

/** Resolves once `fn` returns a truthy value (polled every 25 ms), else fails after
 *  `timeoutMs` with `what`. */
export async function eventually(fn, what, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 25));
  }
}

/** The real agent on 127.0.0.1:<free port> with its own data directory and a
 *  printing system without printers (a stand-in scheduler), or with `printing: false`
 *  none at all (the scheduler is not running). `origins`: its trusted origins.
 *  `stop()` ends it (SIGTERM, a clean stop) and removes its directory; `restart()`
 *  stops it and starts it again on the same port and directory, `kill()` and `start()`
 *  do the two halves. */
export async function startAgent({ origins = [], printing = true } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'plovex-js-'));
  const port = await freePort();
  const scheduler = printing ? await startSchedulerStandIn() : null;
  const env = {
    PATH: process.env.PATH, HOME: home, TMPDIR: home, XDG_CONFIG_HOME: path.join(home, 'config'),
    PLOVEX_AGENT_LISTEN: `127.0.0.1:${port}`,
    CUPS_SERVER: scheduler ? scheduler.address : path.join(home, 'no-cups.sock'),
  };
  if (origins.length) env.PLOVEX_AGENT_ALLOWED_ORIGINS = origins.join(',');
  const url = `http://127.0.0.1:${port}`;
  let child = null;
  const start = async () => {
    const c = spawn(agentBin, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    child = c;
    let stderr = '';
    c.stderr.on('data', (d) => (stderr += d));
    await eventually(async () => {
      if (c.exitCode !== null) throw new Error('agent exited: ' + stderr);
      try { return (await fetch(url + '/v1/health')).ok; } catch { return false; }
    }, 'the agent to answer');
  };
  const kill = async () => {
    if (child && child.exitCode === null) {
      const gone = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      await gone;
    }
  };
  await start();
  return {
    url,
    port,
    /** The current pairing code (this computer sees it). */
    code: async () => (await (await fetch(url + '/v1/health')).json()).pairingCode,
    start,
    kill,
    restart: async () => { await kill(); await start(); },
    stop: async () => {
      await kill();
      if (scheduler) await scheduler.close();
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

// The status queries of label and receipt printers, and a ready printer's answers:
// ZPL "~HS" (three STX ... ETX CR LF strings), ESC/POS DLE EOT 1, 2, 4 (0x12 each).
const ZPL_READY = '\x02030,0,0,1245,000,0,0,0,000,0,0,0\x03\r\n\x02000,0,0,0,0,2,4,0,00000000,1,000\x03\r\n\x021234,0\x03\r\n';
function statusAnswer(bytes) {
  let answer = '';
  for (let i = 0; i < bytes.length;) {
    if (bytes.toString('latin1', i, i + 3) === '~HS') { answer += ZPL_READY; i += 3; continue; }
    if (bytes[i] === 0x10 && bytes[i + 1] === 0x04 && [1, 2, 4].includes(bytes[i + 2])) { answer += '\x12'; i += 3; continue; }
    if (bytes.length - i < 3 && (bytes[i] === 0x7e || bytes[i] === 0x10)) break;  // the rest may follow
    return null;  // not only status queries
  }
  return answer;
}

/** A raw TCP printer on loopback: keeps what each connection carried; answers status
 * queries as a ready printer on connections that carry nothing else (not kept). */
export function startSink(port = 0, host = '127.0.0.1') {
  const received = [];
  const sockets = new Set();
  const server = net.createServer((s) => {
    sockets.add(s);
    const chunks = [];
    let answered = 0;  // bytes of the query answers written so far
    let job = false;   // the connection carried more than status queries
    s.on('data', (d) => {
      chunks.push(d);
      if (job) return;
      const answer = statusAnswer(Buffer.concat(chunks));
      job = answer === null;
      if (answer && answer.length > answered) { s.write(Buffer.from(answer.slice(answered), 'latin1')); answered = answer.length; }
    });
    s.on('close', () => {
      sockets.delete(s);
      const bytes = Buffer.concat(chunks);
      if (job || bytes.length === 0) received.push(bytes);
    });
    s.on('error', () => {});
  });
  return new Promise((resolve, reject) => {
    server.on('error', reject);
    server.listen(port, host, () => resolve({
      address: `${host}:${server.address().port}`,
      received,
      close: () => new Promise((r) => { for (const s of sockets) s.destroy(); server.close(r); }),
    }));
  });
}

/** A self-signed certificate for 127.0.0.1 made with openssl, or null without it. */
export function selfSignedCertificate(dir) {
  try {
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
      '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
      '-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem')], { stdio: 'ignore' });
  } catch {
    return null;
  }
  return { key: fs.readFileSync(path.join(dir, 'key.pem')), cert: fs.readFileSync(path.join(dir, 'cert.pem')) };
}
