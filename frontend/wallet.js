// The wallet screen: balance and top-up rate, the payment methods, the amount
// form with its quote, the order dialog that follows an order until it is
// credited, and the recent orders. The USDT panel lives in usdt.js.
import { t } from './i18n.js';
import {
  state, call, esc, icon, usd, rmb, cents, when, open, methodLabel, methodMark, failureOf, failureText,
} from './base.js';
import { registerPage, render, refresh, showDialog, closeDialog } from './app.js';
import { usdt } from './usdt.js';

const SITE_METHODS = ['alipay', 'wxpay'];
const CHIPS = ['20', '50', '100'];
const POLL_MS = 5000;
const AMOUNT = /^\d+(\.\d{1,2})?$/;
const RESOLVED = new Set(['credited', 'closed']);

let loadSeq = 0;
let pollTimer = 0;
let amountError = null;  // { key, params } under the amount field

function usdtPage() { return usdt; }

// ---- Figures ----------------------------------------------------------------

function checkout() { return (state.wallet && state.wallet.checkout) || {}; }
function multiplier() {
  const m = Number(checkout().balance_recharge_multiplier);
  return m > 0 ? m : 1;
}
function siteMethods() {
  const w = state.wallet;
  if (!w || w.checkout_error || checkout().balance_disabled) return [];
  const methods = checkout().methods || {};
  return SITE_METHODS.filter((id) => methods[id]);
}
function usdtOffered() { return !!(state.wallet && state.wallet.usdt_config && state.wallet.usdt_config.visible); }

// The method shown: the chosen one while offered, else the first site method, else USDT.
export function chosenMethod() {
  const site = siteMethods();
  if (state.method === 'usdt' && usdtOffered()) return 'usdt';
  if (site.includes(state.method)) return state.method;
  if (site.length) return site[0];
  return usdtOffered() ? 'usdt' : '';
}

export function quote(text, co = checkout()) {
  const m = Number(co.balance_recharge_multiplier) > 0 ? Number(co.balance_recharge_multiplier) : 1;
  const valid = AMOUNT.test(String(text || ''));
  const d = valid ? Number(text) : NaN;
  const a = valid ? cents(d / m) : NaN;
  let tier = null;
  for (const tr of co.recharge_bonus_tiers || []) {
    if (Number(tr.min_amount) <= a && (!tier || Number(tr.min_amount) >= Number(tier.min_amount))) tier = tr;
  }
  const pct = tier ? Number(tier.bonus_percent) || 0 : 0;
  const discount = co.recharge_bonus_mode === 'discount';
  const paid = discount ? cents(a * (1 - pct / 100)) : a;
  const bonus = discount ? 0 : cents(d * pct / 100);
  return { valid: valid && a > 0, dollars: d, yuan: a, paid, bonus, total: cents(d + bonus) };
}

function balance() {
  const w = state.wallet && state.wallet.user;
  if (w && typeof w.balance === 'number') return w.balance;
  const s = state.snap && state.snap.user;
  return s && typeof s.balance === 'number' ? s.balance : 0;
}

function setBalance(value) {
  if (typeof value !== 'number') return;
  if (state.wallet && state.wallet.user) state.wallet.user.balance = value;
  if (state.snap && state.snap.user) state.snap.user.balance = value;
}

// ---- Loading ----------------------------------------------------------------

async function load() {
  const seq = ++loadSeq;
  const user = state.snap && state.snap.user && state.snap.user.id;
  state.loadingWallet = true;
  let wallet = null;
  let error = null;
  let code = '';
  try {
    wallet = await call('GET', '/local/wallet');
  } catch (e) {
    wallet = e.data && typeof e.data === 'object' ? e.data : null;
    error = failureOf(e);
    code = e.code;
  }
  const still = seq === loadSeq && state.phase === 'app' && (state.snap && state.snap.user && state.snap.user.id) === user;
  if (!still) return;
  state.loadingWallet = false;
  if (wallet) state.wallet = wallet;
  state.walletError = error;
  if (code === 'login_required') {
    await refresh();
    render(false, true);
    return;
  }
  if (state.wallet && state.wallet.user && typeof state.wallet.user.balance === 'number') setBalance(state.wallet.user.balance);
  if (chosenMethod() === 'usdt' && usdtPage()) await usdtPage().load(false);
}

// ---- The order dialog -------------------------------------------------------

function unresolved(p) { return !!(p && !(p.result && RESOLVED.has(p.result.state))); }

function stopPaymentPolling() {
  clearTimeout(pollTimer);
  pollTimer = 0;
}

