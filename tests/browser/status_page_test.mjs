// The status page in headless Chromium: once against the real agent binary (including
// switching sharing on and off, and the Jobs view printing to a TCP printer on loopback) and
// once against a stub API with canned answers (paired apps, printers, test buttons, the
// settings switch in all its outcomes, the Jobs view fed by a stub event stream). Screenshots of
// every tab go to $PLOVEX_BINARY_DIR/browser/.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';
import { onePagePdf, startPrintFixture } from './print_fixture.mjs';
import { startSchedulerStandIn } from '../../clients/js/test/support.mjs';
import { startStub } from './stub_agent.mjs';

const agentBin = process.env.PLOVEX_AGENT_BIN;
const artifacts = path.join(process.env.PLOVEX_BINARY_DIR || 'build', 'browser');
const chromiumPath = process.env.PLOVEX_CHROMIUM || '/usr/bin/chromium';
const TABS = ['Status', 'Pairing', 'Printers', 'Jobs', 'Settings'];
const WINDOW = { width: 440, height: 620 };  // the tray app's status window
const PHONE = { width: 390, height: 844 };

fs.mkdirSync(artifacts, { recursive: true });

let browser;
before(async () => {
  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});
after(async () => { await browser?.close(); });

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

async function startAgent(extraEnv = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'plovex-browser-'));
  // A printing system without printers: the scheduler runs (a stand-in that tells
  // nothing) and lpstat finds no queue.
  const scheduler = await startSchedulerStandIn();
  // A port free a moment ago may be taken meanwhile (other tests run beside this one):
  // then another.
  let child, url, stderr;
  for (let attempt = 0; !url; attempt++) {
    const port = await freePort();
    const env = {
      PATH: process.env.PATH, HOME: home, TMPDIR: home, PLOVEX_AGENT_LISTEN: `127.0.0.1:${port}`,
      CUPS_SERVER: scheduler.address, ...extraEnv,
    };
    child = spawn(agentBin, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    stderr = '';
    child.stderr.on('data', (d) => (stderr += d));
    for (let i = 0; i < 100; i++) {
      try {
        const r = await fetch(`http://127.0.0.1:${port}/v1/health`);
        if (r.ok) { url = `http://127.0.0.1:${port}`; break; }
      } catch { /* not listening yet */ }
      if (child.exitCode !== null) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    if (!url && (attempt === 2 || !/is in use/.test(stderr))) {
      if (child.exitCode === null) child.kill('SIGKILL');
      await scheduler.close();
      throw new Error('agent exited: ' + stderr);
    }
  }
  return {
    url,
    home,
    // The agent stops cleanly (it writes its job store and log on the way out): its
    // folder goes once it has exited.
    stop: async () => {
      if (child.exitCode === null) {
        const gone = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await gone;
      }
      await scheduler.close();
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

async function openPage(base, viewport = WINDOW) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const foreign = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.protocol !== 'data:' && u.origin !== base) foreign.push(r.url());
  });
  return { context, page, foreign };
}

const text = (page, sel) => page.$eval(sel, (e) => e.textContent);

async function waitText(page, sel, want, timeout = 10000) {
  try {
    await page.waitForFunction(([s, w]) => document.querySelector(s)?.textContent === w,
      [sel, want], { timeout, polling: 50 });
  } catch {
    assert.equal(await text(page, sel), want, `${sel} never showed the expected text`);
  }
}

async function selectTab(page, name) {
  await page.click(`[role=tab]:text-is("${name}")`);
}

async function shownPanels(page) {
  return page.$$eval('[role=tabpanel]', (ps) => ps.filter((p) => !p.hidden).map((p) => p.id));
}

async function screenshotTabs(page, prefix) {
  for (const name of TABS) {
    await selectTab(page, name);
    await page.screenshot({ path: path.join(artifacts, `${prefix}-${name.toLowerCase()}.png`), fullPage: true });
  }
  await selectTab(page, 'Status');
}

function listTexts(page, sel) {
  return page.$$eval(sel + ' > li', (lis) => lis.map((li) => li.textContent));
}

// The Jobs view's rows: id -> [state word, buttons].
function jobRows(page) {
  return page.$$eval('#jobs > li[data-id]', (lis) => Object.fromEntries(lis.map((li) => [li.dataset.id,
    [li.querySelector('.state').textContent, [...li.querySelectorAll('button')].map((b) => b.textContent)]])));
}

// The Jobs view's words: id -> [label, sentence].
function jobWords(page) {
  return page.$$eval('#jobs > li[data-id]', (lis) => Object.fromEntries(lis.map((li) => [li.dataset.id,
    [li.querySelector('.state').textContent, li.querySelector('.words')?.textContent ?? '']])));
}

// The Printers tab's rows: [name, tags, state in words].
function printerRows(page) {
  return page.$$eval('#printers > li[data-id]', (lis) => lis.map((li) => [
    li.querySelector('.name').firstChild.textContent,
    [...li.querySelectorAll('.tag')].map((t) => t.textContent),
    li.querySelector('.printer-words')?.textContent ?? '']));
}

async function waitJob(page, id, word, buttons, timeout = 10000) {
  try {
    await page.waitForFunction(([i, w, bs]) => {
      const li = [...document.querySelectorAll('#jobs > li')].find((l) => l.dataset.id === i);
      return li && li.querySelector('.state').textContent === w &&
        [...li.querySelectorAll('button')].map((b) => b.textContent).join() === bs.join();
    }, [id, word, buttons], { timeout, polling: 50 });
  } catch {
    assert.deepEqual((await jobRows(page))[id], [word, buttons], `job ${id} never showed as expected`);
  }
}

// A raw TCP printer on 127.0.0.1: `read` false accepts and never reads (a stalled printer).
function startPrinter(port = 0, read = true) {
  const received = [];
  const sockets = new Set();
  const server = net.createServer((sock) => {
    sockets.add(sock);
    sock.on('close', () => sockets.delete(sock));
    sock.on('error', () => {});
    if (!read) { sock.pause(); return; }
    const chunks = [];
    sock.on('data', (d) => chunks.push(d));
    sock.on('end', () => { received.push(Buffer.concat(chunks).toString()); sock.end(); });
  });
  return new Promise((resolve, reject) => {
    server.on('error', reject);
    server.listen(port, '127.0.0.1', () => resolve({
      port: server.address().port, received,
      close: () => new Promise((r) => { for (const s of sockets) s.destroy(); server.close(r); }),
    }));
  });
}

