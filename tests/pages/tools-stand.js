// Shared by the local tools page tests: a stack whose Magpie stand-in detects
// some coding tools, a signed-in page on the connect screen, and painting the
// tools section from a snapshot shaped by the test.
import { resolve } from 'node:path';
import { before, after } from 'node:test';
import { startStack, launch, newPage, signInDemo, here } from './support.js';

// The tools the stand-in reports, with the models they start on.
export const AGENTS = 'claude,codex=openai/gpt-5,opencode=\u2014,claude-desktop,kimi=moonshot/kimi-k2';

// A stack of the file's own (the stand-in's tools are set through its
// environment) and one browser, ready once stand.ready resolves.
export function toolsStand() {
  const stand = {};
  before(async () => {
    stand.ready = (async () => {
      stand.stack = await startStack(resolve(here, '../../tools/fixture-site/scenarios/demo.json'), { STANDIN_AGENTS: AGENTS });
      stand.browser = await launch();
    })();
    await stand.ready;
  });
  after(async () => {
    await stand.browser?.close();
    await stand.stack?.stop();
  });
  return stand;
}

// A page signed in as the demo user on the connect screen, with the whole
// snapshot in and the tools section drawn.
export async function connectPage(stand, lang = 'en') {
  const page = await newPage(stand.browser, { locale: lang });
  await signInDemo(page, `${stand.stack.url}?lang=${lang}`);
  await until(page, async () => {
    const { state } = await import('/base.js');
    return !!(state.snap && !state.snap.partial && state.snap.engine);
  });
  await page.waitForSelector('#local-tools[aria-busy="false"]', { timeout: 20000 });
  return page;
}

// Waits (bounded) until fn, evaluated in the page, resolves truthy.
export async function until(page, fn, arg, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await page.evaluate(fn, arg)) return;
    if (Date.now() > end) throw new Error(`still not so after ${ms} ms: ${fn}`);
    await page.waitForTimeout(50);
  }
}

// Repaints the page with the snapshot changed by patch (null members are
// removed) and the page state members in extra.
export async function paint(page, patch, extra = {}) {
  await page.evaluate(async ([p, x]) => {
    const { state } = await import('/base.js');
    const app = await import('/app.js');
    if (!state.realSnap) state.realSnap = state.snap;
    const snap = { ...state.realSnap };
    for (const [k, v] of Object.entries(p)) {
      if (v === null) delete snap[k];
      else snap[k] = v;
    }
    state.snap = snap;
    Object.assign(state, x);
    app.render(false, true);
  }, [patch, extra]);
}

// What one row of the section shows: its line and its buttons (action and label).
export function rowOf(page, key) {
  return page.$eval(`[data-tool-row="${key}"]`, (r) => ({
    name: r.querySelector('.tool-name')?.textContent.trim() || '',
    line: r.querySelector('.tool-line')?.textContent.trim() || '',
    tone: [...(r.querySelector('.tool-line')?.classList || [])].filter((c) => c !== 'tool-line').join(' '),
    mark: r.querySelector('img.tool-mark')?.getAttribute('src') || '',
    buttons: [...r.querySelectorAll('.tool-actions [data-action]')].map((b) => b.dataset.action + (b.getAttribute('role') === 'switch' ? `:${b.getAttribute('aria-checked')}` : '')),
    labels: [...r.querySelectorAll('.tool-actions [data-action]')].map((b) => b.textContent.trim()),
  }));
}
