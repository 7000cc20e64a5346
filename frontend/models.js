// A channel's models panel (which models go into Magpie, with the site's and
// the vendors' prices), the saving badge of a channel and the pricing guide.
import { t, colon, fxSource } from './i18n.js';
import { state, call, esc, icon, showToast, say, usd, rmb, yen } from './base.js';
import { registerPage, render, showDialog } from './app.js';

const FIRST_ROWS = 6;
const SEARCH_FROM = 9;  // a search box once the list has more than 8 models

const snap = () => state.snap || {};
const pricing = () => snap().pricing || null;
const groupBy = (id) => (snap().groups || []).find((g) => g.id === id) || null;

let connectHook = null;
// The connect page hands over how a channel is connected to Magpie.
export function setConnect(fn) { connectHook = fn; }

// ---- Saving -----------------------------------------------------------------

// Whole percent of a fraction; a saving short of 100 % never shows as 100.
export function pct(v) {
  let p = Math.round(Number((Math.abs(v) * 100).toFixed(9)));
  if (v > 0 && v < 1 && p === 100) p = 99;
  return p;
}

// The badge of a saving ({ low, high }): { text, dearer }, or null without one.
// It says what the numbers mean ("Save 85%", "10% dearer"), never a bare sign;
// in the price table's Savings column (short) a saving is just its percent.
export function savingBadge(s, short = false) {
  if (!s || typeof s.high !== 'number' || !Number.isFinite(s.high)) return null;
  if (s.high <= 0) return { text: pct(s.high) === 0 ? t('models.noSaving') : t('models.dearer', { pct: pct(s.high) }), dearer: true };
  const low = Number(s.low) || 0;
  if (low > 0 && pct(s.high) - pct(low) >= 1) return { text: t('models.saveRange', { low: pct(low), high: pct(s.high) }), dearer: false };
  return { text: t(short ? 'models.saveShort' : 'models.save', { pct: pct(s.high) }), dearer: false };
}

const round4 = (n) => String(Math.round(Number(n) * 10000) / 10000);

// The arithmetic behind a saving, for the badge's tooltip: the site price is
// the official one times the rate in balance dollars, bought at the top-up
// ratio, against the official price in yuan at the exchange rate.
export function savingTip(s, note = pricing()) {
  if (!s || !note) return '';
  const rate = round4(s.rate);
  const gap = round4(Number(note.top_up) * Number(note.usd_cny));
  const share = `${((1 - s.high) * 100).toFixed(1)}%`;
  const paid = `${rate} ÷ ${gap} = ${share}` + (s.estimated ? t('connect.saving.estimated') : '');
  return t('connect.saving.tip', { rate, topUp: round4(note.top_up), fx: round4(note.usd_cny), paid });
}

export function badgeHTML(g) {
  const b = savingBadge(g.saving);
  if (!b) return '';
  return `<span class="saving${b.dearer ? ' dearer' : ''}" title="${esc(savingTip(g.saving))}">${esc(b.text)}</span>`;
}

// ---- Prices -----------------------------------------------------------------

const UNITS = { 张: 'models.unit.image', 秒: 'models.unit.second', 次: 'models.unit.call' };
function unitText(unit) { return UNITS[unit] ? t(UNITS[unit]) : t('models.unit.other', { unit }); }
function noteText(note) { return note === '未写时长按 8 秒计' ? t('models.videoNote') : note; }

// A token price is a pair: input / output per 1M tokens.
const pair = (fmt, a, b) => `${fmt(a)} / ${fmt(b)}`;
const pairTip = (fmt, a, b) => t('models.inOutTip', { in: fmt(a), out: fmt(b) });

const isPerCall = (price) => !!price && (typeof price.site_call === 'number' || (Array.isArray(price.each) && price.each.length > 0));

