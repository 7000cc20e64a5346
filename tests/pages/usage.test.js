// The usage screen against the demo week of the fixture site: the chart's
// columns and stacks for each measure, the headline figures, the latest
// requests, the day panel by mouse and keyboard, and "Show all"; no key
// secret reaches the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dictionaries, openedPages, shot } from './support.js';
import { usageStand, week, secrets, measureOf, dayRows, modelsBySpend, close, signedInPage, openUsage, columnsOf } from './usage-stand.js';

const stand = usageStand();

test('the chart draws the demo week for each measure, stacked by the five costliest models', async () => {
  const page = await signedInPage(stand, { lang: 'en' });
  await openUsage(page);
  const top = modelsBySpend().slice(0, 5);
  const rows = dayRows();
  for (const measure of ['cost', 'requests', 'tokens']) {
    await page.click(`[data-action="usage-measure"][data-kind="${measure}"]`);
    assert.equal(await page.getAttribute(`[data-action="usage-measure"][data-kind="${measure}"]`, 'aria-checked'), 'true');
    const cols = await columnsOf(page);
    assert.equal(cols.length, 7);
    const f = measureOf[measure];
    const totals = rows.map((ms) => ms.reduce((s, m) => s + f(m), 0));
    const max = Math.max(...totals);
    cols.forEach((c, i) => {
      close(c.value, totals[i], `${measure} day ${i}`);
      const want = totals[i] > 0 ? Math.max(3, Math.round((totals[i] / max) * 100)) : 0;
      assert.equal(c.height, want, `${measure} day ${i} height`);
      let split = 0;
      for (const name of top) {
        const m = rows[i].find((x) => x.model === name);
        const v = m ? f(m) : 0;
        const seg = c.segs.find((s) => s.model === name);
        if (v > 0) close(seg.value, v, `${measure} day ${i} ${name}`);
        else assert.equal(seg, undefined, `${measure} day ${i}: a zero segment of ${name} is dropped`);
        split += v;
      }
      const other = c.segs.find((s) => s.model === '');
      if (totals[i] - split > totals[i] * 0.005) close(other.value, totals[i] - split, `${measure} day ${i} other`);
      else assert.equal(other, undefined);
      // Segments are stacked in vendor order: Claude first.
      const firstVendor = c.segs[0].cls.match(/v-(\w+)/);
      assert.ok(!firstVendor || ['claude', 'openai'].includes(firstVendor[1]));
    });
    const sum = await page.textContent('.chart-sum');
    assert.ok(sum.startsWith('7-day total'), sum);
  }
  // The legend names every split model and the rest.
  const legend = await page.textContent('.legend');
  for (const name of top) assert.ok(legend.includes(name), `legend has ${name}`);
  assert.ok(legend.includes(dictionaries.en['usage.otherModels']));

  // The headline figures.
  const today = week.days.find((d) => d.days_ago === 0).models.reduce((s, m) => s + m.actual_cost, 0);
  assert.equal((await page.textContent('[data-kpi="balance"] .kpi-value')).trim(), '$42.50');
  assert.equal((await page.textContent('[data-kpi="today"] .kpi-value')).trim(), `$${today.toFixed(2)}`);
  assert.equal((await page.textContent('[data-kpi="keys"] .kpi-value')).trim(), '10');
  assert.ok((await page.textContent('[data-kpi="keys"]')).includes('9 active'));
  const pace = week.days.reduce((s, d) => s + d.models.reduce((a, m) => a + m.actual_cost, 0), 0) / 7;
  assert.ok((await page.textContent('[data-kpi="balance"] .kpi-sub')).includes(`~${Math.max(1, Math.round(42.5 / pace))} day`));

  // Eight latest requests, with latency where the site measured it.
  const requests = await page.$$eval('#usage-requests [data-request]', (rs) => rs.map((r) => ({ id: r.dataset.request, latency: r.querySelector('.latency')?.textContent || '' })));
  assert.deepEqual(requests.map((r) => Number(r.id)), [...week.requests].sort((a, b) => a.minutes_ago - b.minutes_ago).slice(0, 8).map((r) => r.id));
  assert.equal(requests[0].latency, '1 min 5 s (TTFT 9.5 s)');
  assert.deepEqual(await page.$eval('#usage-requests [data-request] .lat', (e) => e.className), 'lat lat-warn');
  assert.ok(requests.some((r) => r.latency === ''), 'a request without figures shows none');

  // The site's usage page opens in the browser with the page's language.
  await page.click('[data-action="usage-site"]');
  const sent = Date.now();
  while (!openedPages(stand.stack).some((u) => u.includes('/usage?lang=en')) && Date.now() - sent < 5000) await page.waitForTimeout(50);
  assert.ok(openedPages(stand.stack).some((u) => u.startsWith(stand.stack.site + '/usage?lang=en')), openedPages(stand.stack).join('\n'));

  // No key secret from the site's rows anywhere in the page or in what the bridge sent.
  await page.click('[data-action="usage-expand"]');
  await page.hover('#usage-chart .col[data-kind="6"]');
  const dom = await page.content();
  for (const s of secrets) {
    assert.ok(!dom.includes(s), 'a key secret is in the page');
    for (const a of page.answers) assert.ok(!a.includes(s), 'a key secret came over the bridge');
  }
  assert.ok(page.answers.some((a) => a.includes('"requests"')), 'the request rows were recorded');
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('the day panel follows the mouse and the keyboard and stays inside the card', async () => {
  const page = await signedInPage(stand, { lang: 'en' });
  await openUsage(page);
  const inside = async () => {
    const card = await (await page.$('#usage-chart-card')).boundingBox();
    const panel = await (await page.$('#usage-day-panel')).boundingBox();
    assert.ok(panel, 'the panel shows');
    assert.ok(panel.x >= card.x + 7.5 && panel.x + panel.width <= card.x + card.width - 7.5, `panel ${JSON.stringify(panel)} in ${JSON.stringify(card)}`);
    assert.ok(panel.y >= card.y + 7.5 && panel.y + panel.height <= card.y + card.height - 7.5);
    return panel;
  };
  // The first column: the panel opens to its right; the last: to its left.
  await page.hover('#usage-chart .col[data-kind="0"]');
  await page.waitForSelector('#usage-day-panel:not([hidden])');
  const first = await inside();
  const col0 = await (await page.$('#usage-chart .col[data-kind="0"] .hit')).boundingBox();
  assert.ok(first.x >= col0.x + col0.width, 'right of the first column');
  await page.hover('#usage-chart .col[data-kind="6"]');
  assert.equal(await page.getAttribute('#usage-day-panel', 'data-day'), '6');
  const last = await inside();
  const col6 = await (await page.$('#usage-chart .col[data-kind="6"] .hit')).boundingBox();
  assert.ok(last.x + last.width <= col6.x, 'left of the last column');
  const text = await page.textContent('#usage-day-panel');
  assert.ok(text.includes('Today') && text.includes('Claude') && text.includes('%'), text);
  // Leaving the chart closes it.
  await page.mouse.move(5, 5);
  await page.waitForSelector('#usage-day-panel', { state: 'hidden' });

  // By keyboard: focus a column, move with Tab, leave and it closes.
  await page.focus('#usage-chart .col[data-kind="2"]');
  await page.waitForSelector('#usage-day-panel:not([hidden])');
  assert.equal(await page.getAttribute('#usage-day-panel', 'data-day'), '2');
  await inside();
  await page.keyboard.press('Tab');
  assert.equal(await page.getAttribute('#usage-day-panel', 'data-day'), '3');
  await inside();
  await shot(page, 'usage-day-panel-en');
  await page.focus('[data-action="usage-measure"][data-kind="cost"]');
  await page.waitForSelector('#usage-day-panel', { state: 'hidden' });
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('"Show all" lists every model and collapses again', async () => {
  const page = await signedInPage(stand, { lang: 'en' });
  await openUsage(page);
  const rows = () => page.$$eval('#usage-models [data-model]', (rs) => rs.map((r) => r.dataset.model));
  const all = modelsBySpend();
  assert.ok(all.length > 8);
  assert.deepEqual(await rows(), all.slice(0, 8));
  assert.equal((await page.textContent('[data-action="usage-expand"]')).trim(), `Show all ${all.length} models`);
  await page.click('[data-action="usage-expand"]');
  assert.deepEqual(await rows(), all);
  assert.equal(await page.getAttribute('[data-action="usage-expand"]', 'aria-expanded'), 'true');
  assert.equal((await page.textContent('[data-action="usage-expand"]')).trim(), dictionaries.en['common.collapse']);
  await page.click('[data-action="usage-expand"]');
  assert.deepEqual(await rows(), all.slice(0, 8));
  await page.context().close();
});
