// The updates panel driven by the preview updater: a version found and
// offered once, put off across a reload, checks asked for from the account
// menu, and a mandatory update that locks the whole window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useStand, startStack, demoStack, newPage, shot, dictionaries, DEMO, bridgeCall, signOutBridge, recordCalls } from './support.js';

const en = dictionaries.en;
const fill = (text, params) => text.replace(/\{(\w+)\}/g, (m, k) => (k in params ? String(params[k]) : m));
const VERSION = '9.9.0';

// One browser for the file; each test starts its own stack with its scenario.
const stand = useStand({});

async function signIn(stack) {
  const answer = await bridgeCall(stack, 'POST', '/local/session', { action: 'login', email: DEMO.email, password: DEMO.password });
  assert.equal(answer.error, undefined, JSON.stringify(answer.error));
}

const toastIs = (page, text, timeout = 12000) => page.waitForFunction((want) => {
  const el = document.getElementById('toast');
  return el && !el.hidden && el.textContent === want;
}, text, { timeout });

// A bridge whose preview updater plays the scenario, signed in to the demo
// account; the test runs with it and the bridge is stopped afterwards.
async function withScenario(scenario, body) {
  const stack = await startStack('../../tools/fixture-site/scenarios/demo.json', { KORVEL_PREVIEW_UPDATE: scenario });
  try {
    await signIn(stack);
    await body(stack);
  } finally {
    await stack.stop();
  }
}

