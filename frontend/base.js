// Shared by every page: the bridge call, the shared page state, outside pages,
// toasts, the live region, copying, formatting, icons and the mascot.
import { t, locale, localeInfo, LOCALES, localizeError, date, ago as agoText } from './i18n.js';

// One object every page module reads and writes.
export const state = {
  phase: 'boot',
  screen: 'connect',
  snap: null,
  problem: '',
  problemFailure: null,  // the failure behind problem, worded anew in the language shown
  stale: false,
  signingIn: false,
  loginError: null,
  drawMark: true,
  // Connect page.
  busy: null, results: {}, last: {}, animateResults: false, installs: {}, sketch: null, drawUndone: null, upgrade: false,
  afterUpgrade: null, cherryFor: null, all: false, open: {}, models: {}, preferring: null,
  // Wallet page.
  wallet: null, walletError: '', loadingWallet: false, usd: '50', method: '', redemption: null, payment: null,
  // Updates.
  update: null, updateAsked: null,  // updateAsked: checked_at seen when a check was asked for
};

// A failed bridge call: the sentence to show, the failure code, the back end's
// own sentence and whatever the operation returned next to the failure.
export class BridgeError extends Error {
  constructor(message, code, data, raw) {
    super(message);
    this.code = code;
    this.data = data;
    this.raw = raw === undefined ? message : raw;
  }
}

export async function call(method, path, body) {
  const boot = window.KORVEL || {};
  const headers = { 'X-Korvel-Session': typeof boot.session === 'string' ? boot.session : '' };
  const init = { method, headers, cache: 'no-store' };
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch {
    throw new BridgeError(t('base.backendUnavailable'), 'unavailable');
  }
  let envelope = {};
  try {
    envelope = await res.json();
  } catch { /* an unreadable answer counts as an empty one */ }
  if (!envelope || typeof envelope !== 'object') envelope = {};
  if (envelope.error) {
    const code = String(envelope.error.code || '');
    const message = String(envelope.error.message || '');
    throw new BridgeError(localizeError(code, message), code, envelope.data, message);
  }
  if (!res.ok) throw new BridgeError(t('base.backendHttpError', { status: res.status }), 'http');
  return envelope.data;
}

// The message of a failure in the current language (failures may be shown
// again after the language changed).
export function failureText(f) {
  if (!f) return '';
  if (f.key) return t(f.key, f.params);
  if (f.code === 'unavailable' && !f.raw) return t('base.backendUnavailable');
  if (f.code === 'http') return f.message;
  return localizeError(f.code, f.raw);
}
export function failureOf(err) {
  if (err instanceof BridgeError) return { code: err.code, raw: err.raw, message: err.message, data: err.data };
  return { code: 'operation_failed', raw: String(err && err.message || err), message: String(err && err.message || err) };
}

const LANG_TARGETS = new Set(['orders', 'site-usage', 'register', 'forgot-password']);
export async function open(target, extra = {}) {
  const body = { target };
  if (LANG_TARGETS.has(target)) body.lang = locale();
  Object.assign(body, extra);
  try {
    return await call('POST', '/local/open', body);
  } catch (e) {
    showToast(e.message);
    return null;
  }
}
export async function openMagpie(target, page) {
  const r = await open(target);
  if (r && r.already_running) showToast(t('base.magpieRunningHint', { page }));
  return r;
}

let toastTimer = 0;
export function showToast(message) {
  const el = document.getElementById('toast');
  if (!el) return;
  el.textContent = message;
  el.hidden = false;
  // Restart the entrance so a replacing toast is noticed.
  el.style.animation = 'none';
  void el.offsetWidth;
  el.style.animation = '';
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { el.hidden = true; }, 4000);
}

export function say(message) {
  const el = document.getElementById('announcement');
  if (!el) return;
  el.textContent = '';
  // A separate task so screen readers notice the same text said twice.
  setTimeout(() => { el.textContent = message; }, 30);
}

export async function copyText(text, message) {
  let ok = false;
  try {
    await navigator.clipboard.writeText(text);
    ok = true;
  } catch {
    const area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.className = 'visually-hidden';
    document.body.appendChild(area);
    area.select();
    try { ok = document.execCommand('copy'); } catch { ok = false; }
    area.remove();
  }
  if (ok) showToast(message || t('common.copied'));
  return ok;
}

// ---- Formatting -------------------------------------------------------------

// x × 10^d done on the decimal text, so that 1.005 × 100 is 100.5, not 100.49999….
function shift(x, d) {
  const [mantissa, exponent = '0'] = String(x).split('e');
  return Number(`${mantissa}e${Number(exponent) + d}`);
}

