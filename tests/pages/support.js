// Shared by the page tests: the back end (fixture site + korvelin-bridge) as
// real child processes, Debian's Chromium through playwright-core, the
// dictionaries, and screenshots kept under artifacts/.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdtempSync, mkdirSync, rmSync, readFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { before, after, beforeEach } from 'node:test';
import { chromium } from 'playwright-core';

import zh from '../../frontend/locales/zh.js';
import ru from '../../frontend/locales/ru.js';
import en from '../../frontend/locales/en.js';

export const here = dirname(fileURLToPath(import.meta.url));
export const repo = resolve(here, '../..');
export const dictionaries = { zh, ru, en };
export const DEMO = { email: 'demo@korvel.test', password: 'korvel-demo-2026' };
// Every wait on the stand has a bound, so a silent back end fails the test
// with a message instead of hanging until the runner gives up.
export const WAIT_MS = 30000;
export const bounded = () => ({ signal: AbortSignal.timeout(WAIT_MS) });

const buildDir = () => {
  const b = process.env.KORVEL_BUILD_DIR;
  if (!b) throw new Error('KORVEL_BUILD_DIR is not set: run the page tests through scripts/run-page-tests.sh');
  return resolve(repo, b);
};

// Starts a program and resolves with the first line it prints.
function startPrinting(cmd, args, env) {
  return new Promise((res, rej) => {
    const child = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let err = '';
    child.stderr.on('data', (d) => { err += d; });
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(() => { child.kill('SIGTERM'); rej(new Error(`${cmd} printed nothing: ${err}`)); }, 30000);
    child.once('exit', (code) => { clearTimeout(timer); rej(new Error(`${cmd} ended (${code}): ${err}`)); });
    lines.once('line', (line) => {
      clearTimeout(timer);
      child.removeAllListeners('exit');
      res({ child, line: line.trim() });
    });
  });
}

function stopChild(child) {
  return new Promise((res) => {
    if (child.exitCode !== null || child.signalCode !== null) return res();
    const hard = setTimeout(() => child.kill('SIGKILL'), 10000);
    child.once('exit', () => { clearTimeout(hard); res(); });
    child.kill('SIGTERM');
  });
}

