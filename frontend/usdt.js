// The USDT / USDC deposit panel of the wallet screen: tokens and networks,
// the chain's deposit address with its QR image, the estimate, the deposit
// history, and a refresh every 4 seconds while the panel is on screen.
import { t } from './i18n.js';
import { state, call, esc, icon, usd, cents, when, showToast, copyText, failureOf, failureText } from './base.js';
import { registerPage, render, showDialog, closeDialog } from './app.js';

const REFRESH_MS = 4000;
const CHAIN_ICONS = new Set(['bsc', 'polygon', 'arbitrum', 'optimism', 'base', 'trc20']);
const RATE_SOURCES = {
  okx: 'usdt.rateSourceOkx', coingecko: 'usdt.rateSourceCoingecko', 'er-api': 'usdt.rateSourceErApi',
  fixed: 'usdt.rateSourceFixed', 'fixed-fallback': 'usdt.rateSourceFallback',
};
const AMOUNT_CHIPS = ['5', '10', '20', '50', '100'];

const panel = {
  data: null, loading: false, error: null, token: 'USDT', chain: 'bsc', amount: '10',
  timer: 0, inFlight: false, user: 0,
};

function userID() { return (state.snap && state.snap.user && state.snap.user.id) || 0; }
function showing() { return state.phase === 'app' && state.screen === 'wallet' && state.method === 'usdt'; }

// ---- Tokens and chains -------------------------------------------------------

function chains() { return (panel.data && Array.isArray(panel.data.chains)) ? panel.data.chains : []; }
function chainTokens(c) { return Array.isArray(c.tokens) && c.tokens.length ? c.tokens.map((x) => String(x).toUpperCase()) : ['USDT']; }

export function supportedTokens(data = panel.data) {
  const listed = data && Array.isArray(data.supported_tokens) ? data.supported_tokens.map((x) => String(x).toUpperCase()) : [];
  if (listed.length) return listed;
  const seen = [];
  for (const c of (data && data.chains) || []) for (const tk of chainTokens(c)) if (!seen.includes(tk)) seen.push(tk);
  return seen.length ? seen : ['USDT'];
}
function chainsFor(token) {
  const all = chains();
  const carrying = all.filter((c) => chainTokens(c).includes(token));
  return carrying.length ? carrying : all;
}
function currentChain() {
  const list = chainsFor(panel.token);
  return list.find((c) => c.id === panel.chain) || list[0] || null;
}
function settle() {
  const tokens = supportedTokens();
  if (!tokens.includes(panel.token)) panel.token = tokens[0];
  const list = chainsFor(panel.token);
  if (!list.some((c) => c.id === panel.chain)) {
    panel.chain = list.some((c) => c.id === 'bsc') ? 'bsc' : (list[0] ? list[0].id : '');
  }
}
function minOf(c) { return Number((c && c.min_deposit_usdt) || 0); }

// ---- Figures -------------------------------------------------------------------

function pricing() { return (panel.data && panel.data.pricing) || {}; }
function unitValue() {
  const rate = (panel.data && panel.data.rate) || {};
  const ratio = Number(pricing().rmb_to_usd_ratio) > 0 ? Number(pricing().rmb_to_usd_ratio) : 1;
  return (Number(rate.effective_rate_cny) || 0) * ratio;
}
function feePercent() { return Number(pricing().fee_percent) || 0; }
export function estimate(x, data = panel.data) {
  const saved = panel.data;
  panel.data = data;
  const fee = feePercent();
  const u = unitValue();
  const p = pricing();
  panel.data = saved;
  const net = x * (1 - fee / 100);
  const credit = cents(net * u);
  const bonus = p.first_bonus_on && p.first_bonus_elig ? Number(p.first_bonus_usd) || 0 : 0;
  return { credit, bonus, total: cents(credit + bonus) };
}
export function progressPercent(d) {
  if (d.status === 'crediting') return 100;
  const req = Math.max(1, Number(d.required_confirmations) || 0);
  const cur = Math.min(req, Math.max(0, Number(d.confirmations) || 0));
  return Math.max(10, Math.round(cur / req * 100));
}