function dialogOpen() {
  const d = document.getElementById('dialog');
  return !!(d && d.open && d.dataset.kind === 'payment');
}

function schedule() {
  stopPaymentPolling();
  const p = state.payment;
  if (!p || !dialogOpen() || !p.result || !p.result.order_id) return;
  if (!['pending', 'processing', 'unknown'].includes(p.result.state)) return;
  pollTimer = setTimeout(() => {
    pollTimer = 0;
    if (dialogOpen() && state.payment === p && !p.busy) send({ order_id: p.result.order_id });
  }, POLL_MS);
}

async function send(body) {
  const p = state.payment;
  if (!p || p.busy) return;
  p.busy = true;
  stopPaymentPolling();
  showPayment();
  try {
    const result = await call('POST', '/local/payment', body);
    merge(p, result);
    p.error = '';
  } catch (e) {
    if (e.data && typeof e.data === 'object') merge(p, e.data);
    p.error = failureOf(e);
  }
  p.busy = false;
  if (state.payment !== p) return;
  if (p.result && p.result.state === 'credited' && typeof p.result.balance === 'number') setBalance(p.result.balance);
  if (dialogOpen()) showPayment();
  if (state.screen === 'wallet') render(false, true);
  schedule();
}

// A follow-up answer carries no placed payment: keep what the placement said.
function merge(p, result) {
  if (!result) return;
  const before = p.result || {};
  p.result = { ...result };
  if (!p.result.payment && before.payment) p.result.payment = before.payment;
  if (!p.result.qr_image && before.qr_image) p.result.qr_image = before.qr_image;
  if (!p.result.request_id && before.request_id) p.result.request_id = before.request_id;
}

function dialogTitle(method) {
  const label = methodLabel(method);
  return label ? t('wallet.dialogTitle', { method: label }) : t('wallet.dialogTitleFallback');
}

function showPayment() {
  const p = state.payment;
  if (!p) return;
  const r = p.result || {};
  const s = r.state;
  const pay = r.payment || null;
  const order = r.order || null;
  const m = multiplier();
  const amount = order && order.amount ? order.amount : pay && pay.amount ? pay.amount : Number(p.amount) || 0;
  const payAmount = pay && pay.pay_amount ? pay.pay_amount : order && order.pay_amount ? order.pay_amount : Number(p.amount) || 0;
  const badge = s ? t(`wallet.dialogStatus.${['pending', 'processing', 'credited', 'closed'].includes(s) ? s : 'unknown'}`)
    : t(p.busy ? 'wallet.dialogStatus.busy' : 'wallet.dialogStatus.notCreated');
  let hint;
  if (!s && p.busy) hint = t('wallet.dialogHintCreating');
  else if (s === 'pending') hint = t('wallet.dialogHintPending', { amount: rmb(payAmount), method: methodLabel(p.method) || t('wallet.dialogTitleFallback') });
  else if (s === 'processing') hint = t('wallet.dialogHintProcessing');
  else if (s === 'credited') hint = t('wallet.dialogHintCredited', { balPart: typeof r.balance === 'number' ? t('wallet.dialogHintCreditedBal', { balance: usd(r.balance) }) : '' });
  else if (s === 'closed') hint = t('wallet.dialogHintClosed');
  else hint = t('wallet.dialogHintUnknown');
  const qr = s === 'pending' && r.qr_image
    ? `<figure class="pay-qr"><img src="${esc(r.qr_image)}" width="184" height="184" alt="${esc(t('wallet.qrAlt'))}"><figcaption>${esc(t('wallet.qrHint', { method: methodLabel(p.method) || '' }))}</figcaption></figure>`
    : '';
  const meta = r.order_id
    ? `<p class="pay-meta">${esc(t('wallet.dialogOrderMeta', { id: r.order_id, method: methodLabel(p.method) || '', amount: rmb(payAmount) }))}</p>`
    : '';
  const err = p.error ? `<p class="field-error" role="alert">${esc(failureText(p.error))}</p>` : '';
  const body = `<div class="pay-dialog" data-state="${esc(s || (p.busy ? 'busy' : 'none'))}">
      <div class="pay-figure"><span class="pay-credit">${esc(usd(cents(amount * m)))}</span>
        <span class="badge state-${esc(s || 'none')}">${p.busy ? icon('spinner') : ''}${esc(badge)}</span></div>
      <p class="pay-hint" aria-live="polite">${esc(hint)}</p>
      ${qr}${meta}${err}
    </div>`;
  const dis = p.busy ? ' disabled' : '';
  let bar;
  if (s === 'credited' || s === 'closed') {
    bar = `<button type="button" class="btn primary" data-action="pay-done"${dis}>${esc(t('common.done'))}</button>`;
  } else if (!r.order_id) {
    bar = `<button type="button" class="btn" data-action="close-dialog"${dis}>${esc(t('wallet.dialogLaterBtn'))}</button>
      <button type="button" class="btn primary" data-action="pay-retry"${dis}>${esc(t('common.tryAgain'))}</button>`;
  } else {
    bar = `<button type="button" class="btn" data-action="pay-check"${dis}>${esc(t('wallet.dialogCheckBtn'))}</button>`;
    if (s === 'pending') bar += `<button type="button" class="btn primary" data-action="pay-open"${dis}>${icon('external')}${esc(t('wallet.dialogOpenPayBtn'))}</button>`;
  }
  showDialog(dialogTitle(p.method), body, bar);
  document.getElementById('dialog').dataset.kind = 'payment';
}

