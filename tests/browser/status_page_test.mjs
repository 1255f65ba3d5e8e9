// The status page in headless Chromium: once against the real agent binary (including
// switching sharing on and off) and once against a stub API with canned answers (paired apps,
// printers, test buttons, the settings switch in all its outcomes). Screenshots of
// every tab go to $PLOVEX_BINARY_DIR/browser/.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';
import { startStub } from './stub_agent.mjs';

const agentBin = process.env.PLOVEX_AGENT_BIN;
const artifacts = path.join(process.env.PLOVEX_BINARY_DIR || 'build', 'browser');
const chromiumPath = process.env.PLOVEX_CHROMIUM || '/usr/bin/chromium';
const TABS = ['Status', 'Pairing', 'Printers', 'Settings'];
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

async function startAgent() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'plovex-browser-'));
  const port = await freePort();
  // A printing system that is not there: the real agent lists no printers.
  const env = {
    PATH: process.env.PATH, HOME: home, TMPDIR: home, PLOVEX_AGENT_LISTEN: `127.0.0.1:${port}`,
    CUPS_SERVER: path.join(home, 'no-cups.sock'),
  };
  const child = spawn(agentBin, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const url = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 100; i++) {
    try {
      const r = await fetch(url + '/v1/health');
      if (r.ok) break;
    } catch { /* not listening yet */ }
    if (child.exitCode !== null) throw new Error('agent exited: ' + stderr);
    await new Promise((r) => setTimeout(r, 100));
  }
  return {
    url,
    stop: () => {
      child.kill('SIGTERM');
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

describe('status page on the real agent', { skip: !agentBin && 'PLOVEX_AGENT_BIN not set' }, () => {
  let agent, health;
  before(async () => {
    agent = await startAgent();
    health = await (await fetch(agent.url + '/v1/health')).json();
  });
  after(() => agent?.stop());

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
      [['State', 'Running'], ['Version', health.version], ['This computer', 'Yes — jobs stay here'], ['Connected apps', '0']]);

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
});

describe('status page on a stub API', () => {
  let stub;
  before(async () => {
    let page = null;
    if (agentBin) {
      // The page exactly as the agent serves it.
      const agent = await startAgent();
      try { page = await (await fetch(agent.url + '/')).text(); } finally { agent.stop(); }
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
    const names = await page.$$eval('#pairings li', (lis) => lis.map((li) => [li.querySelector('.name').firstChild.textContent, li.querySelector('time')?.getAttribute('datetime') ?? null]));
    assert.deepEqual(names, [['https://shop.example', '2025-03-04T10:11:12+01:00'], ['Unknown app', '2025-03-05T08:00:00Z']]);
    // The code is drawn large.
    assert.ok(parseFloat(await page.$eval('#code', (e) => getComputedStyle(e).fontSize)) >= 30);

    await selectTab(page, 'Printers');
    await waitText(page, '#printers', 'No printers on this computer');
    stub.state.printers = [
      { id: 'Office', name: 'Office' },
      { id: 'q2', name: '' },
      { id: 'Label/Zebra 1', name: 'Label', shareName: 'Shared Label' },
      { id: 'Receipt', name: 'Receipt', shareName: 'Receipt', isRaw: true },
    ];
    stub.state.testAnswers = { 'Label/Zebra 1': [202, 400], Office: [500, 0] };
    await page.waitForFunction(() => document.querySelectorAll('#printers button').length === 4, null, { timeout: 10000 });
    assert.deepEqual(await page.$$eval('#printers .name', (ns) => ns.map((n) => n.textContent)),
      ['Office', 'q2', 'Label (Shared Label)', 'Receipt · receipt']);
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

    // A refused listing shows the sign-in text; the other sections keep theirs.
    stub.state.printersStatus = 401;
    await waitText(page, '#printers', 'Sign in on this computer to list printers.');
    assert.equal(await text(page, '#code'), '482913');
    stub.state.printersStatus = 200;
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

    // Health failing: the state row says so.
    stub.state.healthStatus = 500;
    await waitText(page, '#state', 'Agent unavailable');
    stub.state.healthStatus = 200;
    await context.close();
  });

  test('phone-sized screen', async () => {
    const { context, page } = await openPage(stub.url, PHONE);
    await page.goto(stub.url + '/');
    await waitText(page, '#subtitle', 'macOS · Paired');
    // Nothing wider than the screen.
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true);
    await screenshotTabs(page, 'phone');
    await context.close();
  });
});