// ---- Loading and refresh -----------------------------------------------------------

function stop() {
  clearTimeout(panel.timer);
  panel.timer = 0;
}

function tick() {
  stop();
  if (!showing() || !panel.data) return;
  panel.timer = setTimeout(async () => {
    panel.timer = 0;
    if (!showing()) return;
    await refreshStatus(false);
    tick();
  }, REFRESH_MS);
}

async function load(withNotice) {
  if (panel.user && panel.user !== userID()) reset();
  if (withNotice) showNotice();
  if (panel.data) { tick(); return; }
  if (panel.loading) return;
  panel.loading = true;
  panel.error = null;
  const user = userID();
  try {
    const data = await call('GET', '/local/usdt?action=bootstrap');
    if (user !== userID()) return;
    panel.data = data || null;
    panel.user = user;
    settle();
  } catch (e) {
    if (user === userID()) panel.error = failureOf(e);
  } finally {
    panel.loading = false;
  }
  if (state.screen === 'wallet') render(false, true);
  tick();
}

async function refreshStatus(manual) {
  if (panel.inFlight || !panel.data) return;
  panel.inFlight = true;
  const user = userID();
  try {
    const s = await call('GET', '/local/usdt?action=status');
    if (user !== userID() || !panel.data) return;
    if (s.rate) panel.data.rate = s.rate;
    const p = panel.data.pricing || (panel.data.pricing = {});
    if (typeof s.first_bonus_elig === 'boolean') p.first_bonus_elig = s.first_bonus_elig;
    if (s.first_bonus_state) p.first_bonus_state = s.first_bonus_state;
    const before = new Map((panel.data.deposits || []).map((d) => [d.id, d.status]));
    const deposits = Array.isArray(s.deposits) ? s.deposits : [];
    panel.data.deposits = deposits;
    if (typeof s.balance === 'number') {
      if (state.snap && state.snap.user) state.snap.user.balance = s.balance;
      if (state.wallet && state.wallet.user) state.wallet.user.balance = s.balance;
    }
    const credited = deposits.filter((d) => d.status === 'credited' && before.has(d.id) && before.get(d.id) !== 'credited');
    for (const d of credited) {
      const bonus = d.bonus_status === 'granted' && Number(d.bonus_usd) > 0 ? t('usdt.creditedBonusSuffix', { bonus: usd(d.bonus_usd) }) : '';
      showToast(t('usdt.creditedToast', { token: String(d.token_symbol || 'USDT').toUpperCase(), credit: usd(d.credit_usd), bonus }));
    }
    if (manual && !credited.length) showToast(t('usdt.refreshedToast'));
  } catch (e) {
    if (manual) showToast(t('usdt.refreshFailedToast', { error: e.message }));
  } finally {
    panel.inFlight = false;
  }
  if (showing()) render(false, true);
}

// ---- Dialog -----------------------------------------------------------------------

function showNotice() {
  const c = currentChain();
  const min = c && c.min_deposit_usdt ? c.min_deposit_usdt : '5';
  const body = `<div class="usdt-notice"><span class="badge warn">${esc(t('usdt.riskBadge'))}</span>
      <p>${esc(t('usdt.riskLead'))}</p>
      <ol><li>${esc(t('usdt.riskItem1'))}</li><li>${esc(t('usdt.riskItem2', { min }))}</li><li>${esc(t('usdt.riskItem3'))}</li></ol>
      <p class="hint">${esc(t('usdt.riskDisclaimer'))}</p></div>`;
  showDialog(t('usdt.riskTitle'), body, `<button type="button" class="btn primary" data-action="usdt-notice-ok">${esc(t('usdt.riskConfirm'))}</button>`);
  document.getElementById('dialog').dataset.kind = 'usdt-notice';
}

// ---- View ----------------------------------------------------------------------------

