// The sign-in card: sign in, sign up, the e-mailed code, forgot password and
// reset. Input is checked here before the back end is asked; what was typed
// survives moving between views until the user returns to sign-in.
import { t, listSep, localizeCodeCheck, localizeSignupNotice } from './i18n.js';
import { state, call, esc, icon, mark, open, say, showToast, wag, failureOf, failureText } from './base.js';
import { render, refresh, closeMenus, resetPages } from './app.js';

const OPTIONS_FRESH_MS = 5 * 60 * 1000;
const CHECK_QUIET_MS = 500;
const LOADING_AFTER_MS = 200;
const EMAIL_RULE = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const CODE_FIELDS = { 'reg-invite': 'invitation_code', 'reg-promo': 'promo_code' };

export const auth = {
  view: 'login',
  options: null,
  optionsAt: 0,
  optionsError: null,
  loading: false,
  email: '',
  remember: true,
  form: {},
  checks: {},
  promoOpen: false,
  until: 0,
  sentTo: '',
  busy: false,
  notice: null,
  problem: null,
};

let countdown = 0;
let optionsLoad = null;
const checkTimers = {};

export const busy = () => auth.busy;
export const validEmail = (s) => EMAIL_RULE.test(String(s || '').trim());
const fresh = () => auth.options && Date.now() - auth.optionsAt < OPTIONS_FRESH_MS;

export function authTitle() { return t('auth.title.' + auth.view); }

// ---- E-mail suffixes --------------------------------------------------------

// Whether a domain is allowed by one suffix of the site's list.
export function suffixMatches(suffix, domain) {
  const s = String(suffix).toLowerCase();
  const d = String(domain).toLowerCase();
  if (s.startsWith('*.')) {
    const base = s.slice(2);
    return d === base || d.endsWith('.' + base);
  }
  return d === (s.startsWith('@') ? s.slice(1) : s);
}
const suffixes = () => (auth.options && Array.isArray(auth.options.suffixes) ? auth.options.suffixes : []);
const wildcards = () => suffixes().filter((s) => s.startsWith('*.'));
const exacts = () => suffixes().filter((s) => !s.startsWith('*.'));
const exactDomain = (s) => (s.startsWith('@') ? s.slice(1) : s);
function suffixLabel(s) {
  if (s.startsWith('*.')) return t('login.suffixWildcard', { domain: s.slice(2) });
  return s.startsWith('@') ? s : '@' + s;
}

// ---- Markup helpers ---------------------------------------------------------

function passwordField(id, name, labelKey, value, autocomplete, hintKey) {
  const hint = hintKey ? `<div class="hint" id="${id}-hint">${esc(t(hintKey))}</div>` : '';
  return `<div class="field">
    <label for="${id}">${esc(t(labelKey))}</label>
    <div class="input-wrap">
      <input class="input" id="${id}" name="${name}" type="password" autocomplete="${autocomplete}" value="${esc(value || '')}"${hintKey ? ` aria-describedby="${id}-hint"` : ''}>
      <button type="button" class="reveal" data-action="password" data-field="${id}" aria-label="${esc(t('login.showPassword'))}" title="${esc(t('login.showPassword'))}" aria-pressed="false">${icon('eye')}</button>
    </div>
    ${hint}<div class="field-error" id="${id}-error" role="alert"></div>
  </div>`;
}

function emailField(id, value, extra = '') {
  return `<div class="field">
    <label for="${id}">${esc(t('login.emailLabel'))}</label>
    <input class="input" id="${id}" name="email" type="email" autocomplete="username" inputmode="email" spellcheck="false" value="${esc(value || '')}">
    ${extra}<div class="field-error" id="${id}-error" role="alert"></div>
  </div>`;
}

function noticeBox() {
  if (!auth.notice) return '';
  const tone = auth.notice.tone === 'ok' ? 'ok' : 'warn';
  return `<div class="note ${tone}" role="status">${icon(tone === 'ok' ? 'check' : 'info')}<div class="note-body">${esc(auth.notice.failure ? failureText(auth.notice.failure) : auth.notice.text)}</div></div>`;
}

function websiteTarget() { return auth.view === 'forgot' || auth.view === 'sent' ? 'forgot-password' : 'register'; }

