// The usage screen when things go wrong or are missing: a failed trend, a
// failed per-model trend, the account without usage; and the reload rules.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dictionaries, newPage, shot, signOutBridge } from './support.js';
import { usageStand, modelsBySpend, setFault, clearFaults, signedInPage, openUsage, columnsOf } from './usage-stand.js';

const stand = usageStand();

test('a failed trend shows its message while the rest of the screen stays', async () => {
  try {
    await setFault(stand.stack, { method: 'GET', path: '/api/v1/usage/dashboard/trend', status: 500, reason: 'TREND_DOWN', message: '趋势统计暂时不可用' });
    const page = await signedInPage(stand, { lang: 'zh' });
    await openUsage(page);
    const card = await page.textContent('#usage-chart-card');
    assert.ok(card.includes('最近 7 天的用量读取失败：') && card.includes('趋势统计暂时不可用'), card);
    assert.equal(await page.$('#usage-chart'), null);
    assert.equal((await page.$$('#usage-models [data-model]')).length, 8);
    assert.equal((await page.$$('#usage-requests [data-request]')).length, 8);
    assert.equal((await page.textContent('[data-kpi="balance"] .kpi-value')).trim(), '$42.50');
    await shot(page, 'usage-trend-failed-zh');
    assert.deepEqual(page.problems, []);
    await page.context().close();
  } finally {
    await clearFaults(stand.stack);
  }
});

test('when one model\'s trend fails the chart stays a single bar per day', async () => {
  const page = await signedInPage(stand, { lang: 'en' });
  const third = modelsBySpend()[2];
  // The exact query the back end sends for that model (keys in alphabetical order).
  const query = await page.evaluate((model) => {
    const pad = (n) => String(n).padStart(2, '0');
    const d = new Date();
    const end = new Date(d.getFullYear(), d.getMonth(), d.getDate());
    const start = new Date(end.getFullYear(), end.getMonth(), end.getDate() - 6);
    const text = (x) => `${x.getFullYear()}-${pad(x.getMonth() + 1)}-${pad(x.getDate())}`;
    const q = { end_date: text(end), granularity: 'day', model, start_date: text(start) };
    const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
    if (zone) q.timezone = zone;
    return new URLSearchParams(Object.entries(q)).toString();
  }, third);
  try {
    await setFault(stand.stack, { method: 'GET', path: `/api/v1/usage/dashboard/trend?${query}`, status: 502, message: 'bad gateway' });
    await openUsage(page);
    const cols = await columnsOf(page);
    assert.equal(cols.length, 7);
    for (const c of cols) {
      assert.ok(c.segs.length <= 1);
      for (const s of c.segs) assert.match(s.cls, /single-seg/);
    }
    // The legend names what the single bars are.
    assert.deepEqual(await page.$$eval('.legend li', (ls) => ls.map((l) => l.textContent.trim())), [dictionaries.en['usage.allModels']]);
    // The trend itself is fine: no failure is shown.
    assert.equal(await page.$('#usage-chart-card .usage-fail'), null);
  } finally {
    await clearFaults(stand.stack);
  }
  await page.context().close();
});

test('entering reloads after five minutes, the refresh button after one', async () => {
  const page = await newPage(stand.browser, { locale: 'en-US' });
  await page.clock.install();
  let loads = 0;
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/local/usage' && r.url().includes('part=stats')) loads++; });
  await page.goto(`${stand.stack.url}?lang=en`);
  await page.waitForSelector('.app-header nav');
  await openUsage(page);
  assert.equal(loads, 1);
  await page.click('[data-nav="connect"]');
  await page.clock.fastForward('04:50');
  await openUsage(page);
  assert.equal(loads, 1, 'back within five minutes: no reload');
  await page.click('[data-nav="connect"]');
  await page.clock.fastForward('00:11');
  await openUsage(page);
  await page.waitForFunction(() => document.querySelector('#usage-page[data-ready="yes"]'));
  assert.equal(loads, 2, 'back after five minutes: reloaded');

  await page.clock.fastForward('00:30');
  const refreshed = page.waitForResponse((r) => new URL(r.url()).pathname === '/local/state');
  await page.click('[data-action="refresh"]');
  await refreshed;
  await page.waitForTimeout(300);
  assert.equal(loads, 2, 'the refresh button within a minute: no reload');
  await page.clock.fastForward('00:31');
  await page.click('[data-action="refresh"]');
  const clicked = Date.now();
  while (loads < 3 && Date.now() - clicked < 20000) await page.waitForTimeout(50);
  assert.equal(loads, 3, 'the refresh button after a minute: reloaded');
  await page.context().close();
});

test('an account without usage shows every empty state', async () => {
  await signOutBridge(stand.stack);
  const page = await signedInPage(stand, { lang: 'en' }, { email: 'quiet@korvel.test', password: 'korvel-quiet-2026' });
  await openUsage(page);
  const en = dictionaries.en;
  assert.ok((await page.textContent('#usage-models')).includes(en['usage.noModels'].replace('{days}', '7')));
  assert.ok((await page.textContent('#usage-requests')).includes(en['usage.noRequests'].replace('{days}', '7')));
  assert.ok(await page.$('#usage-requests [data-action="usage-site"]'), 'the site link still shows');
  assert.ok((await page.textContent('[data-kpi="balance"]')).includes(en['usage.runwayNone'].replace('{days}', '7')));
  assert.deepEqual((await columnsOf(page)).map((c) => c.height), [0, 0, 0, 0, 0, 0, 0]);
  await page.hover('#usage-chart .col[data-kind="6"]');
  assert.ok((await page.textContent('#usage-day-panel')).includes(en['usage.dayNoUsage']));
  await shot(page, 'usage-empty-en');
  assert.deepEqual(page.problems, []);
  await page.context().close();
  await signOutBridge(stand.stack);
});
