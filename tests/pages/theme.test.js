// The colour scheme follows the system and can be forced by data-theme.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useStand, newPage, shot } from './support.js';

const stand = useStand({ stack: null });

const colours = (page) => page.evaluate(() => {
  const card = document.querySelector('.auth-card');
  return {
    window: getComputedStyle(document.body).backgroundColor,
    card: getComputedStyle(card).backgroundColor,
    text: getComputedStyle(card).color,
    accent: getComputedStyle(document.getElementById('login-submit')).backgroundColor,
  };
});
const DARK = { window: 'rgb(26, 26, 30)', card: 'rgb(35, 35, 39)', text: 'rgb(237, 237, 241)', accent: 'rgb(165, 180, 252)' };
const LIGHT = { window: 'rgb(244, 244, 246)', card: 'rgb(255, 255, 255)', text: 'rgb(28, 28, 33)', accent: 'rgb(79, 70, 229)' };

test('a dark system preference gives the dark palette; data-theme forces either', async () => {
  const page = await newPage(stand.browser, { colorScheme: 'dark', locale: 'en-US' });
  await page.goto(stand.stack.url);
  await page.waitForSelector('#login-form');
  assert.deepEqual(await colours(page), DARK);
  await shot(page, 'theme-dark');

  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
  assert.deepEqual(await colours(page), LIGHT);
  await page.context().close();

  const light = await newPage(stand.browser, { colorScheme: 'light', locale: 'en-US' });
  await light.goto(stand.stack.url);
  await light.waitForSelector('#login-form');
  assert.deepEqual(await colours(light), LIGHT);
  await light.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
  assert.deepEqual(await colours(light), DARK);
  assert.deepEqual(light.problems, []);
  await light.context().close();
});

// Relative luminance of a computed "rgb(…)" colour.
function luminance(rgb) {
  const [r, g, b] = rgb.match(/\d+(\.\d+)?/g).slice(0, 3).map((x) => Number(x) / 255)
    .map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}
const contrast = (a, b) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
};

test('a primary button that cannot be pressed loses its accent in both palettes', async () => {
  for (const colorScheme of ['dark', 'light']) {
    const page = await newPage(stand.browser, { colorScheme, locale: 'en-US' });
    await page.goto(stand.stack.url);
    await page.waitForSelector('#login-form');
    const look = await page.evaluate(() => {
      const b = document.getElementById('login-submit');
      const read = () => { const s = getComputedStyle(b); return { bg: s.backgroundColor, text: s.color, opacity: s.opacity }; };
      const on = read();
      b.disabled = true;
      const off = read();
      b.disabled = false;
      b.setAttribute('aria-disabled', 'true');
      const unavailable = read();
      b.removeAttribute('aria-disabled');
      return { on, off, unavailable, card: getComputedStyle(document.querySelector('.auth-card')).backgroundColor };
    });
    assert.equal(look.on.bg, colorScheme === 'dark' ? DARK.accent : LIGHT.accent);
    for (const state of [look.off, look.unavailable]) {
      assert.notEqual(state.bg, look.on.bg, `${colorScheme}: a disabled primary button keeps the accent`);
      assert.equal(state.opacity, '1');
      // Plainly apart from the enabled one, and quiet against the card.
      assert.ok(contrast(state.bg, look.on.bg) > 1.8, `${colorScheme}: ${state.bg} against ${look.on.bg}`);
      assert.ok(contrast(state.bg, look.card) < 1.5, `${colorScheme}: ${state.bg} against the card ${look.card}`);
    }
    if (colorScheme === 'dark') await shot(page, 'theme-dark-buttons');
    assert.deepEqual(page.problems, []);
    await page.context().close();
  }
});

test('the keyboard focus ring stands two pixels off a primary button, in the light palette too', async () => {
  const page = await newPage(stand.browser, { colorScheme: 'light', locale: 'en-US' });
  await page.goto(stand.stack.url);
  await page.waitForSelector('#login-form');
  await page.focus('#login-email');
  for (let i = 0; i < 20 && await page.evaluate(() => document.activeElement.id) !== 'login-submit'; i++) await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'login-submit');
  const ring = await page.$eval('#login-submit', (b) => {
    const s = getComputedStyle(b);
    return { style: s.outlineStyle, width: parseFloat(s.outlineWidth), offset: parseFloat(s.outlineOffset), colour: s.outlineColor, bg: getComputedStyle(document.querySelector('.auth-card')).backgroundColor };
  });
  assert.equal(ring.style, 'solid');
  assert.ok(ring.width >= 2 && ring.offset >= 2, JSON.stringify(ring));
  // Against the card around the gap the ring is plainly visible.
  assert.ok(contrast(ring.colour, ring.bg) >= 3, JSON.stringify(ring));
  await shot(page, 'theme-light-focus');
  await page.context().close();
});
