// The connect page in Chromium against korvelin-bridge, the fixture site and
// the Magpie stand-in: the saving badge, Connect all with its plan and
// summary, the models panel, and the "key_missing" path.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { useStand, newPage, shot, recordCalls, here, signInDemo } from './support.js';

// A copy of the demo site whose Claude group lists 7 models and whose Grok
// group lists 9, for the models panel's first rows and its search box.
const scenarioDir = mkdtempSync(join(tmpdir(), 'korvel-connect-'));
const modelsScenario = join(scenarioDir, 'models.json');
{
  const demo = JSON.parse(readFileSync(resolve(here, '../../tools/fixture-site/scenarios/demo.json'), 'utf8'));
  const widen = (id, count) => {
    const g = demo.plaza.groups.find((x) => x.id === id);
    const base = g.models[0];
    g.models = Array.from({ length: count }, (_, i) => ({ ...base, name: i === 0 ? base.name : `${base.name}-v${i + 1}` }));
  };
  widen(1, 7);
  widen(4, 9);
  writeFileSync(modelsScenario, JSON.stringify(demo));
}
after(() => rmSync(scenarioDir, { recursive: true, force: true }));

// Private sites: what the connect calls change must not reach other tests.
const stand = useStand({ stack: '../../tools/fixture-site/scenarios/demo.json', models: modelsScenario });
before(async () => { await stand.ready; });

async function signedIn(stack, locale = 'en-US') {
  const page = await newPage(stand.browser, { locale });
  await page.setViewportSize({ width: 900, height: 900 });
  await signInDemo(page, stack.url);
  await page.waitForSelector('.channels', { timeout: 20000 });
  // The whole snapshot (not the quick account part) is in.
  await page.waitForFunction(() => !document.querySelector('#connect-all[title*="Still checking"]'), null, { timeout: 20000 });
  return page;
}