// The cells of one model's price: official, rate, site, official in yuan,
// saving; a per-call price also gives its unit ("per image", "per second").
export function priceCells(price, g, note = pricing()) {
  const fx = note ? Number(note.usd_cny) : 0;
  const topUp = note ? Number(note.top_up) : 0;
  const empty = { official: '—', rate: '—', site: '—', fx: '—', saving: '—', cache: '', cacheTip: '', unit: '', tips: {} };
  if (!price) return empty;
  const out = { ...empty, tips: {} };
  const hasOfficial = typeof price.official_in === 'number' && typeof price.official_out === 'number';
  if (isPerCall(price)) {
    const each = Array.isArray(price.each) && price.each.length ? price.each : [{ tier: '', site: price.site_call }];
    out.unit = unitText(price.unit);
    out.site = each.map((e) => `${e.tier ? e.tier + ' ' : ''}${yen(e.site)}`).join(' · ');
    // The tier labels are the site's own words ("720P", "高清 1536x1024").
    out.siteHTML = each.map((e) => `${e.tier ? `<bdi data-site>${esc(e.tier)}</bdi> ` : ''}${esc(yen(e.site))}`).join(' · ');
    if (typeof price.official_call === 'number') {
      out.official = usd(price.official_call);
      if (fx > 0) {
        out.fx = yen(price.official_call * fx);
        const b = savingBadge({ high: 1 - Number(price.site_call) / (price.official_call * fx) }, true);
        if (b) out.saving = b.text;
      }
    }
    if (price.rate) out.rate = `×${Number(price.rate).toFixed(2)}`;
    return out;
  }
  out.site = pair(yen, price.site_in, price.site_out);
  out.tips.site = pairTip(yen, price.site_in, price.site_out);
  if (hasOfficial) {
    out.official = pair(usd, price.official_in, price.official_out);
    out.tips.official = pairTip(usd, price.official_in, price.official_out);
    if (price.official_in > 0 && topUp > 0) out.rate = `×${(price.site_in * topUp / price.official_in).toFixed(2)}`;
    if (fx > 0) {
      out.fx = pair(yen, price.official_in * fx, price.official_out * fx);
      out.tips.fx = pairTip(yen, price.official_in * fx, price.official_out * fx);
      const off = (price.official_in + price.official_out) * fx;
      if (off > 0) {
        const b = savingBadge({ high: 1 - (price.site_in + price.site_out) / off }, true);
        if (b) out.saving = b.text;
      }
    }
  }
  if (out.rate === '—' && g && g.saving && typeof g.saving.rate === 'number') out.rate = `×${Number(g.saving.rate).toFixed(2)}`;
  const cache = [];
  if (typeof price.site_cache_read === 'number') cache.push(t('models.cacheRead', { price: yen(price.site_cache_read) }));
  if (typeof price.site_cache_write === 'number') cache.push(t('models.cacheWrite', { price: yen(price.site_cache_write) }));
  out.cache = cache.join(' · ');
  if (typeof price.site_cache_write_1h === 'number') out.cacheTip = t('models.cacheWriteHour', { price: yen(price.site_cache_write_1h) });
  return out;
}

function tierTag(price) {
  if (!price || !price.tier) return '';
  const longer = (price.longer || []).map((x) => `${x.tier}${colon()}${pair(yen, x.site_in, x.site_out)}`);
  const basis = /excess|above|over|marginal/i.test(price.basis || '') ? t('models.tierAbove') : t('models.tierWhole');
  const tip = longer.length ? `${longer.join('\n')}\n${basis}` : basis;
  return `<span class="tier" title="${esc(tip)}">${esc(price.tier)}</span>`;
}

// ---- Panel state ------------------------------------------------------------

function panelOf(gid) { return state.models[gid] || null; }

const sameSet = (a, b) => a.size === b.size && [...a].every((x) => b.has(x));

function importedGroup(g) {
  const rec = (state.results.work || {})[g.id];
  if (rec && rec.error) return !!g.imported;
  return !!(g.imported || (rec && rec.conn && rec.conn.imported && rec.conn.models_ready));
}

