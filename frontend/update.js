// The program's own updates: the header pill, the offer dialog (once per
// version and run), putting a version off, checks asked for by hand, install,
// and the lock that covers the whole window while an update is mandatory.
import { t } from './i18n.js';
import { state, call, esc, icon, say, showToast, langButton } from './base.js';
import { showDialog, closeDialog, closeMenus } from './app.js';

const loadedAt = Date.now();
let offered = '';         // the version already offered in this run
let lastState;            // the updater's state at the previous reaction
let announced = '';       // the newer version already told to screen readers
let timer = 0;
let following = false;
let locked = false;
let installing = false;   // an install request is on its way
let restarting = false;   // the installer runs; the program ends shortly
let slotMarkup = null;    // what the header slot and the required area show now
let areaMarkup = null;

const view = () => state.update || {};

// A newer version is there: downloaded, or offered for download by hand.
export const isNewer = (v = view()) => !!v.version && (v.state === 'ready' || v.state === 'manual');
const isLooking = (v = view()) => v.state === 'checking' || v.state === 'downloading';
export const isRequiredUpdate = (v = view()) => !!v.required && !!v.version;
const asked = () => typeof state.updateAsked === 'string';
const connecting = () => !!(state.busy || state.all);

// ---- Reading the updater ----------------------------------------------------

export async function loadUpdate() {
  try {
    const next = await call('GET', '/local/update');
    if (next && typeof next === 'object') state.update = next;
  } catch { /* keep what was known; the next poll tries again */ }
}

// While something is pending the page looks every second; otherwise every
// second for the first 30 s, every 5 s until 3 minutes, then every minute.
function pollDelay(now = Date.now()) {
  const v = view();
  const waiting = asked() || isLooking(v) || (!!v.required && !isNewer(v));
  const age = now - loadedAt;
  if (waiting || age < 30000) return 1000;
  if (age < 180000) return 5000;
  return 60000;
}

function schedule() {
  clearTimeout(timer);
  timer = setTimeout(poll, pollDelay());
}

async function poll() {
  clearTimeout(timer);
  timer = 0;
  await loadUpdate();
  react();
  schedule();
}

export function followUpdate() {
  if (!following) {
    following = true;
    document.addEventListener('keydown', trapTab);
    document.addEventListener('focusin', keepFocusInside);
  }
  react();
  schedule();
}

// Toasts the outcome of a check the user asked for, announces a newly found
// version, redraws what changed and offers the version.
function react() {
  const v = view();
  const changed = v.state !== lastState;
  let toasted = false;
  if (asked()) {
    if (changed && v.state === 'downloading') showToast(t('update.foundDownloading', { version: v.version || '' }));
    if (!isLooking(v) && (v.checked_at || '') !== state.updateAsked) {
      state.updateAsked = null;
      toasted = true;
      if (v.state === 'latest') showToast(t('update.alreadyLatest', { version: v.current || '' }));
      else if (v.state === 'failed') showToast(v.error || '');
      else if (v.state === 'manual') showToast(t('update.toastManual', { version: v.version || '' }));
      else {
        const where = t(isRequiredUpdate(v) ? 'update.whereRequired' : 'update.wherePill');
        showToast(t('update.toastReady', { version: v.version || '', where }));
      }
    }
  }
  // Once per version: also one that was already downloaded when the page
  // opened (the pill alone says nothing to a screen reader). A toast the
  // user's own check showed has said it already.
  if (isNewer(v) && v.version !== announced) {
    announced = v.version;
    if (!toasted) say(t('update.sayNewVersion', { version: v.version }));
  }
  lastState = v.state;
  redraw();
  syncUpdateLock();
  offerUpdate();
}

// ---- Offering ---------------------------------------------------------------

export function offerUpdate() {
  const v = view();
  if (isRequiredUpdate(v)) return;
  if (!isNewer(v) || v.version === v.later || v.version === offered) return;
  if (state.phase !== 'app' || connecting()) return;
  const d = document.getElementById('dialog');
  if (d && d.open) return;
  offered = v.version;
  showUpdateDialog();
}