// Money has one precision rule on every screen: two decimals, except that a
// non-zero amount under 0.1 keeps two significant digits, so a per-token price
// or a cheap request never reads as 0.00. Rounding is decimal, half away from
// zero (1.005 is 1.01), on the amount as written, not on its binary neighbour.
// The text is the amount without sign or currency; usd, rmb and yen add them.
export function amount(n) {
  let v = Math.abs(Number(n) || 0);
  if (!Number.isFinite(v)) v = 0;
  v = Number(v.toPrecision(12));  // drops binary noise such as 0.1 + 0.2
  let digits = 2;
  if (v > 0 && v < 0.1) digits = Math.min(10, 1 - Math.floor(Math.log10(v)));
  const rounded = shift(Math.round(shift(v, digits)), -digits);
  let text = rounded.toLocaleString('en-US', { minimumFractionDigits: digits, maximumFractionDigits: digits });
  // Beyond two decimals only significant digits stay: 0.050 is 0.05.
  if (digits > 2) text = text.replace(/(\.\d\d\d*?)0+$/, '$1');
  return text;
}
const sign = (n) => (Number(n) < 0 && amount(n) !== '0.00' ? '-' : '');
// US dollars (the site's balance unit): "$1,234.50", "$0.012".
export const usd = (n) => `${sign(n)}$${amount(n)}`;
// Yuan in running text: "12.50 元" in Chinese, "¥12.50" otherwise.
export const rmb = (n) => (locale() === 'zh' ? `${sign(n)}${amount(n)} 元` : `${sign(n)}¥${amount(n)}`);
// Yuan in a compact cell (price tables): "¥12.50" in every language.
export const yen = (n) => `${sign(n)}¥${amount(n)}`;
export const cents = (n) => Math.round((Number(n) || 0) * 100) / 100;
export const when = (v) => date(v);
export const ago = (v, now) => agoText(v, now);

