// Install notices: the step text, bar and Cancel of every install state, run
// in the page itself.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { useStand, newPage } from './support.js';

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
