// Install notices: the step text, bar and Cancel of every install state, run
// in the page itself, and a real install from the loopback release host.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { useStand, newPage, startStack, bounded, shot, signInDemo } from './support.js';

const stand = useStand({ stack: null });
let page;
before(async () => {
  await stand.ready;
  page = await newPage(stand.browser, { locale: 'en-US' });
  await page.goto(stand.stack.url);
  await page.waitForSelector('#login-form, .app-header nav');
});

test('each install state has its step text, bar and Cancel', async () => {
  const rows = await page.evaluate(async () => {
    const { state } = await import('/base.js');
    const installs = await import('/installs.js');
    const cases = [
      { state: 'checking' },
      { state: 'downloading', done: 52428800, total: 104857600, version: '0.1.1400' },
      { state: 'downloading', done: 1048575, total: 3145728 },
      { state: 'downloading', done: 5000 },
      { state: 'verifying', done: 104857600, total: 104857600 },
      { state: 'installing' },
      { state: 'restarting' },
      { state: 'done' },
      { state: 'failed', error: '已取消下载' },
    ];
    return cases.map((p) => {
      state.installs = { magpie: p };
      const box = document.createElement('div');
      box.innerHTML = installs.installNotice('magpie', { installed: false, installable: true });
      const bar = box.querySelector('[role="progressbar"]');
      return {
        state: p.state,
        step: installs.installStep('magpie'),
        bar: bar ? Number(bar.getAttribute('aria-valuenow')) : null,
        cancel: !!box.querySelector('[data-action="install-cancel"]'),
        title: box.querySelector('.notice-title').textContent,
        retry: !!box.querySelector('[data-action="install-start"]'),
      };
    });
  });
  const want = [
    { state: 'checking', step: 'Finding latest release…', bar: 0, cancel: true, title: 'Installing Magpie', retry: false },
    { state: 'downloading', step: 'Downloading · 50.0 / 100.0 MB', bar: 50, cancel: true, title: 'Installing Magpie 0.1.1400', retry: false },
    // The share is rounded down: 33.33…% shows 33.
    { state: 'downloading', step: 'Downloading · 1.0 / 3.0 MB', bar: 33, cancel: true, title: 'Installing Magpie', retry: false },
    { state: 'downloading', step: 'Downloading…', bar: 100, cancel: true, title: 'Installing Magpie', retry: false },
    { state: 'verifying', step: 'Verifying file checksum…', bar: 100, cancel: false, title: 'Installing Magpie', retry: false },
    { state: 'installing', step: 'Installing…', bar: 100, cancel: false, title: 'Installing Magpie', retry: false },
    { state: 'restarting', step: 'Quitting old Magpie and starting the new version…', bar: 100, cancel: false, title: 'Installing Magpie', retry: false },
    // Nothing runs: the lead text and the one-click button.
    { state: 'done', step: '', bar: null, cancel: false, title: 'Install Magpie first', retry: true },
    { state: 'failed', step: '', bar: null, cancel: false, title: 'Failed to install Magpie', retry: true },
  ];
  assert.deepEqual(rows, want);
});

// A real one-click install of Magpie from the loopback release host, whose
// 100 MiB asset stalls half-way: the notice shows the bytes, the bar and
// Cancel, and cancelling ends the run with the driver's message.
test('a stalled download shows its progress and is cancelled from the notice', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'korvel-install-'));
  const asset = join(dir, 'magpie-asset');
  writeFileSync(asset, Buffer.alloc(104857600, 7));
  const host = spawn(join(process.env.KORVEL_BUILD_DIR, 'tools/release-host/release-host'), ['--magpie', asset],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  let stack;
  let page;
  try {
    const url = await new Promise((res, rej) => {
      const timer = setTimeout(() => rej(new Error('release-host printed nothing')), 20000);
      createInterface({ input: host.stdout }).once('line', (line) => { clearTimeout(timer); res(line.trim()); });
    });
    const mode = await fetch(`${url}/__release/mode`, { ...bounded(), method: 'POST', body: 'stall' });
    assert.equal(mode.status, 200);
    stack = await startStack('../../tools/fixture-site/scenarios/demo.json', {
      KORVEL_RELEASE_HOST: url,
      // Nothing is installed where the one-click install would put Magpie.
      KORVEL_MAGPIE_BINARY: join(dir, 'engine-home/.local/bin/magpie'),
    });
    page = await newPage(stand.browser, { locale: 'en-US' });
    await page.setViewportSize({ width: 900, height: 800 });
    await signInDemo(page, stack.url);
    const notice = '#notice-magpie-page';
    await page.waitForSelector(`${notice} [data-action="install-start"]`, { timeout: 30000 });
    assert.equal(await page.textContent(`${notice} .notice-title`), 'Install Magpie first');

    await page.click(`${notice} [data-action="install-start"]`);
    // The host sends half the file, then nothing; the driver publishes the
    // bytes a few times a second, so the page shows up to 50.0 MB.
    await page.waitForFunction((sel) => {
      const step = document.querySelector(`${sel} [data-install-step]`);
      return step && /^Downloading · [1-9]\d*\.\d \/ 100\.0 MB$/.test(step.textContent);
    }, notice, { timeout: 30000 });
    const done = Number((await page.textContent(`${notice} [data-install-step]`)).match(/· ([\d.]+) \//)[1]);
    assert.ok(done <= 50, String(done));
    const bar = Number(await page.getAttribute(`${notice} [role="progressbar"]`, 'aria-valuenow'));
    assert.ok(bar >= Math.floor(done) - 1 && bar <= 50, `bar ${bar} for ${done} MB`);
    assert.ok((await page.textContent(`${notice} .notice-title`)).startsWith('Installing Magpie'));
    await shot(page, 'install-magpie-downloading-en');

    await page.click(`${notice} [data-action="install-cancel"]`);
    await page.waitForSelector(`${notice}[data-state="failed"]`, { timeout: 30000 });
    assert.equal(await page.textContent(`${notice} .notice-title`), 'Failed to install Magpie');
    assert.equal(await page.textContent(`${notice} .notice-text`), '已取消下载');
    assert.ok(await page.isVisible(`${notice} [data-action="install-start"]`));
    assert.equal(await page.$(`${notice} [data-action="install-cancel"]`), null);
    await page.waitForFunction(() => document.getElementById('announcement').textContent === 'Failed to install Magpie: 已取消下载', null, { timeout: 5000 });
    assert.deepEqual(page.problems, []);
  } finally {
    await page?.context().close();
    await stack?.stop();
    host.kill('SIGTERM');
    rmSync(dir, { recursive: true, force: true });
  }
});
