// The usage screen: the last seven days of the account — balance and how long
// it lasts, today's and the total spend, the keys; a seven-column chart of
// spend, requests or tokens split by the five costliest models; the models
// ranked by spend; the eight latest requests with their latency.
import { t, number, tokens as tokenText, duration, ago as agoText, localeInfo } from './i18n.js';
import { state, call, esc, icon, usd, open, logo, failureOf, failureText } from './base.js';
import { render, refresh } from './app.js';

const DAYS = 7;
const SPLIT = 5;          // models split out in the chart
const LISTED = 8;         // models before "Show all", and the requests asked for
const FRESH_MS = 300000;  // a load stays good this long before entering reloads it
const MEASURES = ['cost', 'requests', 'tokens'];
const SHADES = 5;         // 100 %, 68 %, 48 %, 34 %, then 24 % of the vendor colour
const PANEL_MARGIN = 8;

// Tried in this order against the model name.
const VENDORS = [
  { id: 'claude', name: 'Claude', logo: 'anthropic', match: /claude/i },
  { id: 'openai', name: 'OpenAI', logo: 'openai', match: /openai|gpt|codex|^o\d|dall-e|chatgpt|whisper|tts|text-embedding/i },
  { id: 'gemini', name: 'Gemini', logo: 'gemini', match: /gemini|imagen|veo/i },
  { id: 'grok', name: 'Grok', logo: 'grok', match: /grok/i },
];
const VENDOR_ORDER = [...VENDORS.map((v) => v.id), 'other'];

export function vendorOf(model) {
  const name = String(model || '');
  const v = VENDORS.find((x) => x.match.test(name));
  return v ? v.id : 'other';
}
function vendorName(id) {
  const v = VENDORS.find((x) => x.id === id);
  return v ? v.name : t('usage.otherVendor');
}
function vendorMark(id) {
  const v = VENDORS.find((x) => x.id === id);
  if (!v) return `<span class="vendor-dot v-${id}" aria-hidden="true"></span>`;
  return logo(v.logo, 'logo vendor-logo');
}

// ---- State ------------------------------------------------------------------

let measure = 'cost';  // kept across loads
let u = null;          // the loaded usage; replaced wholesale by every load
let generation = 0;    // a load that is no longer the newest ignores its answers

export function reset() {
  u = null;
  generation++;
}

const pad = (n) => String(n).padStart(2, '0');
const dayText = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
function localDate(text) {
  const [y, m, d] = String(text).split('-').map(Number);
  return new Date(y, (m || 1) - 1, d || 1);
}

// Today and the six days before it on this computer, and its zone when known.
export function dateRange(now = new Date()) {
  const end = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  const start = new Date(end.getFullYear(), end.getMonth(), end.getDate() - (DAYS - 1));
  let zone = '';
  try { zone = Intl.DateTimeFormat().resolvedOptions().timeZone || ''; } catch { zone = ''; }
  return { start: dayText(start), end: dayText(end), zone };
}

// Exactly one entry per day of the range, by date; a missing day is empty.
export function fillDays(points, range) {
  const byDate = new Map((points || []).map((p) => [p.date, p]));
  const out = [];
  const first = localDate(range.start);
  for (let i = 0; i < DAYS; i++) {
    const date = dayText(new Date(first.getFullYear(), first.getMonth(), first.getDate() + i));
    const p = byDate.get(date) || {};
    // A day the site left out had no requests: nothing charged, nothing listed.
    out.push({ date, requests: p.requests || 0, total_tokens: p.total_tokens || 0, cost: p.cost || 0, actual_cost: typeof p.actual_cost === 'number' ? p.actual_cost : (p.date ? undefined : 0) });
  }
  return out;
}

// What was charged; the list price only when the charge is not given at all.
// A real charge of $0 (a free model, a promotion) stays $0.
export const spendOf = (x) => (typeof x.actual_cost === 'number' ? x.actual_cost : Number(x.cost) || 0);
export function valueOf(p, m = measure) {
  if (m === 'requests') return Number(p.requests) || 0;
  if (m === 'tokens') return Number(p.total_tokens) || 0;
  return spendOf(p);
}