function problemBox(id) {
  const p = auth.problem;
  if (!p) return `<div class="problem" id="${id}"></div>`;
  let way = '';
  if (p.code === 'website_required') {
    const key = websiteTarget() === 'register' ? 'login.websiteActionRegister' : 'login.websiteActionReset';
    way = `<button type="button" class="btn" data-action="auth-website">${icon('external')}${esc(t(key))}</button>`;
  } else if (p.code === 'email_exists' || p.code === 'register_uncertain') {
    way = `<button type="button" class="btn" data-action="auth-login">${esc(t('login.goLogin'))}</button>`;
  } else if (p.code === 'invalid_reset_token') {
    way = `<button type="button" class="btn" data-action="auth-forgot">${esc(t('login.retryForgot'))}</button>`;
  }
  return `<div class="problem" id="${id}"><div class="note error" role="alert">${icon('info')}<div class="note-body">${esc(failureText(p))}${way ? `<div class="note-actions">${way}</div>` : ''}</div></div></div>`;
}

function card(body, heading, lead) {
  return `<div class="auth-wrap"><section class="auth-card card" aria-labelledby="auth-heading">
    ${mark()}
    <h1 id="auth-heading" tabindex="-1">${esc(heading)}</h1>
    ${lead ? `<p class="lead">${lead}</p>` : ''}
    ${body}
  </section></div>`;
}

function bold(key, value) {
  return esc(t(key)).replace('{email}', `<b>${esc(value)}</b>`);
}

// ---- Views ------------------------------------------------------------------

function loginBody() {
  const err = state.loginError ? `<div class="note error problem" id="login-error" role="alert">${icon('info')}<div class="note-body">${esc(failureText(state.loginError))}</div></div>` : '';
  const signup = auth.options && auth.options.register === 'closed'
    ? ''
    : `${esc(t('login.noAccount'))}<button type="button" class="link" data-action="auth-register">${esc(t('login.registerLink'))}</button>`;
  return `${noticeBox()}
    <form id="login-form" novalidate>
      ${emailField('login-email', auth.email)}
      ${passwordField('login-password', 'password', 'login.passwordLabel', '', 'current-password')}
      <div class="auth-row">
        <label class="check"><input type="checkbox" id="login-remember" name="remember"${auth.remember ? ' checked' : ''}>${esc(t('login.remember'))}</label>
        <button type="button" class="link" data-action="auth-forgot">${esc(t('login.forgot'))}</button>
      </div>
      <button type="submit" class="btn primary large block" id="login-submit"${state.signingIn ? ' disabled' : ''}>${esc(t(state.signingIn ? 'login.submitting' : 'login.submit'))}</button>
      ${err}
    </form>
    <p class="auth-foot" id="login-foot">${signup}</p>`;
}

function gate() {
  const register = auth.view === 'register';
  if (auth.optionsError) {
    return `<div class="gate">
      <div class="note error" role="alert">${icon('info')}<div class="note-body">${esc(failureText(auth.optionsError))}</div></div>
      <div class="auth-actions">
        <button type="button" class="btn primary large" data-action="auth-retry">${esc(t('common.retry'))}</button>
        <button type="button" class="btn large" data-action="auth-website">${icon('external')}${esc(t(register ? 'login.websiteActionRegister' : 'login.websiteActionReset'))}</button>
        <button type="button" class="btn ghost" data-action="auth-login">${esc(t('login.backToLogin'))}</button>
      </div></div>`;
  }
  if (!auth.options) {
    return `<div class="loading-line" role="status">${icon('spinner')}<span>${esc(t(register ? 'login.gateLoadingRegister' : 'login.gateLoadingReset'))}</span></div>`;
  }
  const path = register ? auth.options.register : auth.options.reset;
  if (path === 'closed') {
    if (register) {
      return { heading: t('login.gateClosedRegisterTitle'), html: `<div class="gate"><p>${esc(t('login.gateClosedRegisterLead'))}</p>
        <div class="auth-actions"><button type="button" class="btn primary large" data-action="auth-login">${esc(t('login.goLogin'))}</button></div></div>` };
    }
    const contact = auth.options.contact;
    const lead = contact ? t('login.gateClosedResetLeadContact', { contact }) : t('login.gateClosedResetLead');
    return { heading: t('login.gateClosedResetTitle'), html: `<div class="gate"><p>${esc(lead)}</p>
      <div class="auth-actions"><button type="button" class="btn primary large" data-action="auth-login">${esc(t('login.backToLogin'))}</button></div></div>` };
  }
  if (path === 'website') {
    const why = register && auth.options.website === 'agreement'
      ? 'login.gateWebsiteWhyAgreement'
      : (register ? 'login.gateWebsiteWhyCaptchaRegister' : 'login.gateWebsiteWhyCaptchaReset');
    return { heading: t(register ? 'login.gateRegisterTitle' : 'login.gateForgotTitle'), html: `<div class="gate" id="website-gate">
      <p>${esc(t(why))}</p><p>${esc(t(register ? 'login.gateWebsiteAfterRegister' : 'login.gateWebsiteAfterReset'))}</p>
      <div class="auth-actions">
        <button type="button" class="btn primary large" data-action="auth-website">${icon('external')}${esc(t(register ? 'login.gateOpenRegister' : 'login.gateOpenReset'))}</button>
        <button type="button" class="btn ghost" data-action="auth-login">${esc(t('login.backToLogin'))}</button>
      </div></div>` };
  }
  return null;
}