function openPayment() {
  showPayment();
  schedule();
}

// ---- The form ---------------------------------------------------------------

function pay(form) {
  const method = chosenMethod();
  if (!method || method === 'usdt') return;
  if (unresolved(state.payment)) {
    openPayment();
    return;
  }
  const input = form.querySelector('#wallet-amount');
  const q = quote(state.usd);
  const limits = (checkout().methods || {})[method] || {};
  amountError = null;
  if (!q.valid) amountError = { key: 'wallet.errAmountInvalid' };
  else if (Number(limits.single_min) > 0 && q.paid < Number(limits.single_min)) amountError = { key: 'wallet.errAmountMin', params: { amount: rmb(limits.single_min) } };
  else if (Number(limits.single_max) > 0 && q.paid > Number(limits.single_max)) amountError = { key: 'wallet.errAmountMax', params: { amount: rmb(limits.single_max) } };
  if (amountError) {
    render(false, true);
    const again = document.getElementById('wallet-amount') || input;
    if (again) again.focus();
    return;
  }
  state.payment = { requestId: crypto.randomUUID(), amount: q.yuan.toFixed(2), method, result: null, error: '', busy: false };
  send({ request_id: state.payment.requestId, amount: state.payment.amount, method });
}

function input(e) {
  if (!e.target || e.target.id !== 'wallet-amount') return false;
  state.usd = e.target.value.trim();
  amountError = null;
  updateQuote();
  return true;
}

// A chip is marked when the typed amount has its value ("50.00" marks $50).
function chipChosen(v) { return AMOUNT.test(state.usd || '') && Number(state.usd) === Number(v); }

// Redraws the figures under the field without touching the field itself.
function updateQuote() {
  const box = document.getElementById('wallet-quote');
  if (box) box.innerHTML = quoteLines();
  for (const chip of document.querySelectorAll('[data-action="wallet-amount"]')) {
    chip.setAttribute('aria-pressed', String(chipChosen(chip.dataset.kind)));
  }
  const err = document.getElementById('wallet-amount-error');
  if (err) err.textContent = '';
}

function quoteLines() {
  const q = quote(state.usd);
  const get = q.valid ? usd(q.total) : '—';
  const payLine = q.valid
    ? t('wallet.needPay', { rmb: rmb(q.paid), bonusPart: q.bonus > 0 ? t('wallet.bonusPart', { bonus: usd(q.bonus) }) : '' })
    : '—';
  return `<div class="quote-row"><span>${esc(t('wallet.receiveLabel'))}</span><strong class="quote-total">${esc(get)}</strong></div>
    <div class="quote-pay">${esc(payLine)}</div>`;
}

// ---- Views ------------------------------------------------------------------

function balanceStrip() {
  const m = Number(checkout().balance_recharge_multiplier);
  const rate = m > 0
    ? `<strong class="rate-figure">1 : ${esc((Math.round(100 / m) / 100).toFixed(2))}</strong><span class="hint">${esc(t('wallet.rateFormula', { yuan: (Math.round(100 / m) / 100).toFixed(2) }))}</span>`
    : `<strong class="rate-figure">—</strong><span class="hint">${esc(t('wallet.rateUnavailable'))}</span>`;
  return `<div class="wallet-strip card">
      <div class="strip-cell"><span class="hint">${esc(t('wallet.availableBalance'))}</span><strong class="balance-figure" id="wallet-balance">${esc(usd(balance()))}</strong></div>
      <div class="strip-cell"><span class="hint">${esc(t('wallet.rechargeRate'))}</span>${rate}</div>
    </div>`;
}

function methodCaption(id) {
  const m = (checkout().methods || {})[id] || {};
  if (m.single_min || m.single_max) {
    return t('wallet.limitRange', { min: rmb(m.single_min || 0), max: m.single_max ? rmb(m.single_max) : t('wallet.limitUnlimited') });
  }
  return t('wallet.autoCredit');
}