const money = (v) => usd(v);
function shown(v, m = measure) {
  if (m === 'requests') return t('usage.requestsCount', { n: v, reqs: number(v) });
  if (m === 'tokens') return tokenText(v);
  return money(v);
}
const reqs = (n) => number(Number(n) || 0);

// Models billed per picture or per second of video count no tokens: their
// rows say how they are billed instead of "0 tokens".
const PER_IMAGE = /image|imagine|dall-e|imagen|midjourney|flux/i;
const PER_SECOND = /video|veo|sora|kling/i;
export function billedBy(model) {
  const name = String(model || '');
  if (PER_SECOND.test(name)) return 'second';
  if (PER_IMAGE.test(name)) return 'image';
  return '';
}
function unitNote(model) {
  const by = billedBy(model);
  return by === 'second' ? t('usage.perSecond') : by === 'image' ? t('usage.perImage') : '';
}
function reqAndTokens(r, tk, model = '') {
  const n = Number(r) || 0;
  if (!(Number(tk) > 0) && n > 0) {
    return [t('usage.requestsCount', { n, reqs: reqs(r) }), unitNote(model)].filter(Boolean).join(' · ');
  }
  return t('usage.reqAndTokens', { n, reqs: reqs(r), tokens: tokenText(Number(tk) || 0) });
}

// Colour of each model: the n-th model of its vendor, ranked by spend.
function shadeTable(models) {
  const seen = {};
  const out = new Map();
  for (const m of models) {
    const v = vendorOf(m.model);
    const n = seen[v] || 0;
    seen[v] = n + 1;
    out.set(m.model, { vendor: v, shade: Math.min(n, SHADES - 1) });
  }
  return out;
}
const tint = (c) => `tint v-${c.vendor} s${c.shade}`;

// ---- Loading ----------------------------------------------------------------

function ask(part, range, extra = {}) {
  const q = new URLSearchParams({ part, start_date: range.start, end_date: range.end });
  if (range.zone) q.set('timezone', range.zone);
  for (const [k, v] of Object.entries(extra)) q.set(k, String(v));
  return call('GET', '/local/usage?' + q.toString());
}

function redraw() {
  if (state.phase === 'app' && state.screen === 'usage') render(false, true);
}

export async function load() {
  const mine = ++generation;
  const range = dateRange();
  u = {
    loadedAt: Date.now(), range, expanded: false, errors: {}, stats: null, balance: null,
    days: null, models: null, requests: null, series: null, splitting: false, pending: 4,
  };
  const here = u;
  redraw();
  let signedOut = false;
  const piece = async (part, extra, take) => {
    try {
      const data = (await ask(part, range, extra)) || {};
      if (mine !== generation) return;
      take(data);
    } catch (e) {
      if (mine !== generation) return;
      if (e.code === 'login_required') signedOut = true;
      here.errors[part] = failureOf(e);
    }
    here.pending--;
    if (!signedOut && here.days && here.models && here.models.length && !here.splitting) split(here, mine);
    redraw();
  };
  await Promise.all([
    piece('stats', {}, (d) => {
      here.stats = d.stats || null;
      here.balance = typeof d.balance === 'number' ? d.balance : null;
    }),
    piece('trend', {}, (d) => { here.days = fillDays(d.trend, range); }),
    piece('models', {}, (d) => { here.models = (d.models || []).slice().sort((a, b) => spendOf(b) - spendOf(a)); }),
    piece('requests', { limit: LISTED }, (d) => { here.requests = d.requests || []; }),
  ]);
  if (mine !== generation) return;
  if (signedOut) {
    await refresh();
    render(false, true);
  }
}

