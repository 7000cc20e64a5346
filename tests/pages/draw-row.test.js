// The Magpie Image row end to end through the real back end and the Magpie
// stand-in: connecting an image channel, the tools that got the image tool,
// another model from the picker, a test picture, a refusal from the image
// upstream in the language shown, and undo; plus what the row offers for a
// running desktop app and a balance below the picture's price, and how it
// words a picture by another model than the one set.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, existsSync, mkdirSync } from 'node:fs';
import { resolve, join } from 'node:path';
import { startStack, launch, shot, recordCalls, here, dictionaries } from './support.js';
import { connectPage, until, paint } from './tools-stand.js';

const en = dictionaries.en;

const stand = {};
before(async () => {
  stand.ready = (async () => {
    // Five agents that can take the image tool: four marks and "+1".
    stand.stack = await startStack(resolve(here, '../../tools/fixture-site/scenarios/demo.json'), {
      STANDIN_AGENTS: 'claude,codex,opencode,gemini,kimi',
    });
    stand.browser = await launch();
  })();
  await stand.ready;
});
after(async () => {
  await stand.browser?.close();
  await stand.stack?.stop();
});

// The stand-in's control file, beside its configuration in the bridge's
// engine home; the image route reads it on every request.
function standinControl() {
  const dir = join(stand.stack.data, 'engine-home/.config/magpie');
  const file = join(dir, 'standin.json');
  const was = existsSync(file) ? readFileSync(file, 'utf8') : null;
  return {
    set(patch) {
      mkdirSync(dir, { recursive: true });
      writeFileSync(file, JSON.stringify({ ...(was ? JSON.parse(was) : {}), ...patch }));
    },
    restore() {
      writeFileSync(file, was === null ? '{}' : was);
    },
  };
}

const rowText = (page, sel) => page.$eval(`.draw-row ${sel}`, (el) => el.textContent.trim());
const focused = (page) => page.evaluate(() => document.activeElement.id || document.activeElement.dataset.action || '');
// No connect, undo or test picture runs, and the row has been drawn since.
const idle = (page) => until(page, async () => {
  const { state } = await import('/base.js');
  return !state.busy && !(state.sketch && state.sketch.busy) &&
    !document.querySelector('.draw-title.busy, .draw-sketch.busy, .draw-row [aria-busy="true"]');
}, undefined, 120000);
const said = (page, text) => page.waitForFunction((t) => document.getElementById('announcement').textContent === t, text, { timeout: 10000 });