export async function load(gid) {
  const keep = panelOf(gid);
  const p = { loading: true, error: '', needsKey: false, plaza: false, list: [], off: new Set(), stored: new Set(), search: keep ? keep.search : '', all: keep ? keep.all : false, saving: false };
  state.models[gid] = p;
  if (state.screen === 'connect') render(false, true);
  try {
    const answer = await call('GET', `/local/models?group_id=${encodeURIComponent(gid)}`);
    p.needsKey = !!(answer && answer.needs_key);
    p.plaza = !!(answer && answer.plaza);
    p.list = (answer && Array.isArray(answer.models)) ? answer.models : [];
    p.off = new Set(p.list.filter((m) => !m.on).map((m) => m.id));
    p.stored = new Set(p.off);
  } catch (e) {
    p.error = e.message;
  }
  p.loading = false;
  if (state.models[gid] === p && state.screen === 'connect') render(false, true);
}

export function forget(gid) {
  if (!state.open[gid]) delete state.models[gid];
}

// Stores a changed choice of the open panel before the channel is imported;
// false when that failed (shown as a toast).
export async function keepChoice(gid) {
  const p = panelOf(gid);
  if (!p || p.loading || p.error || !p.list.length || sameSet(p.off, p.stored)) return true;
  const off = p.list.map((m) => m.id).filter((id) => p.off.has(id));
  p.saving = true;
  try {
    await call('POST', '/local/models', { group_id: gid, off });
    p.stored = new Set(off);
    return true;
  } catch (e) {
    showToast(e.message);
    return false;
  } finally {
    p.saving = false;
  }
}

function matching(p) {
  const q = p.search.trim().toLowerCase();
  return q ? p.list.filter((m) => m.id.toLowerCase().includes(q)) : p.list;
}

// ---- Panel ------------------------------------------------------------------

function priceHead(full) {
  const note = pricing();
  const cols = full
    ? [[t('models.col.official'), ''], [t('models.col.rate'), t('models.col.rateHint')], [t('models.col.site'), t('models.col.siteHint', { topUp: round4(note.top_up) })],
      [t('models.col.fx'), t('models.col.fxHint', { fx: round4(note.usd_cny) })], [t('models.col.saving'), t('models.col.savingHint')]]
    : [[t('models.col.official'), ''], [t('models.col.site'), '']];
  return `<div class="m-row m-head" aria-hidden="true"><span>${esc(t('models.col.model'))}</span>${cols.map(([label, hint]) => `<span>${esc(label)}${hint ? ` <small>${esc(hint)}</small>` : ''}</span>`).join('')}</div>`;
}

function modelRow(g, m, i, full) {
  const p = panelOf(g.id);
  const c = priceCells(m.price, g);
  const id = `m-${g.id}-${i}`;
  const cells = full
    ? [[c.official, c.tips.official], [c.rate, ''], [c.site, c.tips.site, c.siteHTML], [c.fx, c.tips.fx], [c.saving, '']]
    : [[c.official, c.tips.official], [c.site, c.tips.site, c.siteHTML]];
  const note = m.price && m.price.note ? `<span class="m-note">${esc(noteText(m.price.note))}</span>` : '';
  // A per-call model says what one unit is; its cells are then plain amounts.
  const unit = c.unit ? `<span class="tier m-unit">${esc(c.unit)}</span>` : '';
  const cache = c.cache ? `<span class="m-cache"${c.cacheTip ? ` title="${esc(c.cacheTip)}"` : ''}>${esc(c.cache)}</span>` : '';
  return `<label class="m-row" for="${id}"><span class="m-id"><input type="checkbox" id="${id}" data-model-check data-group="${g.id}" data-model="${esc(m.id)}"${p.off.has(m.id) ? '' : ' checked'}>
    <span class="m-name">${esc(m.id)}</span>${tierTag(m.price)}${unit}${note}</span>${cells.map(([x, tip, html], j) => `<span class="m-cell${j === cells.length - 1 && full ? ' m-saving' : ''}"${tip ? ` title="${esc(tip)}"` : ''}>${html || esc(x)}${j === (full ? 2 : 1) ? cache : ''}</span>`).join('')}</label>`;
}