function chainIcon(id) { return `/icons/chain-${CHAIN_ICONS.has(id) ? id : 'bsc'}.svg`; }

function liveNotice() {
  const d = (panel.data.deposits || []).find((x) => x.status === 'confirming' || x.status === 'crediting');
  if (!d) return '';
  const pct = progressPercent(d);
  const desc = d.status === 'crediting' ? t('usdt.liveCreditingDesc')
    : t('usdt.liveConfirmingDesc', { cur: d.confirmations || 0, req: d.required_confirmations || 0 });
  return `<div class="note info usdt-live" role="status">${icon('spinner')}<div class="note-body"><strong>${esc(t('usdt.liveDetectedTitle', { amount: d.amount_usdt, token: String(d.token_symbol || 'USDT').toUpperCase() }))}</strong>
      <span>${esc(desc)}</span><progress class="progress" max="100" value="${pct}">${pct}%</progress></div></div>`;
}

function depositStatus(d) {
  switch (d.status) {
    case 'credited': return t('usdt.statusCredited');
    case 'confirming': return t('usdt.statusConfirming', { cur: d.confirmations || 0, req: d.required_confirmations || 0 });
    case 'crediting': return t('usdt.statusCrediting');
    case 'below_minimum': return t('usdt.statusBelowMin');
    default: return String(d.status || '');
  }
}

function shortHash(h) {
  const s = String(h || '');
  return s.length > 16 ? `${s.slice(0, 8)}…${s.slice(-6)}` : s;
}

function history() {
  const ratio = Number(pricing().rmb_to_usd_ratio) > 0 ? Number(pricing().rmb_to_usd_ratio) : 1;
  const names = new Map(chains().map((c) => [c.id, c.short_name || c.name || c.id]));
  const rows = (panel.data.deposits || []).map((d) => {
    const token = String(d.token_symbol || 'USDT').toUpperCase();
    const bonus = d.bonus_status === 'granted' && Number(d.bonus_usd) > 0
      ? `<span class="badge gift">${esc(t('usdt.bonusBadge', { bonus: usd(d.bonus_usd) }))}</span>` : '';
    const unit = Number(d.rate_cny_per_usdt) > 0 ? '$' + (Number(d.rate_cny_per_usdt) * ratio).toFixed(4) : t('usdt.waitingConfirm');
    return `<li class="deposit-row" data-status="${esc(d.status)}"><div class="order-main"><strong>${esc(d.amount_usdt)} ${esc(token)}</strong>
        <span class="hint">${esc(names.get(d.chain_id) || d.chain_id || '')} · ${esc(when(d.created_at))} · ${esc(unit)}</span>${bonus}</div>
      <div class="order-side"><button type="button" class="link mono" data-action="usdt-copy-tx" data-kind="${esc(d.tx_hash)}" title="${esc(t('usdt.copyTxTitle'))}">${esc(shortHash(d.tx_hash))}</button>
        <span>${esc(d.status === 'credited' ? usd(d.credit_usd) : '—')}</span><span class="badge status-${esc(d.status)}">${esc(depositStatus(d))}</span></div></li>`;
  }).join('');
  return `<section class="usdt-history"><h3>${esc(t('usdt.historyTitle'))} <span class="hint">${esc(t('usdt.autoRefreshNote'))}</span></h3>
      ${rows ? `<ul class="order-list">${rows}</ul>` : `<p class="hint">${esc(t('usdt.historyEmpty'))}</p>`}</section>`;
}

