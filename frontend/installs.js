// One-click installs of Magpie and Cherry Studio as the page shows them: the
// step text and progress bar of a running install, its Cancel button, the
// notice an application shows while it is missing, failed or too old, and the
// one poller that follows every running install.
import { t } from './i18n.js';
import { state, call, esc, icon, say, open, showToast } from './base.js';

export const APPS = {
  magpie: { name: 'Magpie', download: 'magpie-download' },
  cherry: { name: 'Cherry Studio', download: 'cherry-download' },
};
const RUNNING = new Set(['checking', 'downloading', 'verifying', 'installing', 'restarting']);
const CANCELLABLE = new Set(['checking', 'downloading']);
const POLL_MS = 600;
const MB = 1048576;

export function appName(app) { return (APPS[app] && APPS[app].name) || app; }
export function progressOf(app) { return (state.installs && state.installs[app]) || {}; }
export function running(p) { return !!p && RUNNING.has(p.state); }
export function installing(app) { return running(progressOf(app)); }
export function cancellable(p) { return !!p && CANCELLABLE.has(p.state); }

const mb = (bytes) => (Math.max(0, Number(bytes) || 0) / MB).toFixed(1);

// What a running install is doing now, in words.
export function stepText(p) {
  switch (p && p.state) {
    case 'checking': return t('connect.install.checking');
    case 'downloading':
      return Number(p.total) > 0
        ? t('connect.install.downloading', { done: mb(p.done), total: mb(p.total) })
        : t('connect.install.downloadingUnknown');
    case 'verifying': return t('connect.install.verifying');
    case 'installing': return t('connect.install.installing');
    case 'restarting': return t('connect.install.restarting');
    default: return '';
  }
}

// The step text of the application's running install, or '' when none runs.
// Other sections showing it mark the element data-install-step="<app>" so the
// poller can update it in place while bytes arrive.
export function installStep(app) {
  const p = progressOf(app);
  return running(p) ? stepText(p) : '';
}

// Percent shown by the bar: the share downloaded (rounded down) while a
// download of known size runs, nothing while the release is looked up, full
// in the later steps.
export function percent(p) {
  if (!p) return 0;
  if (p.state === 'downloading') {
    const total = Number(p.total) || 0;
    if (total <= 0) return 100;
    return Math.max(0, Math.min(100, Math.floor((Number(p.done) || 0) * 100 / total)));
  }
  if (p.state === 'checking') return 0;
  return 100;
}

function versionPart(p) { return p && p.version ? ' ' + p.version : ''; }

export function runningTitle(app, p, upgrade) {
  return t(upgrade ? 'connect.install.upgradingTitle' : 'connect.install.installingTitle', { app: appName(app), version: versionPart(p) });
}

// The step, bar and Cancel of a running install (the tools rows use it too).
export function progressBlock(app, p = progressOf(app)) {
  const pct = percent(p);
  const cancel = cancellable(p)
    ? `<button type="button" class="btn" data-action="install-cancel" data-kind="${esc(app)}" data-install-cancel="${esc(app)}">${esc(t('common.cancel'))}</button>`
    : '';
  return `<div class="install-progress" data-install-progress="${esc(app)}">
    <div class="install-step" data-install-step="${esc(app)}">${esc(stepText(p))}</div>
    <div class="install-line"><progress class="bar" max="100" value="${pct}" role="progressbar" aria-label="${esc(stepText(p))}" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${pct}" data-install-bar="${esc(app)}"></progress>${cancel}</div>
  </div>`;
}

const downloadButton = (app) => `<button type="button" class="btn" data-action="install-download" data-kind="${esc(app)}">${icon('external')}${esc(t('connect.install.downloadPage'))}</button>`;
const rescanButton = (app) => `<button type="button" class="btn ghost" data-action="install-rescan" data-kind="${esc(app)}">${icon('redo')}${esc(t('common.rescan'))}</button>`;

// The notice of an application that cannot be used yet. status is the
// snapshot's engine or cherry record; opts.upgrade asks for the upgrade form
// (Magpie too old for Magpie Image) with opts.have and opts.need; opts.where
// names the place it is drawn (ids stay unique when it shows twice).
export function installNotice(app, status = {}, opts = {}) {
  const p = progressOf(app);
  const upgrade = !!opts.upgrade;
  const where = opts.where || 'page';
  const id = `notice-${app}-${where}`;
  const installable = !!status.installable;
  let tone = 'warn';
  let title = '';
  let body = '';
  let buttons = '';
  if (running(p)) {
    tone = '';
    title = runningTitle(app, p, upgrade || (app === 'magpie' && state.upgrade));
    body = progressBlock(app, p);
  } else if (p.state === 'failed' && (upgrade || !status.installed || (app === 'magpie' && state.upgrade))) {
    tone = 'error';
    title = t('connect.install.failedTitle', { app: appName(app) });
    body = `<p class="notice-text">${esc(p.error || '')}</p>`;
    buttons = (installable ? `<button type="button" class="btn primary" data-action="install-start" data-kind="${esc(app)}"${upgrade ? ' data-upgrade="1"' : ''}>${esc(t('common.tryAgain'))}</button>` : '')
      + downloadButton(app);
  } else if (upgrade) {
    title = t('connect.install.upgradeTitle');
    body = `<p class="notice-text">${esc(t('connect.install.upgradeWhy', { have: opts.have || '?', need: opts.need || '?' }))}</p>`;
    buttons = (installable ? `<button type="button" class="btn primary" data-action="install-start" data-kind="magpie" data-upgrade="1">${icon('download')}${esc(t('connect.install.oneClickUpgrade'))}</button>` : '')
      + downloadButton(app) + rescanButton(app);
  } else if (status.installed && status.error) {
    tone = 'error';
    title = t(app === 'magpie' ? 'connect.install.magpieUnavailable' : 'connect.install.cherryNotReady');
    body = `<p class="notice-text">${esc(status.error)}</p>`;
    buttons = rescanButton(app);
  } else {
    title = t(app === 'magpie' ? 'connect.install.magpieLead' : 'connect.install.cherryLead');
    body = `<p class="notice-text">${esc(t(app === 'magpie' ? 'connect.install.magpieWhy' : 'connect.install.cherryWhy'))}</p>`;
    buttons = (installable ? `<button type="button" class="btn primary" data-action="install-start" data-kind="${esc(app)}">${icon('download')}${esc(t('connect.install.oneClick'))}</button>` : '')
      + downloadButton(app) + rescanButton(app)
      + (app === 'cherry' ? `<button type="button" class="btn ghost" data-action="install-not-now" data-kind="cherry">${esc(t('common.notNow'))}</button>` : '');
  }
  return `<div class="note install-notice${tone ? ' ' + tone : ''}" id="${esc(id)}" tabindex="-1" data-install-notice="${esc(app)}" data-state="${esc(p.state || '')}" role="group" aria-labelledby="${esc(id)}-title">
    ${icon(tone === 'error' ? 'info' : 'download')}
    <div class="note-body"><div class="notice-title" id="${esc(id)}-title">${esc(title)}</div>${body}${buttons ? `<div class="note-actions">${buttons}</div>` : ''}</div>
  </div>`;
}

