// Browser journey of the Dashboard and the Analytics screen against the real executable: the
// tenant's counts, and every analytics chart drawn with the catalogue's own numbers (bars,
// areas, segments and county shades read from the SVG), a changed date range, another
// granularity and "Refresh Data" rewriting the cached bundle; every period of a range on the
// over-time axis, whole-number ticks, one colour per case type and readable court and plaintiff
// labels at two window sizes.
// Run: node tests/e2e/analytics.spec.mjs (see harness.mjs).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { OUT_DIR, launchBrowser } from './harness.mjs';
import { appSql, eventually, identity, leadsSql, localUser, openView, screenshotThemes, skip, startSession } from './app_session.mjs';

const ALL_TIME = { date_from: null, date_to: null, counties: null, case_types: null, courts: null };
const grouped = (n) => n.toLocaleString('en-US');
const dayKey = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;

// A chart card brought into view (the cards draw their charts when they come into view) and
// drawn: `selector` is in it.
async function drawn(card, selector) {
  await card.scrollIntoViewIfNeeded();
  await card.locator(selector).first().waitFor();
}

// label -> count of the complete leads, grouped by a column, under an optional date range.
function countsBy(column, range) {
  const where = range ? "AND filing_date >= :'from' AND filing_date <= :'to'" : '';
  const rows = leadsSql(
    `SELECT COALESCE(${column}, 'Unknown') || '|' || count(*) FROM leads WHERE phase1_status = 'complete' ${where} GROUP BY ${column} ORDER BY count(*) DESC`,
    range ?? {},
  );
  return rows ? rows.split('\n').map((r) => r.split('|')).map(([label, n]) => [label, Number(n)]) : [];
}