// The five costliest models' own trends, all at once; any failure leaves
// the chart unsplit.
async function split(here, mine) {
  here.splitting = true;
  const top = here.models.slice(0, SPLIT);
  const colours = shadeTable(here.models);
  let answers;
  try {
    answers = await Promise.all(top.map((m) => ask('trend', here.range, { model: m.model })));
  } catch {
    answers = null;
  }
  if (mine !== generation) return;
  if (answers) {
    const rank = new Map(top.map((m, i) => [m.model, i]));
    here.series = top.map((m, i) => ({
      name: m.model,
      ...colours.get(m.model),
      points: fillDays((answers[i] || {}).trend, here.range),
    })).sort((a, b) => (VENDOR_ORDER.indexOf(a.vendor) - VENDOR_ORDER.indexOf(b.vendor)) || (rank.get(a.name) - rank.get(b.name)));
  }
  here.splitting = 'done';
  redraw();
}

export function reloadIfOlder(seconds) {
  if (!u || Date.now() - u.loadedAt >= seconds * 1000) load();
}

// ---- The view ---------------------------------------------------------------

function loadingLine() {
  return `<div class="usage-loading">${icon('spinner')}<span>${esc(t('common.loading'))}</span></div>`;
}
function failLine(text) {
  return `<div class="note error usage-fail" role="alert">${icon('info')}<div class="note-body">${esc(text)}</div></div>`;
}

function balanceNow() {
  if (u && typeof u.balance === 'number') return u.balance;
  const user = state.snap && state.snap.user;
  return user && typeof user.balance === 'number' ? user.balance : 0;
}

function runway(balance) {
  if (!u.days) return '';
  const pace = u.days.reduce((s, d) => s + (Number(d.actual_cost) || 0), 0) / DAYS;
  if (!(pace > 0)) return t('usage.runwayNone', { days: DAYS });
  if (balance / pace >= 365) return t('usage.runwayOverYear', { days: DAYS });
  const n = Math.max(1, Math.round(balance / pace));
  return t('usage.runwayDays', { days: DAYS, n });
}

function kpi(kind, label, value, sub, note = '') {
  return `<div class="kpi card" data-kpi="${kind}">
    <div class="kpi-label">${esc(label)}</div>
    <div class="kpi-value">${value}</div>
    ${sub ? `<div class="kpi-sub">${esc(sub)}</div>` : ''}
    ${note ? `<div class="kpi-note">${esc(note)}</div>` : ''}
  </div>`;
}

function kpis() {
  const s = u.stats;
  const waiting = u.pending > 0;
  const dash = '—';
  const balance = balanceNow();
  const last = u.days ? u.days[DAYS - 1] : null;
  let today = dash, todaySub = '';
  if (last) {
    today = esc(money(spendOf(last)));
    todaySub = reqAndTokens(last.requests, last.total_tokens);
  } else if (s) {
    today = esc(money(s.today_actual_cost));
    todaySub = reqAndTokens(s.today_requests, s.today_tokens);
  } else if (waiting) today = esc(t('common.loading'));
  const total = s ? esc(money(s.total_actual_cost)) : esc(waiting && !u.errors.stats ? t('common.loading') : dash);
  const keys = s ? esc(number(s.total_api_keys || 0)) : esc(waiting && !u.errors.stats ? t('common.loading') : dash);
  const keysTitle = s ? ` title="${esc(t('usage.keysTotal', { n: Number(s.total_api_keys) || 0 }))}"` : '';
  return `<div class="kpis" role="group" aria-label="${esc(t('usage.kpisAria'))}">
    ${kpi('balance', t('usage.kpiBalance'), `<span class="${balance < 1 ? 'low' : ''}">${esc(usd(balance))}</span>`, runway(balance))}
    ${kpi('today', t('usage.kpiToday'), today, todaySub)}
    ${kpi('total', t('usage.kpiTotal'), total, s ? t('usage.totalRequests', { n: s.total_requests || 0, reqs: reqs(s.total_requests) }) : '')}
    ${kpi('keys', t('usage.kpiKeys'), `<span${keysTitle}>${keys}</span>`, s ? t('usage.keysActive', { n: Number(s.active_api_keys) || 0 }) : '', t('usage.keysNote'))}
  </div>
  ${u.errors.stats ? failLine(t('usage.errStats', { error: failureText(u.errors.stats) })) : ''}`;
}

// ---- Chart ------------------------------------------------------------------

