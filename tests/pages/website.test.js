// The demo site signs up in the app. Switched at runtime to want its
// agreements accepted, it allows sign-up only on its web pages: the app
// explains why and opens the site's page in the browser. Switched to closed registration,
// the app offers no sign-up, or says it closed when it closed meanwhile.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as delay } from 'node:timers/promises';
import { useStand, newPage, shot, dictionaries, recordCalls, openedPages, siteSettings, withSiteSettings } from './support.js';

// Its own demo site: the settings switched here must not reach other tests.
const stand = useStand({ stack: '../../tools/fixture-site/scenarios/demo.json' });

// Opens the sign-up from the sign-in card with an address typed.
async function openSignUp(locale, email) {
  const page = await newPage(stand.browser, { locale });
  await page.goto(stand.stack.url);
  await page.waitForSelector('#login-form');
  await page.fill('#login-email', email);
  await page.click('[data-action="auth-register"]');
  return page;
}

test('the demo site signs up in the app', async () => {
  const page = await openSignUp('en-US', 'newcomer@example.com');
  await page.waitForSelector('#register-form');
  assert.equal(await page.$('#website-gate'), null);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('website-only sign-up explains the agreements and opens the site page', async () => {
  await withSiteSettings(stand.stack, { login_agreement_enabled: true }, async (now) => {
    assert.equal(now.login_agreement_enabled, true);
    assert.ok(now.login_agreement_documents.length > 0, 'the demo lists its agreements');
    const page = await openSignUp('en-US', 'someone"<b>@example.com');
    const opens = recordCalls(page, '/local/open');
    await page.waitForSelector('#website-gate');
    assert.equal(await page.textContent('h1'), dictionaries.en['login.gateRegisterTitle']);
    const text = await page.innerText('#website-gate');
    assert.ok(text.includes(dictionaries.en['login.gateWebsiteWhyAgreement']), text);
    assert.ok(text.includes(dictionaries.en['login.gateWebsiteAfterRegister']), text);
    assert.equal(await page.$('#register-form'), null);
    await shot(page, 'website-register-gate');

    const answer = page.waitForResponse((r) => r.url().endsWith('/local/open'));
    await page.click('#website-gate [data-action="auth-website"]');
    const envelope = await (await answer).json();
    // The typed address goes along, with the page's language.
    assert.deepEqual(opens, [{ target: 'register', lang: 'en', email: 'someone"<b>@example.com' }]);
    // The browser is handed exactly one address: the site's sign-up page with
    // the typed address and the page's language.
    assert.equal(envelope.error, undefined, JSON.stringify(envelope.error));
    assert.deepEqual(envelope.data, { opened: true });
    let pages = [];
    for (let i = 0; i < 100 && pages.length === 0; i++) {
      pages = openedPages(stand.stack);
      if (pages.length === 0) await delay(100);
    }
    assert.equal(pages.length, 1, pages.join('\n'));
    const url = new URL(pages[0]);
    assert.equal(url.origin, new URL(stand.stack.site).origin);
    assert.equal(url.pathname, '/register');
    assert.deepEqual([...url.searchParams.keys()].sort(), ['email', 'from', 'lang']);
    assert.equal(url.searchParams.get('from'), 'app');
    assert.equal(url.searchParams.get('email'), 'someone"<b>@example.com');
    assert.equal(url.searchParams.get('lang'), 'en');

    // The site's page opened names itself and shows the address as text,
    // never as markup.
    const target = pages[0];
    const sitePage = await newPage(stand.browser, { locale: 'en-US' });
    const response = await sitePage.goto(target);
    assert.equal(response.status(), 200);
    assert.match(response.headers()['content-security-policy'], /^default-src 'none'/);
    assert.match(await sitePage.title(), /^注册 \/ Sign up · Korvelin 演示站$/);
    assert.equal(await sitePage.textContent('h1'), '注册 / Sign up');
    assert.ok((await sitePage.innerText('body')).includes('someone"<b>@example.com'));
    assert.equal(await sitePage.$('td b'), null);
    assert.deepEqual(sitePage.problems, []);
    await shot(sitePage, 'website-register-site-page');
    await sitePage.context().close();

    // Back to sign-in keeps the address.
    await page.click('#website-gate [data-action="auth-login"]');
    await page.waitForSelector('#login-form');
    assert.equal(await page.inputValue('#login-email'), 'someone"<b>@example.com');
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});

test('closed registration hides sign-up, and says so when it closed while the app was open', async () => {
  await withSiteSettings(stand.stack, { registration_enabled: false }, async () => {
    const closed = await newPage(stand.browser, { locale: 'zh-CN' });
    await closed.goto(stand.stack.url);
    await closed.waitForSelector('#login-form');
    await closed.waitForFunction(() => document.getElementById('login-foot').textContent.trim() === '');
    assert.equal(await closed.$('[data-action="auth-register"]'), null);
    assert.deepEqual(closed.problems, []);
    await closed.context().close();

    // Opened while sign-up was open; the site closes it; the sign-up asked for
    // later reads the site's settings again and finds it closed.
    await siteSettings(stand.stack, { registration_enabled: true });
    const page = await newPage(stand.browser, { locale: 'zh-CN' });
    await page.clock.install();
    const options = page.waitForResponse((r) => r.url().endsWith('/local/auth'));
    await page.goto(stand.stack.url);
    await page.waitForSelector('#login-form [type="submit"]');
    assert.equal((await (await options).json()).data.register, 'open');
    await page.waitForSelector('[data-action="auth-register"]');
    await siteSettings(stand.stack, { registration_enabled: false });
    await page.clock.fastForward('10:00');
    await page.fill('#login-email', 'someone@example.com');
    await page.click('[data-action="auth-register"]');
    await page.waitForFunction((title) => document.querySelector('h1')?.textContent === title,
      dictionaries.zh['login.gateClosedRegisterTitle']);
    assert.ok((await page.innerText('.gate')).includes(dictionaries.zh['login.gateClosedRegisterLead']));
    assert.equal(await page.$('#register-form'), null);
    assert.equal(await page.$('#website-gate'), null);
    await shot(page, 'website-register-closed');
    await page.click('.gate [data-action="auth-login"]');
    await page.waitForSelector('#login-form');
    assert.equal(await page.inputValue('#login-email'), 'someone@example.com');
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});
