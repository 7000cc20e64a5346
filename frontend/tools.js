// The local tools section of the connect page: Magpie, the coding tools it
// detects (what each one uses now, "Use Korvelin" and "Sub first"), and
// Cherry Studio; and the tool actions behind their buttons.
import { t, list, semicolon } from './i18n.js';
import { state, call, esc, icon, logo, showToast, say, openMagpie } from './base.js';
import { render, refresh, showDialog, closeDialog } from './app.js';
import { installStep, installing, progressOf, cancellable } from './installs.js';

// Tools sharing one mark; any other tool gets the generic one.
const MARKS = {
  claude: 'claude', 'claude-desktop': 'claude', codex: 'codex', opencode: 'opencode', qoder: 'qoder', grok: 'grok', gemini: 'gemini',
};
// A subscription's name in Magpie and the vendor it belongs to.
const VENDORS = { claude: 'Claude', codex: 'ChatGPT' };
// A tool's model family and the vendor whose channel it needs.
const FAMILIES = { claude: 'Claude', gpt: 'OpenAI', gemini: 'Gemini', grok: 'Grok' };
const DESKTOP = 'claude-desktop';

// Tools whose desktop application was restarted from here since the page loaded.
const restarted = new Set();

export function reset() { restarted.clear(); }

// ---- Reading the snapshot ---------------------------------------------------

const snap = () => state.snap || {};
const modelName = (m) => { const s = String(m || ''); const i = s.indexOf('/'); return i < 0 ? s : s.slice(i + 1); };
const providerPart = (m) => { const s = String(m || ''); const i = s.indexOf('/'); return i < 0 ? '' : s.slice(0, i); };

// The tools that got Magpie's image tool: the rows the draw receipt kept
// that gave it (the note's row and failures are not tools with it).
export function imageTools(s) {
  const rows = ((s && s.magpie_image) || {}).tools;
  return (Array.isArray(rows) ? rows : []).filter((r) => r && r.id && (r.status === 'configured' || r.status === 'already'));
}

function preferView(id) {
  return (snap().prefer || []).find((p) => p && p.tool === id) || null;
}

// The rows of the answers of the last connect of each kind (or only of the
// given kind) that concern the tool.
function lastRows(id, kind) {
  const out = [];
  const last = state.last || {};
  for (const k of kind ? [kind] : Object.keys(last)) {
    const gid = last[k];
    if (gid === undefined || gid === null) continue;
    const r = state.results && state.results[k] && state.results[k][gid];
    const rows = r && r.conn && Array.isArray(r.conn.results) ? r.conn.results : [];
    for (const row of rows) if (row && row.id === id) out.push(row);
  }
  return out;
}
const lastWith = (id, status) => lastRows(id, 'work').find((r) => r.status === status) || null;

// ---- Rendering --------------------------------------------------------------

export function toolMark(id) {
  const file = MARKS[id] || 'generic';
  return `<img class="tool-mark" src="/icons/tools/${file}.svg" alt="" width="20" height="20">`;
}
function appMark(kind) { return `<span class="tool-mark app">${logo(kind, 'logo')}</span>`; }

function row({ key, markHtml, name, line, tone = '', actions = '' }) {
  return `<div class="tool-row" data-tool-row="${esc(key)}" tabindex="-1">
    ${markHtml}
    <div class="tool-main">
      <div class="tool-name">${name}</div>
      <div class="tool-line${tone ? ' ' + tone : ''}">${line}</div>
    </div>
    ${actions ? `<div class="tool-actions">${actions}</div>` : ''}
  </div>`;
}

// The control whose tool action runs now: it shows the spinner.
let acting = '';
const spinning = (action, id) => state.preferring === id && acting === action;