function checkLine(id, field) {
  const c = auth.checks[field];
  let cls = 'hint', text = '';
  if (c && c.pending) { cls = 'hint pending'; text = t('login.checkingCode'); }
  else if (c && c.valid) { cls = 'hint ok'; text = checkText(c); }
  else if (!c && field === 'invitation_code' && !auth.checks.inviteRan) text = t('login.inviteHint');
  return `<div class="${cls}" id="${id}-check" role="status">${esc(text)}</div>`;
}

function registerBody() {
  const o = auth.options;
  const f = auth.form;
  let hint = '';
  if (suffixes().length) hint = `<div class="hint" id="reg-email-hint">${esc(t('login.suffixHint', { list: suffixes().map(suffixLabel).join(listSep()) }))}</div>`;
  const invite = o.invitation_code ? `<div class="field">
      <label for="reg-invite">${esc(t('login.inviteLabel'))}</label>
      <input class="input" id="reg-invite" name="invitation_code" autocomplete="off" spellcheck="false" value="${esc(f.invitation_code || '')}" aria-describedby="reg-invite-check">
      ${checkLine('reg-invite', 'invitation_code')}<div class="field-error" id="reg-invite-error" role="alert"></div></div>` : '';
  let promo = '';
  if (o.promo_code) {
    promo = auth.promoOpen || f.promo_code
      ? `<div class="field">
        <label for="reg-promo">${esc(t('login.promoLabel'))}</label>
        <input class="input" id="reg-promo" name="promo_code" autocomplete="off" spellcheck="false" value="${esc(f.promo_code || '')}" aria-describedby="reg-promo-check">
        ${checkLine('reg-promo', 'promo_code')}<div class="field-error" id="reg-promo-error" role="alert"></div></div>`
      : `<p class="hint"><button type="button" class="link" data-action="auth-promo">${icon('gift')} ${esc(t('login.hasPromo'))}</button></p>`;
  }
  const submit = o.email_verify ? 'login.sendCode' : 'login.registerSubmit';
  return `<form id="register-form" novalidate>
      ${emailField('reg-email', auth.email, hint + '<div class="suffix-pick" id="reg-email-suffix"></div>')}
      ${passwordField('reg-password', 'password', 'login.passwordLabel', f.password, 'new-password', 'login.passwordHint')}
      ${passwordField('reg-confirm', 'confirm', 'login.confirmPasswordLabel', f.confirm, 'new-password')}
      ${invite}${promo}
      <button type="submit" class="btn primary large block" id="register-submit" data-label="${submit}">${esc(t(submit))}</button>
      ${problemBox('register-problem')}
    </form>
    <p class="auth-foot">${esc(t('login.hasAccount'))}<button type="button" class="link" data-action="auth-login">${esc(t('login.goLogin'))}</button></p>`;
}

function verifyBody() {
  return `<form id="verify-form" novalidate>
      <div class="field">
        <label for="verify-code">${esc(t('login.codeLabel'))}</label>
        <input class="input code" id="verify-code" name="code" inputmode="numeric" autocomplete="one-time-code" value="${esc(auth.form.code || '')}" aria-describedby="verify-code-hint">
        <div class="hint" id="verify-code-hint">${esc(t('login.codeHint'))}</div>
        <div class="field-error" id="verify-code-error" role="alert"></div>
      </div>
      <button type="submit" class="btn primary large block" id="verify-submit" data-label="login.finishRegister">${esc(t('login.finishRegister'))}</button>
      <div class="resend-row">
        <button type="button" class="btn" id="resend-button" data-action="auth-resend">${esc(t('login.resendNow'))}</button>
        <button type="button" class="btn ghost" data-action="auth-register">${esc(t('login.changeEmail'))}</button>
      </div>
      ${problemBox('verify-problem')}
    </form>`;
}

function forgotBody() {
  return `<form id="forgot-form" novalidate>
      ${emailField('forgot-email', auth.email)}
      <button type="submit" class="btn primary large block" id="forgot-submit" data-label="login.sendReset">${esc(t('login.sendReset'))}</button>
      ${problemBox('forgot-problem')}
    </form>
    <p class="auth-foot"><button type="button" class="link" data-action="auth-login">${esc(t('login.backToLogin'))}</button></p>`;
}