function installButton(v, id, cls = 'btn primary') {
  const busy = connecting();
  const label = restarting ? t('update.restartingBtn') : t(v.state === 'manual' ? 'update.downloadNew' : 'update.restartToUpdate');
  const off = busy || installing || restarting;
  return `<button type="button" class="${cls}" id="${id}" data-action="update-install"${off ? ' disabled' : ''}${installing || restarting ? ' aria-busy="true"' : ''}${busy ? ` title="${esc(t('update.busyBlockTitle'))}"` : ''}>${icon(installing || restarting ? 'spinner' : 'download')}<span>${esc(label)}</span></button>`;
}

function busyWait() {
  return connecting() ? `<div class="note warn">${icon('info')}<div class="note-body">${esc(t('update.dialogBusyWait'))}</div></div>` : '';
}

function notes(v) {
  return v.notes ? `<p class="update-notes">${esc(v.notes)}</p>` : '';
}

function showUpdateDialog() {
  const v = view();
  const manual = v.state === 'manual';
  const body = `<div class="update-offer">
      <p class="update-summary">${esc(t(manual ? 'update.dialogSummaryManual' : 'update.dialogSummaryReady', { current: v.current || '', version: v.version }))}</p>
      ${notes(v)}
      <p class="hint">${esc(t(manual ? 'update.howManual' : 'update.howAuto'))}</p>
      ${busyWait()}
    </div>`;
  const bar = `<button type="button" class="btn" data-action="update-later">${esc(t('update.laterBtn'))}</button>${installButton(v, 'update-install')}`;
  showDialog(t('update.pillTitle', { version: v.version }), body, bar);
}

// ---- Markup -----------------------------------------------------------------

// The header pill: a newer version that is not mandatory.
export function updateButton() {
  const v = view();
  if (!isNewer(v) || isRequiredUpdate(v)) return '';
  return `<button type="button" class="pill update-pill" id="update-pill" data-action="update-open" title="${esc(t('update.pillTitle', { version: v.version }))}">${icon('download')}<span>${esc(t('update.pillLabel'))}</span></button>`;
}

// The account menu's row: the running version and a check by hand.
export function updateItem() {
  const v = view();
  if (!v.current) return '';
  if (!v.enabled) return `<div class="menu-sub update-version">${esc(t('update.menuVersion', { version: v.current }))}</div>`;
  const busy = asked() || isLooking(v);
  return `<button type="button" class="menu-item" role="menuitem" tabindex="-1" data-action="update-check"${busy ? ' disabled aria-busy="true"' : ''}>${icon(busy ? 'spinner' : 'redo')}<span>${esc(t(busy ? 'update.menuChecking' : 'update.menuCheck'))}</span><span class="menu-meta">${esc(v.current)}</span></button>`;
}

function percent(v) {
  const pct = Math.floor((Number(v.done) || 0) / Number(v.total) * 100);
  return Math.max(0, Math.min(100, pct));
}

