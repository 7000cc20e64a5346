// The Magpie Image row of the connect page: which image model Magpie's image
// tool draws with and which coding tools got it, the model picker, a test
// picture and undo. It also stands where the result line of the "draw" kind
// would be: the last draw connect's failures show here.
import { t, colon, list, locale } from './i18n.js';
import { state, call, esc, icon, usd, amount, say, wag, workDone, failureOf, failureText } from './base.js';
import { render, refresh, openMenu, closeMenus } from './app.js';
import { toolMark, imageTools } from './tools.js';

// Above this many marks the row shows "+n"; above this many names the total.
const MARKS_SHOWN = 4;
const NAMES_SHOWN = 2;
// The menu is at least this wide, and its height is estimated before it is
// drawn (label, item and gap heights) to choose between below and above.
const MENU_MIN_WIDTH = 232;
const EST = { pad: 12, label: 26, item: 30, gap: 9 };
const MARGIN = 8;
const NOT_DRAWN = '没有画出来：';
// The driver's fixed sentences about a picture that came back unusable.
const SKETCH_TEXTS = {
  'Magpie 没有把图片交回来': 'tools.draw.errNoPicture',
  'Magpie 交回来的图片损坏了': 'tools.draw.errBroken',
  'Magpie 交回来的不是图片': 'tools.draw.errNotPicture',
};

// Connects a group to Magpie Image through the connect page (set by it).
let connectHook = null;
export function setConnect(fn) { connectHook = fn; }

// One test picture at a time, whatever happens to state.sketch meanwhile
// (a connect or a sign-out clears it while the picture is still drawn).
let sketching = false;

// ---- Reading the snapshot ---------------------------------------------------

