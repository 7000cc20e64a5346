// The usage screen in three languages, light and dark (screenshots kept in
// artifacts/), and the dictionaries' key sets.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dictionaries, shot } from './support.js';
import { usageStand, signedInPage, openUsage } from './usage-stand.js';

const stand = usageStand();

test('screenshots in three languages, light and dark', async () => {
  for (const colorScheme of ['light', 'dark']) {
    const page = await signedInPage(stand, { lang: 'zh', colorScheme, locale: 'zh-CN' });
    await openUsage(page);
    for (const lang of ['zh', 'en', 'ru']) {
      // The language menu redraws the screen from what is loaded.
      await page.click('#lang-button');
      await page.click(`#lang-menu [data-locale="${lang}"]`);
      assert.equal((await page.textContent('#usage-page h1')).trim(), dictionaries[lang]['usage.title']);
      assert.equal(await page.getAttribute('#usage-page', 'data-ready'), 'yes');
      await page.hover('#usage-chart .col[data-kind="5"]');
      await page.waitForSelector('#usage-day-panel:not([hidden])');
      await shot(page, `usage-${lang}-${colorScheme}`);
    }
    assert.deepEqual(page.problems, []);
    await page.context().close();
  }
});

test('while the per-model split loads the chart waits in a skeleton, then shows its scale, dates and legend', async () => {
  const page = await signedInPage(stand, { lang: 'en' });
  // The five per-model trends are held in the browser until released; they
  // still go to the bridge and come back from the site.
  let release;
  const gate = new Promise((r) => { release = r; });
  await page.route((url) => url.pathname === '/local/usage' && url.searchParams.has('model'), async (route) => {
    await gate;
    await route.continue();
  });
  await page.click('[data-nav="usage"]');
  await page.waitForSelector('#usage-chart[aria-busy="true"]', { timeout: 20000 });
  await page.waitForSelector('.legend.skeleton');
  assert.equal(await page.getAttribute('#usage-page', 'data-ready'), 'no');
  const waiting = await page.$$eval('#usage-chart .seg', (ss) => ss.map((x) => x.getAttribute('class')));
  assert.ok(waiting.length > 0 && waiting.every((c) => /\bpending\b/.test(c)), JSON.stringify(waiting));
  await shot(page, 'usage-split-loading-en');
  release();
  await page.waitForSelector('#usage-page[data-ready="yes"]', { timeout: 20000 });
  assert.equal(await page.$('.legend.skeleton'), null);
  assert.equal(await page.$('#usage-chart .seg.pending'), null);
  assert.equal(await page.getAttribute('#usage-chart', 'aria-busy'), null);

  // The scale: gridlines at round values below the tallest column, labelled.
  const scale = await page.$$eval('#usage-chart .scale .tick', (ts) => ts.map((x) => x.textContent));
  const max = Math.max(...await page.$$eval('#usage-chart .col', (cs) => cs.map((c) => Number(c.dataset.value))));
  assert.equal(scale[0], '0');
  assert.ok(scale.length >= 2 && scale.length <= 4, JSON.stringify(scale));
  for (const label of scale.slice(1)) {
    const v = Number(label.replace(/[$,]/g, ''));
    assert.ok(v > 0 && v <= max, `${label} within 0…${max}`);
  }
  // A date under every weekday.
  const dates = await page.$$eval('#usage-chart .col', (cs) => cs.map((c) => [c.dataset.date, c.querySelector('.col-date').textContent]));
  for (const [iso, shown] of dates) {
    const [, m, d] = iso.split('-').map(Number);
    assert.equal(shown, `${m}/${d}`);
  }
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('the three dictionaries hold the same keys, 41 of them for the usage screen', () => {
  const keys = (d) => Object.keys(d).sort();
  assert.deepEqual(keys(dictionaries.ru), keys(dictionaries.zh));
  assert.deepEqual(keys(dictionaries.en), keys(dictionaries.zh));
  assert.equal(keys(dictionaries.zh).filter((k) => k.startsWith('usage.')).length, 41);
});
