// The connect page, the program's main screen: the billing groups ("channels")
// with the ways each can be connected, one connect at a time with its result
// lines, Connect all with its plan and summary, the install notices, the
// Cherry Studio hand-off with its link watch and picture guide.
import { t, colon, list } from './i18n.js';
import {
  state, call, esc, icon, usd, say, logo, statusLabel, failureText, wag, workDone,
} from './base.js';
import { registerPage, render, refresh, showDialog, closeDialog } from './app.js';
import * as installs from './installs.js';
import * as models from './models.js';
import * as draw from './draw.js';
import { localTools } from './tools.js';

const KINDS = ['work', 'image', 'draw'];
const APP_OF = { work: 'Magpie', draw: 'Magpie Image', image: 'Cherry Studio' };
const VENDOR = { anthropic: 'anthropic', openai: 'openai', gemini: 'gemini', antigravity: 'gemini', grok: 'grok' };
const FAMILY = { claude: ['anthropic'], gpt: ['openai'], gemini: ['gemini', 'antigravity'], grok: ['grok'] };
const WATCH_MS = 12000;
const WATCH_MAX_MS = 15 * 60 * 1000;
const GUIDE_STEPS = 6;

// ---- Reading the snapshot ---------------------------------------------------

const snap = () => state.snap || {};
const groups = () => (Array.isArray(snap().groups) ? snap().groups : []);
const engine = () => snap().engine || {};
const cherry = () => snap().cherry || {};
const image = () => snap().magpie_image || {};
const groupBy = (id) => groups().find((g) => g.id === id) || null;
export const offers = (g, kind) => !!g && Array.isArray(g.import_targets) && g.import_targets.includes(kind);
const magpieReady = () => !!(engine().installed && engine().ready);
const cherryReady = () => !!(cherry().installed && !cherry().error);
const outdated = () => image().outdated || null;
export function kindReady(kind) { return kind === 'image' ? true : magpieReady(); }

