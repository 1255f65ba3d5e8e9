// The client in headless Chromium against the real agent, from a page served on an
// address inside a network namespace this test makes (10.213.X.2, a "local" address
// for the browser), so that the browser's local-network rules apply to every call to
// the agent on 127.0.0.1 ("loopback"). The example page pairs, prints a receipt and a
// PDF to a raw TCP sink and keeps its token across a reload; the events iterator
// follows a print and a restart of the agent, and refusals carry their reasons; the
// packed client, installed with npm, works from a shop's page through an import map;
// an HTTPS agent whose certificate the browser has not accepted gives its own error.
// Every answer the pages get from the agent is checked against the API reference.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, afterEach, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';
import { agentBin, eventually, freePort, selfSignedCertificate, startAgent, startSink } from './support.mjs';
import { watchPage } from './reference.mjs';
import { json, startStub } from './stub_agent.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const packageRoot = path.resolve(here, '..');
const chromiumPath = process.env.PLOVEX_CHROMIUM || '/usr/bin/chromium';
// Screenshots, when run from the build tree.
const artifacts = process.env.PLOVEX_BINARY_DIR ? path.join(process.env.PLOVEX_BINARY_DIR, 'clients-js') : null;
const PAGE_PORT = 8080;  // inside the namespace: no other listener there
const SHOP_PORT = 8081;  // the shop's page with the installed package

function namespacesAvailable() {
  if (process.getuid?.() !== 0) return 'network namespaces need root';
  try {
    execFileSync('ip', ['netns', 'list'], { stdio: 'ignore' });
  } catch {
    return 'the ip command cannot list network namespaces';
  }
  return null;
}

// A network namespace joined to this one by a veth pair: 10.213.X.1 here, 10.213.X.2
// there. X is 251..254, apart from the C++ tests' namespaces (1..250).
function makeNamespace() {
  const id = String(process.pid % 100000);
  const ns = `plovex-js${id}`;
  const hostIf = `pvj${id}a`;
  const peerIf = `pvj${id}b`;
  const net = 251 + (process.pid % 4);
  const hostIp = `10.213.${net}.1`;
  const peerIp = `10.213.${net}.2`;
  const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const remove = () => {
    try { ip('netns', 'del', ns); } catch { /* not there */ }
    try { ip('link', 'del', hostIf); } catch { /* gone with the namespace */ }
  };
  remove();
  ip('netns', 'add', ns);
  try {
    ip('link', 'add', hostIf, 'type', 'veth', 'peer', 'name', peerIf);
    ip('link', 'set', peerIf, 'netns', ns);
    ip('addr', 'add', `${hostIp}/30`, 'dev', hostIf);
    ip('link', 'set', hostIf, 'up');
    ip('netns', 'exec', ns, 'ip', 'addr', 'add', `${peerIp}/30`, 'dev', peerIf);
    ip('netns', 'exec', ns, 'ip', 'link', 'set', peerIf, 'up');
    ip('netns', 'exec', ns, 'ip', 'link', 'set', 'lo', 'up');
  } catch (e) {
    remove();
    throw e;
  }
  return { ns, peerIp, remove };
}

// A folder (the package's by default) served from inside the namespace (or, without
// `ns`, here).
async function servePages(ns, host, port = PAGE_PORT, root = packageRoot) {
  const server = [process.execPath, path.join(here, 'page_server.mjs'), host, String(port), root];
  const [command, ...args] = ns ? ['ip', 'netns', 'exec', ns, ...server] : server;
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (out += d));
  await eventually(() => {
    if (child.exitCode !== null) throw new Error('page server exited: ' + out);
    return out.includes('ready');
  }, 'the page server');
  return {
    origin: `http://${host}:${port}`,
    stop: async () => {
      if (child.exitCode !== null) return;
      const gone = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      await gone;
    },
  };
}