describe('status page on the real agent', { skip: !agentBin && 'PLOVEX_AGENT_BIN not set' }, () => {
  let agent, health;
  before(async () => {
    agent = await startAgent();
    health = await (await fetch(agent.url + '/v1/health')).json();
  });
  after(async () => { await agent?.stop(); });

  test('header, status rows, tabs, pairing, printers, settings switch on and off', async () => {
    const { context, page, foreign } = await openPage(agent.url);
    // Hold the first health answer to see the page before it.
    let release;
    const held = new Promise((r) => (release = r));
    await page.route('**/v1/health', async (route) => { await held; await route.continue(); }, { times: 1 });
    await page.goto(agent.url + '/');
    assert.equal(await page.title(), 'Plovex Print Agent');
    assert.equal(await text(page, 'h1'), 'Plovex Print Agent');
    assert.equal(await text(page, '#subtitle'), 'Checking this computer…');
    release();
    const platform = { darwin: 'macOS', linux: 'Linux' }[health.platform] || health.platform;
    await waitText(page, '#subtitle', `${platform} · Ready to pair`);
    await waitText(page, '#state', 'Running');
    assert.equal(await text(page, '#version'), health.version);
    assert.deepEqual(
      await page.$$eval('.row', (rows) => rows.map((r) => [r.querySelector('dt').textContent, r.querySelector('dd').textContent])),
      [['State', 'Running'], ['Version', health.version], ['This computer', 'Yes — jobs stay here'], ['Paired apps', '0']]);

    // Tabs: exactly one panel, the chosen button marked.
    assert.deepEqual(await shownPanels(page), ['panel-status']);
    for (const name of TABS) {
      await selectTab(page, name);
      assert.deepEqual(await shownPanels(page), [`panel-${name.toLowerCase()}`]);
      assert.deepEqual(await page.$$eval('[role=tab][aria-selected=true]', (ts) => ts.map((t) => t.textContent)), [name]);
    }
    // Keyboard: arrows move between tabs, focus is visible.
    await page.focus('#tab-settings');
    await page.keyboard.press('ArrowRight');
    assert.deepEqual(await shownPanels(page), ['panel-status']);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'tab-status');
    await page.keyboard.press('End');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'tab-settings');
    assert.equal(await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), 'solid');

    // Pairing: the page runs on this computer, so it sees the code.
    await selectTab(page, 'Pairing');
    assert.match(await text(page, '#panel-pairing'), /Enter this code in any Plovex app on this network\. It changes after the next pairing\./);
    assert.match(health.pairingCode, /^[0-9]{6}$/);
    assert.equal((await text(page, '#code')).replace(/\s/g, ''), health.pairingCode);
    assert.equal(await text(page, '#pairings-title'), 'Paired apps');
    assert.deepEqual(await listTexts(page, '#pairings'), ['None yet']);

    // Printers: this computer has no print queue here.
    await waitText(page, '#printers', 'No printers on this computer');

    // Settings: the switch really saves. On, the agent shares (health says so and
    // the https addresses are listed); off again, only this computer.
    await selectTab(page, 'Settings');
    assert.equal(await page.isChecked('#share'), false);
    const offHelp = 'Only this computer can print until you turn sharing on.';
    assert.equal(await text(page, '#share-help'), offHelp);
    await page.focus('#share');
    await page.keyboard.press('Space');
    await waitText(page, '#share-help',
      'On another device, open the https address once, continue past the warning, then enter the pairing code in the app.');
    assert.equal(await page.isChecked('#share'), true);
    assert.equal(await page.isVisible('#share-error'), false);
    let shared = await (await fetch(agent.url + '/v1/health')).json();
    assert.equal(shared.lanShareEnabled, true);
    for (const u of shared.lanHttpsURLs ?? []) assert.match(await text(page, '#addresses'), new RegExp(u.replace(/\./g, '\\.')));
    await page.screenshot({ path: path.join(artifacts, 'agent-settings-sharing-on.png'), fullPage: true });
    await page.click('#share');
    await waitText(page, '#share-help', offHelp);
    assert.equal(await page.isChecked('#share'), false);
    shared = await (await fetch(agent.url + '/v1/health')).json();
    assert.equal(shared.lanShareEnabled, false);

    await screenshotTabs(page, 'agent');
    assert.deepEqual(foreign, []);
    await context.close();
  });

  test('the Pairing tab lists a paired app and Remove unpairs it', async () => {
    const code = (await (await fetch(agent.url + '/v1/health')).json()).pairingCode;
    const paired = await fetch(agent.url + '/v1/pair', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ pairingCode: code, clientId: 'phone' }),
    });
    assert.equal(paired.status, 201);
    const { token } = await paired.json();
    const jobsWith = async () => (await fetch(agent.url + '/v1/jobs', { headers: { Authorization: `Bearer ${token}` } })).status;
    assert.equal(await jobsWith(), 200);

    const { context, page } = await openPage(agent.url);
    await page.goto(agent.url + '/');
    await waitText(page, '#clients', '1');
    await selectTab(page, 'Pairing');
    await waitText(page, '#pairings li .name', await page.$eval('#pairings li .name', (n) => n.textContent));
    assert.equal(await page.$eval('#pairings li .name', (n) => n.firstChild.textContent), 'phone');
    assert.equal(await page.$eval('#pairings li .meta', (n) => n.textContent), 'lan:phone');
    await page.click('#pairings button[aria-label="Remove phone"]');
    await waitText(page, '#pairings', 'None yet');
    await waitText(page, '#clients', '0');
    assert.equal(await jobsWith(), 401);
    await context.close();
  });
});