function result(kind, gid) { return (state.results[kind] || {})[gid] || null; }
function setResult(kind, gid, rec) {
  state.results[kind] = { ...(state.results[kind] || {}), [gid]: rec };
}
const failed = (rec) => !!(rec && rec.error);
const workDoneFor = (g) => {
  const rec = result('work', g.id);
  if (failed(rec)) return false;
  return !!(g.imported || (rec && rec.conn && rec.conn.imported && rec.conn.models_ready));
};
function linkOf(gid) { return (snap().image_links || []).find((l) => l.group_id === gid) || null; }
const linked = (gid) => { const l = linkOf(gid); return !!(l && l.last_used_at); };
function opened(gid) {
  const rec = result('image', gid);
  return !!((rec && !rec.error && rec.conn && rec.conn.opened) || linkOf(gid));
}
const drawsFor = (gid) => image().group_id === gid && !!image().model;
const modelName = (m) => String(m || '').replace(/^[^/]*\//, '');

// ---- Group rows -------------------------------------------------------------

function vendorMark(g) {
  const v = VENDOR[g.platform];
  if (v) return logo(v, 'logo vendor');
  const onlyImage = Array.isArray(g.import_targets) && g.import_targets.length === 1 && g.import_targets[0] === 'image';
  return icon(onlyImage ? 'picture' : 'layers', 'logo vendor generic');
}

// Each offered kind's state: { text, tone } or null.
function kindState(g, kind) {
  if (state.busy && state.busy.group === g.id && state.busy.kind === kind) return { text: t(`connect.kind.${kind}.busyLine`), tone: 'amber' };
  const rec = result(kind, g.id);
  if (failed(rec)) return { text: `${APP_OF[kind]}${colon()}${t(`connect.kind.${kind}.failed`)}`, tone: 'red' };
  if (kind === 'work' && workDoneFor(g)) return { text: t('connect.kind.work.done'), tone: 'green' };
  if (kind === 'draw' && drawsFor(g.id)) return { text: t('connect.kind.draw.line', { model: modelName(image().model) }), tone: 'green' };
  if (kind === 'image') {
    if (linked(g.id)) return { text: t('connect.kind.image.linked'), tone: 'green' };
    if (opened(g.id)) return { text: t('connect.kind.image.done'), tone: 'amber' };
  }
  return null;
}

function kindDone(g, kind) {
  if (kind === 'work') return workDoneFor(g);
  if (kind === 'draw') return drawsFor(g.id);
  return opened(g.id);
}

function statusLine(g) {
  const kinds = KINDS.filter((k) => offers(g, k));
  const states = kinds.map((k) => kindState(g, k)).filter(Boolean);
  let text = states.map((s) => s.text).join(' · ') || t('connect.status.none');
  if (!g.saving && typeof g.rate_multiplier === 'number' && g.rate_multiplier !== 1) text += ` · ${t('connect.status.rate', { rate: g.rate_multiplier })}`;
  let dot = '';
  if (state.busy && state.busy.group === g.id) dot = 'amber';
  else for (const tone of ['red', 'green', 'amber']) if (states.some((s) => s.tone === tone)) { dot = tone; break; }
  return `<div class="g-status"><span class="dot${dot ? ' ' + dot : ''}" aria-hidden="true"></span><span>${esc(text)}</span></div>`;
}

function strip(g) {
  const m = snap().monitor;
  if (!m || !m.available) return '';
  const ch = (m.channels || []).find((c) => c.group_id === g.id);
  if (!ch) return '';
  const avail = typeof ch.availability === 'number' ? `${(Math.round(ch.availability * 10) / 10).toFixed(1)}%` : '—';
  const label = statusLabel(ch.status);
  const cells = (ch.cells || []).map((c) => `<i class="cell ${esc(c.status || 'none')}"></i>`).join('');
  const title = [label, m.range || '', avail].filter(Boolean).join(' · ');
  return `<div class="strip" title="${esc(title)}" role="img" aria-label="${esc(title)}"><span class="cells">${cells}</span><span class="strip-label">${esc(label)}</span><span class="strip-figure ${esc(ch.status || '')}">${esc(avail)}</span></div>`;
}

function kindButton(g, kind) {
  const busyHere = state.busy && state.busy.group === g.id && state.busy.kind === kind;
  const done = kindDone(g, kind);
  const label = busyHere ? t(`connect.kind.${kind}.busy`) : t(`connect.kind.${kind}.${done ? 'redo' : 'add'}`);
  const ready = kindReady(kind);
  const unavailable = !!state.busy && !busyHere;
  const lead = busyHere ? icon('spinner') : kind === 'image' ? logo('cherry', 'logo') : kind === 'draw' ? icon('picture') : logo('magpie', 'logo');
  const title = !ready ? t('connect.kind.notReady', { app: APP_OF[kind] === 'Magpie Image' ? 'Magpie' : APP_OF[kind] }) : t(`connect.kind.${kind}.does`);
  return `<button type="button" class="btn${done ? '' : ' primary'} kind-btn" data-action="connect-kind" data-group="${g.id}" data-kind="${kind}"${ready ? '' : ' disabled'}${unavailable || busyHere ? ' aria-disabled="true"' : ''} title="${esc(title)}">${lead}<span>${esc(label)}</span></button>`;
}

function groupRow(g) {
  const work = offers(g, 'work');
  const name = work
    ? `<button type="button" class="g-name link-like" data-action="models-toggle" data-group="${g.id}" aria-expanded="${state.open[g.id] ? 'true' : 'false'}" aria-controls="models-${g.id}">${esc(g.name)}${icon('chevron', state.open[g.id] ? 'turned' : '')}</button>`
    : `<span class="g-name">${esc(g.name)}</span>`;
  const buttons = KINDS.filter((k) => offers(g, k)).map((k) => kindButton(g, k)).join('');
  const waiting = state.cherryFor === g.id && (!cherryReady() || installs.installing('cherry') || installs.progressOf('cherry').state === 'failed')
    ? `<div class="row-notice">${installs.installNotice('cherry', cherry(), { where: 'row' })}</div>` : '';
  const panel = work && state.open[g.id] ? models.panel(g) : '';
  return `<li class="group-row" data-group-row="${g.id}">
    <div class="g-line">
      <span class="g-mark">${vendorMark(g)}</span>
      <div class="g-main"><div class="g-title">${name}${models.badgeHTML(g)}</div>${statusLine(g)}</div>
      <div class="g-side">${strip(g)}<div class="g-buttons">${buttons}</div></div>
    </div>${waiting}${panel}</li>`;
}

// ---- Result lines -----------------------------------------------------------

function toolRows(rows) {
  if (!Array.isArray(rows) || !rows.length) return '';
  return `<ul class="tool-results">${rows.map((r) => `<li class="${esc(r.status)}"><b>${esc(r.name || r.id)}</b>${colon()}${esc(toolOutcome(r))}</li>`).join('')}</ul>`;
}

function toolOutcome(r) {
  switch (r.status) {
    case 'configured': return r.model ? t('connect.tool.configured', { model: modelName(r.model) }) : t('connect.tool.configuredPlain');
    case 'already': return t('connect.tool.already');
    case 'added': return t('connect.tool.added', { model: modelName(r.model) });
    case 'skipped': return t('connect.tool.skipped') + (r.detail ? ` (${r.detail})` : '');
    case 'failed': return t('connect.tool.failed', { detail: r.detail || '' });
    default: return r.detail || r.status || '';
  }
}

// The result line of the work and image kinds; the draw kind has its own row.
function resultLine(kind) {
  const gid = state.last[kind];
  if (!gid) return '';
  const g = groupBy(gid);
  if (!g) return '';
  const rec = result(kind, gid);
  const busyHere = state.busy && state.busy.group === gid && state.busy.kind === kind;
  let body = '';
  let tone = '';
  if (busyHere) {
    tone = 'busy';
    body = `${icon('spinner')}<span>${esc(g.name)}${colon()}${esc(t(`connect.kind.${kind}.busyLine`))}</span>`;
  } else if (!rec) {
    return '';
  } else if (failed(rec)) {
    tone = 'error';
    const kept = rec.conn && rec.conn.key_created ? t('connect.result.keyKept') : '';
    const recreate = rec.keyMissing
      ? ` <button type="button" class="btn" data-action="connect-recreate" data-group="${gid}" data-kind="${kind}">${icon('redo')}${esc(t('connect.result.recreate'))}</button>` : '';
    body = `${icon('info')}<span>${esc(g.name)}${colon()}${esc(rec.error)}${esc(kept)}</span>${recreate}`;
  } else {
    tone = 'ok';
    let line = '';
    if (kind === 'work') line = t('connect.result.workDone');
    else line = linked(gid) ? t('connect.kind.image.linked') : t('connect.result.imageDone');
    const help = kind === 'image' && !linked(gid)
      ? ` <button type="button" class="btn ghost" data-action="cherry-guide">${icon('help')}${esc(t('connect.guide.open'))}</button>` : '';
    body = `${icon('check')}<span>${esc(g.name)}${colon()}${esc(line)}</span>${help}`;
  }
  const tools = rec && kind === 'work' && !busyHere ? toolRows(rec.conn && rec.conn.results) : '';
  const note = kind === 'work' && rec && !failed(rec) && !busyHere && rec.single && !rec.seen
    ? `<div class="note single-note" role="note">${icon('info')}<div class="note-body">${esc(t('connect.result.singleNote'))}<div class="note-actions"><button type="button" class="btn" data-action="connect-note-seen" data-group="${gid}" data-kind="work">${esc(t('common.gotIt'))}</button></div></div></div>`
    : '';
  return `<div class="result-line ${tone}" data-result="${kind}">${body}${tools}${note}</div>`;
}

// ---- Connect all ------------------------------------------------------------

function imageRank(g, first) {
  const ids = (g.abilities && g.abilities.image_models) || [];
  let best = Infinity;
  for (const id of ids) {
    const i = first.indexOf(id);
    if (i >= 0 && i < best) best = i;
  }
  return best;
}

// The steps Connect all would take now, in order.
export function plan() {
  const steps = [];
  const gs = groups();
  const pendingWork = gs.filter((g) => offers(g, 'work') && !workDoneFor(g));
  if (magpieReady()) {
    for (const g of pendingWork.filter((x) => x.allow_image_generation)) steps.push({ kind: 'work', group: g.id });
    for (const g of pendingWork.filter((x) => !x.allow_image_generation)) steps.push({ kind: 'work', group: g.id });
    const drawers = gs.filter((g) => offers(g, 'draw'));
    if (!image().model && !outdated() && drawers.length) {
      const first = image().first || [];
      let pick = drawers[0];
      for (const g of drawers) if (imageRank(g, first) < imageRank(pick, first)) pick = g;
      steps.push({ kind: 'draw', group: pick.id });
    }
  }
  if (cherryReady()) {
    for (const g of gs) if (offers(g, 'image') && !opened(g.id) && !linked(g.id)) steps.push({ kind: 'image', group: g.id });
  }
  if (magpieReady() && !pendingWork.length) {
    const wired = gs.find((g) => offers(g, 'work') && workDoneFor(g) && !g.allow_image_generation);
    const skipped = new Set((state.allDone && state.allDone.skippedTools) || []);
    const open = (snap().tools || []).some((r) => r.status === 'none' && !skipped.has(r.id));
    if (wired && open) steps.push({ kind: 'tools', group: wired.id });
  }
  return steps;
}

function allButton() {
  const steps = plan();
  let tip = t('connect.all.tip');
  let off = false;
  if (snap().partial) { off = true; tip = t('connect.all.tipPartial'); }
  else if (!engine().installed) { off = true; tip = t('connect.all.tipNoMagpie'); }
  else if (state.busy || state.all) { off = true; tip = t('connect.all.tipBusy'); }
  else if (!steps.length) { off = true; tip = t('connect.all.tipDone'); }
  const label = state.all ? t('connect.all.busy') : (!steps.length && !snap().partial && engine().installed ? t('connect.all.done') : t('connect.all.button'));
  return `<button type="button" class="btn primary" data-action="connect-all" id="connect-all"${off ? ' aria-disabled="true"' : ''} title="${esc(tip)}" aria-describedby="connect-all-tip">${state.all ? icon('spinner') : icon('layers')}<span>${esc(label)}</span></button><span id="connect-all-tip" class="visually-hidden">${esc(tip)}</span>`;
}

function fits(tool, platforms) {
  const fam = FAMILY[tool.family];
  if (!fam) return true;
  return fam.some((p) => platforms.includes(p));
}

// What the confirmation dialog tells before Connect all starts.
function planBody(steps) {
  const parts = [];
  const work = steps.filter((s) => s.kind === 'work').map((s) => groupBy(s.group));
  if (work.length) parts.push(t('connect.all.planImport', { count: work.length, list: list(work.map((g) => g.name)) }));
  const wiredGroups = steps.filter((s) => (s.kind === 'work' || s.kind === 'tools')).map((s) => groupBy(s.group)).filter((g) => !g.allow_image_generation);
  const tools = snap().tools || [];
  if (wiredGroups.length && tools.length) {
    const platforms = wiredGroups.map((g) => g.platform);
    const sw = [];
    const keep = [];
    const skip = [];
    for (const r of tools) {
      if (r.status === 'configured') continue;
      if (r.status === 'other') keep.push(r.name || r.id);
      else if (fits(r, platforms)) sw.push(r.name || r.id);
      else skip.push(r.name || r.id);
    }
    if (sw.length) parts.push(t('connect.all.planSwitch', { list: list(sw) }));
    if (keep.length) parts.push(t('connect.all.planKeep', { list: list(keep) }));
    if (skip.length) parts.push(t('connect.all.planSkip', { list: list(skip) }));
  } else {
    parts.push(t('connect.all.planNoTools'));
  }
  const draw = steps.find((s) => s.kind === 'draw');
  if (draw) parts.push(t('connect.all.planDraw', { group: groupBy(draw.group).name }));
  const windows = steps.filter((s) => s.kind === 'image').length;
  if (windows) parts.push(t('connect.all.planCherry', { count: windows }));
  return `<ul class="plan">${parts.map((p) => `<li>${esc(p)}</li>`).join('')}</ul>`;
}

function confirmAll() {
  if (state.busy || state.all) return;
  const steps = plan();
  if (!steps.length || snap().partial || !engine().installed) return;
  showDialog(t('connect.all.confirmTitle'), planBody(steps),
    `<button type="button" class="btn" data-action="close-dialog">${esc(t('common.cancel'))}</button>
     <button type="button" class="btn primary" data-action="connect-all-go">${esc(t('connect.all.confirm'))}</button>`);
}

const RANK = { configured: 3, already: 2, added: 1, skipped: 0, failed: 0 };

async function runAll() {
  closeDialog();
  const steps = plan();
  if (!steps.length || state.busy || state.all) return;
  state.all = true;
  state.allDone = null;
  wag();
  render(false, true);
  say(t('connect.all.started'));
  const summary = { imported: [], tools: {}, draw: '', windows: 0, failures: [], skippedTools: [] };
  for (const step of steps) {
    const g = groupBy(step.group);
    if (!g) continue;
    const kind = step.kind === 'tools' ? 'work' : step.kind;
    const out = await connect(g.id, kind, { wire: true, quiet: true, sure: true, inAll: true });
    if (out.ended) break;
    const rec = result(kind, g.id);
    if (!rec) continue;
    if (failed(rec)) { summary.failures.push(`${g.name}${colon()}${rec.error}`); continue; }
    if (kind === 'work' && step.kind === 'work') summary.imported.push(g.name);
    if (kind === 'draw') summary.draw = modelName(rec.conn && rec.conn.model);
    if (kind === 'image') summary.windows++;
    for (const r of (rec.conn && rec.conn.results) || []) {
      const was = summary.tools[r.id];
      // A later "already" never hides an earlier switch.
      if (!was || (RANK[r.status] || 0) >= (RANK[was.status] || 0) || was.status === 'failed') summary.tools[r.id] = r;
    }
  }
  summary.skippedTools = Object.values(summary.tools).filter((r) => r.status === 'skipped').map((r) => r.id);
  state.all = false;
  if (state.phase !== 'app') return;
  state.allDone = summary;
  if (Object.values(summary.tools).some((r) => r.status === 'configured' || r.status === 'already')) {
    for (const rec of Object.values(state.results.work || {})) if (rec) rec.seen = true;
  }
  await refresh();
  workDone();
  render(false, true);
  say(t('connect.all.finished', { count: summary.imported.length, failed: summary.failures.length }));
}

function summaryCard() {
  const s = state.allDone;
  if (!s) return '';
  const items = [];
  if (s.imported.length) items.push(`<li>${esc(t('connect.all.sumImported', { list: list(s.imported) }))}</li>`);
  for (const r of Object.values(s.tools)) items.push(`<li class="${esc(r.status)}"><b>${esc(r.name || r.id)}</b>${colon()}${esc(toolOutcome(r))}</li>`);
  if (s.draw) items.push(`<li>${esc(t('connect.all.sumDraw', { model: s.draw }))}</li>`);
  if (s.windows) items.push(`<li>${esc(t('connect.all.sumCherry', { count: s.windows }))}</li>`);
  for (const f of s.failures) items.push(`<li class="failed">${esc(f)}</li>`);
  if (!items.length) items.push(`<li>${esc(t('connect.all.sumNothing'))}</li>`);
  return `<div class="card summary" role="region" aria-labelledby="summary-title"><div class="summary-head"><h3 id="summary-title">${esc(t('connect.all.sumTitle'))}</h3>
    <button type="button" class="btn ghost icon-only" data-action="connect-all-dismiss" aria-label="${esc(t('common.close'))}" title="${esc(t('common.close'))}">${icon('close')}</button></div>
    <ul>${items.join('')}</ul></div>`;
}

// ---- Connecting one group ---------------------------------------------------

function askUpgrade(g) {
  const od = outdated() || {};
  const can = !!engine().installable;
  const bar = can
    ? `<button type="button" class="btn" data-action="close-dialog">${esc(t('common.cancel'))}</button>
       <button type="button" class="btn primary" data-action="connect-upgrade" data-group="${g.id}">${esc(t('connect.upgrade.go'))}</button>`
    : `<button type="button" class="btn" data-action="close-dialog">${esc(t('common.close'))}</button>
       <button type="button" class="btn primary" data-action="install-download" data-kind="magpie">${icon('external')}${esc(t('connect.install.downloadPage'))}</button>`;
  showDialog(t('connect.upgrade.title'), `<p>${esc(t('connect.upgrade.body', { have: od.have || '?', need: od.need || '?' }))}</p>`, bar);
}

function askReplace(g, model) {
  const now = groupBy(image().group_id);
  showDialog(t('connect.replace.title', { group: g.name }),
    `<p>${esc(t('connect.replace.body', { current: now ? now.name : modelName(image().model) }))}</p>`,
    `<button type="button" class="btn" data-action="close-dialog">${esc(t('common.cancel'))}</button>
     <button type="button" class="btn primary" data-action="connect-replace" data-group="${g.id}"${model ? ` data-model="${esc(model)}"` : ''}>${esc(t('connect.replace.go'))}</button>`);
}

function askRecreate(g, kind) {
  showDialog(t('connect.recreate.title'), `<p>${esc(t('connect.recreate.body', { group: g.name }))}</p>`,
    `<button type="button" class="btn" data-action="close-dialog">${esc(t('common.cancel'))}</button>
     <button type="button" class="btn primary" data-action="connect-recreate-go" data-group="${g.id}" data-kind="${kind}">${esc(t('connect.recreate.go'))}</button>`);
}

function focusRowNotice(gid) {
  const el = document.querySelector(`[data-group-row="${gid}"] .install-notice`);
  if (el) el.focus();
}

// Connects group gid by kind. opts: model, sure (a confirmed choice), wire
// (route tools too), quiet (inside Connect all), recreate. Resolves with
// { ended } when the session ended on the way.
export async function connect(gid, kind, opts = {}) {
  const g = groupBy(gid);
  if (!g || !offers(g, kind) || state.busy || !kindReady(kind)) return {};
  if (kind === 'draw' && outdated()) { askUpgrade(g); return {}; }
  if (kind === 'draw' && !opts.sure && image().group_id && image().group_id !== gid && image().model) { askReplace(g, opts.model); return {}; }
  if (kind === 'image' && !cherryReady()) {
    state.cherryFor = gid;
    render(false, true);
    focusRowNotice(gid);
    return {};
  }
  state.busy = { group: gid, kind };
  state.last[kind] = gid;
  wag();
  if (kind === 'work') {
    const saved = await models.keepChoice(gid);
    if (!saved) {
      state.busy = null;
      workDone();
      render(false, true);
      return {};
    }
  }
  render(false, true);
  say(t(`connect.say.start.${kind}`, { group: g.name }));
  let conn = null;
  let error = '';
  let code = '';
  try {
    if (kind === 'work') {
      conn = await call('POST', '/local/connect', { group_id: gid, connect_all: !!opts.wire && !g.allow_image_generation, ...(opts.recreate ? { recreate: true } : {}) });
    } else if (kind === 'image') {
      conn = await call('POST', '/local/import', { group_id: gid, ...(opts.recreate ? { recreate: true } : {}) });
    } else {
      conn = await call('POST', '/local/draw', { action: 'connect', group_id: gid, ...(opts.model ? { model: opts.model } : {}), ...(opts.recreate ? { recreate: true } : {}) });
    }
  } catch (e) {
    conn = e.data && typeof e.data === 'object' ? e.data : null;
    error = e.message;
    code = e.code || '';
  }
  state.busy = null;
  if (code === 'login_required') {
    await refresh();
    render(true);
    return { ended: true };
  }
  setResult(kind, gid, { conn, error, keyMissing: code === 'key_missing', single: kind === 'work' && !opts.inAll, seen: false });
  if (kind === 'draw') {
    state.sketch = null;
    state.drawUndone = null;
    const work = result('work', gid);
    if (!error && conn && conn.imported && conn.models_ready && !(work && !work.error && work.conn && work.conn.imported && work.conn.models_ready)) {
      setResult('work', gid, { conn, error: '', keyMissing: false, single: false, seen: true });
    }
  }
  if (kind !== 'image') models.forget(gid);
  if (!opts.inAll) await refresh();
  if (!opts.inAll) workDone();
  render(false, true);
  if (error) {
    say(`${t(`connect.say.failed.${kind}`)}${colon()}${error}`);
  } else if (kind === 'work') say(t('connect.say.done.work'));
  else if (kind === 'draw') say(t('connect.say.done.draw', { model: modelName(conn && conn.model) }));
  else say(t('connect.say.done.image'));
  if (kind === 'image' && !error && conn && conn.opened && !linked(gid)) watchLinks();
  if (kind !== 'image' && state.open[gid]) models.load(gid);
  if (code === 'key_missing' && !opts.inAll) askRecreate(g, kind);
  return {};
}

// ---- Cherry Studio link watch -----------------------------------------------

const watch = { timer: 0, until: 0, running: false };

function watchedGroups() { return groups().filter((g) => opened(g.id)).map((g) => g.id); }

function watchLinks() {
  watch.until = Date.now() + WATCH_MAX_MS;
  if (!watch.timer) watch.timer = setTimeout(checkLinks, WATCH_MS);
}

async function checkLinks() {
  watch.timer = 0;
  if (Date.now() > watch.until || state.phase !== 'app') return;
  if (document.visibilityState !== 'visible') return;  // picked up again when visible
  if (watch.running) return;
  watch.running = true;
  let links = null;
  try {
    links = await call('GET', '/local/image-links');
  } catch { /* retried at the next tick */ }
  watch.running = false;
  if (Array.isArray(links)) {
    const before = new Set(groups().filter((g) => linked(g.id)).map((g) => g.id));
    if (state.snap) state.snap.image_links = links;
    const now = groups().filter((g) => linked(g.id) && !before.has(g.id));
    for (const g of now) say(t('connect.say.linked', { group: g.name }));
    if (now.length && state.screen === 'connect') render(false, true);
    if (watchedGroups().every((id) => linked(id))) return;
  }
  if (Date.now() < watch.until) watch.timer = setTimeout(checkLinks, WATCH_MS);
}

document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible' && watch.until > Date.now() && !watch.running) {
    clearTimeout(watch.timer);
    watch.timer = 0;
    checkLinks();
  }
});