// The full-window area shown while an update is mandatory.
export function requiredNotice() {
  const v = view();
  if (!isRequiredUpdate(v)) return '';
  const newer = isNewer(v);
  const looking = isLooking(v);
  let reason;
  if (v.state === 'failed') reason = t('update.requiredFailed', { error: v.error || '' });
  else if (v.state === 'manual') reason = t('update.requiredManual');
  else if (newer) reason = t('update.requiredReady');
  else reason = t('update.requiredDownloading');
  let progress = '';
  if (looking) {
    if (v.state === 'downloading' && Number(v.total) > 0) {
      const pct = percent(v);
      progress = `<div class="update-progress"><progress id="update-progress" max="100" value="${pct}" aria-labelledby="update-progress-label"></progress><span id="update-progress-label">${esc(t('update.downloadingPct', { pct }))}</span></div>`;
    } else {
      progress = `<div class="update-progress"><progress id="update-progress" aria-labelledby="update-progress-label"></progress><span id="update-progress-label">${esc(t('update.downloading'))}</span></div>`;
    }
  }
  let action;
  if (newer) action = installButton(v, 'update-lock-install', 'btn primary large');
  else if (looking) action = `<button type="button" class="btn primary large" id="update-lock-busy" disabled aria-busy="true">${icon('spinner')}<span>${esc(t('update.downloading'))}</span></button>`;
  else action = `<button type="button" class="btn primary large" id="update-lock-check" data-action="update-check">${icon('redo')}<span>${esc(t('update.retryBtn'))}</span></button>`;
  return `<div class="update-lock" role="alertdialog" aria-modal="true" aria-labelledby="update-lock-title" aria-describedby="update-lock-body">
    <div class="update-lock-bar" data-window-drag>
      <span class="update-badge">${esc(t('update.requiredBadge'))}</span>
      <div class="header-spacer"></div>
      ${langButton('update-lang-button')}
    </div>
    <div class="update-lock-card card">
      <div class="update-lock-icon">${icon('download')}</div>
      <h1 id="update-lock-title" tabindex="-1">${esc(t('update.requiredTitle', { version: v.version }))}</h1>
      <p id="update-lock-body">${esc(t('update.requiredBody', { current: v.current || '', reason }))}</p>
      ${notes(v)}
      ${progress}
      ${newer ? `<p class="hint">${esc(t(v.state === 'manual' ? 'update.howManual' : 'update.howAuto'))}</p>${busyWait()}` : ''}
      <div class="update-lock-actions">${action}</div>
    </div>
  </div>`;
}

// The shell asks for the header slot and the required area when it renders.
function slot() { slotMarkup = updateButton(); return slotMarkup; }
function area() { areaMarkup = requiredNotice(); return areaMarkup; }

// Redraws the header slot and the required area where their markup changed,
// keeping the keyboard focus on the same control of the area.
function redraw() {
  const slotEl = document.querySelector('.update-slot');
  const pill = updateButton();
  if (slotEl && pill !== slotMarkup) {
    const hadFocus = slotEl.contains(document.activeElement);
    slotEl.innerHTML = pill;
    slotMarkup = pill;
    if (hadFocus) {
      const main = document.getElementById('main');
      if (main) main.focus({ preventScroll: true });
    }
  }
  const areaEl = document.getElementById('update-area');
  const notice = requiredNotice();
  if (areaEl && notice !== areaMarkup) {
    const focused = areaEl.contains(document.activeElement) ? document.activeElement.id : '';
    areaEl.innerHTML = notice;
    areaMarkup = notice;
    if (focused) {
      const again = document.getElementById(focused);
      const target = again && !again.disabled ? again : document.getElementById('update-lock-title');
      if (target) target.focus({ preventScroll: true });
    }
  }
}

// ---- The lock ---------------------------------------------------------------

// Everything of the page the lock makes inert: the body's parts except the
// window, the language menu and the live regions, and every part of the window
// except the required area.
function lockedParts() {
  const keep = new Set(['window', 'lang-menu', 'toast', 'announcement']);
  const parts = [...document.body.children].filter((el) => !keep.has(el.id) && el.tagName !== 'SCRIPT');
  const win = document.getElementById('window');
  if (win) parts.push(...[...win.children].filter((el) => el.id !== 'update-area'));
  return parts;
}

function focusArea() {
  const target = document.getElementById('update-lock-install') || document.getElementById('update-lock-check') ||
    document.getElementById('update-lock-title');
  if (target && !target.disabled) target.focus({ preventScroll: true });
  else { const title = document.getElementById('update-lock-title'); if (title) title.focus({ preventScroll: true }); }
}

export function syncUpdateLock() {
  const root = document.documentElement;
  if (isRequiredUpdate()) {
    const d = document.getElementById('dialog');
    if (d && d.open) d.close();
    for (const id of ['account-menu', 'model-menu']) {
      const m = document.getElementById(id);
      if (m && !m.hidden) m.hidden = true;
    }
    root.classList.add('update-locked');
    for (const el of lockedParts()) el.inert = true;
    if (!locked) {
      locked = true;
      closeMenus();
      focusArea();
    } else if (!insideAllowed(document.activeElement)) {
      focusArea();
    }
  } else if (locked) {
    locked = false;
    root.classList.remove('update-locked');
    for (const el of lockedParts()) el.inert = false;
  }
}

