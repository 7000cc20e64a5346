// The shell: start-up, the snapshot refresh, rendering of header, view and
// banners, click and form delegation, the menus and the dialog.
import * as i18n from './i18n.js';
import { t } from './i18n.js';
import {
  state, call, esc, icon, usd, open, say, showToast, catIn, wag, workDone, playMood, mark, langButton, fillLangMenu,
  failureOf, failureText,
} from './base.js';
import * as auth from './auth.js';
import * as updates from './update.js';
import * as usage from './usage.js';
import * as tools from './tools.js';

const WINDOWS_HOST = 'app.localhost';
const SCREENS = ['connect', 'usage', 'wallet'];

// Page modules of the app phase register here: { view(), actions, enter(), leave(), input(e), submit(form) }.
const pages = {};
export function registerPage(name, page) { pages[name] = page; }
// Page modules are evaluated before this one (they import it), so the shell
// registers them once its own table exists.
registerPage('update', updates.page);
registerPage('usage', usage.page);
registerPage('tools', tools.page);

let wholeIn = false;

// ---- Refresh ----------------------------------------------------------------

function signedIn(snap) { return !!(snap && snap.signed_in); }

export async function refresh(options = {}) {
  const before = state.snap;
  try {
    const snap = await call('GET', '/local/state' + (options.rescan ? '?rescan=1' : ''));
    state.snap = snap || null;
    state.problem = '';
    state.problemFailure = null;
    state.stale = false;
    wholeIn = true;
  } catch (e) {
    if (e.data && typeof e.data === 'object') {
      const next = { ...e.data };
      const hadGroups = before && Array.isArray(before.groups) && before.groups.length > 0;
      const noGroups = !Array.isArray(next.groups) || next.groups.length === 0;
      if (next.signed_in && noGroups && hadGroups) {
        if (!(next.user && next.user.id)) next.user = before.user;
        for (const k of ['groups', 'keys', 'image_links', 'pricing', 'monitor']) if (k in before) next[k] = before[k];
        state.stale = true;
      }
      state.snap = next;
      wholeIn = true;
    }
    if (e.code === 'login_required') state.snap = { ...(state.snap || {}), signed_in: false };
    else {
      state.problem = e.message;
      state.problemFailure = failureOf(e);
    }
  }
  try {
    state.installs = (await call('GET', '/local/install')) || {};
    if (pages.connect && pages.connect.followInstalls) pages.connect.followInstalls();
  } catch { /* installs are optional here */ }
  const inside = signedIn(state.snap);
  if (!inside) {
    Object.assign(state, { results: {}, last: {}, sketch: null, busy: null, redemption: null, wallet: null, walletError: '', payment: null });
    resetPages('wallet', 'usdt', 'tools', 'connect');
  }
  if (state.phase === 'app' && !inside) state.loginError = { key: 'login.sessionExpired' };
  state.phase = inside ? 'app' : 'login';
}

// Drops what the named screens hold for the account that was signed in.
export function resetPages(...names) {
  for (const name of names) if (pages[name] && pages[name].reset) pages[name].reset();
}

// ---- Rendering --------------------------------------------------------------

function updatePending() { return !!(pages.update && pages.update.pending && pages.update.pending()); }

function sectionName() {
  if (state.phase === 'login') return auth.authTitle();
  return t('nav.' + state.screen);
}