// ---- Cherry Studio guide ----------------------------------------------------

let guideStep = 1;

function darkScheme() {
  const forced = document.documentElement.dataset.theme;
  if (forced) return forced === 'dark';
  return !!(window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches);
}

export function showCherryGuide(step = 1) {
  const version = String(cherry().version || '');
  if (version.startsWith('1.')) {
    const steps = Array.from({ length: GUIDE_STEPS }, (_, i) => `<li>${esc(t(`connect.guide.step${i + 1}`))}</li>`).join('');
    showDialog(t('connect.guide.title'), `<ol class="guide-steps">${steps}</ol>`,
      `<button type="button" class="btn primary" data-action="close-dialog">${esc(t('common.gotIt'))}</button>`);
    return;
  }
  guideStep = Math.max(1, Math.min(GUIDE_STEPS, step));
  const theme = darkScheme() ? 'dark' : 'light';
  const text = t(`connect.guide.step${guideStep}`);
  const dots = Array.from({ length: GUIDE_STEPS }, (_, i) => `<span class="guide-dot${i + 1 === guideStep ? ' on' : ''}"></span>`).join('');
  const body = `<figure class="guide-figure"><img src="/guide/cherry-${guideStep}-${theme}.webp" alt="${esc(text)}" width="640" height="400">
    <figcaption>${esc(text)}</figcaption></figure>
    <div class="guide-nav"><div class="guide-dots" aria-hidden="true">${dots}</div><span class="guide-count" aria-live="polite">${guideStep}/${GUIDE_STEPS}</span></div>`;
  const bar = `<button type="button" class="btn" data-action="guide-prev"${guideStep === 1 ? ' disabled' : ''}>${esc(t('common.prev'))}</button>
    ${guideStep === GUIDE_STEPS
    ? `<button type="button" class="btn primary" data-action="close-dialog">${esc(t('common.done'))}</button>`
    : `<button type="button" class="btn primary" data-action="guide-next">${esc(t('common.next'))}</button>`}`;
  showDialog(t('connect.guide.title'), body, bar);
  document.getElementById('dialog').classList.add('guide');
}