export function panel(g) {
  const p = panelOf(g.id);
  const head = `<div class="models-panel" id="models-${g.id}" role="region" aria-label="${esc(t('models.panelLabel', { group: g.name }))}">`;
  if (!p || p.loading) return `${head}<p class="m-status">${icon('spinner')}${esc(t('models.loading'))}</p></div>`;
  if (p.error) {
    return `${head}<p class="m-status error">${esc(p.error)}</p><button type="button" class="btn" data-action="models-retry" data-group="${g.id}">${esc(t('common.retry'))}</button></div>`;
  }
  if (p.needsKey || !p.list.length) return `${head}<p class="m-status">${esc(t('models.needsKey'))}</p></div>`;
  const selected = p.list.filter((m) => !p.off.has(m.id)).length;
  const shownAll = matching(p);
  const searching = !!p.search.trim();
  const rows = searching || p.all ? shownAll : shownAll.slice(0, FIRST_ROWS);
  const full = !!pricing() && p.list.some((m) => m.price);
  const search = p.list.length >= SEARCH_FROM
    ? `<input type="search" class="input m-search" id="models-search-${g.id}" data-models-search data-group="${g.id}" placeholder="${esc(t('models.search'))}" aria-label="${esc(t('models.search'))}" value="${esc(p.search)}">` : '';
  const more = !searching && !p.all && shownAll.length > FIRST_ROWS
    ? `<button type="button" class="btn ghost m-more" data-action="models-show-all" data-group="${g.id}">${esc(t('models.showAll', { count: shownAll.length }))}</button>` : '';
  const differs = !sameSet(p.off, p.stored);
  const imported = importedGroup(g);
  let apply = '';
  if (differs || selected === 0) {
    const hint = selected === 0 ? t('models.hintNone') : imported ? t('models.hintReimport') : t('models.hintOnImport');
    const busy = !!(state.busy && state.busy.group === g.id) || p.saving;
    apply = `<div class="m-apply"><span class="hint">${esc(hint)}</span><button type="button" class="btn primary" data-action="models-apply" data-group="${g.id}"${selected === 0 || busy ? ' disabled' : ''}>${esc(imported ? t('models.apply') : t('models.importSelected'))}</button></div>`;
  }
  return `${head}
    <div class="m-top"><p class="m-note-line">${esc(p.plaza ? t('models.notePlaza') : t('models.note'))}</p>
      <span class="m-count" aria-live="polite">${esc(t('models.count', { selected, total: p.list.length }))}</span></div>
    <div class="m-tools"><span class="hint">${esc(t('models.unitTokens'))} · ${esc(t('models.unitItems'))}</span><div class="header-spacer"></div>${search}
      <button type="button" class="btn ghost" data-action="models-all" data-group="${g.id}">${esc(t('models.selectAll'))}</button>
      <button type="button" class="btn ghost" data-action="models-clear" data-group="${g.id}">${esc(t('models.clear'))}</button></div>
    <div class="m-table${full ? ' full' : ''}">${priceHead(full)}${rows.map((m, i) => modelRow(g, m, p.list.indexOf(m), full)).join('')}</div>
    ${rows.length ? '' : `<p class="m-status">${esc(t('models.noMatch'))}</p>`}${more}
    ${full ? `<p class="hint m-rate-note">${esc(rateNote())}</p>` : ''}${apply}</div>`;
}

// ---- Pricing guide ----------------------------------------------------------

// A sentence of ours around a name the site chose (a channel's name): the
// name is marked as the site's own text, never translated or mixed in.
function aroundSiteName(key, name, params = {}) {
  const slot = '\u0000';
  return esc(t(key, { ...params, group: slot })).replace(slot, `<bdi data-site>${esc(name)}</bdi>`);
}

// What the multiplier means, with the top-up ratio when it is known.
function rateNote(note = pricing()) {
  const topUp = note ? Number(note.top_up) : 0;
  return t('models.rateNote', { topUp: topUp > 0 ? round4(topUp) : '?' });
}