function header() {
  if (state.phase === 'login') {
    return `<header class="app-header login" data-window-drag><div class="header-spacer"></div>${langButton()}</header>`;
  }
  const snap = state.snap || {};
  const user = snap.user || {};
  const nav = SCREENS.map((s) => `<a href="#${s}" data-nav="${s}"${state.screen === s ? ' aria-current="page"' : ''}>${esc(t('nav.' + s))}</a>`).join('');
  const balance = user.id && typeof user.balance === 'number'
    ? `<button type="button" class="pill${user.balance < 1 ? ' low' : ''}" data-nav="wallet" title="${esc(t('header.balanceTitle'))}">${esc(usd(user.balance))}</button>`
    : '';
  const who = String(user.email || user.username || '·');
  const initial = who.charAt(0).toUpperCase() || '·';
  const updateSlot = pages.update && pages.update.slot ? pages.update.slot() : '';
  return `<header class="app-header" data-window-drag>
    <div class="brand">${mark('header-cat')}<span class="brand-name">${esc(t('app.name'))}</span></div>
    <nav class="segments" aria-label="${esc(t('nav.pages'))}">${nav}</nav>
    <div class="header-spacer"></div>
    <div class="header-tools">
      <div class="update-slot">${updateSlot}</div>
      ${balance}
      ${langButton()}
      <button type="button" class="btn ghost icon-only" data-action="refresh" title="${esc(t('header.refreshTitle'))}" aria-label="${esc(t('common.refresh'))}">${icon('redo')}</button>
      <button type="button" class="avatar" id="account-button" data-action="account-menu" aria-haspopup="true" aria-expanded="false" aria-controls="account-menu" title="${esc(t('header.account'))}" aria-label="${esc(t('header.account'))}">${esc(initial)}</button>
    </div>
  </header>`;
}

function banners() {
  // The connect page words the failure with its own notice and Retry.
  if (state.phase !== 'app' || !state.problem || state.screen === 'connect') return '';
  return `<div class="note ${state.stale ? 'warn' : 'error'}" role="alert">${icon('info')}<div class="note-body">${esc(state.problemFailure ? failureText(state.problemFailure) : state.problem)}</div></div>`;
}

function view() {
  if (state.phase === 'login') return auth.loginView();
  const page = pages[state.screen];
  return page && page.view ? page.view() : '';
}

// Identity of a control that survives a re-render: its action, group and kind.
function controlKey(el) {
  if (!el || !el.closest) return null;
  const c = el.closest('[data-action],[data-nav],input,select,textarea');
  if (!c) return null;
  return { action: c.dataset.action || '', nav: c.dataset.nav || '', group: c.dataset.group || '', kind: c.dataset.kind || '', id: c.id || '' };
}
function findControl(key) {
  if (!key) return null;
  if (key.id) return document.getElementById(key.id);
  const sel = key.nav ? `[data-nav="${CSS.escape(key.nav)}"]` : `[data-action="${CSS.escape(key.action)}"]`;
  return [...document.querySelectorAll(sel)].find((el) => (el.dataset.group || '') === key.group && (el.dataset.kind || '') === key.kind) || null;
}

// What the user typed into the fields of a view (by element id), so that a
// re-render in place (a language switch) does not throw it away.
function typedValues(root) {
  const out = new Map();
  for (const el of root.querySelectorAll('input[id], textarea[id]')) {
    if (el.type === 'hidden' || el.type === 'file') continue;
    out.set(el.id, { tag: el.tagName, type: el.type, value: el.value, checked: el.checked });
  }
  return out;
}

function restoreTyped(typed) {
  for (const [id, was] of typed) {
    const el = document.getElementById(id);
    if (!el || el.tagName !== was.tag) continue;
    if (was.type === 'checkbox' || was.type === 'radio') {
      if (el.checked !== was.checked) el.checked = was.checked;
    } else if (el.value !== was.value) {
      el.value = was.value;
    }
  }
}

export function render(focus, keep = false) {
  if (state.phase === 'boot') return;
  const win = document.getElementById('window');
  const oldMain = document.getElementById('main');
  const scroll = keep && oldMain ? oldMain.scrollTop : 0;
  const focused = keep ? controlKey(document.activeElement) : null;
  const typed = keep && oldMain ? typedValues(oldMain) : null;
  const fixture = state.snap && state.snap.fixture;
  const updateArea = pages.update && pages.update.area ? pages.update.area() : '';
  win.innerHTML = `${header()}<div class="update-area" id="update-area">${updateArea}</div>
    <main id="main" tabindex="-1" class="${esc(state.phase)}">
      <div class="banners">${banners()}</div>
      ${view()}
    </main>
    ${fixture ? `<div class="fixture-banner" role="note">${esc(t('app.fixtureBanner'))}</div>` : ''}`;
  document.title = t('app.titleWithSection', { section: sectionName() });
  const slot = document.querySelector(state.phase === 'login' ? '.auth-card [data-cat]' : '.app-header [data-cat]');
  catIn(slot);
  if (state.drawMark) {
    state.drawMark = false;
    playMood('wake', wag);
  }
  if (state.phase === 'login') auth.afterRender();
  // The lock of a mandatory update covers what was just drawn.
  if (pages.update && pages.update.afterRender) pages.update.afterRender();
  const main = document.getElementById('main');
  if (typed) restoreTyped(typed);
  if (keep) {
    main.scrollTop = scroll;
    const again = findControl(focused);
    if (again) again.focus({ preventScroll: true });
  } else if (focus) {
    if (state.phase === 'login') auth.focusView();
    else main.focus({ preventScroll: true });
  }
}

