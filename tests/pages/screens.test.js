// The screenshot set: the main screens (sign-in, connect, a channel's models
// and prices, the pricing guide, wallet, usage, the update offer and the
// mandatory update) in Chinese, English and Russian, light and dark, at the
// window's first size of 660 × 600, kept under artifacts/screens/ to be
// looked at. Each screen is also checked for what a screenshot shows at a
// glance: nothing wider than the window, and in English and Russian no
// Chinese sentence of ours.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { useStand, startStack, newPage, bridgeCall, signOutBridge, here, DEMO } from './support.js';

const SCENARIO = resolve(here, '../../tools/fixture-site/scenarios/demo.json');
const WIDTH = 660, HEIGHT = 600;
const LANGS = { zh: 'zh-CN', en: 'en-US', ru: 'ru-RU' };
const SCHEMES = ['light', 'dark'];
const dir = join(here, 'artifacts', 'screens');

const stand = useStand({ stack: SCENARIO });

// What the user sees at the window's size: the viewport, not the whole page.
async function snap(page, name) {
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `${name}.png`), fullPage: false });
}

// Nothing pokes out sideways at 660 px: the page never scrolls horizontally.
async function fitsWidth(page, what) {
  const wide = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(wide <= WIDTH, `${what} is ${wide} px wide at ${WIDTH} px`);
}

// Han characters shown outside what the site itself wrote (channel and model
// names, the site's own texts are marked data-site or are names of groups).
const chineseOutsideSite = (page) => page.evaluate(() => {
  const han = /[\u3400-\u9fff]/;
  const siteNames = new Set([...document.querySelectorAll('.g-name, [data-site], .legend, .m-name')].map((e) => e.textContent.trim()));
  const out = [];
  const walker = document.createTreeWalker(document.getElementById('window'), NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const text = n.textContent.trim();
    if (!text || !han.test(text)) continue;
    const el = n.parentElement;
    if (!el || el.closest('[hidden], [data-site], .g-name, .m-name, .update-notes, .usage-row .name') || siteNames.has(text)) continue;
    if (!el.getClientRects().length) continue;
    out.push(text);
  }
  return out;
});

// Scrolls an element to the top of the view, below the sticky header.
const showBelowHeader = (page, selector) => page.$eval(selector, (el) => {
  el.scrollIntoView({ block: 'start' });
  const header = document.querySelector('.app-header');
  const main = document.getElementById('main');
  const scroller = main && main.scrollHeight > main.clientHeight ? main : document.scrollingElement;
  scroller.scrollBy(0, -((header ? header.offsetHeight : 0) + 8));
});

async function signIn(page) {
  await page.fill('#login-email', DEMO.email);
  await page.fill('#login-password', DEMO.password);
  await page.click('#login-submit');
  await page.waitForSelector('.connect[data-whole="yes"]', { timeout: 20000 });
}

test('the main screens in three languages, light and dark, at 660 × 600', async () => {
  for (const scheme of SCHEMES) {
    for (const [lang, locale] of Object.entries(LANGS)) {
      await signOutBridge(stand.stack);
      const page = await newPage(stand.browser, { locale, colorScheme: scheme });
      await page.setViewportSize({ width: WIDTH, height: HEIGHT });
      const tag = `${lang}-${scheme}`;

      await page.goto(`${stand.stack.url}?lang=${lang}`);
      await page.waitForSelector('#login-form');
      await snap(page, `signin-${tag}`);
      await fitsWidth(page, `sign-in (${tag})`);

      await signIn(page);
      await snap(page, `connect-${tag}`);
      await fitsWidth(page, `connect (${tag})`);

      // Channels' models with the site's and the official prices: token
      // prices (Claude), per-image and per-second ones (OpenAI).
      for (const [gid, name] of [[1, 'models'], [2, 'models-calls']]) {
        await page.click(`[data-action="models-toggle"][data-group="${gid}"]`);
        await page.waitForSelector(`#models-${gid} .m-table`, { timeout: 20000 });
        await showBelowHeader(page, `#models-${gid}`);
        await snap(page, `${name}-${tag}`);
        await fitsWidth(page, `${name} (${tag})`);
        if (lang !== 'zh') assert.deepEqual(await chineseOutsideSite(page), [], `Chinese on the models panel (${tag})`);
        await page.click(`[data-action="models-toggle"][data-group="${gid}"]`);
      }

      await page.click('#pricing-guide');
      await page.waitForSelector('#dialog[open]');
      await snap(page, `pricing-${tag}`);
      if (lang !== 'zh') assert.deepEqual(await chineseOutsideSite(page), [], `Chinese in the pricing guide (${tag})`);
      await page.keyboard.press('Escape');

      await page.click('[data-nav="wallet"]');
      await page.waitForSelector('#pay-form', { timeout: 20000 });
      await snap(page, `wallet-${tag}`);
      await fitsWidth(page, `wallet (${tag})`);

      await page.click('[data-nav="usage"]');
      await page.waitForSelector('#usage-page[data-ready="yes"]', { timeout: 20000 });
      await snap(page, `usage-${tag}`);
      await showBelowHeader(page, '#usage-chart-card');
      await page.hover('#usage-chart .col[data-kind="5"]');
      await page.waitForSelector('#usage-day-panel:not([hidden])');
      await snap(page, `usage-chart-${tag}`);
      await fitsWidth(page, `usage (${tag})`);
      if (lang !== 'zh') assert.deepEqual(await chineseOutsideSite(page), [], `Chinese on the usage screen (${tag})`);

      assert.deepEqual(page.problems, []);
      await page.context().close();
    }
  }
  await signOutBridge(stand.stack);
});

// The preview updater finds 9.9.0 and "downloads" it in a few seconds: the
// offer dialog, and with "required" the area that locks the window.
test('the update offer and the mandatory update in three languages, light and dark', async () => {
  for (const scenario of ['ready', 'required']) {
    const stack = await startStack(SCENARIO, { KORVEL_PREVIEW_UPDATE: scenario });
    try {
      const login = await bridgeCall(stack, 'POST', '/local/session', { action: 'login', email: DEMO.email, password: DEMO.password });
      assert.equal(login.error, undefined);
      for (const scheme of SCHEMES) {
        for (const [lang, locale] of Object.entries(LANGS)) {
          const page = await newPage(stand.browser, { locale, colorScheme: scheme });
          await page.setViewportSize({ width: WIDTH, height: HEIGHT });
          await page.goto(`${stack.url}?lang=${lang}`);
          const tag = `${lang}-${scheme}`;
          if (scenario === 'ready') {
            await page.waitForSelector('#dialog[open] #update-install', { timeout: 20000 });
            await snap(page, `update-offer-${tag}`);
          } else {
            await page.waitForSelector('#update-lock-install', { timeout: 20000 });
            await snap(page, `update-required-${tag}`);
          }
          await fitsWidth(page, `update ${scenario} (${tag})`);
          if (lang !== 'zh') assert.deepEqual(await chineseOutsideSite(page), [], `Chinese on the update ${scenario} screen (${tag})`);
          assert.deepEqual(page.problems, []);
          await page.context().close();
        }
      }
    } finally {
      await stack.stop();
    }
  }
});
