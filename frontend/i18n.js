// Locale choice, dictionary look-up with plurals and placeholders, number and
// date formatting, and the translation of the back end's Chinese sentences.
import zh from './locales/zh.js';
import ru from './locales/ru.js';
import en from './locales/en.js';

export const LOCALES = [
  { code: 'zh', name: '中文', short: '中', lang: 'zh-CN' },
  { code: 'ru', name: 'Русский', short: 'RU', lang: 'ru' },
  { code: 'en', name: 'English', short: 'EN', lang: 'en' },
];
const TABLES = { zh, ru, en };
export const STORAGE_KEY = 'viv2uzi_locale';

// "zh", "ru" or "en" when the text is that or starts with it and "-"; else "".
export function normalize(text) {
  const s = String(text || '').trim().toLowerCase();
  for (const { code } of LOCALES) if (s === code || s.startsWith(code + '-')) return code;
  return '';
}

let current = 'zh';
const listeners = new Set();

function readSaved() {
  try { return localStorage.getItem(STORAGE_KEY) || ''; } catch { return ''; }
}
function save(code) {
  try { localStorage.setItem(STORAGE_KEY, code); } catch { /* storage may be off */ }
}

export function initialLocale(search = location.search, saved = readSaved(), languages = navigator.languages || []) {
  const asked = normalize(new URLSearchParams(search).get('lang'));
  if (asked) return { code: asked, fromQuery: true };
  const kept = normalize(saved);
  if (kept) return { code: kept, fromQuery: false };
  for (const l of languages) {
    const n = normalize(l);
    if (n) return { code: n, fromQuery: false };
  }
  return { code: 'zh', fromQuery: false };
}

export function locale() { return current; }
export function localeInfo(code = current) { return LOCALES.find((l) => l.code === code) || LOCALES[0]; }

function apply(code) {
  current = code;
  document.documentElement.lang = localeInfo(code).lang;
}

export function initLocale() {
  const { code, fromQuery } = initialLocale();
  if (fromQuery) save(code);
  apply(code);
  // Another window of the same origin changed the choice.
  window.addEventListener('storage', (e) => {
    if (e.key !== STORAGE_KEY) return;
    const n = normalize(e.newValue);
    if (n && n !== current) { apply(n); notify(); }
  });
  return code;
}

export function setLocale(code) {
  const n = normalize(code);
  if (!n) return;
  save(n);
  if (n === current) return;
  apply(n);
  notify();
}

export function onLocale(fn) { listeners.add(fn); return () => listeners.delete(fn); }
function notify() { for (const fn of listeners) fn(current); }

// Index of the plural form for n among count forms.
export function pluralIndex(code, n, count) {
  const abs = Math.abs(Number(n));
  if (code === 'ru' && count >= 3) {
    const d10 = abs % 10, d100 = abs % 100;
    if (d10 === 1 && d100 !== 11) return 0;
    if (d10 >= 2 && d10 <= 4 && (d100 < 12 || d100 > 14)) return 1;
    return 2;
  }
  return abs === 1 ? 0 : Math.min(1, count - 1);
}

export function lookup(key, code = current) {
  for (const c of [code, 'en', 'zh']) {
    const v = TABLES[c] && TABLES[c][key];
    if (typeof v === 'string') return { text: v, code: c };
  }
  return { text: key, code };
}

export function t(key, params = {}, code = current) {
  let { text, code: from } = lookup(key, code);
  if (text.includes(' | ')) {
    const forms = text.split(' | ');
    const n = params.n !== undefined ? params.n : params.count;
    text = forms[n === undefined ? 0 : pluralIndex(from, n, forms.length)];
  }
  return text.replace(/\{(\w+)\}/g, (m, name) => (params[name] === undefined || params[name] === null ? m : String(params[name])));
}

export function has(key, code = current) { return typeof (TABLES[code] || {})[key] === 'string'; }

// ---- Formatting -------------------------------------------------------------

export function number(n, opts) { return Number(n).toLocaleString(localeInfo().lang, opts); }

export function yuan(n) {
  const v = Number(n).toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
  return current === 'zh' ? `${v} 元` : `¥${v}`;
}

const TOKEN_STEPS = {
  zh: [[1e8, '亿'], [1e4, '万']],
  ru: [[1e9, ' млрд'], [1e6, ' млн'], [1e3, ' тыс.']],
  en: [[1e9, 'B'], [1e6, 'M'], [1e3, 'K']],
};
export function tokens(n) {
  const v = Number(n) || 0;
  for (const [step, unit] of TOKEN_STEPS[current]) {
    if (Math.abs(v) >= step) {
      const q = v / step;
      const digits = Math.abs(q) < 10 ? 1 : 0;
      return q.toLocaleString(localeInfo().lang, { minimumFractionDigits: digits, maximumFractionDigits: digits }) + unit;
    }
  }
  return number(v);
}