function pricingGuide() {
  const note = pricing();
  if (!note) return;
  const fx = Number(note.usd_cny);
  const topUp = Number(note.top_up);
  const gs = (snap().groups || []).filter((g) => g.saving);
  const example = gs.find((g) => !g.saving.estimated) || gs[0];
  const lines = [];
  lines.push(`<p>${esc(t('pricing.fx', { fx: round4(fx), source: fxSource(note.fx_source || ''), date: note.fx_date ? ` · ${note.fx_date}` : '' }))}</p>`);
  if (example) {
    const rate = Number(example.saving.rate);
    const balance = 20 * rate;
    const yuanPaid = topUp > 0 ? balance / topUp : 0;
    const official = 20 * fx;
    const share = official > 0 ? yuanPaid / official : 0;
    lines.push(`<div class="pricing-example"><h3>${aroundSiteName('pricing.example', example.name)}</h3><ol>
      <li>${esc(t('pricing.balance', { rate: round4(rate), balance: usd(balance) }))}</li>
      <li>${esc(t('pricing.paid', { yuan: rmb(yuanPaid), topUp: round4(topUp) }))}</li>
      <li>${esc(t('pricing.official', { fx: round4(fx), official: rmb(official) }))}</li>
      <li>${esc(t('pricing.share', { share: `${(share * 100).toFixed(1)}%`, saving: `${((1 - share) * 100).toFixed(1)}%` }))}</li></ol></div>`);
  }
  lines.push(`<p class="hint">${esc(rateNote(note))}</p>`);
  lines.push(`<p class="hint">${esc(t('pricing.perMillion'))}</p>`);
  if (!note.plaza) lines.push(`<p class="hint">${esc(t('pricing.plazaOff'))}</p>`);
  if (gs.length) {
    lines.push(`<h3>${esc(t('pricing.groups'))}</h3><ul class="pricing-groups">${gs.map((g) => {
      const b = savingBadge(g.saving);
      return `<li><span data-site>${esc(g.name)}</span><span>×${esc(round4(g.saving.rate))}</span><span class="saving${b && b.dearer ? ' dearer' : ''}">${esc(b ? b.text : '')}</span></li>`;
    }).join('')}</ul>`);
  }
  showDialog(t('pricing.title'), lines.join(''), `<button type="button" class="btn primary" data-action="close-dialog">${esc(t('common.gotIt'))}</button>`);
}

// ---- Actions and input ------------------------------------------------------

const gidOf = (el) => Number(el.dataset.group) || 0;

function setAll(gid, on) {
  const p = panelOf(gid);
  if (!p || p.loading) return;
  for (const m of matching(p)) {
    if (on) p.off.delete(m.id);
    else p.off.add(m.id);
  }
  render(false, true);
  say(t('models.count', { selected: p.list.filter((m) => !p.off.has(m.id)).length, total: p.list.length }));
}

const actions = {
  'models-toggle': (el) => {
    const gid = gidOf(el);
    state.open = { ...state.open, [gid]: !state.open[gid] };
    if (state.open[gid] && !panelOf(gid)) load(gid);
    else render(false, true);
  },
  'models-retry': (el) => load(gidOf(el)),
  'models-all': (el) => setAll(gidOf(el), true),
  'models-clear': (el) => setAll(gidOf(el), false),
  'models-show-all': (el) => {
    const p = panelOf(gidOf(el));
    if (!p) return;
    p.all = true;
    render(false, true);
    const first = document.querySelector(`#models-${gidOf(el)} [data-model-check]`);
    if (first) first.focus();
  },
  'models-apply': async (el) => {
    const gid = gidOf(el);
    if (!(await keepChoice(gid))) return;
    render(false, true);
    if (connectHook) await connectHook(gid);
  },
  'pricing-guide': () => pricingGuide(),
};

function input(e) {
  const el = e.target;
  if (!el || !el.dataset) return false;
  if ('modelsSearch' in el.dataset) {
    const p = panelOf(gidOf(el));
    if (!p) return true;
    p.search = el.value;
    render(false, true);
    return true;
  }
  if ('modelCheck' in el.dataset) {
    const p = panelOf(gidOf(el));
    if (!p) return true;
    if (el.checked) p.off.delete(el.dataset.model);
    else p.off.add(el.dataset.model);
    render(false, true);
    return true;
  }
  return false;
}

export const page = { actions, input };
registerPage('models', page);