function usdtTile(chosen) {
  const cfg = state.wallet.usdt_config || {};
  const tokens = Array.isArray(cfg.supported_tokens) && cfg.supported_tokens.length ? cfg.supported_tokens : ['USDT', 'USDC'];
  const title = tokens.map((x) => String(x).toUpperCase()).includes('USDC') ? 'USDT / USDC' : 'USDT';
  const sub = Number(cfg.fee_percent) === 0 ? t('wallet.usdtZeroFeeSub') : t('wallet.usdtInstantSub');
  return `<button type="button" class="method-tile" data-action="wallet-method" data-kind="usdt" aria-pressed="${chosen}">
      <img class="method-mark" src="/icons/usdt.svg" alt="" width="24" height="24"><span class="tile-text"><strong>${esc(title)}</strong><span class="hint">${esc(sub)}</span></span></button>`;
}

function methodTiles(method) {
  const site = siteMethods();
  if (!site.length && !usdtOffered()) return `<p class="hint">${esc(t('wallet.noOnlineMethods'))}</p>`;
  const tiles = site.map((id) => `<button type="button" class="method-tile" data-action="wallet-method" data-kind="${id}" aria-pressed="${method === id}">
      ${methodMark(id).replace('width="16" height="16"', 'width="24" height="24"')}<span class="tile-text"><strong>${esc(methodLabel(id))}</strong><span class="hint">${esc(methodCaption(id))}</span></span></button>`);
  if (usdtOffered()) tiles.push(usdtTile(method === 'usdt'));
  return `<div class="method-tiles" role="group" aria-label="${esc(t('wallet.paymentMethod'))}">${tiles.join('')}</div>`;
}

function payForm(method) {
  const co = checkout();
  const pending = unresolved(state.payment);
  const chips = CHIPS.map((v) => `<button type="button" class="chip" data-action="wallet-amount" data-kind="${v}" aria-pressed="${chipChosen(v)}">$${v}</button>`).join('');
  const fee = Number(co.recharge_fee_rate) > 0 ? `<p class="hint">${esc(t('wallet.feeNote', { rate: cents(co.recharge_fee_rate) }))}</p>` : '';
  const notice = co.recharge_bonus_notice ? `<p class="hint">${icon('gift')} ${esc(co.recharge_bonus_notice)}</p>` : '';
  const err = amountError ? t(amountError.key, amountError.params) : '';
  return `<form id="pay-form" class="pay-form" novalidate>
      <label class="field-label" for="wallet-amount">${esc(t('wallet.amountLabel'))}</label>
      <div class="amount-row">${chips}
        <div class="input-wrap amount-input"><span class="prefix">$</span><input id="wallet-amount" class="input" inputmode="decimal" autocomplete="off" value="${esc(state.usd)}" aria-label="${esc(t('wallet.customAmountAria'))}" aria-describedby="wallet-amount-error"${err ? ' aria-invalid="true"' : ''}></div>
      </div>
      <p class="field-error" id="wallet-amount-error" role="alert">${esc(err)}</p>
      <div class="quote" id="wallet-quote">${quoteLines()}</div>
      ${fee}${notice}
      <div class="pay-actions">
        <button type="submit" class="btn primary" id="pay-submit">${esc(t(pending ? 'wallet.viewPendingOrder' : 'wallet.createOrder'))}</button>
        ${pending ? `<span class="hint">${esc(t('wallet.pendingHint'))}</span>` : ''}
      </div>
    </form>`;
}

function orderStatus(status) {
  if (status === 'PENDING') return 'PENDING';
  if (status === 'PAID' || status === 'RECHARGING') return 'PAID';
  if (status === 'COMPLETED') return 'COMPLETED';
  return 'CLOSED';
}