function view() {
  if (panel.loading && !panel.data) return `<div class="usdt-panel"><p class="loading-line">${icon('spinner')} ${esc(t('usdt.loading'))}</p></div>`;
  if (!panel.data) {
    const msg = failureText(panel.error) || t('usdt.loadFailed');
    return `<div class="usdt-panel"><div class="note error" role="alert">${icon('info')}<div class="note-body">${esc(msg)}</div>
        <div class="note-actions"><button type="button" class="btn" data-action="usdt-retry">${esc(t('usdt.retry'))}</button></div></div></div>`;
  }
  const list = chains();
  if (!list.length) return `<div class="usdt-panel"><p class="hint">${esc(t('usdt.noNetworks'))}</p></div>`;
  const p = pricing();
  const c = currentChain();
  const tokens = supportedTokens();
  const u = unitValue();
  const source = t(RATE_SOURCES[(panel.data.rate || {}).source] || 'usdt.rateSourceLive');
  const fee = feePercent();
  const bonusNote = p.first_bonus_on && p.first_bonus_elig
    ? `<div class="note gift">${icon('gift')}<div class="note-body"><strong>${esc(t('usdt.bonusTitle'))}</strong> ${esc(t('usdt.bonusDesc', { bonus: usd(p.first_bonus_usd) }))}</div></div>` : '';
  const tokenChips = tokens.map((tk) => `<button type="button" class="chip" data-action="usdt-token" data-kind="${esc(tk)}" aria-pressed="${tk === panel.token}">
      <img src="/icons/${tk === 'USDC' ? 'usdc' : 'usdt'}.svg" alt="" width="16" height="16">${esc(tk)}</button>`).join('');
  const netChips = chainsFor(panel.token).map((ch) => `<button type="button" class="chip" data-action="usdt-chain" data-kind="${esc(ch.id)}" aria-pressed="${c && ch.id === c.id}">
      <img src="${chainIcon(ch.id)}" alt="" width="16" height="16">${esc(ch.short_name || ch.name || ch.id)}${ch.recommended ? `<span class="badge small">${esc(t('usdt.recommended'))}</span>` : ''}</button>`).join('');
  const hint = c ? [c.hint || '', panel.token === 'USDC' ? t('usdt.tronUsdtOnly') : ''].filter(Boolean).join(' · ') : '';
  const qr = c && c.qr_data_url ? `<img class="usdt-qr" src="${esc(c.qr_data_url)}" width="136" height="136" alt="${esc(t('usdt.qrAria'))}">` : '';
  const min = minOf(c);
  const rule = c ? t(c.family === 'tron' ? 'usdt.minRuleTron' : 'usdt.minRuleEvm', { min: c.min_deposit_usdt || '0', token: panel.token, network: c.short_name || c.name || c.id }) : '';
  const x = Number(panel.amount);
  const valid = /^\d+(\.\d+)?$/.test(panel.amount) && x > 0;
  const est = valid ? estimate(x) : null;
  const warn = valid && c && x < min ? `<p class="field-error" role="alert">${esc(t('usdt.belowMinWarn', { network: c.short_name || c.name, min: c.min_deposit_usdt, token: panel.token }))}</p>` : '';
  const calc = est ? t('usdt.calcLine', { amount: panel.amount, token: panel.token, total: usd(est.total), bonusPart: est.bonus > 0 ? t('usdt.calcBonusPart', { bonus: usd(est.bonus) }) : '' }) : '—';
  return `<div class="usdt-panel">
      ${bonusNote}${liveNotice()}
      <div class="usdt-facts">
        <div><span class="hint">${esc(t('usdt.rateLabel'))}</span><strong>${esc(u > 0 ? '$' + u.toFixed(4) : '—')}</strong><span class="hint">${esc(source)} · ${esc(t('usdt.rateSub'))}</span></div>
        <div><span class="hint">${esc(t('usdt.feeLabel'))}</span><strong>${esc(fee === 0 ? t('usdt.zeroFee') : fee.toFixed(2) + '%')}</strong><span class="hint">${esc(t('usdt.feeSub'))}</span></div>
        <button type="button" class="btn ghost" data-action="usdt-notice">${icon('info')}${esc(t('usdt.noticeBtn'))}</button>
      </div>
      <div class="field-label" id="usdt-token-label">${esc(t('usdt.tokenLabel'))}</div>
      <div class="chips" role="group" aria-labelledby="usdt-token-label" aria-label="${esc(t('usdt.tokenAria'))}">${tokenChips}</div>
      <div class="field-label" id="usdt-net-label">${esc(t('usdt.networkLabel'))} <span class="hint">${esc(t('usdt.chainCount', { count: chainsFor(panel.token).length }))}</span></div>
      <div class="chips" role="group" aria-labelledby="usdt-net-label" aria-label="${esc(t('usdt.networkAria'))}">${netChips}</div>
      ${hint ? `<p class="hint">${esc(hint)}</p>` : ''}
      <p class="hint">${esc(t('usdt.minHint', { min: (c && c.min_deposit_usdt) || '0', token: panel.token }))}</p>
      <div class="address-box">${qr}<div class="address-text">
          <span class="field-label">${esc(t('usdt.addressLabel'))}</span>
          <code class="address mono" id="usdt-address">${esc(c ? c.address : '')}</code>
          <span class="hint">${esc(t('usdt.onlyDeposit', { token: panel.token, network: c ? (c.short_name || c.name) : '' }))}</span>
          <span class="hint">${icon('spinner')} ${esc(t('usdt.monitoring'))}</span>
          <div class="address-actions"><button type="button" class="btn" data-action="usdt-copy-address">${icon('copy')}${esc(t('usdt.copyAddress'))}</button>
            <button type="button" class="btn" data-action="usdt-refresh">${icon('redo')}${esc(t('usdt.refreshStatus'))}</button></div>
        </div></div>
      <p class="hint">${esc(rule)}</p>
      <div class="usdt-calc"><label class="field-label" for="usdt-amount">${esc(t('usdt.calcLabel'))}</label>
        <div class="amount-row">${AMOUNT_CHIPS.map((v) => `<button type="button" class="chip" data-action="usdt-amount" data-kind="${v}" aria-pressed="${panel.amount === v}">${v} U</button>`).join('')}
          <input id="usdt-amount" class="input" inputmode="decimal" autocomplete="off" value="${esc(panel.amount)}" placeholder="${esc(t('usdt.calcPlaceholder'))}" aria-label="${esc(t('usdt.calcAria'))}"></div>
        <p class="quote-pay" id="usdt-calc">${esc(calc)}</p>${warn}</div>
      ${history()}
    </div>`;
}