// What a page that is not the agent's own can do on this computer without the user: read
// the pairing code, pair with what it read (or, for an opaque origin, with the right
// code), switch LAN sharing on and read the pairings. Each answer as the page sees it
// ("blocked": the browser kept it from the page).
async function probeAgent(page, agentUrl, knownCode) {
  return page.evaluate(async ([url, known]) => {
    const out = {};
    const attempt = async (name, fn) => {
      try { out[name] = await fn(); } catch { out[name] = 'blocked'; }
    };
    let read;
    await attempt('health', async () => {
      read = (await (await fetch(url + '/v1/health')).json()).pairingCode;
      return read ? 'code' : 'no code';
    });
    const post = (path, body) => fetch(url + path, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
    await attempt('pair', async () => {
      const r = await post('/v1/pair', { pairingCode: known ?? read ?? '', clientId: 'intruder' });
      return `${r.status} ${(await r.json()).message ?? ''}`;
    });
    await attempt('settings', async () => (await post('/v1/settings', { lanShareEnabled: true })).status);
    await attempt('pairings', async () => (await fetch(url + '/v1/pairings')).status);
    return out;
  }, [agentUrl, knownCode]);
}

describe('pages that are not the agent\'s own, on the real agent', { skip: !agentBin && 'PLOVEX_AGENT_BIN not set' }, () => {
  let agent, site;
  before(async () => {
    agent = await startAgent();
    // A web page on another port of this computer; /framing shows the agent's page in
    // a frame the user barely sees, over a button of its own.
    site = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(req.url === '/framing'
        ? `<!doctype html><title>win a prize</title><iframe src="${agent.url}/" width="900" height="700" style="opacity:0.01"></iframe>`
        : '<!doctype html><title>another local page</title>');
    });
    await new Promise((r) => site.listen(0, '127.0.0.1', r));
  });
  after(async () => {
    await new Promise((r) => site?.close(r));
    await agent?.stop();
  });

  const unchanged = async () => {
    const health = await (await fetch(agent.url + '/v1/health')).json();
    assert.equal(health.clientCount, 0);
    assert.equal(health.lanShareEnabled, false);
    return health;
  };

  test('a page on another local port neither reads the code nor changes anything', async () => {
    const { context, page } = await openPage(agent.url);
    await page.goto(`http://127.0.0.1:${site.address().port}/`);
    assert.deepEqual(await probeAgent(page, agent.url), {
      health: 'no code', pair: '401 invalid pairing code', settings: 'blocked', pairings: 'blocked',
    });
    await unchanged();
    await context.close();
  });

  test('a page on another local port cannot show the agent\'s page in a frame and take the user\'s click', async () => {
    const { context, page } = await openPage(agent.url);
    await page.goto(`http://127.0.0.1:${site.address().port}/framing`);  // waits for the frame's load
    const framed = page.frames().find((f) => f.url().startsWith(agent.url));
    if (framed) {
      // The user's click, meant for the prize, lands on the hidden LAN sharing switch.
      await framed.click('#tab-settings');
      const answered = page.waitForResponse((r) => r.url() === agent.url + '/v1/settings');
      await framed.click('#share', { force: true });
      await answered;
    }
    assert.equal(framed, undefined, 'the agent\'s page was shown in the frame');
    await unchanged();
    await context.close();
  });

  test('a file:// page (origin "null") cannot pair even with the right code', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'plovex-file-page-'));
    const file = path.join(dir, 'page.html');
    fs.writeFileSync(file, '<!doctype html><title>a local file</title>');
    const { context, page } = await openPage(agent.url);
    await page.goto('file://' + file);
    const { pairingCode } = await unchanged();
    assert.deepEqual(await probeAgent(page, agent.url, pairingCode), {
      health: 'no code', pair: '403 pairing needs a web origin', settings: 'blocked', pairings: 'blocked',
    });
    const after = await unchanged();
    assert.equal(after.pairingCode, pairingCode);  // not used up
    const config = JSON.parse(fs.readFileSync(path.join(agent.home, '.config/Plovex/PrintAgent/config.json'), 'utf8'));
    assert.equal((config.allowedOrigins ?? []).includes('null'), false);
    await context.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });
});

describe('Jobs view on the real agent', { skip: !agentBin && 'PLOVEX_AGENT_BIN not set' }, () => {
  const token = 'browser-jobs-token';
  let agent;
  before(async () => { agent = await startAgent({ PLOVEX_AGENT_TOKEN: token }); });
  after(async () => { await agent?.stop(); });

  // TSPL: a language whose printers the agent never asks how they are, so the
  // printers here get the jobs only. `wait`: seconds the job waits for a printer that
  // is off (the agent's default when absent).
  const submit = async (id, port, text, wait) => {
    const r = await fetch(agent.url + '/v1/jobs', {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ id, clientId: 'browser-test', destination: 'tcp', address: `127.0.0.1:${port}`,
        contentType: 'tspl', payloadBase64: Buffer.from(text).toString('base64'), copies: 1,
        ...(wait === undefined ? {} : { waitForPrinterSeconds: wait }) }),
    });
    assert.equal(r.status, 202, await r.text());
  };
  const apiState = async (id) =>
    (await (await fetch(`${agent.url}/v1/jobs/${id}`, { headers: { Authorization: `Bearer ${token}` } })).json());
  const waitApiState = async (id, state) => {
    for (let i = 0; i < 300 && (await apiState(id)).state !== state; i++) await new Promise((r) => setTimeout(r, 50));
    assert.equal((await apiState(id)).state, state);
  };

  test('the job routes admit this computer\'s own page without a token, and no other origin', async () => {
    const port = new URL(agent.url).port;
    for (const [origin, status] of [
      [null, 200], [`http://127.0.0.1:${port}`, 200], [`http://localhost:${port}`, 200],
      // Another page of this computer is a page like any other: refused by the origin check.
      ['http://localhost:3000', 403], [`http://127.0.0.1:${Number(port) + 1}`, 403], ['https://shop.example', 403],
    ]) {
      const r = await fetch(agent.url + '/v1/jobs', { headers: origin ? { Origin: origin } : {} });
      assert.equal(r.status, status, `Origin ${origin}`);
    }
  });

  test('a failed job shows at once, Retry prints it, Cancel stops a stalled one', async () => {
    const { context, page, foreign } = await openPage(agent.url);
    await page.goto(agent.url + '/');
    await selectTab(page, 'Jobs');
    await waitText(page, '#jobs', 'No jobs yet');
    // The view follows the event stream: a change shows within a second.
    await waitText(page, '#jobs-live', 'Live');

    // Nothing listens on the printer's port yet, and the job does not wait for the
    // printer: it fails after its three attempts.
    const closed = await freePort();
    await submit('will-fail', closed, 'hello printer', 0);
    await waitApiState('will-fail', 'failed');
    await waitJob(page, 'will-fail', 'Failed', ['Retry'], 1000);
    // In words, without the socket address of the stored error.
    assert.deepEqual((await jobWords(page))['will-fail'],
      ['Failed', 'Not sent to the printer: the printer refused the connection']);
    assert.match((await apiState('will-fail')).error, /^dial tcp 127\.0\.0\.1:\d+: connect: connection refused$/);
    // Shown to the user: the failure no longer asks for attention.
    for (let i = 0; i < 100; i++) {
      const h = await (await fetch(agent.url + '/v1/health')).json();
      if (h.attention.failedJobs === 0) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    const health = await (await fetch(agent.url + '/v1/health')).json();
    assert.equal(health.attention.failedJobs, 0);
    assert.equal(health.queue.failed, 1);
    await page.screenshot({ path: path.join(artifacts, 'agent-jobs-failed.png'), fullPage: true });

    // The printer is there now: Retry prints the job.
    const printer = await startPrinter(closed);
    try {
      await page.click('#jobs li[data-id="will-fail"] button:text-is("Retry")');
      // A TCP printer took the bytes: the agent knows no more than that.
      await waitJob(page, 'will-fail', 'Sent', [], 3000);
      assert.deepEqual((await jobWords(page))['will-fail'], ['Sent', 'Sent to the printer']);
      assert.deepEqual(printer.received, ['hello printer']);
    } finally { await printer.close(); }

    // A printer that takes nothing: the job stays printing until it is cancelled.
    const stalled = await startPrinter(0, false);
    try {
      await submit('stalled', stalled.port, 'x'.repeat(12 << 20));
      await waitJob(page, 'stalled', 'Sending', ['Cancel'], 10000);
      await page.click('#jobs li[data-id="stalled"] button:text-is("Cancel")');
      await waitJob(page, 'stalled', 'Cancelled', ['Retry']);
      await waitApiState('stalled', 'cancelled');
    } finally { await stalled.close(); }
    assert.deepEqual(foreign, []);
    await context.close();
  });

  test('a job waiting for a printer that is off says so, and prints once it is on', async () => {
    const { context, page, foreign } = await openPage(agent.url);
    await page.goto(agent.url + '/');
    await selectTab(page, 'Jobs');
    await waitText(page, '#jobs-live', 'Live');
    const port = await freePort();
    await submit('waits', port, 'label while off');
    await waitJob(page, 'waits', 'Waiting', ['Cancel']);
    await page.waitForFunction((p) => {
      const line = document.querySelector('#jobs li[data-id="waits"] .device-side');
      return line && new RegExp(`^Waiting for the printer at 127\\.0\\.0\\.1:${p} \u2014 (next try in \\d+ s|trying now)$`)
        .test(line.textContent);
    }, port, { timeout: 10000 });
    assert.equal((await apiState('waits')).device.reasons[0], 'printer-unreachable');
    await page.screenshot({ path: path.join(artifacts, 'agent-jobs-waiting.png'), fullPage: true });
    const printer = await startPrinter(port);
    try {
      await waitApiState('waits', 'completed');
      for (let i = 0; i < 100 && printer.received.length === 0; i++) await new Promise((r) => setTimeout(r, 50));
      assert.deepEqual(printer.received, ['label while off']);
      await page.waitForFunction(() => !document.querySelector('#jobs li[data-id="waits"] .device-side'), null, { timeout: 5000 });
    } finally { await printer.close(); }
    assert.deepEqual(foreign, []);
    await context.close();
  });
});

