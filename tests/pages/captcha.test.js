// A site that wants a captcha for every entry path: the app cannot solve one,
// so it tells the user to go to the website. And a promotion code that has
// run out is named as such while it is typed on the sign-up page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useStand, newPage, shot, dictionaries, DEMO } from './support.js';

const stand = useStand({ captcha: 'scenarios/captcha.json', codes: 'scenarios/codes.json' }, { signOut: true });

const LOCALES = { zh: 'zh-CN', en: 'en-US' };

async function signInRefused(page, lang) {
  await page.goto(`${stand.captcha.url}?lang=${lang}`);
  await page.waitForSelector('#login-form');
  await page.fill('#login-email', DEMO.email);
  await page.fill('#login-password', DEMO.password);
  const answer = page.waitForResponse((r) => r.url().endsWith('/local/session'));
  await page.click('#login-submit');
  const envelope = await (await answer).json();
  await page.waitForSelector('#login-error');
  return envelope;
}

test('signing in where the site wants a captcha says to use the website', async () => {
  for (const [lang, locale] of Object.entries(LOCALES)) {
    const page = await newPage(stand.browser, { locale });
    const envelope = await signInRefused(page, lang);
    assert.equal(envelope.error?.code, 'website_required', lang);
    assert.equal(envelope.data?.signed_in, false, lang);
    assert.equal((await page.innerText('#login-error')).trim(), dictionaries[lang]['err.website_required'], lang);
    assert.equal(await page.inputValue('#login-email'), DEMO.email);
    // Signing in on the website would not sign the app in, and the site has
    // no page that would: the sign-in card offers no (sign-up) page for it.
    assert.equal(await page.$('#login-error [data-action="auth-website"]'), null, lang);
    await shot(page, `captcha-signin-${lang}`);

    // Sign-up and recovery are sent to the website before anything is typed.
    await page.click('[data-action="auth-register"]');
    await page.waitForSelector('#website-gate');
    assert.ok((await page.innerText('#website-gate')).includes(dictionaries[lang]['login.gateWebsiteWhyCaptchaRegister']));
    await page.click('#website-gate [data-action="auth-login"]');
    await page.click('[data-action="auth-forgot"]');
    await page.waitForSelector('#website-gate');
    assert.ok((await page.innerText('#website-gate')).includes(dictionaries[lang]['login.gateWebsiteWhyCaptchaReset']));
    assert.deepEqual(page.problems, []);
    await page.context().close();
  }
});

test('a promotion code that has run out says so as it is typed', async () => {
  for (const [lang, locale] of Object.entries(LOCALES)) {
    const page = await newPage(stand.browser, { locale });
    await page.goto(`${stand.codes.url}?lang=${lang}`);
    await page.waitForSelector('#login-form');
    await page.click('[data-action="auth-register"]');
    await page.waitForSelector('#register-form');
    await page.click('[data-action="auth-promo"]');
    await page.fill('#reg-promo', 'LAUNCH-DAY');
    await page.waitForFunction(() => document.getElementById('reg-promo').getAttribute('aria-invalid') === 'true');
    assert.equal(await page.textContent('#reg-promo-error'), dictionaries[lang]['err.promo_code_max_used'], lang);
    assert.equal(await page.textContent('#reg-promo-check'), '');
    await shot(page, `captcha-promo-run-out-${lang}`);

    // A usable code clears the error.
    await page.fill('#reg-promo', 'WELCOME5');
    await page.waitForSelector('#reg-promo-check.ok');
    assert.equal(await page.textContent('#reg-promo-error'), '');
    assert.deepEqual(page.problems, []);
    await page.context().close();
  }
});