// A tool button; while a tool action runs every one of them is unavailable.
function toolButton(action, id, label, { title = '', primary = false } = {}) {
  const busy = !!state.preferring;
  const spin = spinning(action, id);
  return `<button type="button" class="btn${primary ? ' primary' : ''}" data-action="${action}" data-kind="${esc(id)}"${title ? ` title="${esc(title)}"` : ''}${busy ? ' aria-disabled="true"' : ''}${spin ? ' aria-busy="true"' : ''}>${spin ? icon('spinner') : ''}${esc(label)}</button>`;
}

// A running install's step (kept up to date in place by the install poller)
// and its Cancel while the download can still be stopped.
function installRow(app, markHtml, name) {
  const cancel = cancellable(progressOf(app))
    ? `<button type="button" class="btn" data-action="install-cancel" data-kind="${app}" data-install-cancel="${app}">${esc(t('common.cancel'))}</button>`
    : '';
  return row({ key: app, markHtml, name, line: `<span data-install-step="${app}">${esc(installStep(app))}</span>`, tone: 'busy', actions: cancel });
}

function magpieRow() {
  const engine = snap().engine || {};
  const name = 'Magpie';
  if (installing('magpie')) return installRow('magpie', appMark('magpie'), name);
  if (!engine.installed) return row({ key: 'magpie', markHtml: appMark('magpie'), name, line: esc(t('tools.magpie.notInstalled')), tone: 'muted' });
  const parts = [];
  if (engine.version) parts.push(`<span class="tool-version">${esc(engine.version)}</span>`);
  let tone = 'ok';
  if (engine.error) { parts.push(esc(engine.error)); tone = 'error'; }
  else if (engine.running) parts.push(esc(t('tools.magpie.running')));
  else { parts.push(esc(t('tools.magpie.stopped'))); tone = 'muted'; }
  const details = `<button type="button" class="btn" data-action="tools-magpie-usage" data-kind="magpie">${esc(t('tools.magpie.details'))}</button>`;
  return row({ key: 'magpie', markHtml: appMark('magpie'), name, line: parts.join(' · '), tone, actions: details });
}

// What the tool uses now, when neither Sub first nor the last connect says more.
function nowLine(tool) {
  if (tool.status === 'none') return tool.model ? t('tools.ownSettings', { model: tool.model }) : t('tools.notConnected');
  const provider = providerPart(tool.model);
  if (provider === 'group') return t('tools.routingGroup', { group: modelName(tool.model) });
  const signins = snap().signins || {};
  const sub = Object.keys(signins).find((name) => signins[name] === provider && VENDORS[name]);
  if (provider && sub) return t('tools.subscription', { vendor: VENDORS[sub], model: modelName(tool.model) });
  if (!tool.model) return t('tools.notConnected');
  if (!provider) return t('tools.ownSettings', { model: tool.model });
  return t('tools.other', { model: modelName(tool.model), provider });
}

// The "Use Korvelin" button: shown when the driver offers a site model and
// the tool is not on it yet; Claude Desktop's Code tab can be set up again.
function useButton(tool) {
  if (!tool.offer) return '';
  const configured = tool.status === 'configured';
  const title = t('tools.useTitle', { model: modelName(tool.offer) });
  if (tool.id === DESKTOP) {
    return toolButton('tool-use', tool.id, t(configured ? 'tools.reconfigure' : 'tools.setupCodeTab'), { title });
  }
  if (configured) return '';
  return toolButton('tool-use', tool.id, t('tools.use'), { title, primary: true });
}

function preferSwitch(tool, view) {
  if (!view) return '';
  const busy = !!state.preferring;
  const spin = spinning('tool-prefer', tool.id);
  return `<button type="button" class="switch" role="switch" aria-checked="${view.on ? 'true' : 'false'}" data-action="tool-prefer" data-kind="${esc(tool.id)}" aria-label="${esc(t('tools.subFirstFor', { name: tool.name || tool.id }))}"${busy ? ' aria-disabled="true"' : ''}${spin ? ' aria-busy="true"' : ''}><span class="switch-track" aria-hidden="true"><span class="switch-knob"></span></span><span class="switch-label">${esc(t('tools.subFirst'))}</span></button>`;
}