describe('status page on a stub API', () => {
  let stub;
  before(async () => {
    let page = null;
    if (agentBin) {
      // The page exactly as the agent serves it.
      const agent = await startAgent();
      try { page = await (await fetch(agent.url + '/')).text(); } finally { await agent.stop(); }
    } else {
      page = fs.readFileSync(path.join(process.env.PLOVEX_SOURCE_DIR, 'src/agent/status_page.html'), 'utf8');
    }
    stub = await startStub(page);
  });
  after(() => stub?.close());

  test('paired apps, printers and test buttons', async () => {
    const { context, page, foreign } = await openPage(stub.url);
    await page.goto(stub.url + '/');
    await waitText(page, '#subtitle', 'macOS · Paired');
    assert.equal(await text(page, '#clients'), '2');

    await selectTab(page, 'Pairing');
    assert.equal(await text(page, '#code'), '482913');
    // Each paired app: its client id, origin and pairing time, and Remove.
    const pairings = () => page.$$eval('#pairings li', (lis) => lis.map((li) => [
      li.querySelector('.name').firstChild.textContent,
      li.querySelector('.meta')?.textContent ?? null,
      li.querySelector('time')?.getAttribute('datetime') ?? null,
      [...li.querySelectorAll('button')].map((b) => b.getAttribute('aria-label')),
    ]));
    assert.deepEqual(await pairings(), [
      ['shop', 'https://shop.example', '2025-03-04T10:11:12+01:00', ['Remove shop']],
      ['kiosk', 'lan:kiosk', '2025-03-05T08:00:00Z', ['Remove kiosk']],
      ['Unknown app', 'No web origin', null, []],
    ]);
    // A refused removal says why and keeps the app; a removal takes it off the list.
    stub.state.removeAnswers = { shop: [403, { message: 'pairings can only be changed on this computer' }] };
    await page.click('#pairings button[aria-label="Remove shop"]');
    await waitText(page, '#pairings li:nth-child(1) .note', 'pairings can only be changed on this computer');
    assert.equal(await page.isDisabled('#pairings button[aria-label="Remove shop"]'), false);
    await page.click('#pairings button[aria-label="Remove kiosk"]');
    await page.waitForFunction(() => document.querySelectorAll('#pairings li').length === 2, null, { timeout: 10000 });
    assert.deepEqual(stub.requests.filter((r) => r.method === 'DELETE').map((r) => r.url),
      ['/v1/pairings/shop', '/v1/pairings/kiosk']);
    stub.state.removeAnswers = {};
    // The code is drawn large.
    assert.ok(parseFloat(await page.$eval('#code', (e) => getComputedStyle(e).fontSize)) >= 30);

    await selectTab(page, 'Printers');
    await waitText(page, '#printers', 'No printers on this computer');
    stub.state.printers = [
      { id: 'Office', name: 'Office', isDefault: true, state: 'stopped', stateReasons: ['paused'], accepting: true,
        words: { label: 'Paused', text: 'Paused', attention: true } },
      { id: 'q2', name: '' },
      { id: 'Label/Zebra 1', name: 'Label', shareName: 'Shared Label', state: 'idle', stateReasons: [], accepting: true,
        words: { label: 'Ready', text: 'Ready' } },
      { id: 'Receipt', name: 'Receipt', shareName: 'Receipt', isRaw: true },
    ];
    stub.state.testAnswers = { 'Label/Zebra 1': [202, 400], Office: [500, 0] };
    await page.waitForFunction(() => document.querySelectorAll('#printers button').length === 4, null, { timeout: 10000 });
    assert.deepEqual(await printerRows(page), [
      ['Office', ['Default'], 'Paused'], ['q2', [], ''], ['Label (Shared Label)', [], 'Ready'],
      ['Receipt', ['receipt/label'], ''],
    ]);
    assert.equal(await page.$eval('#printers li:nth-child(1) .printer-words', (e) => e.classList.contains('attention')), true);
    assert.deepEqual(await page.$$eval('#printers button', (bs) => bs.map((b) => b.textContent)), ['Test', 'Test', 'Test', 'Test']);

    const label = page.locator('#printers button').nth(2);
    await label.click();
    assert.equal(await label.isDisabled(), true);
    await waitText(page, '#printers li:nth-child(3) button', 'Sent');
    const office = page.locator('#printers button').nth(0);
    await office.click();
    await waitText(page, '#printers li:nth-child(1) button', 'Failed');
    assert.equal(await office.isDisabled(), true);
    await waitText(page, '#printers li:nth-child(3) button', 'Test', 5000);
    await waitText(page, '#printers li:nth-child(1) button', 'Test', 5000);
    assert.equal(await label.isDisabled(), false);
    const tests = stub.requests.filter((r) => r.method === 'POST' && r.url.endsWith('/test')).map((r) => r.url);
    assert.deepEqual(tests, ['/v1/printers/Label%2FZebra%201/test', '/v1/printers/Office/test']);

    await screenshotTabs(page, 'stub');

    // A refused listing shows the sign-in text; the other sections keep theirs. A
    // listing that failed says why, in the agent's words.
    stub.state.printersStatus = 401;
    await waitText(page, '#printers', 'Sign in on this computer to list printers.');
    assert.equal(await text(page, '#code'), '482913');
    stub.state.printersStatus = 502;
    await waitText(page, '#printers', 'Printers cannot be listed: printing system is not running');
    stub.state.printersStatus = 200;
    await page.waitForFunction(() => document.querySelectorAll('#printers button').length === 4, null, { timeout: 10000 });

    // Live: a printer's change shows at once from the event stream, and the printing
    // system's going away and coming back.
    // (The stub's listing says the same meanwhile, so the page's own refresh agrees.)
    await selectTab(page, 'Printers');
    stub.state.printers[0] = { ...stub.state.printers[0], state: 'idle', stateReasons: [], words: { label: 'Ready', text: 'Ready' } };
    stub.send('printer', stub.state.printers[0]);
    await waitText(page, '#printers li:nth-child(1) .printer-words', 'Ready', 1000);
    stub.state.printersStatus = 502;
    stub.send('printers', { error: 'printing system is not running' });
    await waitText(page, '#printers', 'Printers cannot be listed: printing system is not running', 1000);
    stub.state.printersStatus = 200;
    stub.send('printers', { error: null });
    await page.waitForFunction(() => document.querySelectorAll('#printers button').length === 4, null, { timeout: 1000 });
    // No page request carries an Authorization header, and none goes elsewhere.
    assert.ok(stub.requests.every((r) => !r.headers.authorization));
    assert.deepEqual(foreign, []);
    await context.close();
  });

  test('settings switch: success, refusal, unreadable answer, no answer', async () => {
    const { context, page } = await openPage(stub.url);
    await page.goto(stub.url + '/');
    await waitText(page, '#subtitle', 'macOS · Paired');
    await selectTab(page, 'Settings');
    assert.equal(await text(page, '#addresses'), '');

    stub.state.settingsMode = 'ok';
    await page.click('#share');
    await waitText(page, '#share-help',
      'On another device, open the https address once, continue past the warning, then enter the pairing code in the app.');
    assert.equal(await page.isChecked('#share'), true);
    assert.equal(await text(page, '#addresses'),
      'Browser / HTTPS app:\nhttps://192.168.1.20:9443\n\nPhone app / HTTP:\nhttp://192.168.1.20:9419');
    const posted = stub.requests.filter((r) => r.url === '/v1/settings');
    assert.deepEqual(JSON.parse(posted[0].body), { lanShareEnabled: true });
    assert.equal(posted[0].headers['content-type'], 'application/json');
    assert.equal(await page.isVisible('#share-error'), false);
    await page.screenshot({ path: path.join(artifacts, 'stub-settings-sharing-on.png'), fullPage: true });

    for (const [mode, message] of [
      ['message', 'settings can only be changed on this computer'],
      ['unreadable', 'Could not save'],
      ['drop', 'Only the computer running the agent can change this.'],
    ]) {
      stub.state.settingsMode = mode;
      await page.click('#share');
      await waitText(page, '#share-error', message);
      assert.equal(await page.isChecked('#share'), true, mode);  // flipped back on
      assert.equal(await page.isVisible('#share-error'), true);
    }
    await page.screenshot({ path: path.join(artifacts, 'stub-settings-failed.png'), fullPage: true });

    // Another account's program holds the port: the state row and the settings say so.
    const blocked = 'Another program is using port 9419 on this network';
    stub.state.health.lanShareBlocked = blocked;
    await waitText(page, '#state', blocked);
    assert.equal(await text(page, '#share-blocked'), blocked);
    assert.equal(await page.isVisible('#share-blocked'), true);
    delete stub.state.health.lanShareBlocked;
    await waitText(page, '#state', 'Running');
    assert.equal(await page.isVisible('#share-blocked'), false);

    // Health failing: the state row says so.
    stub.state.healthStatus = 500;
    await waitText(page, '#state', 'Agent unavailable');
    stub.state.healthStatus = 200;
    await context.close();
  });

  test('Jobs view: newest first, buttons by the rules, live events, cancel, retry, reconnect', async () => {
    const at = (s) => new Date(Date.UTC(2025, 2, 4, 10, 0, s)).toISOString();
    // The agent's words for each state (the page shows them as they come).
    const WORDS = {
      queued: { label: 'Queued', text: 'Waiting to be sent to Office', outcome: 'pending' },
      processing: { label: 'Sending', text: 'Sending to Office', outcome: 'pending' },
      completed: { label: 'Sent', text: 'Sent to Office', outcome: 'sent' },
      failed: { label: 'Failed', text: 'Not sent to the printer: the printer refused the connection', outcome: 'not-printed', attention: true },
      cancelled: { label: 'Cancelled', text: 'Cancelled', outcome: 'not-printed' },
    };
    const job = (id, state, s, more = {}) => ({ id, clientId: 'shop', destination: 'system', printerId: 'Office',
      address: '', contentType: 'pdf', copies: 1, mediaSize: 'A4', state, updatedAt: at(s), words: WORDS[state], ...more });
    stub.state.jobs = [
      job('q1', 'queued', 1), job('p1', 'processing', 2), job('c1', 'completed', 3),
      job('c2', 'completed', 4, { printer: { queue: 'Office', jobId: 7, state: 'processing', reasons: ['job-printing'], updatedAt: at(4),
        message: 'The printer may not exist or is unavailable at this time.' },
      words: { label: 'Waiting', text: 'Waiting in Office: out of paper', outcome: 'pending' } }),
      job('c3', 'completed', 5, { printer: { queue: 'Office', jobId: 8, state: 'aborted', reasons: [], updatedAt: at(5),
        message: 'Stale message.' },
      words: { label: 'Not printed', text: 'Office ended it without printing', outcome: 'not-printed', attention: true } }),
      job('f1', 'failed', 6, { destination: 'tcp', printerId: '', address: '10.0.0.9:9100', error: 'dial tcp 10.0.0.9:9100: connect: connection refused' }),
      job('x1', 'cancelled', 7),
    ];
    const { context, page } = await openPage(stub.url);
    await page.goto(stub.url + '/');
    await selectTab(page, 'Jobs');
    await waitText(page, '#jobs-live', 'Live');
    await page.waitForFunction(() => document.querySelectorAll('#jobs > li[data-id]').length === 7, null, { timeout: 10000 });
    assert.deepEqual(await page.$$eval('#jobs > li[data-id]', (lis) => lis.map((l) => l.dataset.id)),
      ['x1', 'f1', 'c3', 'c2', 'c1', 'p1', 'q1']);
    assert.deepEqual(await jobRows(page), {
      q1: ['Queued', ['Cancel']], p1: ['Sending', ['Cancel']], c1: ['Sent', []],
      c2: ['Waiting', ['Cancel']], c3: ['Not printed', ['Retry']], f1: ['Failed', ['Retry']], x1: ['Cancelled', ['Retry']],
    });
    assert.equal((await jobWords(page)).c2[1], 'Waiting in Office: out of paper');
    // The print queue's own message while it has the job; none once it ended it.
    assert.equal(await text(page, '#jobs li[data-id="c2"] .queue-message'),
      'Office says: The printer may not exist or is unavailable at this time.');
    assert.equal(await page.$('#jobs li[data-id="c3"] .queue-message'), null);
    assert.equal(await text(page, '#jobs li[data-id="f1"] .name').then((t) => t.startsWith('10.0.0.9:9100')), true);
    // The words, not the stored error with its socket address.
    assert.equal((await jobWords(page)).f1[1], 'Not sent to the printer: the printer refused the connection');
    assert.doesNotMatch(await text(page, '#jobs li[data-id="f1"]'), /dial tcp/);
    assert.equal(await page.$eval('#jobs li[data-id="f1"] time', (t) => t.getAttribute('datetime')), at(6));
    assert.equal(await page.$eval('#jobs li[data-id="f1"] button', (b) => b.getAttribute('aria-label')), 'Retry job f1');
    assert.equal(await page.$$eval('#jobs li[data-id] .state', (ss) => ss.map((s) => s.textContent)).then((x) => x.length), 7);
    const seenIds = () => stub.requests.filter((r) => r.url === '/v1/jobs/seen').flatMap((r) => JSON.parse(r.body).ids);
    await page.waitForFunction(() => true);
    for (let i = 0; i < 100 && !seenIds().includes('f1'); i++) await new Promise((r) => setTimeout(r, 20));
    // The jobs that ended without printing, as the agent's words say.
    assert.deepEqual(seenIds().sort(), ['c3', 'f1']);

    // A job that fails now appears within a second, newest first, and is reported seen.
    stub.send('job', job('f2', 'failed', 9, { error: 'printer stopped' }));
    await waitJob(page, 'f2', 'Failed', ['Retry'], 1000);
    assert.equal(await page.$eval('#jobs > li[data-id]', (l) => l.dataset.id), 'f2');
    for (let i = 0; i < 100 && !seenIds().includes('f2'); i++) await new Promise((r) => setTimeout(r, 20));
    assert.deepEqual(seenIds().sort(), ['c3', 'f1', 'f2']);
    await page.screenshot({ path: path.join(artifacts, 'stub-jobs.png'), fullPage: true });
    // Ids are the clients' own texts, any of them.
    stub.send('job', job('__proto__', 'queued', 8));
    await waitJob(page, '__proto__', 'Queued', ['Cancel'], 1000);

    // Retry: the job as the agent has it afterwards shows at once, with its words; a
    // refused cancel shows its message.
    stub.state.controlAnswers = {
      f1: [200, { id: 'f1', state: 'queued', updatedAt: at(10) }],
      p1: [409, { message: 'job is already finished' }],
    };
    stub.state.jobStatus = { f1: { id: 'f1', state: 'queued', updatedAt: at(10), words: WORDS.queued } };
    await page.click('#jobs li[data-id="f1"] button:text-is("Retry")');
    await waitJob(page, 'f1', 'Queued', ['Cancel']);
    assert.deepEqual((await jobWords(page)).f1, ['Queued', 'Waiting to be sent to Office']);
    await page.click('#jobs li[data-id="p1"] button:text-is("Cancel")');
    await waitText(page, '#jobs li[data-id="p1"] .note', 'job is already finished');
    assert.deepEqual(stub.requests.filter((r) => r.method === 'POST' && /(cancel|retry)$/.test(r.url)).map((r) => r.url),
      ['/v1/jobs/f1/retry', '/v1/jobs/p1/cancel']);
    assert.ok(stub.requests.every((r) => !r.headers.authorization));

    // The stream drops: the page reconnects with the last event's id and reloads the list.
    const lastId = stub.send('job', job('q1', 'processing', 11));
    await waitJob(page, 'q1', 'Sending', ['Cancel'], 1000);
    const listings = () => stub.requests.filter((r) => r.url.startsWith('/v1/jobs?')).length;
    const before = listings();
    stub.dropStreams();
    await page.waitForFunction(() => true);
    for (let i = 0; i < 200 && stub.streamCount() === 0; i++) await new Promise((r) => setTimeout(r, 25));
    const resumed = stub.requests.filter((r) => r.url === '/v1/events').pop();
    assert.equal(resumed.headers['last-event-id'], lastId);
    for (let i = 0; i < 100 && listings() === before; i++) await new Promise((r) => setTimeout(r, 20));
    assert.ok(listings() > before);
    // A reset (events lost) reloads the list too.
    await waitText(page, '#jobs-live', 'Live');
    stub.state.jobs = [job('n1', 'queued', 12)];
    stub.send('reset', {});
    await page.waitForFunction(() => [...document.querySelectorAll('#jobs > li[data-id]')].map((l) => l.dataset.id).join() === 'n1',
      null, { timeout: 5000 });
    stub.state.jobs = [];
    await context.close();
  });

  test('Jobs view: why a job waits for its network printer, and what the printer said', async () => {
    const soon = (ms) => new Date(Date.now() + ms).toISOString();
    const tcp = (id, state, more) => ({ id, clientId: 'shop', destination: 'tcp', printerId: '', address: '10.0.0.7:9100',
      contentType: 'zpl', copies: 1, mediaSize: '', state, updatedAt: soon(-1000), ...more });
    const waiting = (reasons, message, more = {}) =>
      ({ state: 'waiting', reasons, message, since: soon(-5000), ...more });
    // The agent's words: a wait and a printer that cannot print are the printer's message.
    const says = (label, text, outcome = 'pending') => ({ words: { label, text, outcome } });
    stub.state.jobs = [
      tcp('off', 'processing', { device: waiting(['printer-unreachable'], 'Waiting for the printer at 10.0.0.7',
        { error: 'dial tcp 10.0.0.7:9100: connect: connection refused', nextTryAt: soon(8500) }),
      ...says('Waiting', 'Waiting for the printer at 10.0.0.7') }),
      tcp('labels', 'processing', { device: waiting(['media-empty-error'], 'Label printer at 10.0.0.7: out of labels',
        { nextTryAt: soon(20500) }), ...says('Waiting', 'Label printer at 10.0.0.7: out of labels') }),
      tcp('behind', 'processing', { device: waiting(['printer-unreachable'], 'Waiting for the printer at 10.0.0.7'),
        ...says('Waiting', 'Waiting for the printer at 10.0.0.7') }),
      tcp('sent', 'completed', { device: { state: 'error', reasons: ['media-empty-error'],
        message: 'Label printer at 10.0.0.7: out of labels', since: soon(-1000) },
      ...says('Check the printer', 'Label printer at 10.0.0.7: out of labels', 'unknown') }),
      tcp('gave-up', 'cancelled', { device: waiting(['printer-unreachable'], 'Waiting for the printer at 10.0.0.7'),
        ...says('Cancelled', 'Cancelled', 'not-printed') }),
    ];
    const { context, page } = await openPage(stub.url);
    await page.goto(stub.url + '/');
    await selectTab(page, 'Jobs');
    await page.waitForFunction(() => document.querySelectorAll('#jobs > li[data-id]').length === 5, null, { timeout: 10000 });
    const device = (id) => page.$eval(`#jobs li[data-id="${id}"]`, (li) => li.querySelector('.device-side')?.textContent ?? null);
    const rows = await jobRows(page);
    for (const id of ['off', 'labels', 'behind']) assert.deepEqual(rows[id], ['Waiting', ['Cancel']], id);
    assert.match(await device('off'), /^Waiting for the printer at 10\.0\.0\.7 \u2014 next try in (8|9) s$/);
    assert.equal(await page.$eval('#jobs li[data-id="off"] .device-side', (e) => e.title),
      'dial tcp 10.0.0.7:9100: connect: connection refused');
    assert.match(await device('labels'), /^Label printer at 10\.0\.0\.7: out of labels \u2014 next try in (20|21) s$/);
    assert.equal(await device('behind'), 'Waiting for the printer at 10.0.0.7 \u2014 after the jobs before it');
    assert.equal(await device('sent'), 'Label printer at 10.0.0.7: out of labels');
    assert.equal(await device('gave-up'), null);  // a cancelled job waits for nothing
    // The countdown goes down by itself.
    await page.waitForFunction(() => /next try in [1-7] s$/.test(
      document.querySelector('#jobs li[data-id="off"] .device-side').textContent), null, { timeout: 5000 });
    await page.screenshot({ path: path.join(artifacts, 'stub-jobs-waiting.png'), fullPage: true });
    stub.state.jobs = [];
    await context.close();
  });

  test('phone-sized screen', async () => {
    // The Jobs view holds a long id and error.
    stub.state.jobs = [{ id: 'job-' + 'x'.repeat(80), clientId: 'shop', destination: 'tcp', address: '10.0.0.9:9100',
      state: 'failed', error: 'e'.repeat(200), updatedAt: new Date().toISOString() }];
    const { context, page } = await openPage(stub.url, PHONE);
    await page.goto(stub.url + '/');
    await waitText(page, '#subtitle', 'macOS · Paired');
    // Nothing wider than the screen.
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true);
    await selectTab(page, 'Jobs');
    await page.waitForFunction(() => document.querySelectorAll('#jobs > li[data-id]').length === 1, null, { timeout: 10000 });
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true);
    stub.state.jobs = [];
    await screenshotTabs(page, 'phone');
    await context.close();
  });
});