describe('dashboard and analytics', { timeout: 300_000 }, () => {
  let session;
  let browser;
  let app;
  before(async () => {
    if (skip) return;
    session = await startSession();
    browser = await launchBrowser();
    app = await session.startApp();
    // Entries of earlier runs would answer for a catalogue seeded since.
    appSql("DELETE FROM query_cache WHERE query_type = 'analytics'");
  });
  after(async () => {
    await app?.stop();
    await browser?.close();
    await session?.close();
  });

  test('shows the tenant figures and the catalogue charts', { skip, timeout: 280_000 }, async () => {
    const who = identity('anya', { givenName: 'Anya', familyName: 'Lytics' });
    const account = await session.addAccount(who);
    const page = await browser.context.newPage();
    try {
      await page.goto(app.url);
      await session.signIn(page, account);
      const { tenantId, userId } = localUser(who.login);

      // Dashboard: two claims and 12,345 leads claimed today in one usage event.
      const dockets = leadsSql("SELECT id || '|' || docket_number FROM leads WHERE phase1_status = 'complete' ORDER BY id LIMIT 2")
        .split('\n')
        .map((r) => r.split('|'));
      for (const [leadId, docket] of dockets)
        appSql(
          "INSERT INTO claimed_leads (id, tenant_id, user_id, lead_id, docket_number, claimed_at) VALUES (gen_random_uuid()::text, :'t', :'u', :'l', :'d', to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS+00:00'))",
          { t: tenantId, u: userId, l: leadId, d: docket },
        );
      appSql(
        "INSERT INTO usage_events (id, tenant_id, event_type, quantity, billing_period, created_at) VALUES (gen_random_uuid()::text, :'t', 'lead_claim', 12345, 'x', to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS+00:00')), (gen_random_uuid()::text, :'t', 'export', 3, 'x', to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS+00:00'))",
        { t: tenantId },
      );
      await page.reload();
      const dashboard = page.getByTestId('screen-dashboard');
      await dashboard.getByRole('heading', { name: 'Dashboard' }).waitFor();
      const stat = (title) => dashboard.getByTestId(`stat-${title}`).getByTestId('stat-value');
      await eventually(async () => (await stat('Total Claimed').innerText()) === '2');
      assert.equal(await stat('Total Claimed').innerText(), '2');
      assert.equal(await stat('Daily Claims').innerText(), '12,345');
      assert.equal(await stat('Monthly Claims').innerText(), '12,345');
      assert.equal(await stat('Exports Today').innerText(), '3');
      assert.equal(await dashboard.getByTestId('activity-Lead Enrichments').getByTestId('daily').innerText(), '0');
      for (const [leadId, docket] of dockets) {
        await dashboard.getByTestId('recent-claims').getByText(docket, { exact: true }).waitFor();
        await dashboard.getByTestId('recent-claims').getByText(`Lead ID: ${leadId}`).waitFor();
      }
      for (const file of await screenshotThemes(page, OUT_DIR, 'e2e-dashboard')) console.log(`# screenshot ${file}`);

      // Analytics over the whole catalogue.
      await page.evaluate((f) => localStorage.setItem('kestrelvane-analytics-filters', JSON.stringify(f)), ALL_TIME);
      await openView(page, 'Analytics');
      const screen = page.getByTestId('screen-analytics');
      await screen.getByTestId('last-updated').waitFor();

      // The summary's week figure: filings of the 7 days before today.
      const week = Number(
        leadsSql(
          "SELECT count(*) FROM leads WHERE phase1_status = 'complete' AND filing_date::date >= current_date - 7 AND filing_date::date < current_date",
        ),
      );
      assert.equal(await screen.getByTestId('summary-cases_filed_this_week').getByTestId('summary-value').innerText(), grouped(week));

      // Heat map: each county's shade carries its count, the largest county the darkest blue.
      const counties = countsBy('county');
      const heat = screen.getByTestId('heatmap-svg');
      for (const [county, n] of counties.slice(0, 5)) {
        const path = heat.locator(`path[data-county="${county}"]`);
        assert.equal(await path.count(), 1, `the shape of ${county}`);
        assert.equal(Number(await path.getAttribute('data-value')), n, county);
      }
      const top = heat.locator(`path[data-county="${counties[0][0]}"]`);
      assert.equal(await top.getAttribute('fill'), 'hsl(210, 90%, 40%)');

      // Bars: one per group (ten at most), lengths in the ratio of the counts.
      const barLengths = async (testId, horizontal) => {
        const card = screen.getByTestId(testId);
        await drawn(card, '.recharts-bar-rectangle path');
        return card.locator('.recharts-bar-rectangle path').evaluateAll(
          (paths, h) => paths.map((p) => Number(p.getAttribute(h ? 'width' : 'height'))),
          horizontal,
        );
      };
      const checkBars = async (testId, expected, horizontal) => {
        const lengths = await barLengths(testId, horizontal);
        assert.equal(lengths.length, expected.length, testId);
        for (let i = 1; i < expected.length; i++)
          assert.ok(Math.abs(lengths[i] / lengths[0] - expected[i][1] / expected[0][1]) < 0.02, `${testId} bar ${i}`);
      };
      await checkBars('chart-top-counties', counties.slice(0, 10), true);
      await checkBars('chart-top-courts', countsBy('court_office').slice(0, 10), true);
      await checkBars('chart-case-type', countsBy('case_type'), false);

      // Filings over time, weekly by case type: one stacked area per case type.
      const types = countsBy('case_type').map(([t]) => t);
      const overTime = screen.getByTestId('chart-over-time');
      await drawn(overTime, '.recharts-area');
      assert.equal(await overTime.locator('.recharts-area').count(), types.length);
      for (const t of types) await overTime.getByTestId('over-time-legend').getByText(t, { exact: true }).waitFor();

      // Charges: the bundle's ten at most; plaintiffs: one donut segment per legend entry.
      const charges = await barLengths('chart-top-charges', true);
      assert.ok(charges.length > 0 && charges.length <= 10);
      const plaintiffs = screen.getByTestId('chart-top-plaintiffs');
      await drawn(plaintiffs, '.recharts-pie-sector');
      const legend = await plaintiffs.getByTestId('plaintiff-legend').locator('> span').count();
      assert.equal(await plaintiffs.locator('.recharts-pie-sector').count(), legend);
      assert.ok(legend > 0 && legend <= 10);

      for (const file of await screenshotThemes(page, OUT_DIR, 'e2e-analytics')) console.log(`# screenshot ${file}`);
      // The chart cards below the fold, one picture each per theme.
      for (const scheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme: scheme });
        for (const id of ['chart-over-time', 'chart-case-type', 'chart-top-courts', 'chart-top-charges', 'chart-top-plaintiffs']) {
          const file = `${OUT_DIR}/e2e-analytics-${id}-${scheme}.png`;
          await screen.getByTestId(id).screenshot({ path: file, animations: 'disabled' });
          console.log(`# screenshot ${file}`);
        }
      }
      await page.emulateMedia({ colorScheme: 'light' });

      // Monthly granularity asks on its own and labels months as Jan '25.
      await overTime.getByRole('button', { name: 'Monthly' }).click();
      const firstTick = async () => (await overTime.locator('svg text').allTextContents())[0] ?? '';
      await eventually(async () => /^[A-Z][a-z]{2} '\d\d$/.test(await firstTick()));
      assert.match(await firstTick(), /^[A-Z][a-z]{2} '\d\d$/);
      await overTime.getByRole('button', { name: 'Weekly' }).click();

      // "Reset Filters": back to the previous calendar month, and the counts follow.
      const now = new Date();
      const range = {
        from: dayKey(new Date(now.getFullYear(), now.getMonth() - 1, 1)),
        to: dayKey(new Date(now.getFullYear(), now.getMonth(), 0)),
      };
      await screen.getByRole('button', { name: 'Reset Filters' }).click();
      const lastMonth = countsBy('county', range);
      const [county, n] = lastMonth.find(([c]) => c !== 'Unknown') ?? ['Erie', 0];
      await eventually(async () => Number(await heat.locator(`path[data-county="${county}"]`).getAttribute('data-value')) === n);
      assert.equal(Number(await heat.locator(`path[data-county="${county}"]`).getAttribute('data-value')), n);
      await screen.getByRole('button', { name: 'Reset Filters' }).waitFor({ state: 'detached' });

      // "Refresh Data" rewrites the stored bundle of this range.
      const bundleWrite = () =>
        appSql("SELECT max(expires_at) || '|' || count(*) FROM query_cache WHERE cache_key LIKE 'analytics:bundle:%'");
      const before = bundleWrite();
      await page.waitForTimeout(1100);
      await screen.getByRole('button', { name: 'Refresh Data' }).click();
      assert.ok(await eventually(() => bundleWrite() !== before), 'the bundle entry was rewritten');
      assert.ok(await eventually(async () => !(await screen.getByRole('button', { name: 'Refresh Data' }).isDisabled())));
    } catch (error) {
      error.message += `\n--- executable output ---\n${app.output()}`;
      throw error;
    } finally {
      await page.close();
    }
  });

  test('puts every period on the axis in whole numbers and keeps one colour per case type', { skip, timeout: 280_000 }, async () => {
    const who = identity('ines', { givenName: 'Ines', familyName: 'Axis' });
    const account = await session.addAccount(who);
    const page = await browser.context.newPage();
    const screen = page.getByTestId('screen-analytics');
    const overTime = screen.getByTestId('chart-over-time');
    // The Analytics screen on this range and over-time granularity, freshly mounted.
    const showAnalytics = async (range, granularity) => {
      await page.evaluate(
        ([f, g]) => {
          localStorage.setItem('kestrelvane-analytics-filters', JSON.stringify(f));
          localStorage.setItem('kestrelvane-analytics-filings-over-time', JSON.stringify({ granularity: g, showByCaseType: true, selectedCaseTypes: [] }));
        },
        [{ ...ALL_TIME, ...range }, granularity],
      );
      await page.reload();
      await openView(page, 'Analytics');
      await screen.getByTestId('last-updated').waitFor();
      await drawn(overTime, '.recharts-area');
      await overTime.locator('.recharts-xAxis-tick-labels .recharts-cartesian-axis-tick-value').first().waitFor();
    };
    const ticks = (card, axis) => card.locator(`.recharts-${axis}Axis-tick-labels .recharts-cartesian-axis-tick-value`).allTextContents();
    const wholeTicks = async (card, axis) => {
      const values = await ticks(card, axis);
      assert.ok(values.length > 1, `${axis} ticks`);
      for (const v of values) assert.match(v, /^\d+K?$/, `${axis} tick ${v}`);
    };
    try {
      // The charts are the catalogue's, whoever is signed in: sign in only when nobody is.
      await page.goto(app.url);
      const login = page.getByTestId('login-screen');
      await login.or(page.getByTestId('screen-dashboard')).waitFor({ timeout: 90_000 });
      if (await login.isVisible()) await session.signIn(page, account);
      await page.getByTestId('screen-dashboard').waitFor();

      // Daily: a week around a day without any filing has all seven days, the quiet one at 0.
      const quiet = leadsSql(
        "SELECT d::date FROM generate_series(current_date - 700, current_date - 40, interval '1 day') d WHERE NOT EXISTS (SELECT 1 FROM leads WHERE phase1_status = 'complete' AND filing_date::date = d::date) ORDER BY d DESC LIMIT 1",
      );
      assert.ok(quiet, 'the catalogue has a day without filings');
      const [y, m, d] = quiet.split('-').map(Number);
      const week = Array.from({ length: 7 }, (_, i) => new Date(y, m - 1, d - 3 + i));
      await showAnalytics({ date_from: dayKey(week[0]), date_to: dayKey(week[6]) }, 'day');
      const label = (day) => day.toLocaleDateString('en-US', { month: 'short', day: 'numeric' });
      assert.deepEqual(await ticks(overTime, 'x'), week.map(label));
      await wholeTicks(overTime, 'y');

      // Weekly over turns of the year: PostgreSQL's ISO weeks (2024-12-30 is in 2025-W01,
      // 2021-01-03 in 2020-W53), each labelled by its Monday, in order.
      const isoWeeks = (from, to) =>
        leadsSql(
          "SELECT string_agg(to_char(m, 'Mon FMDD'), ',' ORDER BY k) FROM (SELECT DISTINCT to_char(d, 'IYYY-\"W\"IW') AS k, date_trunc('week', d) AS m FROM generate_series(:'from'::date, :'to'::date, interval '1 day') d) w",
          { from, to },
        ).split(',');
      const checked = [];
      for (const turn of [
        { date_from: '2024-12-16', date_to: '2025-01-12' },
        { date_from: '2025-12-08', date_to: '2026-01-11' },
        { date_from: '2020-12-21', date_to: '2021-01-17' },
      ]) {
        const filed = Number(leadsSql("SELECT count(*) FROM leads WHERE phase1_status = 'complete' AND filing_date >= :'from' AND filing_date <= :'to'", { from: turn.date_from, to: turn.date_to }));
        if (filed === 0) continue; // the catalogue starts later: the card has nothing to draw
        await showAnalytics(turn, 'week');
        assert.deepEqual(await ticks(overTime, 'x'), isoWeeks(turn.date_from, turn.date_to), `${turn.date_from} - ${turn.date_to}`);
        await wholeTicks(overTime, 'y');
        checked.push(turn.date_from);
      }
      assert.ok(checked.length > 0, 'the catalogue has filings around no turn of the year: the weekly axis was not checked');

      // The whole catalogue: one point per ISO week from the first filing's to the last's.
      await showAnalytics({}, 'week');
      const [firstWeek, lastWeek, weeks] = leadsSql(
        "SELECT to_char(date_trunc('week', min(filing_date::date)), 'Mon FMDD') || '|' || to_char(date_trunc('week', max(filing_date::date)), 'Mon FMDD') || '|' || (SELECT count(DISTINCT to_char(d, 'IYYY-\"W\"IW')) FROM generate_series(min(filing_date::date), max(filing_date::date), interval '1 day') d) FROM leads WHERE phase1_status = 'complete'",
      ).split('|');
      const allTicks = await ticks(overTime, 'x');
      assert.deepEqual([allTicks[0], allTicks[allTicks.length - 1]], [firstWeek, lastWeek]);
      // A monotone curve through n points is one move and n - 1 cubic segments.
      const segments = await overTime.locator('.recharts-area-curve').evaluateAll((paths) => paths.map((p) => (p.getAttribute('d').match(/C/g) ?? []).length));
      for (const n of segments) assert.equal(n + 1, Number(weeks), 'weeks on the all-time axis');

      // Each case type in its one colour in both charts.
      const colours = { Criminal: '#EF4444', Civil: '#3B82F6', Traffic: '#F59E0B', 'Non-Traffic': '#8B5CF6', 'Landlord/Tenant': '#10B981' };
      const rgb = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(', ')})`;
      const types = countsBy('case_type').map(([t]) => t);
      const caseType = screen.getByTestId('chart-case-type');
      await drawn(caseType, '.recharts-bar-rectangle path');
      const fills = await caseType.locator('.recharts-bar-rectangle path').evaluateAll((paths) => paths.map((p) => p.getAttribute('fill')));
      assert.deepEqual(fills, types.map((t) => colours[t]));
      const swatches = await overTime
        .getByTestId('over-time-legend')
        .locator('> span')
        .evaluateAll((spans) => spans.map((s) => [s.textContent, getComputedStyle(s.firstElementChild).backgroundColor]));
      assert.deepEqual(new Map(swatches), new Map(types.map((t) => [t, rgb(colours[t])])));
      const strokes = await overTime.locator('.recharts-area-curve').evaluateAll((paths) => paths.map((p) => p.getAttribute('stroke')));
      assert.deepEqual(new Set(strokes), new Set(types.map((t) => colours[t])));
      await wholeTicks(caseType, 'y');

      const courts = new Set(countsBy('court_office').map(([c]) => c));
      await drawn(screen.getByTestId('chart-top-courts'), '.recharts-yAxis-tick-labels text');
      await drawn(screen.getByTestId('chart-top-plaintiffs'), '.recharts-pie-sector');
      for (const size of [{ width: 1400, height: 900 }, { width: 1024, height: 768 }]) {
        await page.setViewportSize(size);
        await page.waitForTimeout(300);
        // Top 10 Courts: short labels that still tell the courts apart, the full name on hover.
        const courtTicks = await screen
          .getByTestId('chart-top-courts')
          .locator('.recharts-yAxis-tick-labels text')
          .evaluateAll((texts) =>
            texts.map((t) => ({
              left: t.getBBox().x + t.getCTM().e,
              full: t.querySelector('title')?.textContent ?? '',
              shown: [...t.childNodes].filter((n) => n.nodeName !== 'title').map((n) => n.textContent).join(''),
            })),
          );
        assert.equal(courtTicks.length, Math.min(10, courts.size));
        for (const t of courtTicks) assert.ok(courts.has(t.full), t.full);
        assert.equal(new Set(courtTicks.map((t) => t.shown)).size, courtTicks.length, 'court labels differ');
        for (const t of courtTicks) assert.ok(t.shown.length <= 25 && t.left >= 0, `${t.shown} fits`);

        // Top Plaintiffs: every legend entry ends in its share, inside the entry.
        const entries = screen.getByTestId('plaintiff-legend').locator('> span');
        const n = await entries.count();
        assert.ok(n > 0);
        for (let i = 0; i < n; i++) {
          const entry = entries.nth(i);
          const share = entry.getByTestId('plaintiff-share');
          assert.match(await share.innerText(), /^\(\d+(\.\d)?%\)$/);
          const [outer, inner] = [await entry.boundingBox(), await share.boundingBox()];
          assert.ok(inner.x >= outer.x && inner.x + inner.width <= outer.x + outer.width + 0.5, `share ${i} within its entry`);
          assert.ok(inner.width > 10, `share ${i} is visible`);
        }
        for (const id of ['chart-over-time', 'chart-case-type', 'chart-top-courts', 'chart-top-plaintiffs']) {
          const file = `${OUT_DIR}/e2e-analytics-${id}-${size.width}.png`;
          await screen.getByTestId(id).screenshot({ path: file, animations: 'disabled' });
          console.log(`# screenshot ${file}`);
        }
      }
    } catch (error) {
      error.message += `\n--- executable output ---\n${app.output()}`;
      throw error;
    } finally {
      await page.close();
    }
  });
});
