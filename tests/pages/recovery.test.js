// Password recovery: the e-mailed link pasted into the app sets a new password
// and signs in; a link without its token is refused under the field.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useStand, newPage, shot, dictionaries, outbox, DEMO, signOutBridge } from './support.js';

const stand = useStand({ stack: 'scenarios/open.json' }, { signOut: true });

test('a pasted reset link sets the new password and signs in', async () => {
  const page = await newPage(stand.browser, { locale: 'en-US' });
  await page.goto(stand.stack.url);
  await page.waitForSelector('#login-form');
  await page.fill('#login-email', DEMO.email);
  await page.click('[data-action="auth-forgot"]');
  await page.waitForSelector('#forgot-form');
  // The address typed on the sign-in view is kept.
  assert.equal(await page.inputValue('#forgot-email'), DEMO.email);
  await page.click('#forgot-submit');
  await page.waitForSelector('#reset-form');
  assert.match(await page.innerText('.auth-card .lead'), /demo@korvel\.test/);

  // The link's own address without the token is not a reset link.
  const mail = (await outbox(stand.stack)).filter((m) => m.kind === 'password_reset' && m.to === DEMO.email).at(-1);
  assert.ok(mail && mail.link, 'the site sent a reset link');
  const withoutToken = mail.link.replace(/[?&]token=[^&]*/, '');
  await page.fill('#reset-link', withoutToken);
  await page.fill('#reset-password', 'new-secret-42');
  await page.fill('#reset-confirm', 'new-secret-42');
  await page.click('#reset-submit');
  await page.waitForFunction(() => document.getElementById('reset-link').getAttribute('aria-invalid') === 'true');
  assert.equal(await page.textContent('#reset-link-error'), dictionaries.en['err.invalid_link']);
  assert.equal(await page.textContent('#reset-problem'), '');
  await shot(page, 'recovery-link-refused');

  // Pasting the whole link works.
  await page.fill('#reset-link', mail.link);
  await page.click('#reset-submit');
  await page.waitForSelector('.app-header:not(.login)');
  await page.waitForFunction((text) => document.getElementById('toast').textContent === text,
    dictionaries.en['login.resetDone']);
  await shot(page, 'recovery-signed-in');
  await page.context().close();
  await signOutBridge(stand.stack);

  // The new password is the one that works now.
  const again = await newPage(stand.browser, { locale: 'en-US' });
  await again.goto(stand.stack.url);
  await again.waitForSelector('#login-form');
  await again.fill('#login-email', DEMO.email);
  await again.fill('#login-password', 'new-secret-42');
  await again.click('#login-submit');
  await again.waitForSelector('.app-header:not(.login)');
  await again.context().close();
  await signOutBridge(stand.stack);
});
