// Shared by the usage screen's page tests: a stack of their own (they switch
// faults on the site and change accounts), what the demo week holds, and
// driving the page to the usage screen.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { useStand, newPage, bounded, DEMO, here, repo } from './support.js';

const demo = JSON.parse(readFileSync(resolve(repo, 'tools/fixture-site/scenarios/demo.json'), 'utf8'));
export const week = demo.usage.users.find((u) => u.user_id === 1);
export const secrets = demo.keys.map((k) => k.key);

// Sets up a stack and a browser for the calling test file.
export function usageStand() {
  return useStand({ stack: resolve(here, '../../tools/fixture-site/scenarios/demo.json') });
}

// ---- what the fixture says ----

const spend = (m) => m.actual_cost || m.cost || 0;
export const measureOf = { cost: spend, requests: (m) => m.requests, tokens: (m) => m.tokens };

// Per column (oldest first): the model rows of that day.
export function dayRows() {
  const cols = Array.from({ length: 7 }, () => []);
  for (const d of week.days) cols[6 - d.days_ago] = d.models;
  return cols;
}
export function modelsBySpend() {
  const totals = new Map();
  for (const d of week.days) for (const m of d.models) totals.set(m.model, (totals.get(m.model) || 0) + m.actual_cost);
  return [...totals.entries()].sort((a, b) => b[1] - a[1]).map(([name]) => name);
}
export const close = (a, b, what) => assert.ok(Math.abs(a - b) <= Math.max(1e-6, Math.abs(b) * 1e-6), `${what}: ${a} != ${b}`);

// ---- the fixture site's faults ----

export async function setFault(stack, body) {
  const r = await fetch(stack.site + '/__fixture/faults', { ...bounded(), method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  assert.equal(r.status, 200, 'the fixture site takes the fault');
}
export async function clearFaults(stack) {
  await fetch(stack.site + '/__fixture/faults', { ...bounded(), method: 'DELETE' });
}

// ---- driving the page ----

// Every answer of the bridge the page received, as text.
function recordAnswers(page) {
  const texts = [];
  page.on('response', async (r) => {
    if (!new URL(r.url()).pathname.startsWith('/local/')) return;
    try { texts.push(await r.text()); } catch { /* a page gone mid-answer */ }
  });
  return texts;
}

// A page in the app, signed in with account when the bridge is not yet.
export async function signedInPage(stand, opts = {}, account = DEMO) {
  const page = await newPage(stand.browser, opts);
  const answers = recordAnswers(page);
  await page.goto(`${stand.stack.url}?lang=${opts.lang || 'en'}`);
  await page.waitForSelector('#login-form, .app-header nav');
  if (await page.$('#login-form')) {
    await page.fill('#login-email', account.email);
    await page.fill('#login-password', account.password);
    await page.click('#login-submit');
    await page.waitForSelector('.app-header nav');
  }
  // The whole snapshot redraws the window when it comes in after the quick
  // one; the usage screen is opened only after that.
  await page.waitForSelector('.connect[data-whole="yes"]', { timeout: 20000 });
  page.answers = answers;
  return page;
}

// Goes to the usage screen and waits until every piece and the split are in.
export async function openUsage(page) {
  await page.click('[data-nav="usage"]');
  await page.waitForSelector('#usage-page[data-ready="yes"]', { timeout: 20000 });
}

export const columnsOf = (page) => page.$$eval('#usage-chart .col', (cols) => cols.map((c) => ({
  value: Number(c.dataset.value),
  height: Number(c.dataset.height),
  segs: [...c.querySelectorAll('.seg')].map((s) => ({ model: s.dataset.model === undefined ? null : s.dataset.model, value: Number(s.dataset.value), cls: s.getAttribute('class') })),
})));
