// The tool actions of the local tools section: the Sub first switch with its
// explaining dialog, Use Korvelin, Restore and Restart (asked first), what
// each posts, one action at a time, a failure as a toast, and the focus kept
// on the control that acted.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { shot, recordCalls, dictionaries } from './support.js';
import { toolsStand, connectPage, paint, until } from './tools-stand.js';

const stand = toolsStand();
const en = dictionaries.en;
const PROVIDER = 'korvel-u1-g3-k7';

const tools = [
  { id: 'claude', name: 'Claude Code', status: 'none', detail: '', command: 'claude', family: 'claude', offer: `${PROVIDER}/claude-sonnet-4-5` },
  { id: 'codex', name: 'Codex', status: 'configured', detail: '', model: `${PROVIDER}/gpt-5`, command: 'codex', app: 'running', family: 'gpt', offer: `${PROVIDER}/gpt-5` },
];
const view = (tool, on, model) => ({ tool, on, group_id: 3, group_name: 'Max', model });

const toastText = (page) => page.$eval('#toast', (t) => (t.hidden ? '' : t.textContent));
const idle = (page) => until(page, async () => (await import('/base.js')).state.preferring === null);
const focusedIn = (page) => page.evaluate(() => {
  const a = document.activeElement;
  const row = a && a.closest && a.closest('[data-tool-row]');
  return { row: row ? row.dataset.toolRow : '', action: (a && a.dataset && a.dataset.action) || '' };
});