// The plot leaves room on the left for the scale and below for two lines of
// labels (weekday, then date).
const W = 560, H = 214, TOP = 22, BOTTOM = 38, AXIS = 46, SLOT = (W - AXIS) / DAYS, BAR = 36;
const PLOT = H - TOP - BOTTOM;
const colX = (i) => AXIS + i * SLOT;

// Per day: its value, and the stacked segments from the bottom up.
export function columns(days, series, m = measure) {
  return days.map((d, i) => {
    const value = valueOf(d, m);
    const segs = [];
    if (series && series.length) {
      let used = 0;
      for (const s of series) {
        const v = valueOf(s.points[i], m);
        used += v;
        if (v > 0) segs.push({ key: s.name, v, cls: tint(s) });
      }
      const rest = value - used;
      if (rest > value * 0.005 && rest > 0) segs.push({ key: '', v: rest, cls: 'other-seg' });
    } else if (value > 0) {
      segs.push({ key: null, v: value, cls: 'single-seg' });
    }
    return { date: d.date, day: d, value, segs };
  });
}

// Percent of the plot each column fills: the largest is 100, a non-zero one at least 3.
export function heights(values) {
  const max = Math.max(0, ...values);
  return values.map((v) => (max > 0 && v > 0 ? Math.max(3, Math.round((v / max) * 100)) : 0));
}

function weekday(date) {
  return t('time.' + ['sun', 'mon', 'tue', 'wed', 'thu', 'fri', 'sat'][localDate(date).getDay()]);
}
// The day of the month in the locale's short form: "3/14", "14.03".
function shortDate(date) {
  return localDate(date).toLocaleDateString(localeInfo().lang, { month: 'numeric', day: 'numeric' });
}

// The values of the scale's gridlines: one to three round steps (1, 2, 2.5
// or 5 times a power of ten) up to the largest value; whole numbers for
// counts.
export function ticks(max, m = measure) {
  if (!(max > 0)) return [];
  const raw = max / 3;
  const mag = 10 ** Math.floor(Math.log10(raw));
  const norm = raw / mag;
  let step = (norm <= 1 ? 1 : norm <= 2 ? 2 : norm <= 2.5 ? 2.5 : norm <= 5 ? 5 : 10) * mag;
  if (m !== 'cost') step = Math.max(1, Math.ceil(step));
  step = Number(step.toPrecision(12));
  const out = [];
  for (let v = step; v <= max * (1 + 1e-9); v = Number((v + step).toPrecision(12))) out.push(v);
  return out;
}
// A gridline's label: round steps need no cents.
function tickText(v, m = measure) {
  if (m === 'requests') return number(v);
  if (m === 'tokens') return tokenText(v);
  return Number.isInteger(v) ? `$${v.toLocaleString('en-US')}` : money(v);
}

function scaleSvg(max) {
  const lines = [0, ...ticks(max)].map((v) => {
    const y = TOP + PLOT - (max > 0 ? (v / max) * PLOT : 0);
    return `<line class="grid${v === 0 ? ' zero' : ''}" x1="${AXIS - 2}" x2="${W}" y1="${y.toFixed(1)}" y2="${y.toFixed(1)}"/>
      <text class="tick" x="${AXIS - 7}" y="${(y + 3.5).toFixed(1)}" text-anchor="end">${esc(v === 0 ? '0' : tickText(v))}</text>`;
  });
  return `<g class="scale" aria-hidden="true">${lines.join('')}</g>`;
}