test('Magpie Image: connect, pick another model, a test picture, a refusal, undo', async () => {
  const page = await connectPage(stand);
  const drawCalls = recordCalls(page, '/local/draw');

  // Before anything is set: the title and the rule, no test or undo.
  await page.waitForSelector('.draw-row');
  assert.equal(await rowText(page, '.draw-title'), en['tools.draw.none']);
  assert.equal(await page.$('.draw-row [data-action="draw-test"]'), null);
  assert.equal(await page.$('.draw-row [data-action="draw-undo"]'), null);
  assert.ok((await rowText(page, '.draw-lines')).includes(en['tools.draw.onlyOne']));

  // Connect the OpenAI channel to Magpie Image from its row.
  const kindButton = '[data-action="connect-kind"][data-kind="draw"][data-group="2"]';
  await page.focus(kindButton);
  await page.keyboard.press('Enter');
  await idle(page);
  assert.equal(await rowText(page, '.draw-title'), 'Drawing with gpt-image-2', await rowText(page, '.draw-lines'));
  assert.ok(await page.evaluate((sel) => document.activeElement === document.querySelector(sel), kindButton), 'the focus stays on the button');
  await said(page, 'Magpie Image connected using gpt-image-2.');
  // Five tools got the image tool: four marks and "+1", two names and the rest.
  assert.equal(await page.$$eval('.draw-marks .tool-mark', (m) => m.length), 4);
  assert.equal(await rowText(page, '.draw-more'), '+1');
  assert.equal(await rowText(page, '.draw-where'), 'Ask to “draw…” in Claude Code, Codex and 3 more');
  const names = await page.$$eval('#local-tools [data-tool-row] .tool-name', (ns) => ns.map((n) => n.textContent.trim()));
  assert.ok(names.includes('Claude Code · image gen') && names.includes('Codex · image gen'), names.join());
  assert.match(await rowText(page, '[data-action="draw-test"]'), /^Test draw¥\d/);

  // The picker lists each drawable channel's image models, the current one checked.
  await page.click('#draw-picker');
  await page.waitForSelector('#model-menu:not([hidden])');
  assert.equal(await page.getAttribute('#draw-picker', 'aria-expanded'), 'true');
  const menu = await page.evaluate(() => {
    const m = document.getElementById('model-menu');
    const b = document.getElementById('draw-picker').getBoundingClientRect();
    const r = m.getBoundingClientRect();
    return {
      labels: [...m.querySelectorAll('.menu-label')].map((l) => l.textContent),
      items: [...m.querySelectorAll('.menu-item')].map((i) => `${i.dataset.group}:${i.dataset.model}${i.getAttribute('aria-checked') === 'true' ? '*' : ''}`),
      focus: document.activeElement.dataset.model,
      width: r.width,
      rightGap: Math.abs(r.right - b.right),
    };
  });
  assert.ok(menu.labels.includes('OpenAI 官方'), menu.labels.join());
  const openai = menu.items.filter((i) => i.startsWith('2:'));
  assert.deepEqual(openai, ['2:gpt-image-2*', '2:dall-e-3', '2:gpt-image-1']);
  assert.equal(menu.focus, 'gpt-image-2', 'the checked model has the focus');
  assert.ok(menu.width >= 232 && menu.rightGap < 1, JSON.stringify(menu));
  // The page shot would resize the window, which closes menus.
  await page.screenshot({ path: join(here, 'artifacts', 'draw-row-menu-en.png') });
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await idle(page);
  assert.equal(await rowText(page, '.draw-title'), 'Drawing with dall-e-3');
  assert.deepEqual(drawCalls.at(-1), { action: 'connect', group_id: 2, model: 'dall-e-3' });
  assert.equal(await page.isHidden('#model-menu'), true);
  assert.equal(await focused(page), 'draw-picker');

  // A test picture: the real PNG from the stand-in's gateway, as an image.
  await page.click('[data-action="draw-test"]');
  await page.waitForSelector('.draw-picture img', { timeout: 120000 });
  const img = await page.$eval('.draw-picture img', (el) => el.decode().then(() => ({ src: el.src.slice(0, 22), width: el.naturalWidth, alt: el.alt })));
  assert.equal(img.src, 'data:image/png;base64,');
  assert.ok(img.width > 0, 'the picture decodes under the page policy');
  assert.equal(await rowText(page, '.draw-picture figcaption'), 'Drawn by dall-e-3');
  assert.equal(await focused(page), 'draw-test');
  await said(page, 'Drawn by dall-e-3');
  await shot(page, 'draw-row-picture-en');

  // The image upstream refuses: the failure in English, then in Chinese.
  const control = standinControl();
  control.set({ fail: { images: { status: 400, output: 'quota' } } });
  try {
    await page.click('[data-action="draw-test"]');
    await page.waitForSelector('.draw-sketch.error', { timeout: 120000 });
  } finally {
    control.restore();
  }
  assert.equal(await rowText(page, '.draw-sketch.error'), 'Couldn’t draw: quota');
  assert.equal(await page.$('.draw-picture'), null);
  await page.evaluate(async () => (await import('/i18n.js')).setLocale('zh'));
  assert.equal(await rowText(page, '.draw-sketch.error'), '没有画出来：quota');
  await shot(page, 'draw-row-refused-zh');
  await page.evaluate(async () => (await import('/i18n.js')).setLocale('en'));

  // Undo: the note, the title back, no picture, the focus on the picker.
  await page.click('[data-action="draw-undo"]');
  await idle(page);
  await page.waitForSelector('.draw-lines .ok');
  assert.equal(await rowText(page, '.draw-lines .ok'), en['tools.draw.undone']);
  assert.equal(await rowText(page, '.draw-title'), en['tools.draw.none']);
  assert.equal(await page.$('.draw-sketch, .draw-picture'), null);
  assert.equal(await page.$('.draw-row [data-action="draw-undo"]'), null);
  assert.deepEqual(drawCalls.at(-1), { action: 'undo', group_id: 2 });
  assert.equal(await focused(page), 'draw-picker');
  await said(page, en['tools.draw.undone']);
  const after = await page.$$eval('#local-tools [data-tool-row] .tool-name', (ns) => ns.map((n) => n.textContent.trim()));
  assert.ok(!after.some((n) => n.endsWith(en['tools.imageGen'])), after.join());
  await shot(page, 'draw-row-undone-en');
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('running desktop apps get a Restart button, a balance below the price keeps Test draw off, a fallback model is named', async () => {
  const page = await connectPage(stand);
  const tools = [
    { id: 'codex', name: 'Codex', status: 'none', detail: '', command: 'codex', app: 'running', family: 'gpt' },
    { id: 'claude', name: 'Claude Code', status: 'none', detail: '', command: 'claude', family: 'claude' },
  ];
  const image = {
    model: 'korvel-u1-g2-k9/gpt-image-2', group_id: 2, price: 0.03456,
    tools: ['codex', 'claude'].map((id, i) => ({ id, name: tools[i].name, status: 'configured', detail: '' })),
  };
  const cases = [
    { name: 'enough balance', user: 5, off: null, price: '¥0.035/image' },
    // 0.03456 yuan at 1 yuan = $1 of balance.
    { name: 'below the price', user: 0.02, off: 'true', price: '¥0.035/image' },
  ];
  for (const c of cases) {
    await paint(page, { tools, magpie_image: image, pricing: { top_up: 1, usd_cny: 7.2, fx_source: '', plaza: true }, user: { id: 1, email: 'demo@korvel.test', balance: c.user } });
    const row = await page.$eval('.draw-row', (r) => ({
      restart: [...r.querySelectorAll('[data-action="tool-restart"]')].map((b) => `${b.dataset.kind}:${b.textContent.trim()}`),
      test: r.querySelector('[data-action="draw-test"]').getAttribute('aria-disabled'),
      price: r.querySelector('.draw-price').textContent,
    }));
    assert.deepEqual(row.restart, ['codex:Restart Codex'], c.name);
    assert.equal(row.test, c.off, c.name);
    assert.equal(row.price, c.price, c.name);
  }
  await shot(page, 'draw-row-restart-en');
  // The restart is the tools' own: it asks first.
  await page.click('.draw-row [data-action="tool-restart"]');
  await page.waitForSelector('#dialog[open]');
  assert.equal(await page.textContent('#dialog-title'), en['tools.restart.title'].replace('{name}', 'Codex'));
  await page.click('#dialog .dialog-bar [data-action="close-dialog"]');
  assert.equal(await page.evaluate(() => document.activeElement.closest('.draw-row') !== null), true);

  // What a test picture can come back as, beyond what the stand-in draws:
  // another model than the one set, and the driver's fixed sentences.
  const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4//8/AAX+Av4N70a4AAAAAElFTkSuQmCC';
  const answers = [
    { body: { data: { model: 'korvel-u1-g9-k3/grok-imagine-image', image: PNG } }, status: 200,
      shows: '.draw-picture figcaption', text: 'Drawn by grok-imagine-image (Magpie fell back from gpt-image-2)' },
    { body: { data: null, error: { code: 'sketch_failed', message: 'Magpie 交回来的不是图片' } }, status: 400,
      shows: '.draw-sketch.error', text: en['tools.draw.errNotPicture'] },
  ];
  await paint(page, { tools, magpie_image: image, user: { id: 1, email: 'demo@korvel.test', balance: 5 } });
  for (const a of answers) {
    await page.route('**/local/sketch', (route) => route.fulfill({ status: a.status, contentType: 'application/json', body: JSON.stringify(a.body) }));
    await page.click('[data-action="draw-test"]');
    await page.waitForSelector(`.draw-row ${a.shows}`);
    assert.equal(await rowText(page, a.shows), a.text);
    await page.unroute('**/local/sketch');
  }
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