// ---- Following installs -----------------------------------------------------

let timer = 0;
let polling = false;
const hooks = { repaint: null, finished: null };

// The connect page tells how to repaint and what to do once an install ended.
export function onInstalls({ repaint, finished }) {
  if (repaint) hooks.repaint = repaint;
  if (finished) hooks.finished = finished;
}

function schedule() {
  if (timer || polling) return;
  timer = setTimeout(tick, POLL_MS);
}

export function stopFollowing() {
  clearTimeout(timer);
  timer = 0;
}

// Resumes the poller when an install is running (after every refresh and at
// page load).
export function followInstalls() {
  if (Object.keys(state.installs || {}).some((app) => installing(app))) schedule();
}

function announceEnd(app, p, upgrade) {
  const name = appName(app);
  if (p.state === 'done') say(t(upgrade ? 'connect.install.upgradedSay' : 'connect.install.installedSay', { app: name }));
  else say(t(upgrade ? 'connect.install.upgradeFailedSay' : 'connect.install.failedSay', { app: name, error: p.error || '' }));
}

// Updates the step, bar and Cancel in place, for progress within one state.
function repaintProgress(app) {
  const p = progressOf(app);
  const text = stepText(p);
  document.querySelectorAll(`[data-install-step="${app}"]`).forEach((el) => { if (el.textContent !== text) el.textContent = text; });
  const pct = percent(p);
  document.querySelectorAll(`[data-install-bar="${app}"]`).forEach((el) => {
    el.setAttribute('aria-valuenow', String(pct));
    el.setAttribute('aria-label', text);
    el.value = pct;
  });
}

async function tick() {
  timer = 0;
  polling = true;
  let next;
  try {
    next = (await call('GET', '/local/install')) || {};
  } catch {
    // Retried at the next tick.
    polling = false;
    schedule();
    return;
  }
  polling = false;
  const before = state.installs || {};
  state.installs = next;
  const ended = [];
  const changed = [];
  for (const app of new Set([...Object.keys(before), ...Object.keys(next)])) {
    const was = before[app] || {};
    const now = next[app] || {};
    if (was.state !== now.state) changed.push(app);
    if (running(was) && (now.state === 'done' || now.state === 'failed')) ended.push(app);
  }
  for (const app of ended) announceEnd(app, next[app], app === 'magpie' && state.upgrade);
  const stillRunning = Object.keys(next).some((app) => running(next[app]));
  if (stillRunning) schedule();
  if (ended.length && hooks.finished) {
    await hooks.finished(ended);
    return;
  }
  if (changed.length) {
    if (hooks.repaint) hooks.repaint(changed);
  } else {
    for (const app of Object.keys(next)) if (running(next[app])) repaintProgress(app);
  }
}

// Starts the one-click install (an upgrade when upgrade is set).
export async function startInstall(app, { upgrade = false } = {}) {
  if (!APPS[app] || installing(app)) return;
  if (app === 'magpie') state.upgrade = !!upgrade;
  state.installs = { ...(state.installs || {}), [app]: { state: 'checking' } };
  say(runningTitle(app, {}, upgrade));
  if (hooks.repaint) hooks.repaint([app]);
  try {
    await call('POST', '/local/install', { app });
  } catch (e) {
    state.installs = { ...(state.installs || {}), [app]: { state: 'failed', error: e.message } };
    say(t(upgrade ? 'connect.install.upgradeFailedSay' : 'connect.install.failedSay', { app: appName(app), error: e.message }));
    if (app === 'magpie' && upgrade) state.afterUpgrade = null;
    if (hooks.repaint) hooks.repaint([app]);
    return;
  }
  schedule();
}

export async function cancelInstall(app) {
  if (!APPS[app]) return;
  try {
    await call('POST', '/local/install', { app, action: 'cancel' });
  } catch (e) {
    showToast(e.message);
  }
  schedule();
}

export const actions = {
  'install-start': (el) => startInstall(el.dataset.kind, { upgrade: el.dataset.upgrade === '1' }),
  'install-cancel': (el) => cancelInstall(el.dataset.kind),
  'install-download': (el) => { if (APPS[el.dataset.kind]) open(APPS[el.dataset.kind].download); },
};
