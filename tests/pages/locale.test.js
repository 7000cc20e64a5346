// Choosing the language: from the browser, from the address, saved across
// reloads, and the language menu driven by the keyboard alone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useStand, newPage, shot, dictionaries } from './support.js';

const stand = useStand({ stack: null });

const heading = (page) => page.textContent('h1');
const menuFocus = (page) => page.evaluate(() => document.activeElement.dataset.locale || document.activeElement.id);

test('the language follows the browser, switches from the menu and is kept', async () => {
  const page = await newPage(stand.browser, { locale: 'ru-RU' });
  await page.goto(stand.stack.url);
  await page.waitForSelector('#login-form');
  assert.equal(await heading(page), dictionaries.ru['login.heading']);
  assert.equal(await page.getAttribute('html', 'lang'), 'ru');
  assert.equal((await page.textContent('#lang-button')).trim(), 'RU');

  await page.fill('#login-email', 'someone@example.com');
  await page.fill('#login-password', 'typed-before-the-switch');
  await page.click('#lang-button');
  await page.click('#lang-menu [data-locale="en"]');
  assert.equal(await heading(page), dictionaries.en['login.heading']);
  assert.equal(await page.getAttribute('html', 'lang'), 'en');
  assert.equal(await page.title(), `Korvelin · ${dictionaries.en['auth.title.login']}`);
  // What was typed survives the re-render in the new language.
  assert.equal(await page.inputValue('#login-email'), 'someone@example.com');
  assert.equal(await page.inputValue('#login-password'), 'typed-before-the-switch');
  assert.equal(await page.isHidden('#lang-menu'), true);
  assert.equal(await page.evaluate(() => localStorage.getItem('viv2uzi_locale')), 'en');
  await shot(page, 'locale-switched-en');

  await page.reload();
  await page.waitForSelector('#login-form');
  assert.equal(await heading(page), dictionaries.en['login.heading']);

  // The address's choice wins and is saved.
  await page.goto(`${stand.stack.url}?lang=zh`);
  await page.waitForSelector('#login-form');
  assert.equal(await heading(page), dictionaries.zh['login.heading']);
  assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
  assert.equal(await page.evaluate(() => localStorage.getItem('viv2uzi_locale')), 'zh');
  await page.goto(stand.stack.url);
  await page.waitForSelector('#login-form');
  assert.equal(await heading(page), dictionaries.zh['login.heading']);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('the language menu works from the keyboard', async () => {
  const page = await newPage(stand.browser, { locale: 'en-US' });
  await page.goto(stand.stack.url);
  await page.waitForSelector('#login-form');
  await page.focus('#lang-button');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#lang-menu:not([hidden])');
  assert.equal(await page.getAttribute('#lang-button', 'aria-expanded'), 'true');
  // The checked item has the focus; arrows, Home and End move and wrap.
  assert.equal(await menuFocus(page), 'en');
  const moves = [['ArrowDown', 'zh'], ['ArrowDown', 'ru'], ['ArrowUp', 'zh'], ['ArrowUp', 'en'], ['Home', 'zh'], ['End', 'en']];
  for (const [key, expected] of moves) {
    await page.keyboard.press(key);
    assert.equal(await menuFocus(page), expected, key);
  }
  await shot(page, 'locale-keyboard-menu');
  // Escape closes the menu and gives the focus back to its button.
  await page.keyboard.press('Escape');
  assert.equal(await page.isHidden('#lang-menu'), true);
  assert.equal(await page.getAttribute('#lang-button', 'aria-expanded'), 'false');
  assert.equal(await menuFocus(page), 'lang-button');

  await page.keyboard.press('Enter');
  await page.waitForSelector('#lang-menu:not([hidden])');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.documentElement.lang === 'ru');
  assert.equal(await heading(page), dictionaries.ru['login.heading']);
  assert.equal(await page.isHidden('#lang-menu'), true);
  assert.equal(await menuFocus(page), 'lang-button');
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