describe('Jobs view and Printers tab behind a real CUPS', { skip: !agentBin && 'PLOVEX_AGENT_BIN not set' }, () => {
  const token = 'browser-cups-token';
  let fixture, agent;
  before(async () => {
    fixture = await startPrintFixture(process.env.PLOVEX_PRINT_FIXTURE);
    if (!fixture) return;
    // Three more queues, paused: what waits there stays. Each has a device of its own
    // (queues sharing one IPP printer affect one another's state); Spare's is the
    // receipt sink, so that what is moved there prints.
    for (const [q, device] of [['Desk', 'socket://127.0.0.1:9'], ['Spare', `socket://127.0.0.1:${fixture.receiptPort}`],
      ['Doomed', 'socket://127.0.0.1:9']]) {
      fixture.cups('lpadmin', '-p', q, '-E', '-v', device, '-m', 'raw');
      fixture.cups('cupsdisable', q);
    }
    fixture.cups('lpadmin', '-d', 'Office');
    agent = await startAgent({ CUPS_SERVER: fixture.cupsServer, PLOVEX_AGENT_TOKEN: token });
  });
  after(async () => {
    await agent?.stop();
    await fixture?.stop();
  });

  const api = async (method, target, body) => {
    const r = await fetch(agent.url + target, {
      method,
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: body && JSON.stringify(body),
    });
    return { status: r.status, body: await r.json().catch(() => null) };
  };
  const submit = async (id, printerId, contentType, data) => {
    const r = await api('POST', '/v1/jobs', { id, clientId: 'browser-cups', destination: 'system', printerId,
      contentType, payloadBase64: Buffer.from(data).toString('base64'), copies: 1, title: id });
    assert.equal(r.status, 202, JSON.stringify(r.body));
  };
  // The job's id in its CUPS queue, once the agent follows it there.
  const cupsJob = async (id) => {
    for (let i = 0; i < 400; i++) {
      const j = (await api('GET', `/v1/jobs/${id}`)).body;
      if (j?.printer?.state) return `${j.printer.queue}-${j.printer.jobId}`;
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.fail(`job ${id} never reached its print queue`);
  };
  async function waitWords(page, id, want, timeout = 20000) {
    try {
      await page.waitForFunction(([i, w]) => {
        const li = [...document.querySelectorAll('#jobs > li')].find((l) => l.dataset.id === i);
        return li && li.querySelector('.state').textContent === w[0] && li.querySelector('.words')?.textContent === w[1];
      }, [id, want], { timeout, polling: 100 });
    } catch {
      assert.deepEqual((await jobWords(page))[id], want, `job ${id} never read as expected: ` +
        JSON.stringify((await api('GET', `/v1/jobs/${id}`)).body) + fixture.cups('lpstat', '-p', '-o') +
        JSON.parse(await fixture.command('log')));
    }
  }

  async function waitPrinter(page, id, want, timeout = 20000) {
    const row = () => page.$$eval('#printers > li[data-id]', (lis, i) => {
      const li = lis.find((l) => l.dataset.id === i);
      return li && [li.querySelector('.name').firstChild.textContent,
        [...li.querySelectorAll('.tag')].map((t) => t.textContent), li.querySelector('.printer-words')?.textContent ?? ''];
    }, id);
    for (const end = Date.now() + timeout; Date.now() < end;) {
      if (JSON.stringify(await row()) === JSON.stringify(want)) return;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.deepEqual(await row(), want, `printer ${id} never read as expected`);
  }

  test('each scenario in words: printed, refused, paused, held, cancelled and moved in CUPS, raw queue, scheduler down, unreadable, queue deleted', async (t) => {
    if (!fixture) return t.skip('needs root, cupsd, ippeveprinter and dbus-daemon');
    const { cups } = fixture;
    // The deleted queue takes longest (the agent waits a minute before it calls the job
    // gone): first.
    await submit('gone', 'Doomed', 'pdf', onePagePdf());
    await cupsJob('gone');
    cups('lpadmin', '-x', 'Doomed');
    await submit('printed', 'Office', 'pdf', onePagePdf());
    await submit('refused', 'Refusing', 'pdf', onePagePdf());
    for (const id of ['paused', 'held', 'cancelled', 'moved']) await submit(id, 'Desk', 'pdf', onePagePdf(id));
    cups('lp', '-i', await cupsJob('held'), '-H', 'hold');
    cups('cancel', await cupsJob('cancelled'));
    cups('lpmove', await cupsJob('moved'), 'Spare');

    const { context, page, foreign } = await openPage(agent.url);
    await page.goto(agent.url + '/');
    await selectTab(page, 'Jobs');
    await waitWords(page, 'printed', ['Printed', 'Printed on Office'], 90000);
    await waitWords(page, 'paused', ['Waiting', 'Waiting in Desk: the queue is paused']);
    await waitWords(page, 'held', ['Held', 'Held in Desk: the queue is paused']);
    await waitWords(page, 'cancelled', ['Cancelled', 'Cancelled in the print queue']);
    await waitWords(page, 'moved', ['Waiting', 'Waiting in Spare: the queue is paused']);
    assert.deepEqual((await jobRows(page)).cancelled, ['Cancelled', ['Retry']]);
    // A device that refuses the document: CUPS says so by a reason keyword.
    await waitWords(page, 'refused', ['Refused', 'The printer refused this document']);
    assert.deepEqual((await jobRows(page)).refused, ['Refused', ['Retry']]);
    await page.screenshot({ path: path.join(artifacts, 'cups-jobs.png'), fullPage: true });

    // The Printers tab: each queue's state in words, the default printer; live from
    // the printer events (the queue resumed).
    await selectTab(page, 'Printers');
    await waitPrinter(page, 'Office', ['Office', ['Default'], 'Ready']);
    await waitPrinter(page, 'Desk', ['Desk', ['receipt/label'], 'Paused']);
    await waitPrinter(page, 'Spare', ['Spare', ['receipt/label'], 'Paused']);
    await page.screenshot({ path: path.join(artifacts, 'cups-printers.png'), fullPage: true });
    cups('cupsenable', 'Spare');
    // The moved job prints on the queue it was moved to; the queue shows it, then is
    // ready again.
    await selectTab(page, 'Jobs');
    await waitWords(page, 'moved', ['Printed', 'Printed on Spare'], 150000);
    await selectTab(page, 'Printers');
    await waitPrinter(page, 'Spare', ['Spare', ['receipt/label'], 'Ready'], 30000);
    await selectTab(page, 'Jobs');

    // A raw queue is a receipt/label printer; its Test button sends the ESC/POS test,
    // which reaches the device.
    await selectTab(page, 'Printers');
    await waitPrinter(page, 'Receipt', ['Receipt', ['receipt/label'], 'Ready']);
    const before = JSON.parse(await fixture.command('received')).receipt;  // the moved job's
    await page.click('#printers li[data-id="Receipt"] button');
    await waitText(page, '#printers li[data-id="Receipt"] button', 'Sent', 15000);
    let received = before;
    for (let i = 0; i < 150 && received === before; i++) {
      received = JSON.parse(await fixture.command('received')).receipt;
      if (received === before) await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(received, before + 1);

    // The scheduler goes away: the tab says so (not "no printers"); it comes back.
    assert.equal(await fixture.command('cups stop'), 'ok');
    await waitText(page, '#printers', 'Printers cannot be listed: printing system is not running', 30000);
    await page.screenshot({ path: path.join(artifacts, 'cups-printers-down.png'), fullPage: true });
    assert.equal(await fixture.command('cups start'), 'ok');
    await waitPrinter(page, 'Office', ['Office', ['Default'], 'Ready'], 30000);
    await selectTab(page, 'Jobs');

    // Label bytes to the PDF printer (last: the printer then waits for a document
    // that never comes). CUPS ends the job "completed", with only its printer's
    // message: not called printed.
    await submit('unreadable', 'Office', 'zpl', '^XA^FO50,50^ADN,36,20^FDHello^FS^XZ');
    await waitWords(page, 'unreadable', ['Ended', 'Office ended it, saying: Unable to add document to print job.']);
    // The deleted queue: CUPS cancels its jobs, then forgets them. The agent says what
    // it read last: cancelled in the queue, or gone (a minute after CUPS forgot it);
    // either may be retried, a gone one cancelled too.
    const ended = { Cancelled: ['Cancelled in the print queue', ['Retry']],
      Gone: ['Gone from Doomed: the print queue no longer has this job', ['Cancel', 'Retry']] };
    await page.waitForFunction(() => ['Cancelled', 'Gone'].includes(
      [...document.querySelectorAll('#jobs > li')].find((l) => l.dataset.id === 'gone')?.querySelector('.state').textContent),
    null, { timeout: 120000 });
    const [label, words] = (await jobWords(page)).gone;
    assert.deepEqual([words, (await jobRows(page)).gone[1]], ended[label]);
    await page.screenshot({ path: path.join(artifacts, 'cups-jobs-gone.png'), fullPage: true });

    // Seen in the view: the jobs that ended without printing no longer ask for attention.
    let health;
    for (let i = 0; i < 100; i++) {
      health = (await api('GET', '/v1/health')).body;
      if (health.attention.failedJobs === 0) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal(health.attention.failedJobs, 0);
    assert.deepEqual(foreign, []);
    await context.close();
  });
});
