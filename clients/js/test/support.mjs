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

/** A raw TCP printer: keeps what each connection sent. */
export function startSink(port = 0, host = '127.0.0.1') {
  const received = [];
  const sockets = new Set();
  const server = net.createServer((s) => {
    sockets.add(s);
    const chunks = [];
    s.on('data', (d) => chunks.push(d));
    s.on('close', () => { sockets.delete(s); received.push(Buffer.concat(chunks)); });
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