function sentBody() {
  const f = auth.form;
  return `<ol class="tips"><li>${esc(t('login.sentTip1'))}</li><li>${esc(t('login.sentTip2'))}</li><li>${esc(t('login.sentTip3'))}</li></ol>
    <form id="reset-form" novalidate>
      <input class="visually-hidden" type="email" name="username" autocomplete="username" value="${esc(auth.sentTo)}" tabindex="-1" aria-hidden="true">
      <div class="field">
        <label for="reset-link">${esc(t('login.resetLinkLabel'))}</label>
        <input class="input" id="reset-link" name="link" type="text" autocomplete="off" spellcheck="false" value="${esc(f.link || '')}">
        <div class="field-error" id="reset-link-error" role="alert"></div>
      </div>
      ${passwordField('reset-password', 'password', 'login.newPasswordLabel', f.password, 'new-password', 'login.passwordHint')}
      ${passwordField('reset-confirm', 'confirm', 'login.confirmNewPasswordLabel', f.confirm, 'new-password')}
      <button type="submit" class="btn primary large block" id="reset-submit" data-label="login.resetSubmit">${esc(t('login.resetSubmit'))}</button>
      ${problemBox('reset-problem')}
    </form>
    <div class="auth-actions row auth-foot">
      <button type="button" class="btn ghost" data-action="auth-forgot">${esc(t('login.changeEmailOrResend'))}</button>
      <button type="button" class="btn ghost" data-action="auth-login">${esc(t('login.backToLogin'))}</button>
    </div>`;
}

export function loginView() {
  switch (auth.view) {
    case 'register': {
      const g = gate();
      if (typeof g === 'string') return card(g, t('auth.title.register'));
      if (g) return card(g.html, g.heading);
      return card(registerBody(), t('auth.title.register'), esc(t(auth.options.email_verify ? 'login.registerLeadVerify' : 'login.registerLeadDirect')));
    }
    case 'verify':
      return card(verifyBody(), t('login.verifyHeading'), bold('login.verifyLead', auth.email));
    case 'forgot': {
      const g = gate();
      if (typeof g === 'string') return card(g, t('auth.title.forgot'));
      if (g) return card(g.html, g.heading);
      return card(forgotBody(), t('auth.title.forgot'), esc(t('login.forgotLead')));
    }
    case 'sent':
      return card(sentBody(), t('login.sentHeading'), bold('login.sentLead', auth.sentTo));
    default:
      return card(loginBody(), t('login.heading'), esc(t('login.lead')));
  }
}

// Called after every render of the sign-in phase.
export function afterRender() {
  if (auth.view === 'verify') tickCountdown();
  // The sign-up link depends on the site's options; read them quietly.
  if (auth.view === 'login' && !auth.options && !auth.optionsError && !optionsLoad) {
    loadOptions().then(() => {
      if (auth.view !== 'login' || state.phase !== 'login') return;
      const foot = document.getElementById('login-foot');
      if (foot && auth.options && auth.options.register === 'closed') foot.innerHTML = '';
    });
  }
}

export function focusView() {
  const pick = {
    login: () => (auth.email ? 'login-password' : 'login-email'),
    register: () => 'reg-email',
    verify: () => 'verify-code',
    forgot: () => 'forgot-email',
    sent: () => 'reset-link',
  }[auth.view];
  const el = (pick && document.getElementById(pick())) || document.getElementById('auth-heading');
  if (el) el.focus();
  else { const main = document.getElementById('main'); if (main) main.focus(); }
}

// ---- Options ----------------------------------------------------------------

function loadOptions() {
  if (optionsLoad) return optionsLoad;
  optionsLoad = call('GET', '/local/auth').then((o) => {
    auth.options = o || {};
    if (!Array.isArray(auth.options.suffixes)) auth.options.suffixes = [];
    auth.optionsAt = Date.now();
    auth.optionsError = null;
  }, (e) => {
    auth.optionsError = failureOf(e);
  }).finally(() => { optionsLoad = null; });
  return optionsLoad;
}

// ---- Moving between views ---------------------------------------------------

