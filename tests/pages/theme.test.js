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