// ---- Actions ----------------------------------------------------------------------

const actions = {
  'usdt-notice': () => showNotice(),
  'usdt-notice-ok': () => closeDialog(),
  'usdt-retry': () => { panel.error = null; load(false); render(false, true); },
  'usdt-refresh': () => refreshStatus(true),
  'usdt-copy-address': () => { const c = currentChain(); if (c) copyText(c.address, t('usdt.copiedAddressToast')); },
  'usdt-copy-tx': (el) => copyText(el.dataset.kind, t('usdt.copiedTxToast')),
  'usdt-token': (el) => {
    panel.token = el.dataset.kind;
    const list = chainsFor(panel.token);
    if (!list.some((c) => c.id === panel.chain) && list[0]) panel.chain = list[0].id;
    render(false, true);
  },
  'usdt-chain': (el) => {
    panel.chain = el.dataset.kind;
    const min = minOf(currentChain());
    if (Number(panel.amount) < min) panel.amount = String(min);
    render(false, true);
  },
  'usdt-amount': (el) => { panel.amount = el.dataset.kind; render(false, true); },
};

function input(e) {
  if (!e.target || e.target.id !== 'usdt-amount') return false;
  panel.amount = e.target.value.trim();
  render(false, true);
  return true;
}

function reset() {
  stop();
  Object.assign(panel, { data: null, loading: false, error: null, token: 'USDT', chain: 'bsc', amount: '10', inFlight: false, user: 0 });
}

// Called when the USDT tile is chosen from another method.
function choose() { return load(true); }
function pause() { stop(); }

export const usdt = { view, load, choose, pause, actions, input, reset, panel };
registerPage('usdt', usdt);
