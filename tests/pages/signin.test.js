// Signing in: the site's refusal in each language, checks before asking, and
// a failure the page has no text for.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useStand, newPage, shot, dictionaries, DEMO, signOutBridge } from './support.js';

const stand = useStand({ stack: 'scenarios/open.json' }, { signOut: true });

async function signInWith(page, email, password) {
  await page.fill('#login-email', email);
  await page.fill('#login-password', password);
  await page.click('#login-submit');
}

test('a wrong password shows the dictionary text of each language', async () => {
  for (const lang of ['zh', 'ru', 'en']) {
    const page = await newPage(stand.browser);
    await page.goto(`${stand.stack.url}?lang=${lang}`);
    await page.waitForSelector('#login-form');
    await signInWith(page, DEMO.email, 'not-the-password');
    await page.waitForSelector('#login-error');
    assert.equal((await page.innerText('#login-error')).trim(), dictionaries[lang]['err.invalid_credentials'], lang);
    // The password is cleared and focused for another try; the e-mail stays.
    assert.equal(await page.inputValue('#login-password'), '');
    assert.equal(await page.inputValue('#login-email'), DEMO.email);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'login-password');
    await shot(page, `signin-wrong-password-${lang}`);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  }
});

test('input is checked before the back end is asked', async () => {
  const page = await newPage(stand.browser, { locale: 'en-US' });
  let asked = 0;
  page.on('request', (r) => { if (r.url().endsWith('/local/session')) asked++; });
  await page.goto(stand.stack.url);
  await page.waitForSelector('#login-form');
  await signInWith(page, 'not-an-address', '');
  assert.equal(await page.textContent('#login-email-error'), dictionaries.en['login.errEmailFormat']);
  assert.equal(await page.textContent('#login-password-error'), dictionaries.en['login.errPasswordRequired']);
  assert.equal(await page.getAttribute('#login-email', 'aria-invalid'), 'true');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'login-email');
  // Typing clears the field's error.
  await page.type('#login-email', 'x');
  assert.equal(await page.textContent('#login-email-error'), '');
  assert.equal(asked, 0);
  await page.context().close();
});

test('a failure without a translation shows the back end\'s own message', async () => {
  const page = await newPage(stand.browser, { locale: 'en-US' });
  await page.goto(stand.stack.url);
  await page.waitForSelector('#login-form');
  assert.equal(await page.textContent('h1'), dictionaries.en['login.heading']);
  const answer = page.waitForResponse((r) => r.url().endsWith('/local/session'));
  // This account needs a second factor, which the app does not support.
  await signInWith(page, 'guard@korvel.test', 'guard-pass-2026');
  const envelope = await (await answer).json();
  assert.ok(envelope.error, 'the back end refuses the sign-in');
  assert.ok(!(`err.${envelope.error.code}` in dictionaries.en), `code ${envelope.error.code} has a translation`);
  await page.waitForSelector('#login-error');
  assert.equal((await page.innerText('#login-error')).trim(), envelope.error.message);
  await shot(page, 'signin-untranslated-failure');
  await page.context().close();
  await signOutBridge(stand.stack);
});