function guideMove(by) {
  showCherryGuide(guideStep + by);
  const next = document.querySelector(by > 0 ? '[data-action="guide-next"]' : '[data-action="guide-prev"]');
  const target = next && !next.disabled ? next : document.querySelector('.dialog-bar .btn.primary');
  if (target) target.focus();
}

// ---- Page layout ------------------------------------------------------------

function problemNotice() {
  if (!state.problem) return '';
  const title = !groups().length ? t('connect.problem.none') : state.stale ? t('connect.problem.stale') : t('connect.problem.some');
  const text = state.problemFailure ? failureText(state.problemFailure) : state.problem;
  return `<div class="note ${state.stale || groups().length ? 'warn' : 'error'}" role="alert">${icon('info')}<div class="note-body"><div class="notice-title">${esc(title)}</div><p class="notice-text">${esc(text)}</p>
    <div class="note-actions"><button type="button" class="btn" data-action="connect-retry">${icon('redo')}${esc(t('common.retry'))}</button></div></div></div>`;
}

function lowBalance() {
  const u = snap().user || {};
  if (!snap().signed_in || typeof u.balance !== 'number' || u.balance >= 1) return '';
  return `<div class="note warn low-balance" role="status">${icon('info')}<div class="note-body">${esc(t('connect.lowBalance', { balance: usd(u.balance) }))}
    <div class="note-actions"><button type="button" class="btn primary" data-nav="wallet">${esc(t('connect.topUp'))}</button></div></div></div>`;
}