export async function showAuth(view, opts = {}) {
  stopCountdown();
  if (view === 'login') {
    dropCheckTimers();
    auth.form = {};
    auth.checks = {};
    auth.promoOpen = false;
  }
  auth.view = view;
  auth.notice = opts.notice || null;
  auth.problem = null;
  state.loginError = null;
  if (view === 'register' || view === 'forgot') {
    if (opts.reload) { auth.options = null; auth.optionsAt = 0; }
    if (opts.reload || !fresh()) {
      auth.optionsError = null;
      const keep = auth.options;
      const slow = setTimeout(() => {
        if (auth.view !== view) return;
        auth.options = null;
        render(true);
      }, LOADING_AFTER_MS);
      await loadOptions();
      clearTimeout(slow);
      if (!auth.options && keep && auth.optionsError === null) auth.options = keep;
      if (auth.view !== view) return;
    }
  }
  render(true);
  if (view === 'verify') startCountdown();
}

// ---- Field errors, busy buttons, problems -----------------------------------

function setFieldError(id, text) {
  const input = document.getElementById(id);
  const box = document.getElementById(id + '-error');
  if (input) {
    input.setAttribute('aria-invalid', text ? 'true' : 'false');
    if (!text) input.removeAttribute('aria-invalid');
    const described = (input.getAttribute('aria-describedby') || '').split(' ').filter((x) => x && x !== id + '-error');
    if (text) described.push(id + '-error');
    if (described.length) input.setAttribute('aria-describedby', described.join(' '));
    else input.removeAttribute('aria-describedby');
  }
  if (box) box.textContent = text || '';
}

function clearFieldErrors(form) {
  form.querySelectorAll('.input[aria-invalid="true"]').forEach((i) => setFieldError(i.id, ''));
}

function showProblem(err) {
  auth.problem = failureOf(err);
  const box = document.querySelector('.auth-card .problem');
  if (box) box.outerHTML = problemBox(box.id);
}
function clearProblem() {
  auth.problem = null;
  const box = document.querySelector('.auth-card .problem');
  if (box) box.innerHTML = '';
}

function setBusy(button, labelKey) {
  auth.busy = !!labelKey;
  if (!button) return;
  button.disabled = !!labelKey;
  button.textContent = t(labelKey || button.dataset.label);
}

// ---- Sign in ----------------------------------------------------------------

export async function signIn(form) {
  const email = form.elements.email;
  const password = form.elements.password;
  clearFieldErrors(form);
  let bad = null;
  if (!email.value.trim() || !email.checkValidity()) {
    setFieldError(email.id, t('login.errEmailFormat'));
    bad = bad || email;
  }
  if (!password.value) {
    setFieldError(password.id, t('login.errPasswordRequired'));
    bad = bad || password;
  }
  if (bad) { bad.focus(); return; }
  state.signingIn = true;
  state.loginError = null;
  auth.email = email.value.trim();
  auth.remember = form.elements.remember.checked;
  const old = document.getElementById('login-error');
  if (old) old.remove();
  const submit = document.getElementById('login-submit');
  submit.disabled = true;
  submit.textContent = t('login.submitting');
  wag();
  const secret = password.value;
  try {
    await call('POST', '/local/session', { action: 'login', email: auth.email, password: secret, remember: auth.remember });
    password.value = '';
    await arrive();
  } catch (e) {
    password.value = '';
    state.signingIn = false;
    state.loginError = failureOf(e);
    render(false);
    const pw = document.getElementById('login-password');
    if (pw) pw.focus();
  } finally {
    state.signingIn = false;
  }
}

async function arrive(toast) {
  stopCountdown();
  dropCheckTimers();
  Object.assign(auth, { view: 'login', form: {}, checks: {}, promoOpen: false, until: 0, notice: null, busy: false, problem: null });
  state.signingIn = false;
  await refresh();
  state.drawMark = true;
  state.screen = 'connect';
  render(true);
  if (toast) showToast(toast);
}

export async function signOut() {
  closeMenus();
  try {
    await call('POST', '/local/session', { action: 'logout' });
  } catch (e) {
    showToast(e.message);
  }
  Object.assign(state, {
    phase: 'login', results: {}, last: {}, sketch: null, afterUpgrade: null, cherryFor: null, all: false,
    busy: null, wallet: null, walletError: '', payment: null, redemption: null, loginError: null, drawMark: true,
  });
  resetPages('wallet', 'usage');
  dropCheckTimers();
  Object.assign(auth, { view: 'login', form: {}, checks: {}, promoOpen: false, notice: null, problem: null });
  await refresh();
  render(true);
}

// ---- Sign up ----------------------------------------------------------------

function checkEmail(input) {
  const v = input.value.trim();
  if (!v) { setFieldError(input.id, t('login.errEmailRequired')); return false; }
  if (!validEmail(v)) { setFieldError(input.id, t('login.errEmailInvalid')); return false; }
  return true;
}