// The line and the buttons of one tool, by precedence: a Sub first chain
// that is gone, Sub first on, the last connect's failure, on a site model,
// then whatever the tool uses now.
export function toolState(tool) {
  const view = preferView(tool.id);
  const restoreBtn = () => toolButton('tool-restore', tool.id, t('tools.restore'));
  if (view && view.on && view.missing) {
    return { line: t('tools.chainMissing'), tone: 'warn', actions: restoreBtn() };
  }
  if (view && view.on) {
    return {
      line: t('tools.subFirstLine', { group: view.group_name || ('#' + view.group_id), model: view.model }),
      tone: 'ok',
      actions: useButton(tool) + preferSwitch(tool, view),
    };
  }
  const failed = lastWith(tool.id, 'failed');
  if (failed) {
    return {
      line: t('tools.failed', { detail: failed.detail || '' }),
      tone: 'error',
      actions: useButton(tool) + `<button type="button" class="btn" data-action="tools-choose" data-kind="${esc(tool.id)}">${esc(t('tools.chooseInMagpie'))}</button>`,
    };
  }
  if (tool.status === 'configured') {
    let line = t('tools.using', { model: modelName(tool.model) });
    // A restarted application runs again, yet has what was set.
    if (restarted.has(tool.id)) line += t('tools.restarted');
    else if (tool.app === 'running') line += t('tools.restartToApply');
    else if (tool.command) line += t('tools.restartTerminals', { cmd: tool.command });
    const restart = tool.app === 'running' ? toolButton('tool-restart', tool.id, t('tools.restartApp')) : '';
    return { line, tone: 'ok', actions: useButton(tool) + restart + restoreBtn() + preferSwitch(tool, view) };
  }
  let line = nowLine(tool);
  const skipped = lastWith(tool.id, 'skipped');
  if (skipped) {
    const vendor = FAMILIES[tool.family];
    line += semicolon() + (vendor ? t('tools.skipped', { vendor }) : (skipped.detail || ''));
  }
  return { line, tone: '', actions: useButton(tool) + preferSwitch(tool, view) };
}

function toolRows(engine) {
  const s = snap();
  if (!engine.installed) return `<p class="tools-empty">${esc(t('tools.noMagpie'))}</p>`;
  if (s.tools_error) {
    return `<div class="tools-empty error">${esc(t('common.readingFailed', { error: s.tools_error }))}
      <button type="button" class="btn" data-action="tools-choose" data-kind="tools">${esc(t('tools.chooseInMagpie'))}</button></div>`;
  }
  const tools = (s.tools || []).filter((x) => x && x.id);
  if (!tools.length) return `<p class="tools-empty">${esc(t('tools.none'))}</p>`;
  const draws = new Set(imageTools(s).map((r) => r.id));
  const rows = tools.map((tool) => {
    const st = toolState(tool);
    const name = esc(tool.name || tool.id) + (draws.has(tool.id) ? `<span class="tool-tag">${esc(t('tools.imageGen'))}</span>` : '');
    return row({ key: tool.id, markHtml: toolMark(tool.id), name, line: esc(st.line), tone: st.tone, actions: st.actions });
  });
  return rows.join('') + notes(tools);
}

// Which tools run on the site now, and, when both ways are offered, what
// sets "Use Korvelin" apart from "Sub first".
function notes(tools) {
  const on = tools.filter((x) => x.status === 'configured' || (preferView(x.id) || {}).on).map((x) => x.name || x.id);
  const both = tools.some((x) => x.offer && x.status !== 'configured' && preferView(x.id));
  let out = '';
  if (on.length) out += `<p class="tools-note">${icon('check')}<span>${esc(t('tools.onSite', { list: list(on) }))}</span></p>`;
  if (both) out += `<p class="tools-note">${icon('info')}<span>${esc(t('tools.difference'))}</span></p>`;
  return out;
}

