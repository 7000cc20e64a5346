// Sub first end to end: a Claude group imported into the Magpie stand-in,
// whose Claude sign-in serves the same model; the switch turns it on through
// the real back end, the row shows the chain, and Restore brings Claude Code
// back to the model it had.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { resolve, join } from 'node:path';
import { startStack, launch, bridgeCall, shot, here, dictionaries } from './support.js';
import { connectPage, rowOf, until } from './tools-stand.js';

const stand = {};
before(async () => {
  stand.ready = (async () => {
    stand.stack = await startStack(resolve(here, '../../tools/fixture-site/scenarios/demo.json'), {
      STANDIN_AGENTS: 'claude=claude/claude-opus-4-1,codex',
      STANDIN_SUBSCRIPTIONS: 'claude=claude-sonnet-4-5,claude-opus-4-1',
    });
    stand.browser = await launch();
  })();
  await stand.ready;
});
after(async () => {
  await stand.browser?.close();
  await stand.stack?.stop();
});

const toolModel = (page, id) => page.evaluate(async (tool) => {
  const { state } = await import('/base.js');
  return ((state.snap.tools || []).find((x) => x.id === tool) || {}).model || '';
}, id);

test('the Sub first switch puts Claude Code on the chain and Restore takes it back', async () => {
  // Sign in through the page, then import the Claude group without touching the tools.
  const page = await connectPage(stand);
  const imported = await bridgeCall(stand.stack, 'POST', '/local/connect', { group_id: 1 });
  assert.equal(imported.error, undefined, JSON.stringify(imported.error));
  await page.click('[data-action="refresh"]');
  await until(page, async () => !!document.querySelector('[data-tool-row="claude"] [data-action="tool-prefer"]'));
  assert.equal(await toolModel(page, 'claude'), 'claude/claude-opus-4-1');
  const off = await rowOf(page, 'claude');
  assert.ok(off.buttons.includes('tool-prefer:false'), off.buttons.join());

  await page.click('[data-tool-row="claude"] [data-action="tool-prefer"]');
  await page.waitForSelector('#dialog[open]');
  await page.click('#dialog [data-action="tool-prefer-enable"]');
  await until(page, async () => (await import('/base.js')).state.preferring === null);
  const on = await rowOf(page, 'claude');
  assert.equal(on.line, 'Sub first · fallback Claude 官方 · claude-opus-4-1', await page.textContent('#toast'));
  assert.ok(on.buttons.includes('tool-prefer:true'));
  assert.equal(await toolModel(page, 'claude'), 'group/korvel-claude-first');
  assert.equal((await page.evaluate(() => document.activeElement.dataset.action)), 'tool-prefer', 'the focus stays on the switch');
  await shot(page, 'tools-prefer-on-en');

  // Switching off puts the model the tool had before back.
  await page.click('[data-tool-row="claude"] [data-action="tool-prefer"]');
  await until(page, async () => (await import('/base.js')).state.preferring === null);
  assert.equal(await toolModel(page, 'claude'), 'claude/claude-opus-4-1');
  assert.ok((await rowOf(page, 'claude')).buttons.includes('tool-prefer:false'));

  // On again; then the chain is deleted in Magpie: the row offers only
  // Restore, which takes the tool back.
  await page.click('[data-tool-row="claude"] [data-action="tool-prefer"]');
  await page.click('#dialog [data-action="tool-prefer-enable"]');
  await until(page, async () => (await import('/base.js')).state.preferring === null);
  assert.equal(await toolModel(page, 'claude'), 'group/korvel-claude-first');
  const home = join(stand.stack.data, 'engine-home');
  try {
    execFileSync(stand.stack.magpie, ['group', 'rm', 'korvel-claude-first'], { encoding: 'utf8', stdio: 'pipe', env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config') }, timeout: 20000 });
  } catch (e) { throw new Error(`stand-in: ${e.stdout} ${e.stderr}`); }
  await page.click('[data-action="refresh"]');
  await until(page, async () => !!document.querySelector('[data-tool-row="claude"] [data-action="tool-restore"]'));
  const missing = await rowOf(page, 'claude');
  assert.equal(missing.line, dictionaries.en['tools.chainMissing']);
  assert.deepEqual(missing.buttons, ['tool-restore']);
  await page.click('[data-tool-row="claude"] [data-action="tool-restore"]');
  await until(page, async () => (await import('/base.js')).state.preferring === null);
  assert.equal(await toolModel(page, 'claude'), 'claude/claude-opus-4-1');
  assert.equal((await rowOf(page, 'claude')).line, 'your Claude subscription (claude-opus-4-1)');
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