// A fixture site with the scenario and a bridge talking to it, each with
// fresh state. The URL opener is our recorder (bin/xdg-open); Magpie is the
// stand-in of the build. env adds to the bridge's environment (for instance
// KORVEL_PREVIEW_UPDATE, the preview updater's scenario).
export async function startStack(scenario, env = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'korvel-pages-'));
  const data = join(dir, 'data');
  const home = join(dir, 'home');
  mkdirSync(data);
  mkdirSync(home);
  const opened = join(dir, 'opened.log');
  const magpie = join(buildDir(), 'tools/magpie-standin/magpie-standin');
  if (!existsSync(magpie)) throw new Error(`${magpie} is missing: build the magpie-standin target first`);
  const site = await startPrinting(join(buildDir(), 'tools/fixture-site/fixture-site'),
    ['--listen', '127.0.0.1:0', '--scenario', resolve(here, scenario)], process.env);
  let bridge;
  try {
    bridge = await startPrinting(join(buildDir(), 'tools/bridge-server/korvelin-bridge'), [], {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: join(home, '.config'),
      PATH: `${join(here, 'bin')}:${process.env.PATH}`,
      KORVEL_FIXTURE: '1',
      KORVEL_API_URL: site.line,
      KORVEL_DATA_DIR: data,
      KORVEL_OPENED_LOG: opened,
      // The bridge drives our Magpie stand-in, never a Magpie of this computer.
      KORVEL_MAGPIE_BINARY: magpie,
      ...env,
    });
  } catch (e) {
    await stopChild(site.child);
    throw e;
  }
  const url = bridge.line.endsWith('/') ? bridge.line : bridge.line + '/';
  return {
    url,
    site: site.line,
    opened,
    // The bridge's data directory (Magpie runs with its home inside it in
    // fixture mode), so a test can run the stand-in on the same configuration.
    data,
    magpie,
    stopSite: () => stopChild(site.child),
    async stop() {
      await stopChild(bridge.child);
      await stopChild(site.child);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The demo stack started by scripts/run-page-tests.sh, or a private one.
export async function demoStack() {
  if (process.env.KORVEL_PAGE_URL && process.env.KORVEL_FIXTURE_URL) {
    return {
      url: process.env.KORVEL_PAGE_URL,
      site: process.env.KORVEL_FIXTURE_URL,
      opened: process.env.KORVEL_OPENED_LOG || '',
      async stop() {},
    };
  }
  return startStack('../../tools/fixture-site/scenarios/demo.json');
}

export function openedPages(stack) {
  return stack.opened && existsSync(stack.opened) ? readFileSync(stack.opened, 'utf8').split('\n').filter(Boolean) : [];
}

// What the fixture site "e-mailed".
export async function outbox(stack) {
  const r = await fetch(stack.site + '/__fixture/outbox', bounded());
  const body = await r.json();
  return body.data || [];
}

// Merges a patch into the fixture site's public settings (null removes a
// member) and resolves with the settings now served.
export async function siteSettings(stack, patch) {
  const r = await fetch(stack.site + '/__fixture/settings', {
    ...bounded(),
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(patch),
  });
  const body = await r.json();
  if (!r.ok) throw new Error(`the fixture site refused the settings: ${body.message}`);
  return body.data;
}

// Runs fn with the patch merged into the site's public settings, passing it
// the settings then served, and puts back every member the patch touched
// afterwards, also when fn fails: a switched setting never leaks into the
// next test.
export async function withSiteSettings(stack, patch, fn) {
  const was = await siteSettings(stack, {});
  const restore = Object.fromEntries(Object.keys(patch).map((k) => [k, k in was ? was[k] : null]));
  const now = await siteSettings(stack, patch);
  try {
    return await fn(now);
  } finally {
    await siteSettings(stack, restore);
  }
}

// The stand a page-test file runs against: the named stacks (a scenario file
// each, or null for the shared demo stack) and one browser, started before the
// file's tests and stopped after them. With signOut, every test starts at the
// sign-in card whatever the one before left behind. Use stand.<name> and
// stand.browser inside the tests (after stand.ready in a file's own before).
export function useStand(stacks = { stack: null }, { signOut = false } = {}) {
  const stand = {};
  const names = Object.keys(stacks);
  // A file's own set-up awaits stand.ready: hooks at the top of a file may
  // start side by side, so registration order alone is no promise.
  before(async () => {
    stand.ready = (async () => {
      for (const name of names) stand[name] = stacks[name] ? await startStack(stacks[name]) : await demoStack();
      stand.browser = await launch();
    })();
    await stand.ready;
  });
  if (signOut) {
    beforeEach(async () => {
      for (const name of names) await signOutBridge(stand[name]);
    });
  }
  after(async () => {
    await stand.browser?.close();
    for (const name of names) await stand[name]?.stop();
  });
  return stand;
}

// A bridge call made the way the page makes it; resolves with the envelope.
export async function bridgeCall(stack, method, path, body) {
  const script = await (await fetch(stack.url + 'bootstrap.js', bounded())).text();
  const boot = JSON.parse(script.slice('window.KORVEL='.length).replace(/;$/, ''));
  const headers = { 'X-Korvel-Session': boot.session };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const r = await fetch(stack.url + path.replace(/^\//, ''), {
    ...bounded(),
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return r.json();
}

// Signs the bridge out, so a test starts at the sign-in card whatever ran before.
export async function signOutBridge(stack) {
  await bridgeCall(stack, 'POST', '/local/session', { action: 'logout' });
}

export async function launch() {
  return chromium.launch({
    executablePath: process.env.KORVEL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// A fresh page (own storage) with the browser's language and colour
// preference, and the computer's time zone when one is given.
export async function newPage(browser, { locale = 'zh-CN', colorScheme = 'light', reducedMotion = 'reduce', timezoneId } = {}) {
  const context = await browser.newContext({ locale, colorScheme, reducedMotion, viewport: { width: 660, height: 640 }, ...(timezoneId ? { timezoneId } : {}) });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  // Failed bridge calls log resource errors; only script faults and refusals
  // by the content security policy count as problems.
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy|Refused to/.test(m.text())) problems.push(m.text());
  });
  page.problems = problems;
  return page;
}

export async function shot(page, name) {
  const dir = join(here, 'artifacts');
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `${name}.png`), fullPage: true });
}

// The bodies of the bridge calls the page sent to a path.
export function recordCalls(page, path) {
  const calls = [];
  page.on('request', (req) => {
    if (new URL(req.url()).pathname === path) calls.push(req.postData() ? JSON.parse(req.postData()) : null);
  });
  return calls;
}

// Opens the address and signs in as the demo user unless the bridge is
// signed in already; resolves once the app's header shows.
export async function signInDemo(page, url) {
  await page.goto(url);
  await page.waitForSelector('#login-form, .app-header nav', { timeout: 20000 });
  if (await page.$('#login-form')) {
    await page.fill('#login-email', DEMO.email);
    await page.fill('#login-password', DEMO.password);
    await page.click('#login-form [type="submit"]');
  }
  await page.waitForSelector('.app-header nav', { timeout: 20000 });
}

// A page signed in as the demo user, on the wallet screen (a wider window
// than newPage gives, so the wallet fits beside its dialog).
export async function walletPage(browser, stack, locale = 'en-US') {
  const page = await newPage(browser, { locale });
  await page.setViewportSize({ width: 900, height: 900 });
  await signInDemo(page, stack.url);
  await page.click('[data-nav="wallet"]', { timeout: 20000 });
  await page.waitForSelector('#pay-form', { timeout: 20000 });
  return page;
}
