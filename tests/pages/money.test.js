// Money on every screen follows one rule (two decimals; a non-zero amount
// under 0.1 keeps two significant digits; decimal rounding, half away from
// zero), and a channel's price cells built on it: input / output per 1M
// tokens, per-call prices with their unit, the saving as a percent under its column.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { useStand, newPage } from './support.js';

const stand = useStand({ stack: null });
let page;
before(async () => {
  await stand.ready;
  page = await newPage(stand.browser, { locale: 'en-US' });
  await page.goto(`${stand.stack.url}?lang=en`);
  await page.waitForSelector('#login-form');
});

test('one precision rule for money, in dollars and in yuan', async () => {
  const got = await page.evaluate(async () => {
    const b = await import('/base.js');
    const i18n = await import('/i18n.js');
    const values = [0, 2.3, 1.005, 1.15 * 0.9, 1234.5, 0.1 + 0.2, 0.1, 0.0999, 0.05, 0.0123, 0.004111, 0.000003, 1e-7, -5, -0.004, 1e7];
    const out = { amount: values.map(b.amount), usd: [b.usd(-5), b.usd(0.0123), b.usd(42.5)], yen: b.yen(0.576) };
    i18n.setLocale('zh');
    out.rmbZh = [b.rmb(12.5), b.rmb(0.035)];
    i18n.setLocale('ru');
    out.rmbRu = b.rmb(12.5);
    i18n.setLocale('en');
    out.rmbEn = b.rmb(12.5);
    return out;
  });
  assert.deepEqual(got.amount, ['0.00', '2.30', '1.01', '1.04', '1,234.50', '0.30', '0.10', '0.10', '0.05', '0.012', '0.0041',
    '0.000003', '0.0000001', '5.00', '0.004', '10,000,000.00']);
  assert.deepEqual(got.usd, ['-$5.00', '$0.012', '$42.50']);
  assert.equal(got.yen, '¥0.58');
  assert.deepEqual(got.rmbZh, ['12.50 元', '0.035 元']);
  assert.equal(got.rmbRu, '¥12.50');
  assert.equal(got.rmbEn, '¥12.50');
});

test('price cells: token pairs, per-call tiers with their unit, the saving under its column', async () => {
  const got = await page.evaluate(async () => {
    const m = await import('/models.js');
    const note = { top_up: 2, usd_cny: 7.2 };
    const tokens = m.priceCells({ official_in: 3, official_out: 15, site_in: 0.75, site_out: 3.75, site_cache_read: 0.075 }, null, note);
    const video = m.priceCells({
      rate: 2, unit: '秒', note: '未写时长按 8 秒计', site_call: 0.16, official_call: 0.08,
      each: [{ tier: '480P', site: 0.16 }, { tier: '720P', site: 0.28 }, { tier: '1080P', site: 0.5 }],
    }, null, { top_up: 1, usd_cny: 7.2 });
    const image = m.priceCells({ rate: 1, unit: '张', site_call: 0.0345, official_call: 0.02 }, null, { top_up: 1, usd_cny: 7.2 });
    return { tokens, video, image };
  });
  assert.deepEqual(got.tokens, {
    official: '$3.00 / $15.00', rate: '×0.50', site: '¥0.75 / ¥3.75', fx: '¥21.60 / ¥108.00', saving: '97%',
    cache: 'cache read ¥0.075', cacheTip: '', unit: '',
    tips: { official: 'In $3.00 · out $15.00 per 1M tokens', site: 'In ¥0.75 · out ¥3.75 per 1M tokens', fx: 'In ¥21.60 · out ¥108.00 per 1M tokens' },
  });
  assert.deepEqual(got.video, {
    official: '$0.08', rate: '×2.00', site: '480P ¥0.16 · 720P ¥0.28 · 1080P ¥0.50', fx: '¥0.58', saving: '72%',
    cache: '', cacheTip: '', unit: 'per second', tips: {},
    siteHTML: '<bdi data-site>480P</bdi> ¥0.16 · <bdi data-site>720P</bdi> ¥0.28 · <bdi data-site>1080P</bdi> ¥0.50',
  });
  assert.equal(got.image.unit, 'per image');
  assert.equal(got.image.site, '¥0.035');
  for (const c of Object.values(got)) assert.ok(!JSON.stringify(c).includes('token') || c === got.tokens, 'a per-call price speaks of no tokens');
});