function chartSvg(cols, pending) {
  const hs = heights(cols.map((c) => c.value));
  const tallest = hs.indexOf(Math.max(...hs));
  const max = Math.max(0, ...cols.map((c) => c.value));
  let out = scaleSvg(max);
  cols.forEach((c, i) => {
    const x = colX(i) + (SLOT - BAR) / 2;
    const colH = (hs[i] / 100) * PLOT;
    let y = TOP + PLOT;
    let segs = '';
    const sum = c.segs.reduce((s, g) => s + g.v, 0) || 1;
    for (const g of c.segs) {
      const h = colH * (g.v / sum);
      y -= h;
      segs += `<rect class="seg ${g.cls}${pending ? ' pending' : ''}" x="${x.toFixed(1)}" y="${y.toFixed(2)}" width="${BAR}" height="${Math.max(0, h - (c.segs.length > 1 ? 0.8 : 0)).toFixed(2)}" rx="2.5"${g.key !== null ? ` data-model="${esc(g.key)}"` : ''} data-value="${g.v}"/>`;
    }
    const today = i === DAYS - 1;
    const label = today ? t('time.today') : weekday(c.date);
    const showValue = c.value > 0 && (i === tallest || today);
    const aria = `${shortDate(c.date)} ${label}: ${shown(c.value)}`;
    const mid = (colX(i) + SLOT / 2).toFixed(1);
    out += `<g class="col${today ? ' today' : ''}" tabindex="0" role="img" data-action="usage-day" data-kind="${i}" data-date="${c.date}" data-value="${c.value}" data-height="${hs[i]}" aria-label="${esc(aria)}">
      <rect class="hit" x="${(colX(i) + 2).toFixed(1)}" y="0" width="${(SLOT - 4).toFixed(1)}" height="${H}" rx="6"/>
      <rect class="base" x="${x.toFixed(1)}" y="${TOP + PLOT - 1}" width="${BAR}" height="1"/>
      ${segs}
      ${showValue ? `<text class="col-value" x="${mid}" y="${(TOP + PLOT - colH - 6).toFixed(1)}" text-anchor="middle">${esc(shown(c.value))}</text>` : ''}
      <text class="col-label" x="${mid}" y="${H - 21}" text-anchor="middle">${esc(label)}</text>
      <text class="col-date" x="${mid}" y="${H - 6}" text-anchor="middle">${esc(shortDate(c.date))}</text>
    </g>`;
  });
  return `<svg class="usage-chart" id="usage-chart" viewBox="0 0 ${W} ${H}" role="group" aria-label="${esc(t('usage.lastDays', { days: DAYS }))}"${pending ? ' aria-busy="true"' : ''}>${out}</svg>`;
}

// The per-model split may still come: the models are not in yet, or their
// own trends are being read.
function splitPending() {
  if (u.series || u.errors.models) return false;
  if (!u.models) return true;
  return u.models.length > 0 && u.splitting !== 'done';
}

function legend(cols) {
  if (splitPending()) {
    // Placeholders the size of the coming entries, so the card does not jump.
    return `<ul class="legend skeleton" aria-busy="true" aria-label="${esc(t('usage.legendAria'))}"><li class="visually-hidden">${esc(t('common.loading'))}</li>${[1, 2, 3, 4, 5].map((n) => `<li class="legend-bone b${n}" aria-hidden="true"></li>`).join('')}</ul>`;
  }
  if (!u.series || !u.series.length) {
    return `<ul class="legend" aria-label="${esc(t('usage.legendAria'))}"><li class="legend-vendor"><span class="legend-model"><span class="swatch single-seg"></span>${esc(t('usage.allModels'))}</span></li></ul>`;
  }
  const groups = [];
  for (const s of u.series) {
    let g = groups.find((x) => x.vendor === s.vendor);
    if (!g) groups.push(g = { vendor: s.vendor, models: [] });
    g.models.push(s);
  }
  const other = cols.some((c) => c.segs.some((g) => g.cls === 'other-seg'));
  const items = groups.map((g) => `<li class="legend-vendor">${vendorMark(g.vendor)}<span class="legend-vendor-name">${esc(vendorName(g.vendor))}</span>
      ${g.models.map((s) => `<span class="legend-model"><span class="swatch ${tint(s)}"></span>${esc(s.name)}</span>`).join('')}</li>`).join('');
  return `<ul class="legend" aria-label="${esc(t('usage.legendAria'))}">${items}${other ? `<li class="legend-vendor"><span class="legend-model"><span class="swatch other-seg"></span>${esc(t('usage.otherModels'))}</span></li>` : ''}</ul>`;
}