// ---- Menus ------------------------------------------------------------------

const MENUS = { 'account-menu': 'account-button', 'lang-menu': 'lang-button' };
let menuButton = null;

function menuItems(menu) { return [...menu.querySelectorAll('.menu-item:not([disabled])')]; }

export function closeMenus(returnFocus = false) {
  for (const id of [...Object.keys(MENUS), 'model-menu']) {
    const m = document.getElementById(id);
    if (m && !m.hidden) m.hidden = true;
  }
  document.querySelectorAll('[aria-expanded="true"][aria-haspopup]').forEach((b) => b.setAttribute('aria-expanded', 'false'));
  const b = menuButton;
  menuButton = null;
  if (returnFocus && b && document.contains(b)) b.focus();
}

// Opens a menu 6 px under its button, right-aligned, at least 8 px from the edge.
export function placeMenu(menu, button) {
  const r = button.getBoundingClientRect();
  menu.hidden = false;
  const w = menu.offsetWidth;
  let left = r.right - w;
  left = Math.max(8, Math.min(left, window.innerWidth - w - 8));
  menu.style.left = `${Math.round(left)}px`;
  menu.style.top = `${Math.round(r.bottom + 6)}px`;
}

// Opens (or, from its own button, closes) a menu filled by fill and placed
// by place; the page's model menu has a placement of its own.
export function openMenu(id, button, fill, place = placeMenu) {
  const menu = document.getElementById(id);
  const wasOpen = !menu.hidden && menuButton === button;
  closeMenus();
  if (wasOpen) { button.focus(); return; }
  fill(menu);
  place(menu, button);
  menuButton = button;
  button.setAttribute('aria-expanded', 'true');
  const items = menuItems(menu);
  const checked = items.find((i) => i.getAttribute('aria-checked') === 'true');
  (checked || items[0] || menu).focus();
}

function fillAccountMenu(menu) {
  const user = (state.snap && state.snap.user) || {};
  const who = user.email || user.username || '';
  const balance = typeof user.balance === 'number' ? `<div class="menu-sub">${esc(t('menu.balance', { amount: usd(user.balance) }))}</div>` : '';
  const updateItem = pages.update && pages.update.menuItem ? pages.update.menuItem() : '';
  menu.setAttribute('role', 'menu');
  menu.setAttribute('aria-label', t('header.account'));
  menu.innerHTML = `${who ? `<div class="menu-head">${esc(who)}</div>` : ''}${balance}<div class="menu-sep"></div>
    <button type="button" class="menu-item" role="menuitem" tabindex="-1" data-action="orders">${icon('receipt')}<span>${esc(t('menu.ordersOnSite'))}</span></button>
    ${updateItem}
    <button type="button" class="menu-item" role="menuitem" tabindex="-1" data-action="logout">${icon('logout')}<span>${esc(t('menu.logout'))}</span></button>`;
}

function menuKeys(e) {
  const menu = e.target.closest && e.target.closest('.menu');
  if (!menu || menu.hidden) return;
  const items = menuItems(menu);
  const i = items.indexOf(document.activeElement);
  let next = -1;
  if (e.key === 'ArrowDown') next = (i + 1) % items.length;
  else if (e.key === 'ArrowUp') next = (i - 1 + items.length) % items.length;
  else if (e.key === 'Home') next = 0;
  else if (e.key === 'End') next = items.length - 1;
  else if (e.key === 'Escape') { e.preventDefault(); closeMenus(true); return; }
  else if (e.key === 'Tab') { closeMenus(false); return; }
  if (next >= 0 && items.length) {
    e.preventDefault();
    items[next].focus();
  }
}