function cherryRow() {
  const s = snap();
  const cherry = s.cherry || {};
  const name = 'Cherry Studio';
  const m = appMark('cherry');
  if (installing('cherry')) return installRow('cherry', m, name);
  if (!cherry.installed) {
    const p = progressOf('cherry');
    const failed = p.state === 'failed';
    const line = failed ? t('tools.cherry.installFailed', { error: p.error || '' }) : t('tools.cherry.notInstalled');
    const button = cherry.installable
      ? `<button type="button" class="btn" data-action="install-start" data-kind="cherry">${esc(t(failed ? 'common.tryAgain' : 'tools.cherry.install'))}</button>`
      : `<button type="button" class="btn" data-action="install-download" data-kind="cherry">${icon('external')}${esc(t('tools.cherry.download'))}</button>`;
    return row({ key: 'cherry', markHtml: m, name, line: esc(line), tone: failed ? 'error' : 'muted', actions: button });
  }
  if (cherry.error) {
    const rescan = `<button type="button" class="btn" data-action="refresh" data-kind="cherry">${esc(t('common.rescan'))}</button>`;
    return row({ key: 'cherry', markHtml: m, name, line: esc(cherry.error), tone: 'error', actions: rescan });
  }
  const links = (s.image_links || []).filter((l) => l && l.group_id);
  const total = links.length;
  const waiting = links.filter((l) => !l.last_used_at).length;
  const version = cherry.version ? `<span class="tool-version">${esc(cherry.version)}</span> · ` : '';
  if (!total) return row({ key: 'cherry', markHtml: m, name, line: version + esc(t('tools.cherry.none')), tone: 'muted' });
  if (waiting) {
    const help = `<button type="button" class="btn ghost icon-only" data-action="cherry-guide" data-kind="cherry" title="${esc(t('tools.cherry.guide'))}" aria-label="${esc(t('tools.cherry.guide'))}">${icon('help')}</button>`;
    return row({ key: 'cherry', markHtml: m, name, line: version + esc(t('tools.cherry.pending', { total, waiting })), tone: 'warn', actions: help });
  }
  return row({ key: 'cherry', markHtml: m, name, line: version + esc(t('tools.cherry.linked', { total, n: total })), tone: 'ok' });
}

// The whole "Local Tools" section.
export function localTools() {
  const s = snap();
  const head = `<h2 class="section-title" id="local-tools-title">${esc(t('tools.title'))}</h2>`;
  let body;
  if (s.partial) {
    const checking = `<div class="tool-row placeholder"><span class="tool-mark blank" aria-hidden="true"></span><div class="tool-main"><div class="tool-line muted">${esc(t('common.checking'))}</div></div></div>`;
    body = checking + checking;
  } else {
    const engine = s.engine || {};
    body = magpieRow() + `<div class="tool-list">${toolRows(engine)}</div>` + cherryRow();
  }
  return `<section class="local-tools card" id="local-tools" aria-labelledby="local-tools-title" aria-busy="${s.partial ? 'true' : 'false'}">${head}${body}</section>`;
}

// ---- Tool actions -----------------------------------------------------------

const toolOf = (id) => (snap().tools || []).find((x) => x && x.id === id) || { id, name: id };

// Marks the tool's rows of the last answers as undone, so their old outcome
// is not shown as the tool's state any more.
function markRestored(id) {
  for (const row of lastRows(id)) row.status = 'restored';
}

// Puts the focus back on the control that acted, or on its row when that
// control is gone after the repaint.
function refocus(action, id) {
  const active = document.activeElement;
  if (active && active !== document.body && active.id !== 'main' && document.contains(active)) return;
  const sel = `[data-action="${action}"][data-kind="${CSS.escape(id)}"]`;
  const el = document.querySelector(sel) || document.querySelector(`[data-tool-row="${CSS.escape(id)}"] .tool-actions [data-action]`) ||
    document.querySelector(`[data-tool-row="${CSS.escape(id)}"]`);
  if (el) el.focus({ preventScroll: true });
}