function chartCard() {
  const chips = MEASURES.map((m) => `<button type="button" class="chip" role="radio" aria-checked="${m === measure}" data-action="usage-measure" data-kind="${m}">${esc(t('usage.measure.' + m))}</button>`).join('');
  let heading, body = '';
  if (u.errors.trend) {
    heading = '';
    body = failLine(t('usage.errTrend', { days: DAYS, error: failureText(u.errors.trend) }));
  } else if (!u.days) {
    heading = t('common.loading');
    body = `<div class="chart-wait">${loadingLine()}</div>`;
  } else {
    const cols = columns(u.days, u.series);
    const total = cols.reduce((s, c) => s + c.value, 0);
    const totalReqs = u.days.reduce((s, d) => s + (Number(d.requests) || 0), 0);
    const reqPart = measure === 'requests' ? '' : t('usage.daysReqPart', { n: totalReqs, reqs: reqs(totalReqs) });
    heading = t('usage.daysSum', { days: DAYS, total: shown(total), reqPart });
    body = `<div class="chart-wrap">${chartSvg(cols, splitPending())}</div>${legend(cols)}<div class="day-panel" id="usage-day-panel" role="tooltip" hidden></div>`;
  }
  return `<section class="card usage-card chart-card" id="usage-chart-card" aria-labelledby="usage-chart-title">
    <div class="usage-card-head">
      <h2 id="usage-chart-title">${esc(t('usage.lastDays', { days: DAYS }))}</h2>
      <div class="chips" role="radiogroup" aria-label="${esc(t('usage.measureAria'))}">${chips}</div>
    </div>
    ${heading ? `<div class="chart-sum">${esc(heading)}</div>` : ''}
    ${body}
  </section>`;
}

// ---- The day panel ----------------------------------------------------------

function panelHtml(i) {
  const cols = columns(u.days, u.series);
  const c = cols[i];
  const head = `<div class="panel-date">${esc(c.date)} · ${esc(i === DAYS - 1 ? t('time.today') : weekday(c.date))}</div>
    <div class="panel-value">${esc(shown(c.value))}</div>`;
  if (!(c.value > 0)) return head + `<div class="panel-empty">${esc(t('usage.dayNoUsage'))}</div>`;
  if (!u.series || !u.series.length) return head + `<div class="panel-sub">${esc(reqAndTokens(c.day.requests, c.day.total_tokens))}</div>`;
  const share = (v) => `${Math.round((v / c.value) * 100)}%`;
  let rows = '';
  for (const vendor of VENDOR_ORDER) {
    const mine = u.series.filter((s) => s.vendor === vendor);
    if (!mine.length) continue;
    const vals = mine.map((s) => ({ s, v: valueOf(s.points[i]) }));
    const sum = vals.reduce((a, x) => a + x.v, 0);
    if (!(sum > 0)) continue;
    rows += `<div class="panel-row vendor">${vendorMark(vendor)}<span class="name">${esc(vendorName(vendor))}</span><span class="val">${esc(shown(sum))}</span><span class="share">${share(sum)}</span></div>`;
    for (const { s, v } of vals) {
      if (!(v > 0)) continue;
      rows += `<div class="panel-row model"><span class="swatch ${tint(s)}"></span><span class="name">${esc(s.name)}</span><span class="val">${esc(shown(v))}</span><span class="share">${share(v)}</span></div>`;
    }
  }
  const other = c.segs.find((g) => g.cls === 'other-seg');
  if (other) rows += `<div class="panel-row model"><span class="swatch other-seg"></span><span class="name">${esc(t('usage.otherModels'))}</span><span class="val">${esc(shown(other.v))}</span><span class="share">${share(other.v)}</span></div>`;
  return head + rows;
}

