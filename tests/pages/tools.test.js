// The local tools section: what each tool's row says and offers, by the
// precedence of its states; the Magpie and Cherry Studio rows; and the rows
// the real back end reports for the tools the Magpie stand-in detects.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { shot, dictionaries } from './support.js';
import { toolsStand, connectPage, paint, rowOf } from './tools-stand.js';

const stand = toolsStand();
const en = dictionaries.en;

const PROVIDER = 'korvel-u1-g3-k7';
const claude = (over = {}) => ({ id: 'claude', name: 'Claude Code', status: 'none', detail: '', command: 'claude', family: 'claude', ...over });
const offered = { offer: `${PROVIDER}/claude-sonnet-4-5` };
const viewOff = { tool: 'claude', on: false, group_id: 3, group_name: 'Claude Max', model: 'claude-sonnet-4-5' };
const viewOn = { ...viewOff, on: true };
const lastWork = (rows) => ({ results: { work: { 3: { conn: { results: rows } } } }, last: { work: 3 } });
const noLast = { results: {}, last: {} };

test('a tool row shows the state that comes first in precedence, with its buttons', async () => {
  const page = await connectPage(stand);
  const cases = [
    { name: 'Sub first on but its chain is gone: only Restore',
      tool: claude({ status: 'other', model: 'group/korvel-claude-first', ...offered }), prefer: [{ ...viewOn, missing: true }],
      extra: lastWork([{ id: 'claude', status: 'failed', detail: 'boom' }]),
      line: en['tools.chainMissing'], tone: 'warn', buttons: ['tool-restore'] },
    { name: 'Sub first on, over a failed last connect',
      tool: claude({ status: 'other', model: 'group/korvel-claude-first', ...offered }), prefer: [viewOn],
      extra: lastWork([{ id: 'claude', status: 'failed', detail: 'boom' }]),
      line: 'Sub first · fallback Claude Max · claude-sonnet-4-5', tone: 'ok', buttons: ['tool-use', 'tool-prefer:true'] },
    { name: 'the last connect failed for this tool, over being configured',
      tool: claude({ status: 'configured', model: `${PROVIDER}/claude-opus-4-1`, ...offered }), prefer: [viewOff],
      extra: lastWork([{ id: 'codex', status: 'configured' }, { id: 'claude', status: 'failed', detail: 'no such model' }]),
      line: 'Failed: no such model', tone: 'error', buttons: ['tools-choose'] },
    { name: 'failed and not on the site: Use Korvelin and Choose in Magpie',
      tool: claude({ ...offered }), extra: lastWork([{ id: 'claude', status: 'failed', detail: 'x' }]),
      line: 'Failed: x', tone: 'error', buttons: ['tool-use', 'tools-choose'] },
    { name: 'configured, used in terminals',
      tool: claude({ status: 'configured', model: `${PROVIDER}/claude-sonnet-4-5`, ...offered }), prefer: [viewOff], extra: noLast,
      line: 'Using claude-sonnet-4-5; restart open terminals with claude', tone: 'ok', buttons: ['tool-restore', 'tool-prefer:false'] },
    { name: 'configured while its desktop application runs',
      tool: { id: 'codex', name: 'Codex', status: 'configured', detail: '', model: `${PROVIDER}/gpt-5`, command: 'codex', app: 'running', family: 'gpt', offer: `${PROVIDER}/gpt-5` },
      extra: noLast, key: 'codex',
      line: 'Using gpt-5; restart app to apply', tone: 'ok', buttons: ['tool-restart', 'tool-restore'] },
    { name: 'Claude Desktop configured: Reconfigure stays',
      tool: { id: 'claude-desktop', name: 'Claude Desktop · Code', status: 'configured', detail: '', model: `${PROVIDER}/claude-sonnet-4-5`, app: 'installed', family: 'claude', ...offered },
      extra: noLast, key: 'claude-desktop', mark: '/icons/tools/claude.svg',
      line: 'Using claude-sonnet-4-5', tone: 'ok', buttons: ['tool-use', 'tool-restore'], labels: ['Reconfigure', 'Restore'] },
    { name: 'Claude Desktop not set up yet',
      tool: { id: 'claude-desktop', name: 'Claude Desktop · Code', status: 'none', detail: '', family: 'claude', ...offered },
      extra: noLast, key: 'claude-desktop',
      line: 'Not connected', tone: '', buttons: ['tool-use'], labels: ['Setup Code tab'] },
    { name: 'own settings',
      tool: claude({ model: 'sonnet', ...offered }), prefer: [viewOff], extra: noLast,
      line: 'own settings (sonnet)', tone: '', buttons: ['tool-use', 'tool-prefer:false'], labels: ['Use Korvelin', 'Sub first'] },
    { name: 'nothing set and nothing offered',
      tool: claude(), extra: noLast, line: 'Not connected', tone: '', buttons: [] },
    { name: 'on the signed-in subscription',
      tool: claude({ status: 'other', model: 'claude/claude-sonnet-4-5', ...offered }), signins: { claude: 'claude' }, prefer: [viewOff], extra: noLast,
      line: 'your Claude subscription (claude-sonnet-4-5)', tone: '', buttons: ['tool-use', 'tool-prefer:false'] },
    { name: 'on a Magpie routing group',
      tool: claude({ status: 'other', model: 'group/mine' }), extra: noLast,
      line: 'Magpie routing group mine', tone: '', buttons: [] },
    { name: 'on another provider',
      tool: claude({ status: 'other', model: 'acme/claude-x' }), extra: noLast,
      line: 'claude-x via acme (other)', tone: '', buttons: [] },
    { name: 'skipped by the last connect',
      tool: claude(), extra: lastWork([{ id: 'claude', status: 'skipped', detail: '还没有 Claude 的专线，没换' }]),
      line: 'Not connected; no Claude channel in Magpie yet, so it was left as it is', tone: '', buttons: [] },
    { name: 'a tool without a mark of its own and with the image tool',
      tool: { id: 'kimi', name: 'Kimi Code', status: 'none', detail: '', command: 'kimi' }, image: [{ id: 'kimi', name: 'Kimi Code', status: 'configured' }, { id: 'magpie-note', name: '给 AI 的生图说明', status: 'noted' }], extra: noLast, key: 'kimi',
      toolName: 'Kimi Code · image gen', mark: '/icons/tools/generic.svg', line: 'Not connected', tone: '', buttons: [] },
  ];
  for (const c of cases) {
    await paint(page, {
      tools: [c.tool], prefer: c.prefer || null, signins: c.signins || null,
      magpie_image: c.image ? { tools: c.image } : null,
    }, c.extra);
    const r = await rowOf(page, c.key || 'claude');
    assert.equal(r.line, c.line, c.name);
    assert.equal(r.tone, c.tone, `${c.name}: tone`);
    assert.deepEqual(r.buttons, c.buttons, `${c.name}: buttons`);
    if (c.labels) assert.deepEqual(r.labels, c.labels, `${c.name}: labels`);
    if (c.mark) assert.equal(r.mark, c.mark, `${c.name}: mark`);
    if (c.toolName) assert.equal(r.name, c.toolName, `${c.name}: name`);
  }
  // The use button names the model it switches to.
  await paint(page, { tools: [claude(offered)], prefer: null }, noLast);
  assert.equal(await page.getAttribute('[data-tool-row="claude"] [data-action="tool-use"]', 'title'), 'Switch to Korvelin claude-sonnet-4-5');
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('the notes name the tools on the site and tell the two ways apart', async () => {
  const page = await connectPage(stand);
  await paint(page, {
    tools: [
      claude({ ...offered }),
      { id: 'codex', name: 'Codex', status: 'configured', detail: '', model: `${PROVIDER}/gpt-5`, command: 'codex', family: 'gpt' },
      { id: 'gemini', name: 'Gemini CLI', status: 'other', detail: '', model: 'group/korvel-x', command: 'gemini' },
    ],
    prefer: [viewOff],
  }, noLast);
  const notes = await page.$$eval('#local-tools .tools-note', (ns) => ns.map((n) => n.textContent.trim()));
  assert.deepEqual(notes, ['On Korvelin now: Codex', en['tools.difference']]);
  // Sub first on counts as on the site; no offer left, no second note.
  await paint(page, { tools: [claude({ status: 'other', model: 'group/korvel-claude-first' })], prefer: [viewOn] }, noLast);
  assert.deepEqual(await page.$$eval('#local-tools .tools-note', (ns) => ns.map((n) => n.textContent.trim())), ['On Korvelin now: Claude Code']);
  await shot(page, 'tools-notes-en');
  await page.context().close();
});

test('the Magpie row, the tool list and the Cherry Studio row follow what is installed', async () => {
  const page = await connectPage(stand);
  const magpie = [
    { engine: { installed: false, running: false, ready: false, version: '' }, line: en['tools.magpie.notInstalled'], buttons: [], list: en['tools.noMagpie'] },
    { engine: { installed: true, running: false, ready: false, version: '0.1.1300', error: 'Magpie 坏了' }, line: '0.1.1300 · Magpie 坏了', buttons: ['tools-magpie-usage'] },
    { engine: { installed: true, running: true, ready: true, version: '0.1.1300' }, line: '0.1.1300 · Running', buttons: ['tools-magpie-usage'] },
    { engine: { installed: true, running: false, ready: false, version: '0.1.1300' }, line: '0.1.1300 · Stopped (starts automatically on import)', buttons: ['tools-magpie-usage'] },
    { engine: { installed: true, running: true, ready: true, version: '0.1.1300' }, tools_error: 'ls 失败', list: 'Failed to load: ls 失败Choose in Magpie', listButtons: ['tools-choose'] },
    { engine: { installed: true, running: true, ready: true, version: '0.1.1300' }, tools: [], list: en['tools.none'] },
  ];
  for (const c of magpie) {
    await paint(page, { engine: c.engine, tools_error: c.tools_error || null, tools: c.tools || null });
    if (c.line) {
      const r = await rowOf(page, 'magpie');
      assert.equal(r.line, c.line);
      assert.deepEqual(r.buttons, c.buttons);
    }
    if (c.list) {
      const text = await page.$eval('#local-tools .tool-list', (l) => l.textContent.replace(/\s+\n?\s*/g, (m) => (m.includes('\n') ? '' : ' ')).trim());
      assert.equal(text, c.list);
    }
    if (c.listButtons) assert.deepEqual(await page.$$eval('#local-tools .tool-list [data-action]', (bs) => bs.map((b) => b.dataset.action)), c.listButtons);
  }

  const link = (g, used) => ({ group_id: g, key_id: g * 10, ...(used ? { last_used_at: '2026-12-01T10:00:00Z' } : {}) });
  const cherry = [
    { cherry: { installed: false }, line: en['tools.cherry.notInstalled'], labels: ['Download'], actions: ['install-download'] },
    { cherry: { installed: false, installable: true }, line: en['tools.cherry.notInstalled'], labels: ['1-Click Install'], actions: ['install-start'] },
    { cherry: { installed: false, installable: true }, installs: { cherry: { state: 'failed', error: '校验失败' } }, line: 'Install failed: 校验失败', labels: ['Try again'], actions: ['install-start'], tone: 'error' },
    { cherry: { installed: true, error: '读不到 Cherry Studio 的版本' }, line: '读不到 Cherry Studio 的版本', labels: ['Scan again'], actions: ['refresh'], tone: 'error' },
    { cherry: { installed: true, version: '1.6.3' }, links: [], line: '1.6.3 · No channels imported yet', labels: [], actions: [] },
    { cherry: { installed: true, version: '1.6.3' }, links: [link(1, true), link(2, false), link(3, false)], line: '1.6.3 · 3 imported, 2 pending setup', tone: 'warn', actions: ['cherry-guide'] },
    { cherry: { installed: true, version: '1.6.3' }, links: [link(1, true)], line: '1.6.3 · 1 channel linked', labels: [], actions: [], tone: 'ok' },
    { cherry: { installed: true, version: '1.6.3' }, links: [link(1, true), link(2, true)], line: '1.6.3 · 2 channels linked', labels: [], actions: [], tone: 'ok' },
  ];
  for (const c of cherry) {
    await paint(page, { cherry: c.cherry, image_links: c.links || [] }, { installs: c.installs || {} });
    const r = await rowOf(page, 'cherry');
    assert.equal(r.line, c.line);
    if (c.actions) assert.deepEqual(r.buttons, c.actions, c.line);
    if (c.labels) assert.deepEqual(r.labels, c.labels, c.line);
    if (c.tone) assert.equal(r.tone, c.tone, c.line);
  }

  // The help of channels waiting for their setup opens the Cherry Studio guide.
  await paint(page, { cherry: { installed: true, version: '1.6.3' }, image_links: [link(2, false)] }, { installs: {} });
  await page.click('[data-tool-row="cherry"] [data-action="cherry-guide"]');
  await page.waitForSelector('#dialog[open]');
  assert.equal((await page.textContent('#dialog-title')).trim(), en['connect.guide.title']);
  await page.click('#dialog [data-action="close-dialog"]');
  await page.waitForSelector('#dialog:not([open])', { state: 'attached' });

  // While an install runs: its step, and Cancel until the download is complete.
  const mb = 1048576;
  const installs = [
    { app: 'magpie', p: { state: 'checking' }, line: en['connect.install.checking'], buttons: ['install-cancel'] },
    { app: 'magpie', p: { state: 'downloading', done: 50 * mb, total: 100 * mb }, line: 'Downloading · 50.0 / 100.0 MB', buttons: ['install-cancel'] },
    { app: 'magpie', p: { state: 'verifying' }, line: en['connect.install.verifying'], buttons: [] },
    { app: 'cherry', p: { state: 'downloading' }, line: en['connect.install.downloadingUnknown'], buttons: ['install-cancel'] },
    { app: 'cherry', p: { state: 'installing' }, line: en['connect.install.installing'], buttons: [] },
  ];
  for (const c of installs) {
    await paint(page, { engine: { installed: c.app === 'cherry', running: false, ready: false, version: '0.1.1300' }, cherry: { installed: false } }, { installs: { [c.app]: c.p } });
    const r = await rowOf(page, c.app);
    assert.equal(r.line, c.line, `${c.app} ${c.p.state}`);
    assert.deepEqual(r.buttons, c.buttons, `${c.app} ${c.p.state}`);
  }
  await paint(page, {}, { installs: {} });

  // While the snapshot is partial: two placeholder rows and nothing else.
  await paint(page, { partial: true });
  assert.deepEqual(await page.$$eval('#local-tools .tool-row', (rs) => rs.map((r) => r.textContent.trim())), ['Checking…', 'Checking…']);
  assert.equal(await page.getAttribute('#local-tools', 'aria-busy'), 'true');
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('the tools the stand-in detects are listed as the back end reports them, in every language', async () => {
  for (const lang of ['en', 'zh', 'ru']) {
    const page = await connectPage(stand, lang);
    const d = dictionaries[lang];
    const names = await page.$$eval('#local-tools .tool-list [data-tool-row]', (rs) => rs.map((r) => r.dataset.toolRow));
    // In the order Magpie's table lists them.
    assert.deepEqual(names, ['claude', 'claude-desktop', 'codex', 'opencode', 'kimi']);
    const codex = await rowOf(page, 'codex');
    assert.equal(codex.line, d['tools.other'].replace('{model}', 'gpt-5').replace('{provider}', 'openai'));
    assert.equal(codex.mark, '/icons/tools/codex.svg');
    assert.equal((await rowOf(page, 'opencode')).line, d['tools.notConnected']);
    const magpie = await rowOf(page, 'magpie');
    assert.ok(magpie.line.startsWith('0.1.1300 · '), magpie.line);
    assert.equal((await page.textContent('#local-tools-title')).trim(), d['tools.title']);
    await shot(page, `tools-stand-${lang}`);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  }
});