function legend(kinds) {
  const marks = { work: logo('magpie'), draw: icon('picture', 'logo'), image: logo('cherry') };
  return `<ul class="legend">${kinds.map((k) => `<li>${marks[k]}<b>${esc(APP_OF[k])}</b><span>${esc(t(`connect.kind.${k}.does`))}</span></li>`).join('')}</ul>`;
}

function magpieNotice(kinds) {
  if (!kinds.includes('work') && !kinds.includes('draw')) return '';
  const e = engine();
  if (snap().partial && !e.installed && !installs.installing('magpie')) return '';
  const p = installs.progressOf('magpie');
  const upgrading = state.upgrade && (installs.installing('magpie') || p.state === 'failed');
  if (!upgrading && (installs.installing('magpie') || !magpieReady())) return installs.installNotice('magpie', e, { where: 'page' });
  return '';
}

function imageNotice(kinds) {
  if (!kinds.includes('draw') || !magpieReady()) return '';
  const p = installs.progressOf('magpie');
  const upgrading = state.upgrade && (installs.installing('magpie') || p.state === 'failed');
  const od = outdated();
  if (!od && !upgrading) return '';
  return installs.installNotice('magpie', engine(), { where: 'image', upgrade: true, have: (od && od.have) || engine().version, need: od && od.need });
}

