// The wallet screen in Chromium against korvelin-bridge and the fixture
// site: an order followed until it is credited, a failed first attempt that
// is retried without a second order, and the order's QR code read back with
// a real decoder. The USDT panel and the languages are in usdt.test.js.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { useStand, bounded, walletPage, shot, dictionaries, recordCalls, openedPages } from './support.js';

// Its own site: orders placed and deposits credited here must not reach other tests.
const stand = useStand({ stack: '../../tools/fixture-site/scenarios/demo.json' });

async function site(path, body) {
  const r = await fetch(stand.stack.site + path, body === undefined ? bounded() : {
    ...bounded(),
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  const envelope = await r.json();
  if (!r.ok) throw new Error(`fixture site ${path}: ${envelope.message}`);
  return envelope.data;
}
const ordersReceived = async () => (await site('/__fixture/orders')).received;

// The URL opener is a process of its own: waits (at most 10 s) until it has logged link.
async function openedLink(link) {
  const until = Date.now() + 10000;
  while (!openedPages(stand.stack).includes(link) && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
  return openedPages(stand.stack).includes(link);
}

const balanceOnScreen = async (page) => Number((await page.textContent('#wallet-balance')).replace(/[$,]/g, ''));

test('an order is followed until it is credited and the balance rises', async () => {
  const page = await walletPage(stand.browser, stand.stack);
  const before = await balanceOnScreen(page);
  await page.click('[data-action="wallet-amount"][data-kind="20"]');
  assert.equal(await page.inputValue('#wallet-amount'), '20');
  const placed = page.waitForResponse((r) => r.url().endsWith('/local/payment'));
  await page.click('#pay-submit');
  const answer = (await (await placed).json()).data;
  assert.equal(answer.state, 'pending');
  assert.ok(answer.order_id >= 1);
  await page.waitForSelector('.pay-dialog[data-state="pending"] .pay-qr img');
  assert.ok(await page.isVisible('[data-action="pay-open"]'));
  await shot(page, 'wallet-order-pending-en');

  // "Open payment page" hands the order's pay link to the browser; paying
  // there is all the user does: the dialog follows the order by itself.
  const opened = page.waitForResponse((r) => r.url().endsWith('/local/open'));
  await page.click('[data-action="pay-open"]');
  assert.deepEqual((await (await opened).json()).data, { opened: true });
  const link = answer.payment.pay_url;
  assert.ok(await openedLink(link), openedPages(stand.stack).join('\n'));
  const paid = await fetch(link);
  assert.equal(paid.status, 200);
  await page.waitForSelector('.pay-dialog[data-state="credited"]', { timeout: 30000 });
  const after = await balanceOnScreen(page);
  assert.equal(Math.round((after - before) * 100) / 100, 20, `balance ${before} → ${after}`);
  assert.ok((await page.textContent('.pay-hint')).startsWith('Balance credited'));
  await shot(page, 'wallet-order-credited-en');
  await page.click('[data-action="pay-done"]');
  await page.waitForFunction(() => !document.getElementById('dialog').open);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('a failed first attempt is retried with the same request id and never orders twice', async () => {
  const page = await walletPage(stand.browser, stand.stack);
  const sent = recordCalls(page, '/local/payment');
  const before = await ordersReceived();
  // The site takes the order request but its answer is lost.
  await site('/__fixture/faults', { method: 'POST', path: '/api/v1/payment/orders', status: 502, times: 1 });
  await page.click('#pay-submit');
  await page.waitForSelector('.pay-dialog [role="alert"]');
  assert.ok(await page.isVisible('[data-action="pay-retry"]'));
  assert.ok(await page.isVisible('.dialog-bar [data-action="close-dialog"]'));
  assert.equal(await ordersReceived(), before + 1);

  const retried = page.waitForResponse((r) => r.url().endsWith('/local/payment'));
  await page.click('[data-action="pay-retry"]');
  const envelope = await (await retried).json();
  assert.equal(envelope.error.code, 'payment_uncertain');
  assert.equal(envelope.data.request_id, sent[0].request_id);
  assert.equal(sent.length, 2);
  assert.deepEqual(sent[1], sent[0], 'the retry repeats request id, amount and method');
  assert.match(sent[0].request_id, /^[0-9a-f-]{36}$/);
  assert.equal(await ordersReceived(), before + 1, 'no second order reached the site');
  assert.equal(await page.textContent('.pay-dialog [role="alert"]'), dictionaries.en['err.payment_uncertain']);

  // The unresolved payment guards the form.
  await page.click('.dialog-bar [data-action="close-dialog"]');
  assert.equal(await page.textContent('#pay-submit'), dictionaries.en['wallet.viewPendingOrder']);
  await page.click('#pay-submit');
  await page.waitForSelector('.pay-dialog');
  assert.equal(sent.length, 2, 'reopening the dialog sends nothing without an order id');
  await page.context().close();
});

test('the order dialog shows a QR code that decodes to the order’s qr_code, and a pending order reopens from the list', async () => {
  let page = await walletPage(stand.browser, stand.stack, 'zh-CN');
  const placed = page.waitForResponse((r) => r.url().endsWith('/local/payment'));
  await page.fill('#wallet-amount', '30');
  await page.click('#pay-submit');
  const answer = (await (await placed).json()).data;
  const img = await page.waitForSelector('.pay-qr img');
  const dir = mkdtempSync(join(tmpdir(), 'korvel-qr-'));
  try {
    const file = join(dir, 'qr.png');
    await img.screenshot({ path: file });
    const decoded = execFileSync('zbarimg', ['--quiet', '--raw', file], { encoding: 'utf8' }).trim();
    assert.equal(decoded, answer.payment.qr_code);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
  await shot(page, 'wallet-order-pending-zh');
  await page.context().close();

  // A fresh page knows nothing of the payment: the order list's "View"
  // follows the order, and the pay link kept on this computer opens again.
  page = await walletPage(stand.browser, stand.stack);
  const view = `[data-action="wallet-view-order"][data-kind="${answer.order_id}"]`;
  await page.waitForSelector(view);
  const followed = page.waitForResponse((r) => r.url().endsWith('/local/payment'));
  await page.click(view);
  const again = (await (await followed).json()).data;
  assert.equal(again.order_id, answer.order_id);
  assert.equal(again.state, 'pending');
  assert.equal(again.payment.pay_url, answer.payment.pay_url);
  await page.waitForSelector('.pay-dialog[data-state="pending"] .pay-qr img');
  const opened = page.waitForResponse((r) => r.url().endsWith('/local/open'));
  await page.click('[data-action="pay-open"]');
  assert.deepEqual((await (await opened).json()).data, { opened: true });
  assert.ok(await openedLink(answer.payment.pay_url), openedPages(stand.stack).join('\n'));
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