function checkPasswords(pw, confirm) {
  let ok = true;
  if (!pw.value) { setFieldError(pw.id, t('login.errPasswordNew')); ok = false; }
  else if ([...pw.value].length < 6) { setFieldError(pw.id, t('login.errPasswordShort')); ok = false; }
  if (confirm.value !== pw.value) { setFieldError(confirm.id, t('login.errPasswordMismatch')); ok = false; }
  return ok;
}

function firstInvalid(form) { return form.querySelector('.input[aria-invalid="true"]'); }

function showSuffixChoice() {
  const box = document.getElementById('reg-email-suffix');
  if (!box) return;
  const exact = exacts();
  const wild = wildcards();
  let html = `<div class="field-error">${esc(t(exact.length ? 'login.suffixUnsupportedPick' : 'login.suffixUnsupported'))}</div>`;
  if (exact.length) {
    html += `<div class="suffix-choices">${exact.map((s) => `<button type="button" class="btn" data-action="auth-suffix" data-suffix="${esc(exactDomain(s))}">@${esc(exactDomain(s))}</button>`).join('')}</div>`;
  }
  if (wild.length) {
    html += `<div class="hint">${esc(t('login.suffixAlsoWild', { list: wild.map((s) => t('login.suffixWildcardFull', { domain: s.slice(2) })).join(listSep()) }))}</div>`;
  }
  box.innerHTML = html;
  const input = document.getElementById('reg-email');
  input.setAttribute('aria-invalid', 'true');
  const described = (input.getAttribute('aria-describedby') || '').split(/\s+/).filter(Boolean);
  if (!described.includes('reg-email-suffix')) input.setAttribute('aria-describedby', [...described, 'reg-email-suffix'].join(' '));
}

// A finished check's words in the language shown now (kept as the back end
// said them, so a language switch redraws them in the new language).
function checkText(c) {
  if (c.failure) return failureText(c.failure);
  return localizeCodeCheck(c.kind, c.valid, c.said);
}

function runCheck(field, code) {
  const kind = field === 'promo_code' ? 'promo' : 'invitation';
  const c = { code, kind, pending: true, valid: false, said: '', failure: null };
  auth.checks[field] = c;
  if (field === 'invitation_code') auth.checks.inviteRan = true;
  updateCheckLine(field);
  c.promise = call('POST', '/local/signup', { action: 'check', kind, code }).then((v) => {
    c.valid = !!(v && v.valid);
    c.said = v && v.message;
  }, (e) => {
    c.valid = false;
    c.failure = failureOf(e);
  }).finally(() => {
    c.pending = false;
    if (auth.checks[field] !== c) return;
    updateCheckLine(field);
    const id = field === 'promo_code' ? 'reg-promo' : 'reg-invite';
    const input = document.getElementById(id);
    if (!c.valid && input && input.value.trim() === code) setFieldError(id, checkText(c) || t('login.codeInvalidFallback'));
  });
  return c;
}

function updateCheckLine(field) {
  const id = field === 'promo_code' ? 'reg-promo' : 'reg-invite';
  const line = document.getElementById(id + '-check');
  if (line) line.outerHTML = checkLine(id, field);
}

// Code checks waiting for the user to stop typing; dropped when the typed
// codes are.
function dropCheckTimers() {
  for (const field of Object.keys(checkTimers)) {
    clearTimeout(checkTimers[field]);
    delete checkTimers[field];
  }
}

function scheduleCheck(field, value) {
  clearTimeout(checkTimers[field]);
  delete auth.checks[field];
  updateCheckLine(field);
  const code = value.trim();
  if (!code) return;
  checkTimers[field] = setTimeout(() => runCheck(field, code), CHECK_QUIET_MS);
}