function toolsSection() { return localTools(); }

function pricingButton() {
  if (!snap().pricing) return '';
  return `<button type="button" class="btn ghost" data-action="pricing-guide" id="pricing-guide">${icon('help')}${esc(t('connect.pricingGuide'))}</button>`;
}

function view() {
  const gs = groups();
  const kinds = KINDS.filter((k) => gs.some((g) => offers(g, k)));
  const head = `${problemNotice()}${lowBalance()}`;
  // Marks whether the whole snapshot is in or only the quick account part.
  const whole = snap().partial ? 'no' : 'yes';
  if (!kinds.length) {
    const empty = gs.length ? t('connect.empty.noTargets') : t('connect.empty.noGroups');
    return `<section class="connect" data-whole="${whole}">${head}<div class="empty card"><p>${esc(empty)}</p></div>${toolsSection()}</section>`;
  }
  // Magpie Image's row stands where the result line of "draw" would be.
  const results = KINDS.filter((k) => kinds.includes(k)).map((k) => (k === 'draw' ? draw.row() : resultLine(k))).join('');
  return `<section class="connect" data-whole="${whole}">${head}
    <section class="channels" aria-labelledby="channels-title">
      <div class="channels-head"><h2 id="channels-title">${esc(t('connect.channels'))}</h2>${pricingButton()}<div class="header-spacer"></div>${allButton()}</div>
      ${legend(kinds)}${summaryCard()}${magpieNotice(kinds)}${imageNotice(kinds)}
      <ul class="groups card">${gs.map(groupRow).join('')}</ul>
      <div class="results" aria-live="off">${results}</div>
    </section>${toolsSection()}</section>`;
}