const DONE = { use: 'tools.done.use', prefer: 'tools.done.prefer', unprefer: 'tools.done.unprefer', restore: 'tools.done.restore', restart: 'tools.done.restart' };
const ACTED_BY = { use: 'tool-use', prefer: 'tool-prefer', unprefer: 'tool-prefer', restore: 'tool-restore', restart: 'tool-restart' };

// One tool action at a time: posts it, reports a failure as a toast, then
// reads the snapshot again and repaints.
export async function toolAction(action, id) {
  if (state.preferring) return;
  const name = toolOf(id).name || id;
  state.preferring = id;
  acting = ACTED_BY[action];
  render(false, true);
  try {
    await call('POST', '/local/tool', { action, id });
    if (action === 'restore') markRestored(id);
    // A new setting waits for the next restart again.
    if (action === 'restart') restarted.add(id);
    else restarted.delete(id);
    say(t(DONE[action], { name }));
  } catch (e) {
    showToast(e.message);
  }
  await refresh();
  state.preferring = null;
  render(false, true);
  refocus(ACTED_BY[action], id);
}

function vendorOfTool(id) { return id === 'codex' ? 'ChatGPT' : 'Claude'; }

// Turning Sub first on explains it first; off needs no confirmation.
function preferClicked(el) {
  const id = el.dataset.kind;
  const view = preferView(id);
  if (!view) return;
  if (view.on) { toolAction('unprefer', id); return; }
  const tool = toolOf(id);
  const limits = id === 'codex' ? 'codex' : 'claude';
  const items = [1, 2, 3, 4, 5, 6].map((i) => `<li>${esc(t(`tools.prefer.${limits}.${i}`, { model: view.model, group: view.group_name || ('#' + view.group_id) }))}</li>`).join('');
  const body = `<p>${esc(t('tools.prefer.lead', { name: tool.name || id, vendor: vendorOfTool(id), group: view.group_name || ('#' + view.group_id), model: view.model }))}</p>
    <p class="prefer-limits-title">${esc(t('tools.prefer.limits'))}</p>
    <ul class="prefer-limits">${items}</ul>
    <p class="hint">${esc(t('tools.prefer.needs'))}</p>`;
  const bar = `<button type="button" class="btn" data-action="close-dialog">${esc(t('common.cancel'))}</button>
    <button type="button" class="btn primary" data-action="tool-prefer-enable" data-kind="${esc(id)}">${esc(t('tools.prefer.enable'))}</button>`;
  showDialog(t('tools.prefer.title'), body, bar);
}

function restartClicked(el) {
  const id = el.dataset.kind;
  const name = toolOf(id).name || id;
  const bar = `<button type="button" class="btn" data-action="close-dialog">${esc(t('common.cancel'))}</button>
    <button type="button" class="btn primary" data-action="tool-restart-confirm" data-kind="${esc(id)}">${esc(t('tools.restart.confirm'))}</button>`;
  showDialog(t('tools.restart.title', { name }), `<p>${esc(t('tools.restart.body', { name }))}</p>`, bar);
}

// Closes the dialog (focus goes back to the control that opened it) and runs the action.
function confirmed(action) {
  return (el) => {
    const id = el.dataset.kind;
    closeDialog();
    toolAction(action, id);
  };
}

export const actions = {
  'tool-use': (el) => toolAction('use', el.dataset.kind),
  'tool-prefer': preferClicked,
  'tool-prefer-enable': confirmed('prefer'),
  'tool-restore': (el) => toolAction('restore', el.dataset.kind),
  'tool-restart': restartClicked,
  'tool-restart-confirm': confirmed('restart'),
  'tools-choose': () => openMagpie('harnesses', t('tools.magpie.agentsPage')),
  'tools-magpie-usage': () => openMagpie('usage', t('tools.magpie.usagePage')),
};

export const page = { actions, reset };