const snap = () => state.snap || {};
const image = () => snap().magpie_image || {};
const groups = () => (Array.isArray(snap().groups) ? snap().groups : []);
const drawGroups = () => groups().filter((g) => Array.isArray(g.import_targets) && g.import_targets.includes('draw'));
const groupBy = (id) => groups().find((g) => g.id === id) || null;
const modelName = (m) => String(m || '').replace(/^[^/]*\//, '');
const magpieReady = () => { const e = snap().engine || {}; return !!(e.installed && e.ready); };
// The group whose model the program set, while Magpie still has it.
const drawingGroup = () => (image().model && image().group_id ? image().group_id : 0);

function drawRecord(gid) { return ((state.results || {}).draw || {})[gid] || null; }
function lastDraw() {
  const gid = (state.last || {}).draw;
  return gid ? { gid, rec: drawRecord(gid) } : { gid: 0, rec: null };
}
const busyDraw = () => !!(state.busy && (state.busy.kind === 'draw' || state.busy.kind === 'undo'));

// The image models a group offers for drawing: the last draw answer's list,
// else the group's own image models; empty when neither is known.
export function modelsOf(g) {
  const rec = drawRecord(g.id);
  const told = rec && rec.conn && Array.isArray(rec.conn.models) ? rec.conn.models : [];
  if (told.length) return told;
  return (g.abilities && Array.isArray(g.abilities.image_models)) ? g.abilities.image_models : [];
}

// The snapshot's per-picture price (yuan), by the app's one rule for money.
export function priceText(price) {
  return t('tools.draw.price', { price: amount(price) });
}

// What a test picture costs in balance (US dollars), when known.
function pictureCost() {
  const price = image().price;
  const topUp = Number((snap().pricing || {}).top_up);
  if (typeof price !== 'number' || !(topUp > 0)) return null;
  return price * topUp;
}
function balanceTooLow() {
  const cost = pictureCost();
  const balance = (snap().user || {}).balance;
  return cost !== null && typeof balance === 'number' && balance < cost;
}

// A failed test picture in the language shown: the driver's "not drawn"
// sentence keeps Magpie's own reason after the prefix.
export function sketchError(f) {
  if (!f) return '';
  if (locale() !== 'zh' && f.code === 'sketch_failed') {
    const raw = String(f.raw || '');
    if (raw.startsWith(NOT_DRAWN)) return t('tools.draw.notDrawn') + colon() + raw.slice(NOT_DRAWN.length);
    if (SKETCH_TEXTS[raw]) return t(SKETCH_TEXTS[raw]);
  }
  return failureText(f);
}

// ---- Rendering --------------------------------------------------------------

function marks(tools) {
  if (!tools.length) return `<span class="tool-mark app">${icon('picture')}</span>`;
  const shown = tools.slice(0, MARKS_SHOWN).map((r) => toolMark(r.id)).join('');
  const more = tools.length > MARKS_SHOWN ? `<span class="draw-more">+${tools.length - MARKS_SHOWN}</span>` : '';
  return shown + more;
}

function title() {
  if (state.busy && state.busy.kind === 'undo') return { text: t('tools.draw.undoing'), tone: 'busy' };
  if (state.busy && state.busy.kind === 'draw') return { text: t('connect.kind.draw.busyLine'), tone: 'busy' };
  const m = image().model;
  if (m && image().group_id) return { text: t('connect.kind.draw.line', { model: modelName(m) }), tone: 'ok' };
  if (m) return { text: t('tools.draw.outside', { model: m }), tone: '' };
  return { text: t('tools.draw.none'), tone: 'muted' };
}

function whereLine(tools) {
  if (!tools.length || !drawingGroup()) return '';
  const names = tools.map((r) => r.name || r.id);
  const shown = list(names.slice(0, NAMES_SHOWN));
  const text = names.length > NAMES_SHOWN ? t('tools.draw.more', { list: shown, n: names.length - NAMES_SHOWN, total: names.length }) : shown;
  return `<div class="draw-where">${esc(t('tools.draw.where', { names: text }))}</div>`;
}

// Restart buttons of the tools with the image tool whose desktop application
// runs: it sees the tool only after a restart. They run the tools' restart.
function restartButtons(tools) {
  const running = new Map((snap().tools || []).filter((x) => x && x.app === 'running').map((x) => [x.id, x]));
  return tools.filter((r) => running.has(r.id)).map((r) => {
    const name = r.name || running.get(r.id).name || r.id;
    const spin = state.preferring === r.id;
    return `<button type="button" class="btn" data-action="tool-restart" data-kind="${esc(r.id)}" data-group="draw" title="${esc(t('tools.draw.restartTitle', { name }))}"${state.preferring ? ' aria-disabled="true"' : ''}${spin ? ' aria-busy="true"' : ''}>${spin ? icon('spinner') : ''}${esc(t('tools.draw.restart', { name }))}</button>`;
  }).join('');
}

function picker() {
  const current = drawingGroup() ? modelName(image().model) : '';
  const label = current || t('tools.draw.choose');
  const off = !magpieReady() || !!state.busy || !drawGroups().length;
  return `<button type="button" class="btn draw-picker" id="draw-picker" data-action="draw-models" aria-haspopup="menu" aria-expanded="false" aria-controls="model-menu" aria-label="${esc(t('tools.draw.pickerLabel', { model: label }))}"${off ? ' aria-disabled="true"' : ''}><span>${esc(label)}</span>${icon('chevron')}</button>`;
}

function testButton() {
  const price = typeof image().price === 'number' ? `<span class="draw-price">${esc(priceText(image().price))}</span>` : '';
  const low = balanceTooLow();
  const off = sketching || busyDraw() || low;
  const tip = low ? t('tools.draw.lowBalance', { need: usd(pictureCost()) }) : t('tools.draw.testTitle');
  return `<button type="button" class="btn" data-action="draw-test" title="${esc(tip)}"${off ? ' aria-disabled="true"' : ''}${sketching ? ' aria-busy="true"' : ''}>${sketching ? icon('spinner') : icon('picture')}<span>${esc(t('tools.draw.test'))}</span>${price}</button>`;
}

function undoButton() {
  return `<button type="button" class="btn" data-action="draw-undo" title="${esc(t('tools.draw.undoTitle'))}"${state.busy || sketching ? ' aria-disabled="true"' : ''}>${esc(t('tools.draw.undo'))}</button>`;
}

// The lines under the row: the one-model rule, the tools the last draw
// connect could not equip, its note for the agents, its failure, an undo's
// outcome.
function lines() {
  const out = [`<li class="muted"><span>${esc(t('tools.draw.onlyOne'))}</span></li>`];
  if (busyDraw()) return out;
  const { gid, rec } = lastDraw();
  const g = groupBy(gid);
  if (rec && !rec.error && rec.conn && Array.isArray(rec.conn.results)) {
    for (const r of rec.conn.results) {
      if (!r || r.id === 'magpie-note') continue;
      if (r.status !== 'failed' && r.status !== 'manual') continue;
      const detail = r.detail || t('tools.draw.notGiven');
      out.push(`<li class="${r.status === 'failed' ? 'error' : 'warn'}"><span>${r.status === 'failed' ? `<b>${esc(r.name || r.id)}</b>${esc(colon())}` : ''}${esc(detail)}</span></li>`);
    }
    const note = rec.conn.results.find((r) => r && r.id === 'magpie-note');
    if (note && (note.status === 'failed' || note.detail)) {
      const text = note.status === 'failed' ? t('connect.tool.failed', { detail: note.detail || '' }) : note.detail;
      out.push(`<li class="${note.status === 'failed' ? 'error' : 'warn'}"><span><b>${esc(t('tools.draw.note'))}</b>${esc(colon())}${esc(text)}</span></li>`);
    }
  }
  if (rec && rec.error && g) {
    const kept = rec.conn && rec.conn.key_created ? t('connect.result.keyKept') : '';
    const recreate = rec.keyMissing
      ? ` <button type="button" class="btn" data-action="connect-recreate" data-group="${gid}" data-kind="draw">${icon('redo')}${esc(t('connect.result.recreate'))}</button>` : '';
    out.push(`<li class="error draw-error">${icon('info')}<span>${esc(g.name)}${esc(colon())}${esc(rec.error)}${esc(kept)}</span>${recreate}</li>`);
  }
  const undone = state.drawUndone;
  if (undone && undone.error) out.push(`<li class="error">${icon('info')}<span>${esc(t('tools.draw.undoFailed'))}${esc(colon())}${esc(failureText(undone.error))}</span></li>`);
  else if (undone) out.push(`<li class="ok">${icon('check')}<span>${esc(t('tools.draw.undone'))}</span></li>`);
  return out;
}

function picture() {
  const s = state.sketch;
  if (!s) return '';
  if (s.busy) return `<p class="draw-sketch busy" role="status">${icon('spinner')}<span>${esc(t('tools.draw.generating'))}</span></p>`;
  if (s.error) return `<p class="draw-sketch error" role="alert">${icon('info')}<span>${esc(sketchError(s.error))}</span></p>`;
  if (!/^data:image\//.test(String(s.image || ''))) return '';
  const by = modelName(s.model) || s.configured;
  const fellBack = s.configured && by && by !== s.configured ? t('tools.draw.fallback', { configured: s.configured }) : '';
  return `<figure class="draw-picture"><img src="${esc(s.image)}" alt="${esc(t('tools.draw.pictureAlt', { model: by }))}">
    <figcaption>${esc(t('tools.draw.drawnBy', { model: by }))}${esc(fellBack)}</figcaption></figure>`;
}

// The whole row; shown while any group can draw through Magpie Image.
export function row() {
  if (!drawGroups().length) return '';
  const tools = imageTools(snap());
  const head = title();
  const connected = !!drawingGroup();
  const actions = restartButtons(tools) + picker() + (connected ? testButton() + undoButton() : '');
  return `<div class="draw-row" data-result="draw" role="group" aria-labelledby="draw-title">
    <div class="draw-line">
      <span class="draw-marks" aria-hidden="true">${marks(tools)}</span>
      <div class="draw-main">
        <div class="draw-title ${head.tone}" id="draw-title">${head.tone === 'busy' ? icon('spinner') : ''}<span>${esc(head.text)}</span></div>
        ${whereLine(tools)}
      </div>
      <div class="draw-actions">${actions}</div>
    </div>
    <ul class="draw-lines">${lines().join('')}</ul>${picture()}</div>`;
}

// ---- The model menu ---------------------------------------------------------

function fillMenu(menu) {
  const current = drawingGroup();
  const now = modelName(image().model);
  menu.setAttribute('aria-label', t('tools.draw.menu'));
  const blocks = drawGroups().map((g) => {
    const ms = modelsOf(g);
    const item = (model, text, checked) => `<button type="button" class="menu-item" role="menuitemradio" tabindex="-1" aria-checked="${checked ? 'true' : 'false'}" data-action="draw-pick" data-group="${g.id}" data-model="${esc(model)}"><span>${esc(text)}</span><span class="check-mark">${icon('check')}</span></button>`;
    const items = ms.length
      ? ms.map((m) => item(m, m, current === g.id && m === now)).join('')
      : item('', t('tools.draw.defaultModel'), current === g.id);
    return `<div role="group" aria-label="${esc(g.name)}"><div class="menu-label" aria-hidden="true">${esc(g.name)}</div>${items}</div>`;
  });
  menu.innerHTML = blocks.join('<div class="menu-sep" role="separator"></div>');
}

// As wide as its button (at least 232 px), right-aligned with it; below it
// when the estimated height fits above the window's bottom margin, or when it
// would not fit above either; else above it.
function placeModelMenu(menu, button) {
  const r = button.getBoundingClientRect();
  const labels = menu.querySelectorAll('.menu-label').length;
  const items = menu.querySelectorAll('.menu-item').length;
  const gaps = Math.max(0, labels - 1);
  const estimate = EST.pad + EST.label * labels + EST.item * items + EST.gap * gaps;
  const width = Math.max(MENU_MIN_WIDTH, Math.round(r.width));
  menu.style.width = `${width}px`;
  menu.hidden = false;
  const left = Math.max(MARGIN, Math.min(r.right - width, window.innerWidth - width - MARGIN));
  const below = r.bottom + 6 + estimate <= window.innerHeight - MARGIN;
  const above = r.top - 6 - estimate >= MARGIN;
  const top = below || !above ? r.bottom + 6 : Math.max(MARGIN, r.top - 6 - menu.offsetHeight);
  menu.style.left = `${Math.round(left)}px`;
  menu.style.top = `${Math.round(top)}px`;
  menu.dataset.side = below || !above ? 'below' : 'above';
}

function pick(el) {
  const gid = Number(el.dataset.group) || 0;
  const model = el.dataset.model || '';
  const already = el.getAttribute('aria-checked') === 'true';
  // The focus goes back to the picker, which the repaints keep it on.
  closeMenus(true);
  if (already || !connectHook) return;
  connectHook(gid, model ? { model } : {});
}

// ---- Test picture and undo --------------------------------------------------

async function testDraw() {
  if (sketching || busyDraw() || !drawingGroup() || balanceTooLow()) return;
  sketching = true;
  const mine = { busy: true };
  state.sketch = mine;
  const configured = modelName(image().model);
  wag();
  render(false, true);
  say(t('tools.draw.generating'));
  let next;
  let ended = false;
  try {
    const s = await call('POST', '/local/sketch', {});
    next = { model: (s && s.model) || '', image: (s && s.image) || '', configured };
  } catch (e) {
    if (e.code === 'login_required') ended = true;
    next = { error: failureOf(e) };
  }
  sketching = false;
  if (ended) {
    state.sketch = null;
    await refresh();
    render(true);
    return;
  }
  // A connect (or a sign-out) meanwhile made this picture stale.
  const current = state.sketch === mine;
  if (current) state.sketch = next;
  workDone();
  render(false, true);
  if (!current) return;
  if (next.error) say(sketchError(next.error));
  else {
    const by = modelName(next.model) || configured;
    say(t('tools.draw.drawnBy', { model: by }) + (by !== configured ? t('tools.draw.fallback', { configured }) : ''));
  }
}

async function undo() {
  const gid = drawingGroup();
  if (!gid || state.busy || sketching) return;
  state.busy = { group: gid, kind: 'undo' };
  state.drawUndone = null;
  wag();
  render(false, true);
  say(t('tools.draw.undoing'));
  let error = null;
  try {
    await call('POST', '/local/draw', { action: 'undo', group_id: gid });
  } catch (e) {
    if (e.code === 'login_required') {
      state.busy = null;
      await refresh();
      render(true);
      return;
    }
    error = failureOf(e);
  }
  state.busy = null;
  if (!error) {
    state.sketch = null;
    // The last draw's outcome belongs to the set-up just put back.
    if (state.results && state.results.draw) delete state.results.draw[gid];
  }
  state.drawUndone = error ? { error } : { ok: true };
  await refresh();
  workDone();
  render(false, true);
  say(error ? t('tools.draw.undoFailed') + colon() + failureText(error) : t('tools.draw.undone'));
  // Undo is gone once nothing is connected; the picker is next to it.
  const back = document.querySelector('[data-action="draw-undo"]') || document.getElementById('draw-picker');
  if (back && (!document.activeElement || document.activeElement === document.body || !document.contains(document.activeElement) || document.activeElement.id === 'main')) {
    back.focus({ preventScroll: true });
  }
}

export const actions = {
  'draw-models': (el) => openMenu('model-menu', el, fillMenu, placeModelMenu),
  'draw-pick': (el) => pick(el),
  'draw-test': () => testDraw(),
  'draw-undo': () => undo(),
};

export function reset() {
  state.drawUndone = null;
}