test('turning Sub first on explains it first; Enable posts "prefer" and a refusal shows as a toast', async () => {
  const page = await connectPage(stand);
  const posted = recordCalls(page, '/local/tool');
  await paint(page, { tools, prefer: [view('claude', false, 'claude-sonnet-4-5'), view('codex', false, 'gpt-5')] });

  // Cancel: nothing is posted.
  await page.click('[data-tool-row="claude"] [data-action="tool-prefer"]');
  await page.waitForSelector('#dialog[open]');
  assert.equal((await page.textContent('#dialog-title')).trim(), en['tools.prefer.title']);
  const body = await page.textContent('#dialog .dialog-body');
  assert.ok(body.includes('Claude subscription') && body.includes('Max · claude-sonnet-4-5'), body);
  const limits = await page.$$eval('#dialog .prefer-limits li', (ls) => ls.map((l) => l.textContent));
  assert.equal(limits.length, 6);
  assert.equal(limits[0], en['tools.prefer.claude.1'].replace('{model}', 'claude-sonnet-4-5'));
  assert.ok(body.includes(en['tools.prefer.needs']));
  await shot(page, 'tools-prefer-dialog-en');
  await page.click('#dialog .dialog-bar [data-action="close-dialog"]');
  await page.waitForSelector('#dialog:not([open])', { state: 'attached' });
  assert.equal((await focusedIn(page)).action, 'tool-prefer', 'the focus is back on the switch');

  // Codex's dialog lists its own limits.
  await page.click('[data-tool-row="codex"] [data-action="tool-prefer"]');
  await page.waitForSelector('#dialog[open]');
  const codexLimits = await page.$$eval('#dialog .prefer-limits li', (ls) => ls.map((l) => l.textContent));
  assert.equal(codexLimits.length, 6);
  assert.equal(codexLimits[4], en['tools.prefer.codex.5']);
  assert.ok((await page.textContent('#dialog .dialog-body')).includes('ChatGPT subscription'));
  await page.click('#dialog .dialog-bar [data-action="close-dialog"]');
  assert.deepEqual(posted, []);

  // Enable: "prefer" is posted; this stand's Magpie has no Claude sign-in,
  // so the back end refuses it.
  await page.click('[data-tool-row="claude"] [data-action="tool-prefer"]');
  await page.click('#dialog [data-action="tool-prefer-enable"]');
  await idle(page);
  assert.deepEqual(posted, [{ action: 'prefer', id: 'claude' }]);
  assert.match(await toastText(page), /Magpie 没有读到这台电脑上的Claude订阅/);
  assert.equal((await focusedIn(page)).row, 'claude', 'the focus stays in the row that acted');
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('each button posts its action; Restart asks first; only one action runs at a time', async () => {
  const page = await connectPage(stand);
  const posted = recordCalls(page, '/local/tool');
  const state = { tools, prefer: [view('claude', true, 'claude-sonnet-4-5')] };

  // Sub first off goes straight through.
  await paint(page, state);
  await page.click('[data-tool-row="claude"] [data-action="tool-prefer"]');
  await idle(page);
  assert.equal(await page.$eval('#dialog', (d) => d.open), false);

  // Restore and Use Korvelin.
  await paint(page, state);
  await page.click('[data-tool-row="codex"] [data-action="tool-restore"]');
  await idle(page);
  await paint(page, { ...state, prefer: null });
  await page.click('[data-tool-row="claude"] [data-action="tool-use"]');
  await idle(page);

  // Restart: the question names the tool; cancelling posts nothing.
  await paint(page, state);
  await page.click('[data-tool-row="codex"] [data-action="tool-restart"]');
  await page.waitForSelector('#dialog[open]');
  assert.equal((await page.textContent('#dialog-title')).trim(), 'Restart Codex?');
  await page.click('#dialog .dialog-bar [data-action="close-dialog"]');
  await page.click('[data-tool-row="codex"] [data-action="tool-restart"]');
  await page.click('#dialog [data-action="tool-restart-confirm"]');
  await idle(page);
  assert.deepEqual(posted, [
    { action: 'unprefer', id: 'claude' },
    { action: 'restore', id: 'codex' },
    { action: 'use', id: 'claude' },
    { action: 'restart', id: 'codex' },
  ]);

  // While one action waits for its answer, every tool button is unavailable
  // and a second click posts nothing.
  await paint(page, state);
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/local/tool', async (route) => { await held; await route.continue(); });
  await page.click('[data-tool-row="codex"] [data-action="tool-restore"]');
  await until(page, async () => (await import('/base.js')).state.preferring === 'codex');
  assert.equal(await page.getAttribute('[data-tool-row="codex"] [data-action="tool-restore"]', 'aria-busy'), 'true');
  assert.deepEqual(await page.$$eval('#local-tools .tool-actions [data-action^="tool-"]', (bs) => [...new Set(bs.map((b) => b.getAttribute('aria-disabled')))]), ['true']);
  await page.click('[data-tool-row="claude"] [data-action="tool-prefer"]', { force: true });
  release();
  await idle(page);
  assert.equal(posted.length, 5);
  assert.deepEqual(posted[4], { action: 'restore', id: 'codex' });
  // Codex had no change of ours: restoring puts it on Magpie's default, and the page says so.
  await until(page, () => document.getElementById('announcement').textContent === 'Codex is back on its previous model.');
  await page.unroute('**/local/tool');
  await page.context().close();
});

test('a restore that went through marks the tool in the last results as restored', async () => {
  const page = await connectPage(stand);
  await paint(page, { tools }, {
    results: { work: { 3: { conn: { results: [{ id: 'codex', status: 'failed', detail: 'x' }, { id: 'claude', status: 'configured' }] } } } },
    last: { work: 3 },
  });
  assert.match(await page.textContent('[data-tool-row="codex"] .tool-line'), /^Failed: x/);
  // Codex has no change of ours: the real back end puts it on Magpie's default.
  await page.evaluate(async () => (await import('/tools.js')).toolAction('restore', 'codex'));
  await idle(page);
  const rows = await page.evaluate(async () => (await import('/base.js')).state.results.work[3].conn.results.map((r) => `${r.id}:${r.status}`));
  assert.deepEqual(rows, ['codex:restored', 'claude:configured']);
  assert.doesNotMatch(await page.textContent('[data-tool-row="codex"] .tool-line'), /Failed/);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('Details and Choose in Magpie open Magpie on its usage and agents pages', async () => {
  const page = await connectPage(stand);
  const opened = recordCalls(page, '/local/open');
  await paint(page, { tools: null, tools_error: 'ls 失败' });
  await page.click('#local-tools [data-action="tools-magpie-usage"]');
  await page.click('#local-tools [data-action="tools-choose"]');
  const end = Date.now() + 10000;
  while (opened.length < 2 && Date.now() < end) await page.waitForTimeout(50);
  assert.deepEqual(opened, [{ target: 'usage' }, { target: 'harnesses' }]);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
