// When the site only allows sign-up on its web pages (the demo site asks for
// its agreements to be accepted), the app explains why and opens the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as delay } from 'node:timers/promises';
import { demoStack, launch, newPage, shot, dictionaries, recordCalls, openedPages } from './support.js';

let stack;
let browser;
before(async () => {
  stack = await demoStack();
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await stack?.stop();
});

test('website-only sign-up explains the agreements and opens the site page', async () => {
  const page = await newPage(browser, { locale: 'en-US' });
  const opens = recordCalls(page, '/local/open');
  await page.goto(stack.url);
  await page.waitForSelector('#login-form');
  await page.fill('#login-email', 'someone@example.com');
  await page.click('[data-action="auth-register"]');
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
  assert.deepEqual(opens, [{ target: 'register', lang: 'en', email: 'someone@example.com' }]);
  if (envelope.error) {
    await page.waitForFunction(() => !document.getElementById('toast').hidden);
    assert.ok((await page.textContent('#toast')).length > 0);
  } else {
    assert.equal(envelope.data.opened, true);
    let pages = [];
    for (let i = 0; i < 100 && pages.length === 0; i++) {
      pages = openedPages(stack);
      if (pages.length === 0) await delay(100);
    }
    assert.equal(pages.length, 1);
    const url = new URL(pages[0]);
    assert.equal(url.pathname, '/register');
    assert.equal(url.searchParams.get('email'), 'someone@example.com');
    assert.equal(url.searchParams.get('lang'), 'en');
  }

  // Back to sign-in keeps the address.
  await page.click('#website-gate [data-action="auth-login"]');
  await page.waitForSelector('#login-form');
  assert.equal(await page.inputValue('#login-email'), 'someone@example.com');
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