function showPanel(col) {
  const card = document.getElementById('usage-chart-card');
  const panel = document.getElementById('usage-day-panel');
  if (!card || !panel || !u || !u.days) return;
  const i = Number(col.dataset.kind);
  panel.innerHTML = panelHtml(i);
  panel.hidden = false;
  panel.dataset.day = String(i);
  const cr = card.getBoundingClientRect();
  const bar = col.querySelector('.hit').getBoundingClientRect();
  const pw = panel.offsetWidth, ph = panel.offsetHeight;
  // Beside the column: to the right when it fits with the margins, else to the left.
  let left = bar.right - cr.left + PANEL_MARGIN;
  if (left + pw > cr.width - PANEL_MARGIN) left = bar.left - cr.left - PANEL_MARGIN - pw;
  left = Math.max(PANEL_MARGIN, Math.min(left, cr.width - pw - PANEL_MARGIN));
  let top = bar.top - cr.top + 4;
  top = Math.max(PANEL_MARGIN, Math.min(top, cr.height - ph - PANEL_MARGIN));
  panel.style.left = `${Math.round(left)}px`;
  panel.style.top = `${Math.round(top)}px`;
  for (const g of document.querySelectorAll('#usage-chart .col.active')) g.classList.remove('active');
  col.classList.add('active');
}

function hidePanel() {
  const panel = document.getElementById('usage-day-panel');
  if (panel) panel.hidden = true;
  for (const g of document.querySelectorAll('#usage-chart .col.active')) g.classList.remove('active');
}

const columnOf = (el) => (el instanceof Element ? el.closest('#usage-chart .col') : null);

document.addEventListener('pointerover', (e) => {
  const col = columnOf(e.target);
  if (col) showPanel(col);
});
document.addEventListener('pointerout', (e) => {
  if (!columnOf(e.target)) return;
  const to = e.relatedTarget;
  if (!(to instanceof Element && to.closest('#usage-chart'))) {
    if (!columnOf(document.activeElement)) hidePanel();
  }
});
document.addEventListener('focusin', (e) => {
  const col = columnOf(e.target);
  if (col) showPanel(col);
});
document.addEventListener('focusout', (e) => {
  if (columnOf(e.target) && !columnOf(e.relatedTarget)) hidePanel();
});

// ---- Models and requests ----------------------------------------------------

function modelsCard() {
  let body;
  if (u.errors.models) body = failLine(t('common.readingFailed', { error: failureText(u.errors.models) }));
  else if (!u.models) body = loadingLine();
  else if (!u.models.length) body = `<p class="usage-empty">${esc(t('usage.noModels', { days: DAYS }))}</p>`;
  else {
    const colours = shadeTable(u.models);
    const total = u.models.reduce((s, m) => s + spendOf(m), 0) || 1;
    const list = u.expanded ? u.models : u.models.slice(0, LISTED);
    body = `<ul class="usage-list models">${list.map((m) => {
      const c = colours.get(m.model);
      const share = Math.round((spendOf(m) / total) * 100);
      return `<li class="usage-row" data-model="${esc(m.model)}">
        <span class="mark">${vendorMark(c.vendor)}</span>
        <div class="main">
          <div class="name">${esc(m.model)}</div>
          <div class="sub">${esc(Number(m.total_tokens) > 0 || !(Number(m.requests) > 0)
    ? t('usage.modelSub', { n: Number(m.requests) || 0, reqs: reqs(m.requests), tokens: tokenText(Number(m.total_tokens) || 0), share })
    : `${reqAndTokens(m.requests, 0, m.model)} · ${share}%`)}</div>
          <svg class="share-bar" viewBox="0 0 100 4" preserveAspectRatio="none" aria-hidden="true"><rect class="track" width="100" height="4" rx="2"/><rect class="${tint(c)}" width="${share}" height="4" rx="2"/></svg>
        </div>
        <span class="amount">${esc(money(spendOf(m)))}</span>
      </li>`;
    }).join('')}</ul>`;
    if (u.models.length > LISTED) {
      body += `<button type="button" class="usage-more link" data-action="usage-expand" aria-expanded="${u.expanded}">${esc(u.expanded ? t('common.collapse') : t('usage.expandModels', { count: u.models.length }))}${icon('chevron', u.expanded ? 'flip' : '')}</button>`;
    }
  }
  return `<section class="card usage-card" id="usage-models" aria-labelledby="usage-models-title">
    <div class="usage-card-head"><h2 id="usage-models-title">${esc(t('usage.topModels'))}</h2></div>${body}</section>`;
}