// ---- After an install -------------------------------------------------------

async function installsFinished(ended) {
  const wasUpgrade = state.upgrade;
  await refresh();
  const mag = installs.progressOf('magpie');
  if (ended.includes('magpie')) {
    if (mag.state === 'failed' && wasUpgrade) state.afterUpgrade = null;
    if (mag.state === 'done') state.upgrade = false;
  }
  render(false, true);
  const cp = installs.progressOf('cherry');
  if (ended.includes('cherry') && cp.state === 'done' && state.cherryFor && cherryReady() && !state.busy) {
    const gid = state.cherryFor;
    state.cherryFor = null;
    await connect(gid, 'image');
  }
  if (ended.includes('magpie') && mag.state === 'done' && state.afterUpgrade && !outdated() && !state.busy) {
    const gid = state.afterUpgrade;
    state.afterUpgrade = null;
    await connect(gid, 'draw', { sure: true });
  }
}

installs.onInstalls({
  repaint: () => { if (state.phase === 'app' && state.screen === 'connect') render(false, true); },
  finished: installsFinished,
});

// ---- Actions ----------------------------------------------------------------

const gidOf = (el) => Number(el.dataset.group) || 0;

const actions = {
  ...installs.actions,
  ...draw.actions,
  'connect-kind': (el) => connect(gidOf(el), el.dataset.kind),
  'connect-recreate': (el) => { const g = groupBy(gidOf(el)); if (g) askRecreate(g, el.dataset.kind); },
  'connect-recreate-go': (el) => { closeDialog(); connect(gidOf(el), el.dataset.kind, { recreate: true, sure: true }); },
  'connect-replace': (el) => { closeDialog(); connect(gidOf(el), 'draw', { sure: true, model: el.dataset.model || '' }); },
  'connect-upgrade': (el) => {
    closeDialog();
    state.afterUpgrade = gidOf(el);
    installs.startInstall('magpie', { upgrade: true });
  },
  'connect-note-seen': (el) => {
    const rec = result('work', gidOf(el));
    if (rec) rec.seen = true;
    render(false, true);
    const back = document.querySelector('[data-action="connect-kind"][data-kind="work"][data-group="' + gidOf(el) + '"]');
    if (back) back.focus();
  },
  'connect-all': () => confirmAll(),
  'connect-all-go': () => runAll(),
  'connect-all-dismiss': () => {
    state.allDone = null;
    render(false, true);
    const b = document.getElementById('connect-all');
    if (b) b.focus();
  },
  'connect-retry': async () => {
    wag();
    await refresh();
    workDone();
    render(false, true);
  },
  'install-rescan': async () => {
    wag();
    await refresh({ rescan: true });
    workDone();
    render(false, true);
  },
  'install-not-now': () => {
    const gid = state.cherryFor;
    state.cherryFor = null;
    render(false, true);
    const back = gid && document.querySelector(`[data-action="connect-kind"][data-kind="image"][data-group="${gid}"]`);
    if (back) back.focus();
  },
  'cherry-guide': () => showCherryGuide(1),
  'guide-next': () => guideMove(1),
  'guide-prev': () => guideMove(-1),
};

function reset() {
  clearTimeout(watch.timer);
  watch.timer = 0;
  watch.until = 0;
  Object.assign(state, { cherryFor: null, all: false, allDone: null, afterUpgrade: null, upgrade: false, open: {}, models: {} });
  draw.reset();
}

models.setConnect((gid) => connect(gid, 'work'));
draw.setConnect((gid, opts) => connect(gid, 'draw', opts));

export const page = { view, actions, followInstalls: installs.followInstalls, reset, connect };
registerPage('connect', page);