// Waits (bounded) until the bridge's updater reports the given state.
async function updaterReaches(stack, want, timeout = 15000) {
  const until = Date.now() + timeout;
  for (;;) {
    const now = (await bridgeCall(stack, 'GET', '/local/update')).data;
    if (now && now.state === want) return now;
    if (Date.now() > until) assert.fail(`the updater never reached "${want}" (last: ${JSON.stringify(now)})`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const dialogOpen = (page) => page.evaluate(() => document.getElementById('dialog').open);

test('a ready version: pill, one offer per version, "Later" kept across a reload, checks from the menu', () => withScenario('ready', async (stack) => {
  const page = await newPage(stand.browser, { locale: 'en-US' });
  const posts = recordCalls(page, '/local/update');
  await page.goto(stack.url);

  // Found, "downloaded" and offered: the dialog names both versions.
  await page.waitForSelector('#dialog[open] #update-install', { timeout: 15000 });
  assert.equal((await page.textContent('#dialog-title')).trim(), fill(en['update.pillTitle'], { version: VERSION }));
  const current = (await bridgeCall(stack, 'GET', '/local/update')).data.current;
  assert.match(await page.textContent('#dialog .update-summary'), new RegExp(`${current}.*${VERSION.replace(/\./g, '\\.')}`));
  assert.equal((await page.textContent('#update-install')).trim(), en['update.restartToUpdate']);
  assert.equal(await page.isVisible('#update-pill'), true);
  await shot(page, 'update-offer-en');

  // Closing the offer does not bring it back in this run; the pill stays.
  await page.click('#dialog [data-action="close-dialog"]');
  await page.waitForTimeout(2500);
  assert.equal(await dialogOpen(page), false);
  assert.equal(await page.isVisible('#update-pill'), true);
  await shot(page, 'update-pill-en');

  // The preview installs nothing: the refusal is shown and the button comes back.
  await page.click('#update-pill');
  await page.waitForSelector('#dialog[open] #update-install');
  await page.click('#update-install');
  await toastIs(page, '预览里不会真的安装更新');
  assert.equal(await page.isEnabled('#update-install'), true);

  // "Later" is told to the back end and holds after a reload: no offer, pill kept.
  const answered = page.waitForResponse((r) => r.url().endsWith('/local/update') && r.request().method() === 'POST',
    { timeout: 5000 });
  await page.click('#dialog [data-action="update-later"]');
  assert.equal(await dialogOpen(page), false);
  await answered;
  assert.deepEqual(posts.filter((b) => b && b.action === 'later'), [{ action: 'later', version: VERSION }]);
  assert.equal((await bridgeCall(stack, 'GET', '/local/update')).data.later, VERSION);
  await page.reload();
  await page.waitForSelector('#update-pill', { timeout: 15000 });
  await page.waitForTimeout(3000);
  assert.equal(await dialogOpen(page), false);

  // A check from the account menu: busy row while it looks, then where to click.
  await page.click('#account-button');
  const row = '#account-menu [data-action="update-check"]';
  assert.equal((await page.textContent(`${row} span`)).trim(), en['update.menuCheck']);
  assert.equal((await page.textContent(`${row} .menu-meta`)).trim(), current);
  await page.click(row);
  await toastIs(page, en['update.checkingToast'], 3000);
  await page.click('#account-button');
  assert.equal(await page.isDisabled(row), true);
  assert.equal((await page.textContent(`${row} span`)).trim(), en['update.menuChecking']);
  await shot(page, 'update-menu-checking-en');
  await page.keyboard.press('Escape');
  await toastIs(page, fill(en['update.foundDownloading'], { version: VERSION }));
  await toastIs(page, fill(en['update.toastReady'], { version: VERSION, where: en['update.wherePill'] }));
  assert.deepEqual(page.problems, []);
  await page.context().close();
}));

test('a check that finds nothing says the running version is the latest', async () => {
  const stack = await demoStack();
  try {
    await signIn(stack);
    const page = await newPage(stand.browser, { locale: 'zh-CN' });
    await page.goto(stack.url);
    await page.waitForSelector('#account-button');
    await page.click('#account-button');
    await page.click('#account-menu [data-action="update-check"]');
    const current = (await bridgeCall(stack, 'GET', '/local/update')).data.current;
    await toastIs(page, fill(dictionaries.zh['update.alreadyLatest'], { version: current }));
    assert.equal(await page.isVisible('#update-pill'), false);
    assert.equal(await dialogOpen(page), false);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  } finally {
    await signOutBridge(stack);
    await stack.stop();
  }
});

// Everything focusable or clickable outside the required area, with whether
// it is out of reach (inert) and what the pointer would hit at its centre.
const reachable = (page) => page.evaluate(() => {
  const area = document.getElementById('update-area');
  const out = [];
  for (const el of document.querySelectorAll('button, a[href], input, select, textarea, [tabindex]')) {
    if (area.contains(el) || el.closest('.menu') || el.closest('dialog')) continue;
    const r = el.getBoundingClientRect();
    const hit = r.width && r.height ? document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) : null;
    if (!el.closest('[inert]') || (hit && !area.contains(hit))) out.push(el.outerHTML.slice(0, 80));
  }
  return out;
});

test('a mandatory update locks the whole window until it is installed', () => withScenario('required', async (stack) => {
  const page = await newPage(stand.browser, { locale: 'en-US' });
  const sessions = recordCalls(page, '/local/session');
  // Found and downloaded before the page opens (a page that opens while it
  // still downloads starts the lock on the area's title instead).
  await updaterReaches(stack, 'ready');
  await page.goto(stack.url);

  // Locked at once, the install button focused.
  await page.waitForSelector('#update-lock-install', { timeout: 15000 });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'update-lock-install');
  assert.equal(await page.isVisible('#update-pill'), false);

  // A new check from the area: while it downloads, progress and a busy button, no install.
  await bridgeCall(stack, 'POST', '/local/update', { action: 'check' });
  await page.waitForSelector('.update-lock #update-progress', { timeout: 8000 });
  assert.equal(await page.isDisabled('#update-lock-busy'), true);
  assert.equal(await page.$('#update-lock-install'), null);
  assert.equal((await page.textContent('#update-lock-title')).trim(), fill(en['update.requiredTitle'], { version: VERSION }));
  assert.match(await page.textContent('#update-progress-label'), /^Downloading… \d{1,3}%$/);
  await shot(page, 'update-required-downloading-en');

  await page.waitForSelector('#update-lock-install', { timeout: 8000 });
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('update-locked')), true);
  assert.deepEqual(await reachable(page), []);
  await shot(page, 'update-required-ready-en');

  // The keyboard stays inside the area, both ways round.
  for (const key of ['Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
    await page.keyboard.press(key);
    const inside = await page.evaluate(() => document.getElementById('update-area').contains(document.activeElement));
    assert.equal(inside, true, `focus left the area after ${key}`);
  }

  // Clicks and submissions reaching the shell anyway are ignored.
  await page.evaluate(() => {
    document.querySelector('[data-nav="wallet"]').click();
    document.querySelector('[data-action="account-menu"]').click();
  });
  assert.equal(await page.getAttribute('[data-nav="connect"]', 'aria-current'), 'page');
  assert.equal(await page.isHidden('#account-menu'), true);

  // The language can still be changed from the area, and focus comes back to it.
  await page.click('#update-lang-button');
  await page.click('#lang-menu [data-locale="ru"]');
  assert.equal((await page.textContent('#update-lock-title')).trim(),
    fill(dictionaries.ru['update.requiredTitle'], { version: VERSION }));
  assert.equal(await page.evaluate(() => document.activeElement.id), 'update-lang-button');
  assert.deepEqual(await reachable(page), []);
  await shot(page, 'update-required-ready-ru');

  // Install is the way out; the preview refuses it and the lock stays.
  await page.click('#update-lock-install');
  await toastIs(page, '预览里不会真的安装更新');
  assert.equal(await page.isEnabled('#update-lock-install'), true);
  assert.equal(await page.isVisible('.update-lock'), true);
  assert.deepEqual(sessions, []);
  assert.deepEqual(page.problems, []);
  await page.context().close();
}));

test('a version already downloaded when the page opens is told to screen readers', () => withScenario('ready', async (stack) => {
  await updaterReaches(stack, 'ready');
  // Put off first: then no dialog opens and the pill alone would say nothing.
  await bridgeCall(stack, 'POST', '/local/update', { action: 'later', version: VERSION });
  const page = await newPage(stand.browser, { locale: 'en-US' });
  await page.goto(stack.url);
  await page.waitForSelector('#update-pill', { timeout: 15000 });
  await page.waitForFunction((want) => document.getElementById('announcement').textContent === want,
    fill(en['update.sayNewVersion'], { version: VERSION }), { timeout: 5000 });
  assert.equal(await dialogOpen(page), false);
  // Once per version: the next polls say nothing new.
  await page.evaluate(() => { document.getElementById('announcement').textContent = ''; });
  await page.waitForTimeout(2500);
  assert.equal(await page.textContent('#announcement'), '');
  assert.deepEqual(page.problems, []);
  await page.context().close();
}));

