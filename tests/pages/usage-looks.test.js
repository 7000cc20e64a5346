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

test('the three dictionaries hold the same keys, 38 of them for the usage screen', () => {
  const keys = (d) => Object.keys(d).sort();
  assert.deepEqual(keys(dictionaries.ru), keys(dictionaries.zh));
  assert.deepEqual(keys(dictionaries.en), keys(dictionaries.zh));
  assert.equal(keys(dictionaries.zh).filter((k) => k.startsWith('usage.')).length, 38);
});
