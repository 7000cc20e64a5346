// The usage screen where the calendar is easy to get wrong: a computer far
// east of UTC (Pacific/Kiritimati, UTC+14) half a minute before and half a
// minute after its midnight, a week from which the site left out two days,
// and a model charged $0 (a free promotion) that must be charted and ranked at
// what was charged, not at its list price. The fixture site's clock is put at
// the same instant as the page's, so both agree on "today" in that zone.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { useStand, newPage, shot, bounded, here, DEMO, dictionaries } from './support.js';
import { close } from './usage-stand.js';

const ZONE = 'Pacific/Kiritimati';
const MISSING = [2, 4];            // days ago the site has nothing for
const FREE = 'claude-opus-4-1';    // charged $0, listed at its usual price

// The demo site with the demo user's week thinned out and one model made free.
const scenarioDir = mkdtempSync(join(tmpdir(), 'korvel-usage-calendar-'));
const scenarioFile = join(scenarioDir, 'calendar.json');
const demo = JSON.parse(readFileSync(resolve(here, '../../tools/fixture-site/scenarios/demo.json'), 'utf8'));
const week = demo.usage.users.find((u) => u.user_id === 1);
week.days = week.days.filter((d) => !MISSING.includes(d.days_ago));
for (const d of week.days) for (const m of d.models) if (m.model === FREE) m.actual_cost = 0;
writeFileSync(scenarioFile, JSON.stringify(demo));
after(() => rmSync(scenarioDir, { recursive: true, force: true }));

const stand = useStand({ stack: scenarioFile });

async function siteClock(stack, now) {
  const r = await fetch(stack.site + '/__fixture/clock', {
    ...bounded(), method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ now }),
  });
  assert.equal(r.status, 200, 'the fixture site takes the clock');
}

// Charged per model over the week, most first.
function ranked() {
  const totals = new Map();
  for (const d of week.days) for (const m of d.models) totals.set(m.model, (totals.get(m.model) || 0) + m.actual_cost);
  return [...totals.entries()].sort((a, b) => b[1] - a[1]);
}

const pad = (n) => String(n).padStart(2, '0');
const iso = (d) => `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`;
// The seven dates ending with the given one.
function weekTo(end) {
  const [y, m, d] = end.split('-').map(Number);
  return Array.from({ length: 7 }, (_, i) => iso(new Date(Date.UTC(y, m - 1, d - 6 + i))));
}

const cases = [
  // 09:59:30 UTC on the 14th is 23:59:30 on the 14th in Kiritimati.
  { instant: '2026-03-14T09:59:30Z', today: '2026-03-14', weekday: 'Sat' },
  // A minute later Kiritimati is already on the 15th while UTC is still on the 14th.
  { instant: '2026-03-14T10:00:30Z', today: '2026-03-15', weekday: 'Sun' },
];

for (const c of cases) {
  test(`in ${ZONE} at ${c.instant} the week ends on ${c.today}`, async () => {
    await siteClock(stand.stack, c.instant);
    const page = await newPage(stand.browser, { locale: 'en-US', timezoneId: ZONE });
    try {
      const asked = [];
      page.on('request', (r) => {
        const url = new URL(r.url());
        if (url.pathname === '/local/usage') asked.push(Object.fromEntries(url.searchParams));
      });
      await page.clock.setFixedTime(new Date(c.instant));
      await page.goto(`${stand.stack.url}?lang=en`);
      await page.waitForSelector('#login-form, .app-header nav');
      if (await page.$('#login-form')) {
        await page.fill('#login-email', DEMO.email);
        await page.fill('#login-password', DEMO.password);
        await page.click('#login-submit');
      }
      await page.waitForSelector('.connect[data-whole="yes"]', { timeout: 20000 });
      await page.click('[data-nav="usage"]');
      await page.waitForSelector('#usage-page[data-ready="yes"]', { timeout: 20000 });

      // Every piece asks for the zone's own week.
      const dates = weekTo(c.today);
      assert.ok(asked.length >= 4, JSON.stringify(asked));
      for (const q of asked.filter((x) => x.part !== 'stats')) {
        assert.equal(q.start_date, dates[0], JSON.stringify(q));
        assert.equal(q.end_date, c.today, JSON.stringify(q));
        assert.equal(q.timezone, ZONE);
      }

      // Seven columns, oldest first, the last one today; the two days the
      // site left out are there, empty.
      const cols = await page.$$eval('#usage-chart .col', (gs) => gs.map((g) => ({
        date: g.dataset.date,
        value: Number(g.dataset.value),
        height: Number(g.dataset.height),
        label: g.querySelector('.col-label').textContent,
        day: g.querySelector('.col-date').textContent,
        models: [...g.querySelectorAll('.seg[data-model]')].map((s) => s.dataset.model),
      })));
      assert.deepEqual(cols.map((x) => x.date), dates);
      assert.equal(cols[6].label, dictionaries.en['time.today']);
      assert.equal(cols[5].label, dictionaries.en[`time.${c.weekday === 'Sat' ? 'fri' : 'sat'}`]);
      const [, month, day] = c.today.split('-').map(Number);
      assert.equal(cols[6].day, `${month}/${day}`);
      for (let i = 0; i < 7; i++) {
        const ago = 6 - i;
        const rows = (week.days.find((d) => d.days_ago === ago) || { models: [] }).models;
        close(cols[i].value, rows.reduce((s, m) => s + m.actual_cost, 0), `${dates[i]}`);
        if (MISSING.includes(ago)) assert.equal(cols[i].height, 0, `${dates[i]} is empty`);
        else assert.ok(cols[i].height > 0, `${dates[i]} has a column`);
      }
      await page.hover(`#usage-chart .col[data-kind="${6 - MISSING[0]}"]`);
      await page.waitForSelector('#usage-day-panel:not([hidden])');
      const panel = await page.textContent('#usage-day-panel');
      assert.ok(panel.includes(dates[6 - MISSING[0]]) && panel.includes(dictionaries.en['usage.dayNoUsage']), panel);

      // The free model is ranked by what it cost (nothing), not its list price:
      // last in the list at $0.00, and not one of the five split out in the chart.
      const order = ranked();
      assert.equal(order[order.length - 1][0], FREE);
      await page.click('[data-action="usage-expand"]');
      const listed = await page.$$eval('#usage-models [data-model]', (rs) => rs.map((r) => ({
        model: r.dataset.model, amount: r.querySelector('.amount').textContent.trim(),
      })));
      assert.deepEqual(listed.map((r) => r.model), order.map(([name]) => name));
      assert.equal(listed[listed.length - 1].amount, '$0.00');
      const split = new Set(cols.flatMap((x) => x.models));
      assert.equal(split.has(FREE), false, `${FREE} is charted at list price`);
      assert.deepEqual([...split].filter((m) => m !== '').sort(), order.slice(0, 5).map(([name]) => name).sort());
      assert.ok(!(await page.textContent('.legend')).includes(FREE));
      await shot(page, `usage-kiritimati-${c.today}`);
      assert.deepEqual(page.problems, []);
    } finally {
      await page.context().close();
      await siteClock(stand.stack, null);
    }
  });
}