// ---- Dialog -----------------------------------------------------------------

let dialogReturn = null;
let dialogReturnKey = null;  // the same control after a re-render replaced it
export function showDialog(title, body, bar = '', extra = '') {
  const d = document.getElementById('dialog');
  d.innerHTML = `<div class="dialog-head"><h2 id="dialog-title" tabindex="-1">${esc(title)}</h2>${extra}
      <button type="button" class="btn ghost icon-only" data-action="close-dialog" aria-label="${esc(t('common.close'))}" title="${esc(t('common.close'))}">${icon('close')}</button></div>
    <div class="dialog-body">${body}</div>${bar ? `<div class="dialog-bar">${bar}</div>` : ''}`;
  if (!d.open) {
    dialogReturn = document.activeElement;
    dialogReturnKey = controlKey(dialogReturn);
    d.showModal();
    document.getElementById('dialog-title').focus();
  }
}
export function closeDialog() {
  const d = document.getElementById('dialog');
  if (d.open) d.close();
}
function dialogClosed() {
  const d = document.getElementById('dialog');
  if (pages.wallet && pages.wallet.stopPaymentPolling) pages.wallet.stopPaymentPolling();
  d.classList.remove('guide');
  const back = dialogReturn;
  const again = findControl(dialogReturnKey);
  dialogReturn = null;
  dialogReturnKey = null;
  if (back && document.contains(back) && back !== document.body) back.focus();
  else if (again) again.focus();
  else { const main = document.getElementById('main'); if (main) main.focus(); }
}

// ---- Actions ----------------------------------------------------------------

async function switchLocale(code) {
  closeMenus();
  i18n.setLocale(code);
  // While a mandatory update locks the window, its own language button is the one in reach.
  const b = document.getElementById(updatePending() ? 'update-lang-button' : 'lang-button');
  if (b) b.focus();
}

async function refreshAction() {
  wag();
  await refresh({ rescan: true });
  workDone();
  render(false, true);
  if (state.screen === 'usage' && pages.usage && pages.usage.reloadIfOlder) pages.usage.reloadIfOlder(60);
  const snap = state.snap || {};
  const found = [];
  const engine = snap.engine || {};
  if (engine.installed) found.push(`Magpie${engine.version ? ' ' + engine.version : ''}`);
  const cherry = snap.cherry || {};
  const images = (snap.groups || []).some((g) => g.abilities && g.abilities.image);
  if (cherry.installed && images) found.push(`Cherry Studio${cherry.version ? ' ' + cherry.version : ''}`);
  say(engine.installed ? t('header.detected', { list: i18n.list(found) }) : t('header.noMagpie'));
}

const shellActions = {
  'set-locale': (el) => switchLocale(el.dataset.locale),
  'lang-menu': (el) => openMenu('lang-menu', el, fillLangMenu),
  'account-menu': (el) => openMenu('account-menu', el, fillAccountMenu),
  refresh: () => refreshAction(),
  orders: () => { closeMenus(); open('orders'); },
  logout: () => auth.signOut(),
  'close-dialog': () => closeDialog(),
};

function actionTable() {
  const merged = {};
  for (const name of ['connect', 'models', 'tools', 'wallet', 'usdt', 'usage', 'update']) {
    if (pages[name] && pages[name].actions) Object.assign(merged, pages[name].actions);
  }
  Object.assign(merged, auth.actions, shellActions);
  return merged;
}

// The language menu opens too: without it a language could never be chosen.
const UPDATE_ONLY = new Set(['update-install', 'update-check', 'set-locale', 'lang-menu']);

async function go(screen) {
  if (!SCREENS.includes(screen) || screen === state.screen) return;
  const from = state.screen;
  if (from === 'wallet' && pages.usdt && pages.usdt.pause) pages.usdt.pause();
  state.screen = screen;
  render(true);
  if (screen === 'wallet' && pages.wallet && pages.wallet.load) {
    await pages.wallet.load();
    if (state.screen === 'wallet') render(false, true);
  }
  if (screen === 'usage' && pages.usage && pages.usage.reloadIfOlder) pages.usage.reloadIfOlder(300);
}