// Latency bands: first token good below 10 s, then 30 s and 60 s; the whole
// request good below 60 s, then 180 s and 300 s.
export function band(ms, first) {
  const s = ms / 1000;
  const [warn, slow, bad] = first ? [10, 30, 60] : [60, 180, 300];
  if (s >= bad) return 'bad';
  if (s >= slow) return 'slow';
  if (s >= warn) return 'warn';
  return 'good';
}

function latency(r) {
  if (!r.duration_ms) return '';
  let out = `<span class="lat lat-${band(r.duration_ms, false)}">${esc(duration(r.duration_ms / 1000))}</span>`;
  if (r.first_token_ms !== null && r.first_token_ms !== undefined) {
    out += `<span class="lat lat-${band(r.first_token_ms, true)}">${esc(t('usage.firstToken', { val: duration(r.first_token_ms / 1000) }))}</span>`;
  }
  return `<div class="latency">${out}</div>`;
}

function requestsCard() {
  const link = `<li class="usage-row site-link"><button type="button" class="link" data-action="usage-site">${esc(t('usage.viewAllOnSite'))}${icon('external')}</button></li>`;
  let body;
  if (u.errors.requests) body = failLine(t('common.readingFailed', { error: failureText(u.errors.requests) })) + `<ul class="usage-list">${link}</ul>`;
  else if (!u.requests) body = loadingLine();
  else if (!u.requests.length) body = `<p class="usage-empty">${esc(t('usage.noRequests', { days: DAYS }))}</p><ul class="usage-list">${link}</ul>`;
  else {
    body = `<ul class="usage-list requests">${u.requests.map((r) => {
      const tk = (Number(r.input_tokens) || 0) + (Number(r.output_tokens) || 0) + (Number(r.cache_creation_tokens) || 0) + (Number(r.cache_read_tokens) || 0);
      return `<li class="usage-row" data-request="${esc(r.id)}">
        <span class="mark">${vendorMark(vendorOf(r.model))}</span>
        <div class="main">
          <div class="name">${esc(r.model)}</div>
          <div class="sub">${esc(tk > 0 ? t('usage.recentSub', { ago: agoText(r.created_at), tokens: tokenText(tk) }) : [agoText(r.created_at), unitNote(r.model)].filter(Boolean).join(' · '))}</div>
          ${latency(r)}
        </div>
        <span class="amount">${esc(money(r.actual_cost))}</span>
      </li>`;
    }).join('')}${link}</ul>`;
  }
  return `<section class="card usage-card" id="usage-requests" aria-labelledby="usage-requests-title">
    <div class="usage-card-head"><h2 id="usage-requests-title">${esc(t('usage.recentRequests'))}</h2></div>${body}</section>`;
}

export function view() {
  if (!u) queueMicrotask(() => { if (!u && state.phase === 'app' && state.screen === 'usage') load(); });
  if (!u) return `<div class="usage" id="usage-page">${loadingLine()}</div>`;
  // Every piece and the per-model split are in (tests and screenshots wait for this).
  const ready = u.pending === 0 && u.splitting !== true;
  return `<div class="usage" id="usage-page" data-ready="${ready ? 'yes' : 'no'}">
    <div class="usage-head">
      <div>
        <h1 class="page-title">${esc(t('usage.title'))}</h1>
        <p class="page-lede">${esc(t('usage.lede'))}</p>
      </div>
      <button type="button" class="btn primary" data-nav="wallet">${icon('plus')}<span>${esc(t('nav.wallet'))}</span></button>
    </div>
    ${kpis()}
    ${chartCard()}
    <div class="usage-cols">${modelsCard()}${requestsCard()}</div>
  </div>`;
}

export const actions = {
  'usage-measure': (el) => {
    if (!MEASURES.includes(el.dataset.kind) || measure === el.dataset.kind) return;
    measure = el.dataset.kind;
    redraw();
  },
  'usage-expand': () => {
    if (!u) return;
    u.expanded = !u.expanded;
    redraw();
  },
  'usage-site': () => open('site-usage'),
  'usage-day': (el) => showPanel(el),
};

export const page = { view, actions, reloadIfOlder, reset, load };