const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
export const esc = (s) => String(s === undefined || s === null ? '' : s).replace(/[&<>"']/g, (c) => ESC[c]);

// 16×16 line icons.
const ICONS = {
  plus: '<path d="M8 3v10M3 8h10"/>',
  spinner: '<path d="M8 2a6 6 0 1 1-6 6" />',
  redo: '<path d="M13 3v3.5H9.5"/><path d="M12.6 6.3A5 5 0 1 0 13 9"/>',
  external: '<path d="M9 3h4v4"/><path d="M13 3L7.5 8.5"/><path d="M11 9.5V13H3V5h3.5"/>',
  close: '<path d="M4 4l8 8M12 4l-8 8"/>',
  download: '<path d="M8 2.5v8"/><path d="M4.5 7L8 10.5 11.5 7"/><path d="M3 13.5h10"/>',
  eye: '<path d="M1.5 8S4 3.5 8 3.5 14.5 8 14.5 8 12 12.5 8 12.5 1.5 8 1.5 8z"/><circle cx="8" cy="8" r="2"/>',
  logout: '<path d="M6 13.5H3.5a1 1 0 0 1-1-1v-9a1 1 0 0 1 1-1H6"/><path d="M10.5 11L13.5 8l-3-3"/><path d="M13.5 8H6"/>',
  layers: '<path d="M8 2L14 5 8 8 2 5z"/><path d="M2 8l6 3 6-3"/><path d="M2 11l6 3 6-3"/>',
  receipt: '<path d="M3.5 1.5h9v13l-2-1.2-2.5 1.2-2.5-1.2-2 1.2z"/><path d="M6 5.5h4M6 8.5h4"/>',
  check: '<path d="M3 8.5l3.2 3L13 4.5"/>',
  frame: '<rect x="2" y="2" width="12" height="12" rx="2"/>',
  picture: '<rect x="2" y="3" width="12" height="10" rx="1.5"/><circle cx="6" cy="6.5" r="1.2"/><path d="M2.5 12l3.5-3.5 2.5 2.5 2-2 3 3"/>',
  help: '<circle cx="8" cy="8" r="6.2"/><path d="M6.2 6.3a1.9 1.9 0 1 1 2.6 1.8c-.5.2-.8.6-.8 1.1v.3"/><path d="M8 11.6v.1"/>',
  chevron: '<path d="M4.5 6.5L8 10l3.5-3.5"/>',
  info: '<circle cx="8" cy="8" r="6.2"/><path d="M8 7.5v3.5"/><path d="M8 5v.1"/>',
  globe: '<circle cx="8" cy="8" r="6.2"/><path d="M1.8 8h12.4"/><path d="M8 1.8c1.8 1.8 2.6 3.9 2.6 6.2S9.8 12.4 8 14.2C6.2 12.4 5.4 10.3 5.4 8S6.2 3.6 8 1.8z"/>',
  copy: '<rect x="5.5" y="5.5" width="8" height="8" rx="1.5"/><path d="M10.5 5.5V3.5a1 1 0 0 0-1-1h-6a1 1 0 0 0-1 1v6a1 1 0 0 0 1 1h2"/>',
  gift: '<rect x="2.5" y="6" width="11" height="3" rx=".6"/><path d="M3.5 9v5h9V9"/><path d="M8 6v8"/><path d="M8 6C6.5 6 4.8 5.4 4.8 4.1S6.6 2.4 8 6c1.4-3.6 3.2-3.2 3.2-1.9S9.5 6 8 6z"/>',
};
export function icon(name, cls = '') {
  const body = ICONS[name] || ICONS.info;
  const spin = name === 'spinner' ? ' spin' : '';
  return `<svg class="icon${spin}${cls ? ' ' + cls : ''}" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">${body}</svg>`;
}

// Provider and application marks by kind.
const LOGOS = {
  anthropic: 'anthropic', claude: 'anthropic', openai: 'openai', gemini: 'gemini', google: 'gemini', grok: 'grok', xai: 'grok',
  magpie: 'magpie', cherry: 'cherry',
};
export function logo(kind, cls = 'logo') {
  const file = LOGOS[String(kind || '').toLowerCase()];
  if (!file) return icon('layers', cls);
  return `<img class="${esc(cls)}" src="/icons/${file}.svg" alt="" width="16" height="16">`;
}

const METHODS = new Set(['alipay', 'wxpay']);
export function methodLabel(method, short = false) {
  return METHODS.has(method) ? t(`method.${method}${short ? 'Short' : ''}`) : '';
}
export function methodMark(method) {
  if (!METHODS.has(method)) return '';
  return `<img class="method-mark" src="/icons/${method}.svg" alt="" width="16" height="16">`;
}
const STATUSES = new Set(['operational', 'degraded', 'down', 'insufficient', 'unknown']);
export function statusLabel(status) { return t(`status.${STATUSES.has(status) ? status : 'unknown'}`); }

// ---- The mascot -------------------------------------------------------------
// A cat drawn with one outline, redrawn ten times a second with a fresh seed
// so the ink shimmers. Moods are sequences of poses.

const MOODS = {
  wake: ['lie', 'lie', 'crouch', 'crouch', 'stand', 'stand'],
  busy: ['stand', 'swishL', 'swishL', 'stand', 'swishR', 'swishR'],
  rest: ['stand', 'crouch', 'crouch', 'lie', 'lie', 'lie', 'lie', 'lie', 'lie', 'lie', 'lie', 'lie', 'crouch', 'crouch', 'stand', 'stand'],
  flick: ['swishR', 'swishR', 'stand', 'swishL', 'stand'],
};
export const moodFrames = (mood) => MOODS[mood].slice();

// Sitting cat, facing the viewer, in a 64×64 box; the ground is y = 58.
const BODY = [[15, 58], [13, 47], [16, 35], [21, 27], [18, 20], [19, 12], [22, 5], [27, 11], [32, 10], [37, 11], [42, 5], [45, 12], [46, 20], [43, 27], [48, 35], [51, 47], [49, 58], [15, 58]];
const TAILS = {
  stand: [[49, 56], [56, 54], [59, 47], [56, 41]],
  swishL: [[49, 56], [57, 55], [61, 50], [61, 43]],
  swishR: [[49, 56], [55, 52], [55, 45], [51, 40]],
};
const EYES = [[27, 19], [37, 19]];
const POSES = {
  stand: { squash: 1, spread: 1, tail: 'stand', eyes: 'open' },
  swishL: { squash: 1, spread: 1, tail: 'swishL', eyes: 'open' },
  swishR: { squash: 1, spread: 1, tail: 'swishR', eyes: 'open' },
  crouch: { squash: 0.78, spread: 1.1, tail: 'stand', eyes: 'open' },
  lie: { squash: 0.52, spread: 1.28, tail: 'stand', eyes: 'closed' },
};

function rng(seed) {
  let s = seed >>> 0 || 1;
  return () => {
    s ^= s << 13; s ^= s >>> 17; s ^= s << 5;
    return ((s >>> 0) % 1000) / 1000;
  };
}
function shape(points, pose, rand) {
  return points.map(([x, y]) => [
    32 + (x - 32) * pose.spread + (rand() - 0.5) * 1.1,
    58 - (58 - y) * pose.squash + (rand() - 0.5) * 1.1,
  ]);
}
function smooth(pts) {
  let d = `M${pts[0][0].toFixed(1)} ${pts[0][1].toFixed(1)}`;
  for (let i = 1; i < pts.length - 1; i++) {
    const mx = (pts[i][0] + pts[i + 1][0]) / 2, my = (pts[i][1] + pts[i + 1][1]) / 2;
    d += ` Q${pts[i][0].toFixed(1)} ${pts[i][1].toFixed(1)} ${mx.toFixed(1)} ${my.toFixed(1)}`;
  }
  const last = pts[pts.length - 1];
  return d + ` L${last[0].toFixed(1)} ${last[1].toFixed(1)}`;
}
export function drawCat(poseName, seed) {
  const pose = POSES[poseName] || POSES.stand;
  const rand = rng(seed * 7919 + 17);
  const body = smooth(shape(BODY, pose, rand));
  const tail = smooth(shape(TAILS[pose.tail], pose, rand));
  const eyes = shape(EYES, pose, rand).map(([x, y]) => pose.eyes === 'open'
    ? `<circle class="eye" cx="${x.toFixed(1)}" cy="${y.toFixed(1)}" r="1.6"/>`
    : `<path d="M${(x - 2).toFixed(1)} ${y.toFixed(1)} q2 1.4 4 0"/>`).join('');
  return `<path d="${body}"/><path d="${tail}"/>${eyes}`;
}

const reducedMotion = () => window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;

class Cat {
  constructor() {
    this.el = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    this.el.setAttribute('viewBox', '0 0 64 64');
    this.el.setAttribute('class', 'mascot');
    this.el.setAttribute('aria-hidden', 'true');
    this.mood = '';
    this.frames = [];
    this.index = 0;
    this.seed = 1;
    this.timer = 0;
    this.then = null;
    this.onLoop = null;
    this.draw('stand');
  }
  draw(pose) { this.el.innerHTML = drawCat(pose, this.seed++); }
  stop() { clearInterval(this.timer); this.timer = 0; this.mood = ''; }
  // Plays a mood; a one-off mood ends standing and runs then().
  play(mood, then) {
    this.stop();
    this.then = then || null;
    this.onLoop = null;
    if (reducedMotion()) {
      this.draw('stand');
      if (mood !== 'busy' && then) then();
      else if (mood === 'busy') this.mood = 'busy';
      return;
    }
    this.mood = mood;
    this.frames = moodFrames(mood);
    this.index = 0;
    this.draw(this.frames[0]);
    this.timer = setInterval(() => this.tick(), 100);
  }
  tick() {
    this.index++;
    if (this.index >= this.frames.length) {
      if (this.mood === 'busy') {
        this.index = 0;
        const loop = this.onLoop;
        this.onLoop = null;
        if (loop) { loop(); return; }
      } else {
        const then = this.then;
        this.stop();
        this.draw('stand');
        if (then) then();
        return;
      }
    }
    this.draw(this.frames[this.index]);
  }
}

let cat = null;
function theCat() { return cat || (cat = new Cat()); }

// Puts the one mascot into a slot of the page (it keeps its mood in progress).
export function catIn(slot) {
  if (!slot) return;
  const c = theCat();
  if (c.el.parentNode !== slot) slot.appendChild(c.el);
}
export function wag() {
  const c = theCat();
  if (c.mood !== 'busy') c.play('busy');
}
export function playMood(mood, then) { theCat().play(mood, then); }
export function catMood() { return theCat().mood; }
// Finishes the current swish, rests, then wags again; not while a connect runs.
export function workDone() {
  const c = theCat();
  if (state.busy) return;
  const rest = () => c.play('rest', () => wag());
  if (c.mood === 'busy' && !reducedMotion()) c.onLoop = rest;
  else rest();
}
export function mark(cls = '') {
  return `<span class="cat-slot${cls ? ' ' + cls : ''}" data-cat></span>`;
}

// ---- Language menu ----------------------------------------------------------

export function langButton(id = 'lang-button') {
  const info = localeInfo();
  return `<button type="button" class="btn ghost lang-btn" id="${esc(id)}" data-action="lang-menu" aria-haspopup="menu" aria-expanded="false" aria-controls="lang-menu" title="${esc(t('header.language'))}" aria-label="${esc(t('header.language') + ': ' + info.name)}">${icon('globe')}<span class="lang-short">${esc(info.short)}</span></button>`;
}
export function fillLangMenu(menu) {
  const now = locale();
  menu.setAttribute('aria-label', t('header.language'));
  menu.innerHTML = LOCALES.map((l) => `<button type="button" class="menu-item" role="menuitemradio" aria-checked="${l.code === now}" data-action="set-locale" data-locale="${l.code}" lang="${l.lang}" tabindex="-1"><span class="short">${esc(l.short)}</span><span>${esc(l.name)}</span><span class="check-mark">${icon('check')}</span></button>`).join('');
}