async function signUp(form) {
  clearFieldErrors(form);
  clearProblem();
  const el = form.elements;
  checkEmail(el.email);
  checkPasswords(el.password, el.confirm);
  if (el.invitation_code && !el.invitation_code.value.trim()) setFieldError('reg-invite', t('login.errInviteRequired'));
  const bad = firstInvalid(form);
  if (bad) { bad.focus(); return; }

  const email = el.email.value.trim();
  const domain = email.slice(email.lastIndexOf('@') + 1).toLowerCase();
  if (suffixes().length && !suffixes().some((s) => suffixMatches(s, domain))) {
    showSuffixChoice();
    el.email.focus();
    return;
  }

  const submit = document.getElementById('register-submit');
  const codeFields = [['reg-invite', 'invitation_code'], ['reg-promo', 'promo_code']];
  const typedCode = (id) => {
    const input = document.getElementById(id);
    return input ? input.value.trim() : '';
  };
  const checked = {};
  auth.busy = true;
  try {
    for (const [id, field] of codeFields) {
      const input = document.getElementById(id);
      const code = typedCode(id);
      checked[field] = code;
      if (!code) continue;
      let c = auth.checks[field];
      if (!c || c.code !== code) {
        clearTimeout(checkTimers[field]);
        c = runCheck(field, code);
      }
      await c.promise;
      if (!c.valid) {
        setFieldError(id, checkText(c) || t('login.codeInvalidFallback'));
        input.focus();
        return;
      }
    }
  } finally {
    auth.busy = false;
  }
  // The user may have moved on, or the form been drawn anew (a language
  // switch), while the checks ran. A code edited meanwhile has not been
  // checked: start over with what the form holds now, so only checked codes
  // are ever sent.
  if (auth.view !== 'register') return;
  const live = document.getElementById(form.id);
  if (!live) return;
  if (live !== form || codeFields.some(([id, field]) => typedCode(id) !== checked[field])) return signUp(live);

  auth.email = email;
  auth.form.password = el.password.value;
  auth.form.confirm = el.confirm.value;
  if (el.invitation_code) auth.form.invitation_code = el.invitation_code.value.trim();
  if (el.promo_code) auth.form.promo_code = el.promo_code.value.trim();

  if (!auth.options.email_verify) {
    await finishSignup('', submit);
    return;
  }
  setBusy(submit, 'login.sending');
  try {
    const v = await call('POST', '/local/signup', { action: 'code', email });
    setBusy(submit, '');
    auth.until = Date.now() + ((v && v.countdown) || 60) * 1000;
    await showAuth('verify');
  } catch (e) {
    setBusy(submit, '');
    showProblem(e);
  }
}

async function finishSignup(code, button) {
  setBusy(button, 'login.registering');
  const body = { action: 'register', email: auth.email, password: auth.form.password || '' };
  if (code) body.verify_code = code;
  if (auth.form.promo_code) body.promo_code = auth.form.promo_code;
  if (auth.form.invitation_code) body.invitation_code = auth.form.invitation_code;
  body.remember = auth.remember;
  try {
    const v = await call('POST', '/local/signup', body);
    auth.busy = false;
    await arrive(localizeSignupNotice(v && v.message));
  } catch (e) {
    setBusy(button, '');
    if (e.code === 'registered_signed_out') {
      await showAuth('login', { notice: { failure: failureOf(e), tone: 'warn' } });
      return;
    }
    showProblem(e);
    if (e.code === 'invalid_verify_code' || e.code === 'verify_code_max_attempts') {
      const input = document.getElementById('verify-code');
      if (input) { input.focus(); input.select(); }
    }
  }
}

async function confirmCode(form) {
  clearFieldErrors(form);
  clearProblem();
  const input = form.elements.code;
  if (!/^\d{6}$/.test(input.value)) {
    setFieldError(input.id, t('login.errCodeSixDigits'));
    input.focus();
    return;
  }
  auth.form.code = input.value;
  await finishSignup(input.value, document.getElementById('verify-submit'));
}

// ---- Resend countdown -------------------------------------------------------

function stopCountdown() {
  clearInterval(countdown);
  countdown = 0;
}

let waited = false;
function tickCountdown() {
  const b = document.getElementById('resend-button');
  if (!b) return;
  const left = Math.ceil((auth.until - Date.now()) / 1000);
  if (left > 0) {
    waited = true;
    b.disabled = true;
    b.textContent = t('login.resendWait', { n: left });
  } else {
    if (b.disabled && !auth.busy) {
      b.disabled = false;
      if (waited) say(t('login.resendReady'));
    }
    waited = false;
    b.textContent = t('login.resendNow');
  }
}

function startCountdown() {
  stopCountdown();
  waited = false;
  tickCountdown();
  countdown = setInterval(tickCountdown, 1000);
}

async function resend(button) {
  if (auth.busy || Date.now() < auth.until) return;
  stopCountdown();
  auth.busy = true;
  button.disabled = true;
  button.textContent = t('login.sending');
  clearProblem();
  try {
    const v = await call('POST', '/local/signup', { action: 'code', email: auth.email });
    auth.until = Date.now() + ((v && v.countdown) || 60) * 1000;
    showToast(t('login.codeResent'));
    const code = document.getElementById('verify-code');
    if (code) code.focus();
  } catch (e) {
    showProblem(e);
  } finally {
    auth.busy = false;
    button.disabled = false;
    startCountdown();
  }
}

// ---- Recovery ---------------------------------------------------------------

