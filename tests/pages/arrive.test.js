// Arriving in the app: signing in with the demo account, and signing up
// with the e-mailed code and its resend countdown.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useStand, newPage, shot, dictionaries, outbox, DEMO, signOutBridge } from './support.js';

const stand = useStand({ stack: 'scenarios/open.json' }, { signOut: true });

async function openSignUp(page) {
  await page.goto(stand.stack.url);
  await page.waitForSelector('#login-form');
  await page.click('[data-action="auth-register"]');
  await page.waitForSelector('#register-form');
}

async function signInWith(page, email, password) {
  await page.fill('#login-email', email);
  await page.fill('#login-password', password);
  await page.click('#login-submit');
}

test('the demo account signs in to the app shell and signs out again', async () => {
  const page = await newPage(stand.browser);
  await page.goto(stand.stack.url);
  await page.waitForSelector('#login-form');
  assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
  assert.equal(await page.textContent('h1'), dictionaries.zh['login.heading']);
  // An empty e-mail field takes the focus.
  assert.equal(await page.evaluate(() => document.activeElement.id), 'login-email');

  await signInWith(page, DEMO.email, DEMO.password);
  await page.waitForSelector('.app-header:not(.login)');
  assert.equal((await page.textContent('#account-button')).trim(), 'D');
  assert.equal((await page.textContent('.pill')).trim(), '$42.50');
  assert.equal(await page.getAttribute('[data-nav="connect"]', 'aria-current'), 'page');
  assert.match(await page.textContent('.fixture-banner'), new RegExp(dictionaries.zh['app.fixtureBanner']));
  // The connect screen is the one shown after signing in.
  await page.waitForSelector('#main > section.connect #channels-title');
  assert.equal(await page.textContent('#channels-title'), dictionaries.zh['connect.channels']);
  assert.equal(await page.title(), `Korvelin · ${dictionaries.zh['nav.connect']}`);
  await shot(page, 'signin-success');

  // The account menu opens on its first item and signs out.
  await page.click('#account-button');
  assert.equal(await page.getAttribute('#account-button', 'aria-expanded'), 'true');
  assert.match(await page.textContent('#account-menu .menu-head'), /demo@korvel\.test/);
  await page.click('#account-menu [data-action="logout"]');
  await page.waitForSelector('#login-form');
  assert.equal(await page.isHidden('#account-menu'), true);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('signing up sends a code, counts down to resend, and arrives signed in', async () => {
  const page = await newPage(stand.browser);
  await openSignUp(page);
  // Checks before the back end is asked.
  await page.fill('#reg-email', 'new-user@korvel.test');
  await page.fill('#reg-password', '密码一二三');
  await page.fill('#reg-confirm', 'different');
  await page.click('#register-submit');
  assert.equal(await page.textContent('#reg-password-error'), dictionaries.zh['login.errPasswordShort']);
  assert.equal(await page.textContent('#reg-confirm-error'), dictionaries.zh['login.errPasswordMismatch']);

  await page.fill('#reg-password', '密码一二三四');
  await page.fill('#reg-confirm', '密码一二三四');
  await page.click('#register-submit');
  await page.waitForSelector('#verify-form');
  assert.match(await page.innerText('.auth-card .lead'), /new-user@korvel\.test/);
  // The scenario's countdown is two seconds: waiting first, then ready with an announcement.
  assert.equal(await page.isDisabled('#resend-button'), true);
  assert.match(await page.textContent('#resend-button'), /^\d+ 秒后可重发$/);
  await shot(page, 'signup-code-countdown');
  await page.waitForFunction(() => !document.getElementById('resend-button').disabled, null, { timeout: 20000 });
  assert.equal(await page.textContent('#resend-button'), dictionaries.zh['login.resendNow']);
  await page.waitForFunction((text) => document.getElementById('announcement').textContent === text,
    dictionaries.zh['login.resendReady']);

  // Letters are dropped as typed; a short code is refused here.
  // A pasted code keeps its six digits whatever separates them.
  await page.fill('#verify-code', '123 - 456');
  assert.equal(await page.inputValue('#verify-code'), '123456');
  await page.fill('#verify-code', '1234567');
  assert.equal(await page.inputValue('#verify-code'), '123456');
  await page.fill('#verify-code', '24a68');
  assert.equal(await page.inputValue('#verify-code'), '2468');
  await page.click('#verify-submit');
  assert.equal(await page.textContent('#verify-code-error'), dictionaries.zh['login.errCodeSixDigits']);

  const mail = (await outbox(stand.stack)).filter((m) => m.kind === 'verify_code' && m.to === 'new-user@korvel.test');
  assert.ok(mail.length >= 1, 'the site sent a code');
  await page.fill('#verify-code', mail.at(-1).code);
  await page.click('#verify-submit');
  await page.waitForSelector('.app-header:not(.login)');
  await page.waitForFunction((text) => document.getElementById('toast').textContent === text,
    dictionaries.zh['login.registeredDone']);
  assert.equal((await page.textContent('#account-button')).trim(), 'N');
  await shot(page, 'signup-arrived');
  await page.context().close();
  await signOutBridge(stand.stack);
});