function insideAllowed(el) {
  if (!el || el === document.body) return false;
  const areaEl = document.getElementById('update-area');
  const menu = document.getElementById('lang-menu');
  return !!((areaEl && areaEl.contains(el)) || (menu && !menu.hidden && menu.contains(el)));
}

function areaControls() {
  const areaEl = document.getElementById('update-area');
  if (!areaEl) return [];
  return [...areaEl.querySelectorAll('button, [href], input, select, textarea, [tabindex]')]
    .filter((el) => !el.disabled && el.tabIndex >= 0);
}

// Tab and Shift+Tab go round the required area and never leave it.
function trapTab(e) {
  if (!locked || e.key !== 'Tab' || e.defaultPrevented) return;
  const controls = areaControls();
  if (!controls.length) { e.preventDefault(); focusArea(); return; }
  const i = controls.indexOf(document.activeElement);
  const menu = document.getElementById('lang-menu');
  if (menu && !menu.hidden && menu.contains(document.activeElement)) return;
  if (i < 0) {
    e.preventDefault();
    (e.shiftKey ? controls[controls.length - 1] : controls[0]).focus();
  } else if (!e.shiftKey && i === controls.length - 1) {
    e.preventDefault();
    controls[0].focus();
  } else if (e.shiftKey && i === 0) {
    e.preventDefault();
    controls[controls.length - 1].focus();
  }
}

function keepFocusInside(e) {
  if (!locked || insideAllowed(e.target)) return;
  focusArea();
}

// ---- Actions ----------------------------------------------------------------

async function putOff() {
  const v = view();
  closeDialog();
  try {
    const next = await call('POST', '/local/update', { action: 'later', version: v.version || '' });
    if (next && typeof next === 'object') state.update = next;
  } catch { /* at worst the offer comes back after a restart */ }
  redraw();
}

async function install() {
  const v = view();
  installing = true;
  for (const b of document.querySelectorAll('[data-action="update-install"]')) {
    b.disabled = true;
    b.setAttribute('aria-busy', 'true');
  }
  try {
    await call('POST', '/local/update', { action: 'install' });
  } catch (e) {
    installing = false;
    for (const b of document.querySelectorAll('[data-action="update-install"]')) {
      b.disabled = connecting();
      b.removeAttribute('aria-busy');
    }
    showToast(e.message);
    await loadUpdate();
    redraw();
    syncUpdateLock();
    return;
  }
  installing = false;
  if (v.state === 'manual') {
    for (const b of document.querySelectorAll('[data-action="update-install"]')) {
      b.disabled = connecting();
      b.removeAttribute('aria-busy');
    }
    closeDialog();
    showToast(t('update.openedDownload'));
    return;
  }
  restarting = true;
  for (const b of document.querySelectorAll('[data-action="update-install"]')) {
    const label = b.querySelector('span');
    if (label) label.textContent = t('update.restartingBtn');
  }
  redraw();
  say(t('update.sayRestarting'));
}

async function check(el) {
  const fromMenu = !!(el && el.closest && el.closest('.menu'));
  closeMenus(fromMenu);
  const seen = view().checked_at || '';
  try {
    const next = await call('POST', '/local/update', { action: 'check' });
    if (next && typeof next === 'object') state.update = next;
  } catch (e) {
    showToast(e.message);
    return;
  }
  state.updateAsked = seen;
  showToast(t('update.checkingToast'));
  redraw();
  syncUpdateLock();
  poll();
}

function openOffer() {
  const v = view();
  if (!isNewer(v)) return;
  offered = v.version;
  showUpdateDialog();
}

// What the shell plugs in: its slot markup, the required area, the account
// menu's row, the lock test, and this module's actions.
export const page = {
  slot,
  area,
  menuItem: updateItem,
  pending: () => isRequiredUpdate(),
  follow: followUpdate,
  afterRender: syncUpdateLock,
  actions: {
    'update-open': () => openOffer(),
    'update-later': () => putOff(),
    'update-install': () => install(),
    'update-check': (el) => check(el),
  },
};
