// The wallet screen in Chromium against korvelin-bridge and the fixture
// site: the USDT panel's 4-second refresh that stops when the screen is
// left, and the wallet and USDT views in every language.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as delay } from 'node:timers/promises';
import { useStand, walletPage, shot, dictionaries } from './support.js';

// Its own site: deposits credited here must not reach other tests.
const stand = useStand({ stack: '../../tools/fixture-site/scenarios/demo.json' });

test('the USDT panel refreshes every 4 seconds and stops when the screen is left', async () => {
  const page = await walletPage(stand.browser, stand.stack);
  const statuses = [];
  page.on('request', (req) => {
    if (req.url().includes('/local/usdt?action=status')) statuses.push(Date.now());
  });
  await page.click('[data-action="wallet-method"][data-kind="usdt"]');
  await page.waitForSelector('.usdt-notice');
  await page.click('[data-action="usdt-notice-ok"]');
  await page.waitForSelector('#usdt-address', { timeout: 20000 });
  // The TRON chain is taken when BSC does not carry the chosen token; BSC carries USDT.
  await page.waitForFunction(() => document.querySelectorAll('.deposit-row').length > 0);
  await delay(9500);
  assert.ok(statuses.length >= 2, `status reads: ${statuses.length}`);
  for (let i = 1; i < statuses.length; i++) assert.ok(statuses[i] - statuses[i - 1] >= 3500, 'at most one read per 4 s');
  await shot(page, 'wallet-usdt-en');
  const bars = await page.evaluate(async () => {
    const m = await import('/usdt.js');
    return [
      m.progressPercent({ status: 'confirming', confirmations: 2, required_confirmations: 12 }),
      m.progressPercent({ status: 'confirming', confirmations: 0, required_confirmations: 12 }),
      m.progressPercent({ status: 'confirming', confirmations: 30, required_confirmations: 12 }),
      m.progressPercent({ status: 'crediting', confirmations: 0, required_confirmations: 12 }),
    ];
  });
  assert.deepEqual(bars, [17, 10, 100, 100]);

  await page.click('[data-nav="connect"]');
  const left = statuses.length;
  await delay(9000);
  assert.ok(statuses.length <= left + 1, `reads after leaving: ${statuses.length - left}`);
  const settled = statuses.length;
  await delay(5000);
  assert.equal(statuses.length, settled, 'no reads once the screen is left');
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('the wallet screen in every language', async () => {
  for (const [locale, lang] of [['zh-CN', 'zh'], ['en-US', 'en'], ['ru-RU', 'ru']]) {
    const page = await walletPage(stand.browser, stand.stack, locale);
    const d = dictionaries[lang];
    assert.equal(await page.textContent('.wallet h1'), d['wallet.title']);
    assert.equal(await page.textContent('#topup-title'), d['wallet.topUpSection']);
    // The demo's 5 % discount from 100 yuan: $100 costs ¥95.
    await page.fill('#wallet-amount', '100');
    assert.ok((await page.textContent('.quote-total')).includes('100.00'));
    assert.ok((await page.textContent('#wallet-quote .quote-pay')).includes('95'));
    await page.fill('#wallet-amount', '10.555');
    assert.equal(await page.textContent('.quote-total'), '—');
    await page.click('#pay-submit');
    assert.equal(await page.textContent('#wallet-amount-error'), d['wallet.errAmountInvalid']);
    await page.fill('#wallet-amount', '50');
    await shot(page, `wallet-${lang}`);
    await page.click('[data-action="wallet-method"][data-kind="usdt"]');
    await page.click('[data-action="usdt-notice-ok"]');
    await page.waitForSelector('#usdt-address', { timeout: 20000 });
    await shot(page, `wallet-usdt-${lang}`);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  }
});