async function sendReset(form) {
  clearFieldErrors(form);
  clearProblem();
  const input = form.elements.email;
  if (!checkEmail(input)) { input.focus(); return; }
  auth.email = input.value.trim();
  const submit = document.getElementById('forgot-submit');
  setBusy(submit, 'login.sending');
  try {
    const v = await call('POST', '/local/recover', { action: 'send', email: auth.email });
    setBusy(submit, '');
    auth.sentTo = (v && v.email) || auth.email;
    auth.form = {};
    await showAuth('sent');
  } catch (e) {
    setBusy(submit, '');
    showProblem(e);
  }
}

async function resetPassword(form) {
  clearFieldErrors(form);
  clearProblem();
  const el = form.elements;
  if (!el.link.value.trim()) setFieldError('reset-link', t('login.errLinkRequired'));
  checkPasswords(el.password, el.confirm);
  const bad = firstInvalid(form);
  if (bad) { bad.focus(); return; }
  auth.form.link = el.link.value;
  auth.form.password = el.password.value;
  auth.form.confirm = el.confirm.value;
  const submit = document.getElementById('reset-submit');
  setBusy(submit, 'login.saving');
  try {
    const v = await call('POST', '/local/recover', { action: 'reset', link: el.link.value.trim(), password: el.password.value, remember: auth.remember });
    auth.busy = false;
    if (v && v.email) auth.email = v.email;
    await arrive(t('login.resetDone'));
  } catch (e) {
    setBusy(submit, '');
    if (e.code === 'invalid_link') {
      setFieldError('reset-link', e.message);
      document.getElementById('reset-link').focus();
      return;
    }
    if (e.code === 'reset_signed_out') {
      if (e.data && e.data.email) auth.email = e.data.email;
      await showAuth('login', { notice: { failure: failureOf(e), tone: 'warn' } });
      return;
    }
    showProblem(e);
  }
}

export const handlers = {
  'register-form': signUp,
  'verify-form': confirmCode,
  'forgot-form': sendReset,
  'reset-form': resetPassword,
};

// ---- Typing -----------------------------------------------------------------

export function onInput(e) {
  const input = e.target;
  if (!(input instanceof HTMLInputElement) || !input.closest('.auth-card')) return;
  if (input.getAttribute('aria-invalid') === 'true') setFieldError(input.id, '');
  if (input.name === 'email') {
    auth.email = input.value;
    const pick = document.getElementById('reg-email-suffix');
    if (pick) pick.innerHTML = '';
    return;
  }
  if (input.id === 'verify-code') {
    const digits = input.value.replace(/\D/g, '').slice(0, 6);
    if (digits !== input.value) input.value = digits;
    auth.form.code = digits;
    return;
  }
  if (input.id === 'login-remember') { auth.remember = input.checked; return; }
  if (CODE_FIELDS[input.id]) {
    auth.form[CODE_FIELDS[input.id]] = input.value;
    scheduleCheck(CODE_FIELDS[input.id], input.value);
    return;
  }
  if (input.form && input.form.id !== 'login-form' && ['password', 'confirm', 'link'].includes(input.name)) {
    auth.form[input.name] = input.value;
  }
}

// ---- Actions ----------------------------------------------------------------

function togglePassword(button) {
  const input = document.getElementById(button.dataset.field);
  if (!input) return;
  const show = input.type === 'password';
  input.type = show ? 'text' : 'password';
  const label = t(show ? 'login.hidePassword' : 'login.showPassword');
  button.setAttribute('aria-label', label);
  button.title = label;
  button.setAttribute('aria-pressed', String(show));
}

export function authAction(name, el) {
  switch (name) {
    case 'auth-register': return showAuth('register');
    case 'auth-forgot': return showAuth('forgot');
    case 'auth-login': return showAuth('login');
    case 'auth-retry': return showAuth(auth.view, { reload: true });
    case 'auth-website': {
      const extra = validEmail(auth.email) ? { email: auth.email.trim() } : {};
      return open(websiteTarget(), extra);
    }
    case 'auth-resend': return resend(el);
    case 'auth-promo': {
      auth.promoOpen = true;
      render(false, true);
      const input = document.getElementById('reg-promo');
      if (input) input.focus();
      return undefined;
    }
    case 'auth-suffix': {
      const input = document.getElementById('reg-email');
      if (!input) return undefined;
      const v = input.value.trim();
      const local = v.includes('@') ? v.slice(0, v.lastIndexOf('@')) : v;
      input.value = `${local}@${el.dataset.suffix}`;
      auth.email = input.value;
      document.getElementById('reg-email-suffix').innerHTML = '';
      setFieldError('reg-email', '');
      input.focus();
      return undefined;
    }
    case 'password': return togglePassword(el);
    default: return undefined;
  }
}

export const actions = {};