const pad = (n) => String(n).padStart(2, '0');
export function date(value) {
  const d = value instanceof Date ? value : new Date(value);
  if (Number.isNaN(d.getTime())) return '';
  if (current === 'zh') return `${d.getMonth() + 1}月${d.getDate()}日 ${pad(d.getHours())}:${pad(d.getMinutes())}`;
  return d.toLocaleString(localeInfo().lang, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
}

export function ago(value, now = Date.now()) {
  const d = value instanceof Date ? value : new Date(value);
  const s = (now - d.getTime()) / 1000;
  if (s < 60) return t('time.justNow');
  if (s < 3600) return t('time.minutesAgo', { n: Math.floor(s / 60) });
  if (s < 86400) return t('time.hoursAgo', { n: Math.floor(s / 3600) });
  return date(d);
}

export function duration(seconds) {
  const s = Number(seconds) || 0;
  if (s >= 60) return t('time.minSec', { m: Math.floor(s / 60), s: Math.floor(s % 60) });
  if (s >= 10) return t('time.sec', { s: Math.floor(s) });
  return t('time.sec', { s: s.toFixed(1) });
}

export function listSep() { return current === 'zh' ? '、' : ', '; }
export function colon() { return current === 'zh' ? '：' : ': '; }
export function semicolon() { return current === 'zh' ? '；' : '; '; }
export function list(items) { return items.join(listSep()); }

// ---- The back end's Chinese texts -------------------------------------------

const FX_SOURCES = {
  '中国外汇交易中心 人民币汇率中间价': 'fx.cfets',
  '预览用的固定汇率': 'fx.previewFixed',
  '站点设定的汇率': 'fx.siteFixed',
};
export function fxSource(label) { return FX_SOURCES[label] ? t(FX_SOURCES[label]) : label; }

// Site refusals the back end reports by code, with the sentence it sends.
export const SITE_REASONS = [
  'invalid_credentials', 'user_not_active', 'email_exists', 'email_reserved', 'email_suffix_not_allowed',
  'email_alias_not_allowed', 'email_domain_registration_limit', 'registration_disabled', 'email_verify_required',
  'verify_code_required', 'invalid_verify_code', 'verify_code_too_frequent', 'verify_code_max_attempts',
  'email_not_configured', 'invalid_reset_token', 'password_required', 'invitation_code_required',
  'invitation_code_invalid', 'promo_code_not_found', 'promo_code_expired', 'promo_code_disabled',
  'promo_code_max_used', 'promo_code_already_used', 'promo_code_invalid', 'service_unavailable',
];
const TRANSLATED_CODES = new Set([
  ...SITE_REASONS,
  'website_required', 'too_frequent', 'register_uncertain', 'invalid_link', 'reset_uncertain', 'redeem_uncertain',
  'redeem_code_not_found', 'redeem_code_used', 'redeem_code_invalid', 'redeem_code_locked',
  'redeem_code_unsupported_type', 'interrupted', 'closed', 'group_unavailable', 'key_unavailable',
  'payment_not_pending', 'payment_unavailable', 'invalid_payment_link', 'payment_uncertain',
  'payment_journal_failed', 'order_unverified', 'request_conflict', 'journal_unavailable', 'not_cancellable',
]);
const FIXED_MESSAGES = {
  '读不到网站的注册设置，请检查网络后重试。': 'err.authOptionsUnavailable',
  '当前环境无法打开外部页面': 'err.cannotOpenExternal',
  '这台电脑不能一键安装，请从官网下载': 'err.cannotOneClickInstall',
  '这个版本不能自动更新': 'err.noAutoUpdate',
  '请先登录': 'err.loginRequired',
};

// The sentence to show for a failure the back end reported.
export function localizeError(code, message) {
  if (current === 'zh') return message;
  if (code === 'registered_signed_out' || code === 'reset_signed_out') return t('err.' + code);
  if (FIXED_MESSAGES[message]) return t(FIXED_MESSAGES[message]);
  if (TRANSLATED_CODES.has(code)) return t('err.' + code);
  return message;
}

// The Chinese sentence of each site reason, to recognise a promotion code's
// refusal reason in a check result.
function reasonOfMessage(message) {
  for (const code of SITE_REASONS) if (zh['err.' + code] === message) return code;
  return '';
}

// The message of a successful code check ("valid" true or false).
export function localizeCodeCheck(kind, valid, message) {
  if (current === 'zh' && message) return message;
  if (kind === 'invitation') return t(valid ? 'login.inviteValid' : 'login.inviteInvalid');
  if (valid) {
    const m = /\$\s*([\d.]+)/.exec(message || '');
    return m ? t('login.promoValidBonus', { amount: '$' + Number(m[1]).toFixed(2) }) : t('login.promoValid');
  }
  const reason = reasonOfMessage(message);
  return reason ? t('err.' + reason) : t('err.promo_code_invalid');
}

// The note that comes with a successful sign-up.
export function localizeSignupNotice(message) {
  if (!message) return t('login.registeredDone');
  if (current === 'zh') return message;
  if (message.startsWith('账号注册好了，也已登录')) return t('login.registeredNotSaved');
  return t('login.registeredDone');
}