test('a mandatory update whose download failed says why and offers "Retry", which checks again', () => withScenario('failed', async (stack) => {
  const page = await newPage(stand.browser, { locale: 'en-US' });
  const posts = recordCalls(page, '/local/update');
  await page.goto(stack.url);
  // The preview "downloads" for three seconds, then fails.
  await page.waitForSelector('#update-lock-check', { timeout: 15000 });
  const error = (await bridgeCall(stack, 'GET', '/local/update')).data.error;
  assert.ok(error, 'the updater reports why');
  assert.equal((await page.textContent('#update-lock-check')).trim(), en['update.retryBtn']);
  assert.equal((await page.textContent('#update-lock-body')).trim(),
    fill(en['update.requiredBody'], { current: (await bridgeCall(stack, 'GET', '/local/update')).data.current, reason: fill(en['update.requiredFailed'], { error }) }));
  assert.equal(await page.$('#update-lock-install'), null);
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('update-locked')), true);
  await shot(page, 'update-required-failed-en');

  // "Retry" asks for a check: the download runs again (progress, a busy button) and fails again.
  await page.click('#update-lock-check');
  await page.waitForSelector('#update-lock-busy', { timeout: 8000 });
  assert.deepEqual(posts.filter((b) => b && b.action === 'check'), [{ action: 'check' }]);
  await page.waitForSelector('#update-lock-check', { timeout: 15000 });
  await toastIs(page, error);
  assert.deepEqual(page.problems, []);
  await page.context().close();
}));

// The page's polls of GET /local/update, in the page's (fake) time.
const POLLS = () => {
  window.__polls = [];
  window.__inflight = 0;
  const original = window.fetch;
  window.fetch = async (input, init) => {
    const url = String((input && input.url) || input);
    const poll = new URL(url, location.href).pathname === '/local/update' && !(init && init.method && init.method !== 'GET');
    if (poll) { window.__polls.push(Date.now()); window.__inflight++; }
    try {
      const res = await original(input, init);
      if (poll) await res.clone().text();
      return res;
    } finally {
      if (poll) window.__inflight--;
    }
  };
};

test('polling: every second for 30 s, every 5 s until 3 minutes, then every minute (fake clock)', async () => {
  const stack = await demoStack();
  const page = await newPage(stand.browser, { locale: 'en-US' });
  try {
    await page.addInitScript(POLLS);
    const t0 = Date.parse('2026-01-05T08:00:00Z');
    await page.clock.install({ time: t0 });
    await page.goto(stack.url);
    await page.waitForSelector('#login-form, .app-header nav');
    // The page's first read of the updater comes as it starts: its age counts from there.
    const loadedAt = await page.evaluate(() => window.__polls[0]);
    assert.ok(loadedAt >= t0, 'the page read the updater at start');
    // From here on time moves only when the test moves it.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 500);
    // Lets a poll that is on its way finish and the page schedule the next one.
    const settle = async () => {
      for (let i = 0; i < 500; i++) {
        if (await page.evaluate(() => window.__inflight) === 0) break;
        await new Promise((r) => setTimeout(r, 10));
      }
      await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
      await page.evaluate(() => 0);
    };
    await settle();
    const stepTo = async (until, step) => {
      while ((await page.evaluate(() => Date.now())) < until) {
        await page.clock.runFor(step);
        await settle();
      }
    };
    await stepTo(loadedAt + 40000, 200);
    await stepTo(loadedAt + 200000, 1000);
    await stepTo(loadedAt + 440000, 5000);
    const polls = await page.evaluate(() => window.__polls);
    const gaps = [];
    for (let i = 1; i < polls.length; i++) {
      const at = polls[i - 1] - loadedAt;
      gaps.push({ at, gap: polls[i] - polls[i - 1], step: at < 40000 ? 200 : at < 200000 ? 1000 : 5000 });
    }
    // Gaps measured from polls well inside each stretch (the boundaries are
    // a step's width uncertain).
    const inside = (from, to) => gaps.filter((g) => g.at > from + 2000 && g.at < to - 2000 && g.at > 5000);
    const expect = (from, to, want) => {
      const seen = inside(from, to);
      assert.ok(seen.length >= 2, `polls between ${from} and ${to} ms: ${JSON.stringify(gaps)}`);
      for (const g of seen) assert.ok(g.gap >= want && g.gap <= want + g.step, `at ${g.at} ms a gap of ${g.gap} ms, want ${want}: ${JSON.stringify(gaps)}`);
    };
    expect(0, 30000, 1000);
    expect(30000, 180000, 5000);
    expect(180000, 440000, 60000);
    assert.deepEqual(page.problems, []);
  } finally {
    await page.context().close();
    await stack.stop();
  }
});