// Playwright starts Chromium with a fresh profile directory of its own each time.
function launch() {
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// Records the address space each fetch of the page asked for.
function recordFetches() {
  window.__fetches = [];
  const original = window.fetch;
  window.fetch = function (input, init) {
    window.__fetches.push({ url: String(input), space: init?.targetAddressSpace ?? null });
    return original.call(this, input, init);
  };
}

const skipReason = !agentBin ? 'PLOVEX_AGENT_BIN not set' : namespacesAvailable();
if (skipReason) console.log(`# SKIP browser tests from a namespace page: ${skipReason}`);

describe('in Chromium, from a page on a local address', { skip: skipReason ?? false }, () => {
  let net, pages, shopPages, shopDir, agent, sink, browser, tlsDir, tlsStub;
  // What the pages got from the agent that the API reference does not describe.
  const problems = [];
  afterEach(() => assert.deepEqual(problems.splice(0), [], 'answers the API reference does not describe'));
  before(async () => {
    if (artifacts) fs.mkdirSync(artifacts, { recursive: true });
    net = makeNamespace();
    shopDir = fs.mkdtempSync(path.join(os.tmpdir(), 'plovex-js-shop-'));
    [pages, shopPages] = await Promise.all([servePages(net.ns, net.peerIp), servePages(net.ns, net.peerIp, SHOP_PORT, shopDir)]);
    [agent, sink, browser] = await Promise.all([startAgent({ origins: [pages.origin, shopPages.origin] }), startSink(), launch()]);
  });
  after(async () => {
    await Promise.all([browser?.close(), agent?.stop(), sink?.close(), pages?.stop(), shopPages?.stop(), tlsStub?.close()]);
    net?.remove();
    for (const dir of [tlsDir, shopDir]) if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });
  // A browser context whose calls to the agent are checked against the reference.
  const checkedContext = async (options) => {
    const context = await browser.newContext(options);
    await watchPage(context, agent.url, problems);
    return context;
  };

  test('the example page pairs, prints a receipt and a PDF, and stays paired', async () => {
    const context = await checkedContext();
    const page = await context.newPage();
    await page.addInitScript(recordFetches);
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    const logText = () => page.textContent('#log');
    const waitLog = (want) => page.waitForFunction((w) => document.getElementById('log').textContent.includes(w), want, { timeout: 30000 })
      .catch(async () => assert.fail(`log never showed "${want}":\n${await logText()}`));

    await page.goto(pages.origin + '/examples/receipt-and-pdf.html');
    assert.equal(await page.evaluate(() => window.isSecureContext), false, 'a plain http page on a LAN address');
    await page.fill('#agent', agent.url);
    await page.click('#connect');
    await waitLog('Not paired yet');
    const code = await agent.code();
    await page.fill('#code', code);
    await page.click('#pair');
    await waitLog('Paired. 0 printer(s).');
    await page.fill('#address', sink.address);

    await page.click('#receipt');
    await waitLog('Receipt: completed');
    await eventually(() => sink.received.length === 1, 'the receipt at the printer');
    assert.deepEqual([...sink.received[0].subarray(0, 2)], [0x1b, 0x40]);
    assert.match(sink.received[0].toString('latin1'), /Plovex Coffee[\s\S]*Total {13}4\.30/);
    assert.deepEqual([...sink.received[0].subarray(-3)], [0x1d, 0x56, 0x00]);

    await page.click('#pdf');
    await waitLog('PDF: completed');
    await eventually(() => sink.received.length === 2, 'the PDF at the printer');
    const pdf = sink.received[1].toString('latin1');
    assert.match(pdf, /^%PDF-1\.4\n[\s\S]*\(Hello from Plovex\) Tj[\s\S]*%%EOF\n$/);
    // The cross-reference table points at each object.
    const offsets = [...pdf.matchAll(/^(\d{10}) 00000 n $/gm)].map((m) => Number(m[1]));
    offsets.forEach((o, i) => assert.equal(pdf.slice(o, o + `${i + 1} 0 obj`.length), `${i + 1} 0 obj`));
    if (artifacts) await page.screenshot({ path: path.join(artifacts, 'example-printed.png'), fullPage: true });

    // One token for this agent URL, in localStorage: a reload is still paired.
    const stored = await page.evaluate((u) => localStorage.getItem('plovex-print-agent:token:' + u), agent.url);
    assert.match(stored, /^[0-9a-f]{64}$/);
    const fetches = await page.evaluate(() => window.__fetches);
    await page.reload();
    await page.fill('#agent', agent.url);
    await page.click('#connect');
    await waitLog('Paired. 0 printer(s).');

    // Every call to the agent named the loopback address space.
    fetches.push(...await page.evaluate(() => window.__fetches));
    assert.ok(fetches.length >= 8, JSON.stringify(fetches));
    for (const f of fetches) {
      assert.ok(f.url.startsWith(agent.url + '/'), f.url);
      assert.equal(f.space, 'loopback', f.url);
    }
    // The browser does check it: a call that names the wrong space is refused.
    const refused = await page.evaluate(async (u) => {
      try { await fetch(u + '/v1/health', { targetAddressSpace: 'local' }); return false; } catch { return true; }
    }, agent.url);
    assert.equal(refused, true, 'a loopback agent fetched as "local" must be refused');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('events and refusals in the page: a print followed, a restart of the agent, the reasons', async () => {
    const context = await checkedContext();
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(pages.origin + '/examples/receipt-and-pdf.html');
    const reasons = await page.evaluate(async ({ url, code, address }) => {
      const { PrintAgent } = await import('/src/index.js');
      const agent = new PrintAgent(url, { retryDelayMs: 50, maxRetryDelayMs: 200, offlineAfterMs: 300 });
      const reasonOf = (call) => call().then(() => 'resolved', (e) => `${e.name} ${e.status} ${e.reason}`);
      const wrong = code === '000000' ? '111111' : '000000';
      const out = {
        print: await reasonOf(() => agent.print({ data: 'x', contentType: 'escpos', address })),
        pair: await reasonOf(() => agent.pair(wrong)),
      };
      await agent.pair(code);
      // Every event the page sees, as it comes.
      window.seen = [];
      (async () => {
        for await (const ev of agent.events()) window.seen.push(ev.type === 'job' ? `job ${ev.job.state}` : ev.type === 'connection' ? ev.state : ev.type);
      })().catch((e) => window.seen.push(`ended: ${e}`));
      while (!window.seen.includes('connected')) await new Promise((r) => setTimeout(r, 20));
      const job = await agent.print({ data: 'from the page', contentType: 'escpos', address });
      while (!window.seen.includes('job completed')) await new Promise((r) => setTimeout(r, 20));
      Object.assign(out, {
        job: await reasonOf(() => agent.job('no-such-job')),
        contentType: await reasonOf(() => agent.print({ data: 'x', contentType: 'postscript', address })),
        retry: await reasonOf(() => agent.retry(job.id)),
        size: await reasonOf(() => agent.print({ payloadBase64: 'AAAA'.repeat(16 * 1024 * 1024 / 3 + 1), contentType: 'zpl', address })),
      });
      return out;
    }, { url: agent.url, code: await agent.code(), address: sink.address });
    assert.deepEqual(reasons, {
      print: 'NotPairedError 401 not-paired', pair: 'AgentError 401 wrong-code', job: 'AgentError 404 not-found',
      contentType: 'AgentError 400 invalid', retry: 'AgentError 409 conflict', size: 'AgentError 413 too-large',
    });
    const seen = () => page.evaluate(() => window.seen);
    assert.deepEqual(await seen(), ['connected', 'job queued', 'job processing', 'job completed']);
    assert.deepEqual(sink.received.at(-1), Buffer.from('from the page'));

    // The agent stops and stays away, then comes back as a new run.
    await agent.kill();
    await eventually(async () => (await seen()).includes('offline'), 'the page to see the agent offline');
    await agent.start();
    await eventually(async () => (await seen()).length === 8, 'the page to see the agent again');
    assert.deepEqual((await seen()).slice(4), ['reconnecting', 'offline', 'connected', 'reset']);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the packed client, installed with npm, works from a page through an import map', async () => {
    // As the guide has it: npm install ./plovex-print-agent-<version>.tgz, then a page
    // without a bundler.
    const { version } = JSON.parse(fs.readFileSync(path.join(packageRoot, 'package.json'), 'utf8'));
    const dist = fs.mkdtempSync(path.join(os.tmpdir(), 'plovex-js-dist-'));
    try {
      const npm = (args, cwd) => execFileSync('npm', [...args, '--no-audit', '--no-fund', '--loglevel=error'], { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
      npm(['pack', '--pack-destination', dist], packageRoot);
      const tarball = path.join(dist, `plovex-print-agent-${version}.tgz`);
      assert.ok(fs.existsSync(tarball), `npm pack made ${fs.readdirSync(dist)}`);
      fs.writeFileSync(path.join(shopDir, 'package.json'), '{"name": "shop", "private": true}\n');
      npm(['install', tarball], shopDir);
      const installed = path.join(shopDir, 'node_modules/@plovex/print-agent');
      assert.deepEqual(fs.readdirSync(path.join(installed, 'src')).sort(), ['index.d.ts', 'index.js']);
      fs.writeFileSync(path.join(shopDir, 'index.html'), `<!doctype html>
<meta charset="utf-8">
<title>Shop</title>
<script type="importmap">
{ "imports": { "@plovex/print-agent": "/node_modules/@plovex/print-agent/src/index.js" } }
</script>
<script type="module">
import { PrintAgent } from '@plovex/print-agent';
window.printLabel = async (port, code, address) => {
  const agent = await PrintAgent.find({ port });
  await agent.pair(code);
  const job = await agent.print({ address, contentType: 'zpl', data: '^XA^FO50,50^FDShop^FS^XZ' });
  return (await agent.follow(job.id)).state;
};
</script>
`);
      const context = await checkedContext();
      const page = await context.newPage();
      await page.goto(shopPages.origin + '/index.html');
      await page.waitForFunction(() => typeof window.printLabel === 'function');
      const before = sink.received.length;
      assert.equal(await page.evaluate(([p, c, a]) => window.printLabel(p, c, a), [agent.port, await agent.code(), sink.address]), 'completed');
      await eventually(() => sink.received.length > before, 'the label at the printer');
      assert.equal(sink.received.at(-1).toString(), '^XA^FO50,50^FDShop^FS^XZ');
      await context.close();
    } finally {
      fs.rmSync(dist, { recursive: true, force: true });
    }
  });

  test('an HTTPS agent whose certificate is not accepted yet names the address to open', async (t) => {
    tlsDir = fs.mkdtempSync(path.join(os.tmpdir(), 'plovex-js-tls-'));
    const certificate = selfSignedCertificate(tlsDir);
    if (!certificate) return t.skip('openssl is missing');
    tlsStub = await startStub({ tls: certificate });
    const cors = (req, res) => {
      res.setHeader('Access-Control-Allow-Origin', req.headers.origin ?? '*');
      res.setHeader('Access-Control-Allow-Private-Network', 'true');
      res.setHeader('Access-Control-Allow-Headers', 'Authorization, Content-Type');
    };
    tlsStub.routes.set('OPTIONS /v1/health', (req, res) => { cors(req, res); res.writeHead(204); res.end(); });
    tlsStub.routes.set('GET /v1/health', (req, res) => { cors(req, res); json(res, 200, { agent: 'plovex-print-agent', status: 'ok' }); });

    const find = async (url) => {
      const { PrintAgent } = await import('/src/index.js');
      try {
        const found = await PrintAgent.find({ loopback: false, lanAddresses: [url] });
        return { found: found.url };
      } catch (e) {
        return { name: e.name, openUrl: e.openUrl, message: e.message };
      }
    };
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(pages.origin + '/examples/receipt-and-pdf.html');
    const refused = await page.evaluate(find, tlsStub.url);
    assert.equal(refused.name, 'CertificateNotAcceptedError', JSON.stringify(refused));
    assert.equal(refused.openUrl, tlsStub.url + '/');
    assert.match(refused.message, /once in this browser/);
    await context.close();

    // Once the certificate is accepted, the same call finds the agent.
    const accepted = await browser.newContext({ ignoreHTTPSErrors: true });
    const p = await accepted.newPage();
    await p.goto(pages.origin + '/examples/receipt-and-pdf.html');
    assert.deepEqual(await p.evaluate(find, tlsStub.url), { found: tlsStub.url });
    await accepted.close();
  });

  test('a denied local-network permission gives its own error', async () => {
    // A page on this computer is a secure context, where the permission can be set.
    const local = await servePages(null, '127.0.0.1', await freePort());
    const closed = await freePort();
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      await page.goto(local.origin + '/examples/receipt-and-pdf.html');
      const reach = (url) => import('/src/index.js').then(({ PrintAgent }) => new PrintAgent(url, { retries: 0 }).health())
        .then(() => 'answered', (e) => e.name);
      assert.equal(await page.evaluate(reach, `http://127.0.0.1:${closed}`), 'AgentUnreachableError');
      // The user says no (set in every context: the test's is among them).
      const cdp = await browser.newBrowserCDPSession();
      const { browserContextIds } = await cdp.send('Target.getBrowserContexts');
      for (const browserContextId of browserContextIds) {
        await cdp.send('Browser.setPermission', {
          permission: { name: 'loopback-network' }, setting: 'denied', origin: local.origin, browserContextId,
        });
      }
      assert.equal(await page.evaluate(() => navigator.permissions.query({ name: 'loopback-network' }).then((p) => p.state)), 'denied');
      assert.equal(await page.evaluate(reach, `http://127.0.0.1:${closed}`), 'LocalNetworkDeniedError');
    } finally {
      await context.close();
      await local.stop();
    }
  });
});