test('the saving badge and its tooltip', async () => {
  const page = await signedIn(stand.stack);
  const got = await page.evaluate(async () => {
    const m = await import('/models.js');
    const cases = [
      { low: 0.35, high: 0.42 }, { low: 0.415, high: 0.42 }, { low: -0.2, high: -0.1 }, { low: 0.996, high: 0.996 },
      { low: 0, high: 0.5 }, { low: 0.5, high: 0.5 }, { low: 0.2, high: 0 }, { high: 1 },
    ];
    return {
      badges: cases.map((s) => m.savingBadge(s)),
      tip: m.savingTip({ low: 0.8333, high: 0.8333, rate: 1.2, estimated: true }, { top_up: 1, usd_cny: 7.2 }),
    };
  });
  // The badge says what its figure means, never a bare sign.
  assert.deepEqual(got.badges, [
    { text: 'Save 35–42%', dearer: false },
    { text: 'Save 42%', dearer: false },
    { text: '10% dearer', dearer: true },
    // Short of 100 % never shows as 100.
    { text: 'Save 99%', dearer: false },
    // Without a positive low end there is no range.
    { text: 'Save 50%', dearer: false },
    { text: 'Save 50%', dearer: false },
    { text: 'No saving', dearer: true },
    { text: 'Save 100%', dearer: false },
  ]);
  assert.equal(got.tip, 'Site = Official × 1.2 (¥1 = $1), Official in CNY at 7.2 → 1.2 ÷ 7.2 = 16.7% (estimated from rate)');
  // The demo's channels show their badges.
  assert.ok((await page.$$('.group-row .saving')).length >= 1);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('adding a channel to Magpie: the row, the result line, the note, and the focus kept', async () => {
  const page = await signedIn(stand.stack);
  const button = '[data-action="connect-kind"][data-kind="work"][data-group="1"]';
  await page.focus(button);
  await page.keyboard.press('Enter');
  await page.waitForSelector('.result-line.ok[data-result="work"]', { timeout: 120000 });
  assert.equal((await page.textContent('.result-line.ok[data-result="work"] > span')).trim(), 'Claude 官方: Imported into Magpie');
  assert.match(await page.textContent('[data-group-row="1"] .g-status'), /In Magpie/);
  assert.ok(await page.$('[data-group-row="1"] .dot.green'));
  assert.equal((await page.textContent(button)).trim(), 'Re-import');
  assert.ok(await page.evaluate((sel) => document.activeElement === document.querySelector(sel), button), 'the focus stays on the button');
  await page.waitForFunction(() => document.getElementById('announcement').textContent === 'Imported into Magpie.', null, { timeout: 5000 });
  await shot(page, 'connect-added-en');
  // The note about the tools' models goes away with "Got it".
  await page.click('.single-note [data-action="connect-note-seen"]');
  assert.equal(await page.$('.single-note'), null);
  assert.ok(await page.evaluate((sel) => document.activeElement === document.querySelector(sel), button));
  // With the channel's own key the panel lists what the key may call.
  await page.click('[data-action="models-toggle"][data-group="1"]');
  await page.waitForSelector('#models-1 [data-model-check]');
  assert.equal(await page.textContent('#models-1 .m-note-line'), 'Checked models will appear in Magpie.');
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('Connect all shows its plan, keeps image channels off tool routing and sums up', async () => {
  const page = await signedIn(stand.stack);
  const sent = recordCalls(page, '/local/connect');
  // The channels not yet in Magpie.
  const groups = await page.evaluate(async () => (await (await import('/base.js')).state.snap.groups)
    .filter((g) => (g.import_targets || []).includes('work') && !g.imported)
    .map((g) => ({ id: g.id, name: g.name, image: !!g.allow_image_generation })));
  assert.ok(groups.some((g) => g.image) && groups.some((g) => !g.image), JSON.stringify(groups));

  await page.click('#connect-all');
  await page.waitForSelector('#dialog[open] .plan');
  const plan = await page.textContent('#dialog .plan');
  assert.ok(plan.includes(`Import ${groups.length} channels into Magpie:`), plan);
  for (const g of groups) assert.ok(plan.includes(g.name), `${g.name} in ${plan}`);
  await shot(page, 'connect-all-plan-en');

  await page.click('[data-action="connect-all-go"]');
  await page.waitForSelector('.summary', { timeout: 120000 });
  // Image channels first, each once, and only the others route the tools.
  const byGroup = new Map(sent.map((b) => [b.group_id, b.connect_all]));
  assert.equal(sent.length, groups.length, JSON.stringify(sent));
  for (const g of groups) assert.equal(byGroup.get(g.id), !g.image, `group ${g.id}`);
  const firstPlain = sent.findIndex((b) => !groups.find((g) => g.id === b.group_id).image);
  assert.ok(sent.slice(firstPlain).every((b) => !groups.find((g) => g.id === b.group_id).image), 'image channels come first');
  assert.equal(await page.textContent('#summary-title'), 'Connect all results');
  await shot(page, 'connect-all-summary-en');
  await page.click('[data-action="connect-all-dismiss"]');
  assert.equal(await page.$('.summary'), null);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'connect-all');
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('a key the site lost offers Recreate key, and recreating sends recreate', async () => {
  const page = await signedIn(stand.stack);
  const sent = recordCalls(page, '/local/connect');
  const missing = '网站上找不到这条专线原来的 Key（可能被删了、停用了，或上次没建成）。要重新创建一把吗？';
  // The bridge's answer to a journaled key that is gone: the partial record
  // rides along with the failure. The retry goes to the bridge itself.
  let answered = 0;
  await page.route('**/local/connect', (route) => (answered++ ? route.continue() : route.fulfill({
    status: 400,
    contentType: 'application/json',
    body: JSON.stringify({
      data: { key_id: 0, provider_id: '', key_created: false, imported: false, models_ready: false, stage: 'checking', results: [], error: missing },
      error: { code: 'key_missing', message: missing },
    }),
  })));
  const button = '[data-action="connect-kind"][data-kind="work"][data-group="1"]';
  await page.click(button);
  await page.waitForSelector('#dialog[open] [data-action="connect-recreate-go"]');
  assert.equal(await page.textContent('#dialog-title'), 'Recreate API key?');
  assert.ok(await page.isVisible('.result-line.error [data-action="connect-recreate"]'));
  assert.ok((await page.textContent('.result-line.error')).includes(missing));
  await shot(page, 'connect-key-missing-en');
  await page.click('[data-action="connect-recreate-go"]');
  await page.waitForFunction(() => !document.getElementById('dialog').open && !document.querySelector('[aria-disabled="true"][data-action="connect-kind"]'), null, { timeout: 60000 });
  assert.deepEqual(sent.map((b) => b.recreate === true), [false, true]);
  // The focus is back on the button that acted.
  await page.waitForFunction((sel) => document.activeElement === document.querySelector(sel), button, { timeout: 10000 });
  await page.unroute('**/local/connect');
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('the models panel: first rows, Show all, search, and apply posts the choice', async () => {
  const page = await signedIn(stand.models);
  const choices = recordCalls(page, '/local/models');

  await page.click('[data-action="models-toggle"][data-group="1"]');
  await page.waitForSelector('#models-1 [data-model-check]');
  assert.equal((await page.$$('#models-1 [data-model-check]')).length, 6);
  assert.equal((await page.textContent('#models-1 [data-action="models-show-all"]')).trim(), 'Show all 7');
  assert.equal(await page.$('#models-1 [data-models-search]'), null);
  assert.equal((await page.textContent('#models-1 .m-count')).trim(), 'Selected 7 / 7');
  await page.click('#models-1 [data-action="models-show-all"]');
  assert.equal((await page.$$('#models-1 [data-model-check]')).length, 7);

  await page.uncheck('#models-1 [data-model="claude-sonnet-4-5-v3"]');
  assert.equal((await page.textContent('#models-1 .m-count')).trim(), 'Selected 6 / 7');
  assert.ok((await page.textContent('#models-1 .m-apply')).includes('Applied on import'));
  await shot(page, 'connect-models-7-en');

  await page.click('[data-action="models-toggle"][data-group="4"]');
  await page.waitForSelector('#models-4 [data-models-search]');
  await page.fill('#models-4 [data-models-search]', 'V8');
  assert.deepEqual(await page.$$eval('#models-4 [data-model-check]', (els) => els.map((e) => e.dataset.model)), ['grok-4-v8']);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'models-search-4');

  await page.click('#models-1 [data-action="models-apply"]');
  await page.waitForFunction(() => !document.querySelector('[aria-disabled="true"][data-action="connect-kind"]') && document.querySelector('.result-line'));
  assert.deepEqual(choices.filter((c) => c && c.group_id === 1), [{ group_id: 1, off: ['claude-sonnet-4-5-v3'] }]);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('the Cherry Studio guide steps through its six pictures, dark ones under a dark scheme', async () => {
  for (const scheme of ['light', 'dark']) {
    const page = await newPage(stand.browser, { locale: 'en-US', colorScheme: scheme });
    await page.setViewportSize({ width: 900, height: 800 });
    await signInDemo(page, stand.stack.url);
    await page.waitForSelector('.channels', { timeout: 20000 });
    await page.evaluate(async () => {
      const { state } = await import('/base.js');
      state.snap = { ...state.snap, cherry: { installed: true, version: '2.0.1' } };
      (await import('/connect.js')).showCherryGuide(1);
    });
    for (let step = 1; step <= 6; step++) {
      await page.waitForFunction((n) => document.querySelector('#dialog .guide-count')?.textContent === `${n}/6`, step);
      const img = await page.$eval('#dialog .guide-figure img', (el) => el.decode().then(() => ({ src: el.getAttribute('src'), alt: el.alt, width: el.naturalWidth })));
      assert.equal(img.src, `/guide/cherry-${step}-${scheme}.webp`);
      assert.ok(img.width > 0 && img.alt.length > 0, JSON.stringify(img));
      assert.equal(await page.$$eval('#dialog .guide-dot.on', (d) => d.length), 1);
      if (step === 2) await shot(page, `connect-cherry-guide-${scheme}`);
      if (step < 6) await page.click('#dialog [data-action="guide-next"]');
    }
    assert.ok(await page.isVisible('#dialog [data-action="close-dialog"].primary'));
    await page.click('#dialog [data-action="guide-prev"]');
    await page.waitForFunction(() => document.querySelector('#dialog .guide-count')?.textContent === '5/6');
    // A Cherry Studio of the 1.x line gets the plain list of steps.
    await page.evaluate(async () => {
      const { state } = await import('/base.js');
      state.snap = { ...state.snap, cherry: { installed: true, version: '1.2.3' } };
      (await import('/connect.js')).showCherryGuide(1);
    });
    assert.equal(await page.$$eval('#dialog .guide-steps li', (l) => l.length), 6);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  }
});

test('sending to Cherry Studio before it is installed shows its notice in the row', async () => {
  const page = await signedIn(stand.stack);
  const cherry = await page.evaluate(async () => (await import('/base.js')).state.snap.cherry || {});
  assert.equal(!!cherry.installed, false, 'the stand has no Cherry Studio');
  const button = '[data-action="connect-kind"][data-kind="image"][data-group="2"]';
  await page.click(button);
  await page.waitForSelector('[data-group-row="2"] #notice-cherry-row');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'notice-cherry-row');
  assert.equal(await page.textContent('#notice-cherry-row .notice-title'), 'Install Cherry Studio to draw with it');
  assert.ok(await page.isVisible('#notice-cherry-row [data-action="install-download"]'));
  await shot(page, 'connect-cherry-missing-en');
  await page.click('#notice-cherry-row [data-action="install-not-now"]');
  assert.equal(await page.$('#notice-cherry-row'), null);
  assert.ok(await page.evaluate((sel) => document.activeElement === document.querySelector(sel), button));
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
