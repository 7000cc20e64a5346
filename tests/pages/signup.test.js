// Signing up: promotion codes checked as they are typed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useStand, newPage, shot, dictionaries, recordCalls } from './support.js';

const stand = useStand({ stack: 'scenarios/open.json' }, { signOut: true });

async function openSignUp(page) {
  await page.goto(stand.stack.url);
  await page.waitForSelector('#login-form');
  await page.click('[data-action="auth-register"]');
  await page.waitForSelector('#register-form');
}

test('a promotion code is checked once typing pauses, with the last value', async () => {
  const page = await newPage(stand.browser, { locale: 'en-US' });
  const checks = recordCalls(page, '/local/signup');
  await openSignUp(page);
  await page.click('[data-action="auth-promo"]');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'reg-promo');
  // Two changes well within the quiet time: only the last value is sent.
  await page.fill('#reg-promo', 'WELC');
  await page.fill('#reg-promo', 'WELCOME5');
  await page.waitForSelector('#reg-promo-check.ok');
  assert.equal(await page.textContent('#reg-promo-check'),
    dictionaries.en['login.promoValidBonus'].replace('{amount}', '$5.00'));
  assert.deepEqual(checks, [{ action: 'check', kind: 'promo', code: 'WELCOME5' }]);
  await shot(page, 'signup-promo-valid');

  // Switching the language words the finished check anew and keeps the code.
  await page.click('#lang-button');
  await page.click('#lang-menu [data-locale="ru"]');
  await page.waitForSelector('#reg-promo-check.ok');
  assert.equal(await page.textContent('#reg-promo-check'),
    dictionaries.ru['login.promoValidBonus'].replace('{amount}', '$5.00'));
  assert.equal(await page.inputValue('#reg-promo'), 'WELCOME5');
  assert.equal(checks.length, 1, 'no second check for the same code');
  await page.click('#lang-button');
  await page.click('#lang-menu [data-locale="en"]');

  // An unknown code is shown as the field's error in the page's language.
  await page.fill('#reg-promo', 'NOPE');
  await page.waitForFunction(() => document.getElementById('reg-promo').getAttribute('aria-invalid') === 'true');
  assert.equal(await page.textContent('#reg-promo-error'), dictionaries.en['err.promo_code_not_found']);
  assert.equal(await page.textContent('#reg-promo-check'), '');
  await page.context().close();
});