function recentOrders(method) {
  const w = state.wallet || {};
  const errors = [failureText(state.walletError), w.order_error].filter(Boolean);
  const errorNote = errors.length ? `<div class="note error" role="alert">${icon('info')}<div class="note-body">${errors.map(esc).join('<br>')}</div></div>` : '';
  const orders = (Array.isArray(w.orders) ? w.orders : []).slice(0, 10);
  const m = multiplier();
  const rows = orders.map((o) => {
    const type = String(o.payment_type || '').toLowerCase();
    const detail = type === 'usdt' || type === 'usdc'
      ? t('wallet.cryptoDeposit', { token: type.toUpperCase() })
      : `${methodLabel(o.payment_type) || o.payment_type || ''} ${rmb(o.pay_amount || o.amount || 0)}`;
    const st = orderStatus(o.status);
    const view = o.status === 'PENDING' ? `<button type="button" class="btn small" data-action="wallet-view-order" data-kind="${esc(o.id)}" data-group="${esc(o.payment_type || '')}">${esc(t('wallet.viewOrderBtn'))}</button>` : '';
    return `<li class="order-row"><div class="order-main"><strong>${esc(usd(cents(Number(o.amount || 0) * m)))}</strong><span class="hint">${esc(detail)}</span></div>
      <div class="order-side"><span class="hint">${esc(when(o.created_at))} · #${esc(o.id)}</span><span class="badge status-${st.toLowerCase()}">${esc(t('wallet.orderStatus.' + st))}</span>${view}</div></li>`;
  }).join('');
  const empty = !orders.length && method !== 'usdt' ? `<p class="hint">${esc(t('wallet.noOrders'))}</p>` : '';
  return `<section class="wallet-orders card" aria-labelledby="orders-title"><h2 id="orders-title">${esc(t('wallet.recentOrdersTitle'))}</h2>
      ${errorNote}${rows ? `<ul class="order-list">${rows}</ul>` : ''}${empty}</section>`;
}

function view() {
  const method = state.wallet ? chosenMethod() : '';
  const head = `<div class="page-head"><div><h1>${esc(t('wallet.title'))}</h1><p class="hint">${esc(t('wallet.lede'))}</p></div>
      <button type="button" class="btn ghost" data-action="wallet-refresh">${icon(state.loadingWallet ? 'spinner' : 'redo')}${esc(t('common.refresh'))}</button></div>`;
  if (!state.wallet) {
    const body = state.walletError
      ? `<div class="note error" role="alert">${icon('info')}<div class="note-body">${esc(failureText(state.walletError))}</div></div>`
      : `<p class="loading-line">${icon('spinner')} ${esc(t('common.loading'))}</p>`;
    return `<section class="wallet">${head}${body}</section>`;
  }
  const checkoutNote = state.wallet.checkout_error
    ? `<p class="hint">${esc(state.wallet.checkout_error)}</p>` : '';
  let topUp = '';
  if (method === 'usdt') topUp = usdtPage() ? usdtPage().view() : '';
  else if (method) topUp = payForm(method);
  return `<section class="wallet">${head}${balanceStrip()}
      <section class="card topup" aria-labelledby="topup-title"><h2 id="topup-title">${esc(t('wallet.topUpSection'))}</h2>
        <h3 class="field-label">${esc(t('wallet.paymentMethod'))}</h3>${methodTiles(method)}${checkoutNote}${topUp}</section>
      ${recentOrders(method)}</section>`;
}

// ---- Actions ----------------------------------------------------------------

const actions = {
  'wallet-refresh': async () => {
    render(false, true);
    await load();
    if (state.screen === 'wallet') render(false, true);
  },
  'wallet-method': async (el) => {
    const before = chosenMethod();
    state.method = el.dataset.kind;
    amountError = null;
    render(false, true);
    if (state.method === 'usdt' && before !== 'usdt' && usdtPage()) {
      await usdtPage().choose();
      if (state.screen === 'wallet') render(false, true);
    }
  },
  'wallet-amount': (el) => {
    state.usd = el.dataset.kind;
    amountError = null;
    const field = document.getElementById('wallet-amount');
    if (field) field.value = state.usd;
    updateQuote();
  },
  'wallet-view-order': (el) => {
    const id = Number(el.dataset.kind);
    if (!id) return;
    const method = el.dataset.group || '';
    if (!(state.payment && state.payment.result && state.payment.result.order_id === id)) {
      state.payment = { requestId: '', amount: '', method, result: { order_id: id, state: 'pending' }, error: '', busy: false };
    }
    openPayment();
    send({ order_id: id });
  },
  'pay-check': () => {
    const p = state.payment;
    if (p && p.result && p.result.order_id) send({ order_id: p.result.order_id });
  },
  'pay-retry': () => {
    const p = state.payment;
    if (p && p.requestId) send({ request_id: p.requestId, amount: p.amount, method: p.method });
  },
  'pay-open': () => {
    const p = state.payment;
    if (p && p.result && p.result.order_id) open('payment', { order_id: p.result.order_id });
  },
  'pay-done': async () => {
    state.payment = null;
    closeDialog();
    await Promise.all([load(), refresh()]);
    render(false, true);
  },
};

function reset() {
  loadSeq++;
  stopPaymentPolling();
  amountError = null;
}

export const page = { view, actions, load, input, pay, stopPaymentPolling, reset };
registerPage('wallet', page);