function onClick(e) {
  const target = e.target instanceof Element ? e.target : null;
  if (!target) return;
  // A click outside an open menu closes it.
  if (menuButton && !target.closest('.menu') && !target.closest('[aria-haspopup]')) closeMenus();
  const d = document.getElementById('dialog');
  if (target === d && d.open) {
    // The dialog element itself is hit only outside its box (its backdrop).
    const r = d.getBoundingClientRect();
    if (e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom) closeDialog();
    return;
  }
  const el = target.closest('[data-nav],[data-action]');
  if (!el || el.disabled || el.getAttribute('aria-disabled') === 'true') return;
  const pending = updatePending();
  if (el.dataset.nav) {
    e.preventDefault();
    if (!pending) go(el.dataset.nav);
    return;
  }
  const name = el.dataset.action;
  if (pending && !UPDATE_ONLY.has(name)) return;
  if (name.startsWith('auth-') || name === 'password') {
    e.preventDefault();
    auth.authAction(name, el);
    return;
  }
  const fn = actionTable()[name];
  if (fn) {
    e.preventDefault();
    fn(el, e);
  }
}

function onSubmit(e) {
  const form = e.target;
  e.preventDefault();
  if (updatePending()) return;
  if (form.id === 'login-form') {
    if (!state.signingIn) auth.signIn(form);
    return;
  }
  if (auth.handlers[form.id]) {
    if (!auth.busy()) auth.handlers[form.id](form);
    return;
  }
  if (form.id === 'pay-form' && pages.wallet && pages.wallet.pay) pages.wallet.pay(form);
}

function onInput(e) {
  if (pages.usdt && pages.usdt.input && pages.usdt.input(e)) return;
  if (state.phase === 'login') { auth.onInput(e); return; }
  for (const name of ['models', 'wallet']) if (pages[name] && pages[name].input && pages[name].input(e)) return;
}

// ---- Start ------------------------------------------------------------------

function labelStatic() {
  const skip = document.getElementById('skip-link');
  if (skip) skip.textContent = t('app.skipToMain');
  const bootLine = document.getElementById('boot-line');
  if (bootLine) bootLine.textContent = t('app.booting');
}

function followTheme() {
  if (!window.matchMedia) return;
  const q = window.matchMedia('(prefers-color-scheme: dark)');
  q.addEventListener('change', () => {
    const root = document.documentElement;
    root.classList.add('theme-swap');
    requestAnimationFrame(() => requestAnimationFrame(() => root.classList.remove('theme-swap')));
  });
}

function inWindow() {
  return location.protocol === 'korvel:' || location.hostname === WINDOWS_HOST;
}

async function start() {
  i18n.initLocale();
  labelStatic();
  followTheme();
  if (inWindow()) {
    if (/Mac/.test(navigator.userAgent)) document.documentElement.classList.add('mac');
    const s = document.createElement('script');
    s.src = '/korvel-runtime.js';
    document.head.appendChild(s);
  }
  document.addEventListener('click', onClick);
  document.addEventListener('submit', onSubmit);
  document.addEventListener('input', onInput);
  document.addEventListener('keydown', menuKeys);
  document.getElementById('dialog').addEventListener('close', dialogClosed);
  window.addEventListener('resize', () => closeMenus());
  i18n.onLocale(() => {
    labelStatic();
    render(false, true);
  });

  const whole = refresh();
  const quick = call('GET', '/local/state?part=account').then((snap) => {
    if (!wholeIn && snap) {
      state.snap = snap;
      state.phase = signedIn(snap) ? 'app' : 'login';
    }
    return true;
  }, () => false);
  const update = call('GET', '/local/update').then((v) => { state.update = v; }, () => {});
  const [quickOk] = await Promise.all([quick, update]);
  let early = false;
  if (quickOk && signedIn(state.snap) && state.phase === 'app') {
    early = true;
    render(true);
  } else {
    await whole;
    render(true);
  }
  if (pages.update && pages.update.follow) pages.update.follow();
  if (early) {
    await whole;
    render(false, true);
  }
}

start().catch((e) => showToast(String(e && e.message || e)));
