// Browser journey of the Dashboard and the Analytics screen against the real executable: the
// tenant's counts, and every analytics chart drawn with the catalogue's own numbers (bars,
// areas, segments and county shades read from the SVG), a changed date range, another
// granularity and "Refresh Data" rewriting the cached bundle.
// Run: node tests/e2e/analytics.spec.mjs (see harness.mjs).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { OUT_DIR, launchBrowser } from './harness.mjs';
import { appSql, eventually, identity, leadsSql, localUser, openView, screenshotThemes, skip, startSession } from './app_session.mjs';

const ALL_TIME = { date_from: null, date_to: null, counties: null, case_types: null, courts: null };
const grouped = (n) => n.toLocaleString('en-US');
const dayKey = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;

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
        await card.locator('.recharts-bar-rectangle path').first().waitFor();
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
      await overTime.locator('.recharts-area').first().waitFor();
      assert.equal(await overTime.locator('.recharts-area').count(), types.length);
      for (const t of types) await overTime.getByTestId('over-time-legend').getByText(t, { exact: true }).waitFor();

      // Charges: the bundle's ten at most; plaintiffs: one donut segment per legend entry.
      const charges = await barLengths('chart-top-charges', true);
      assert.ok(charges.length > 0 && charges.length <= 10);
      const plaintiffs = screen.getByTestId('chart-top-plaintiffs');
      await plaintiffs.locator('.recharts-pie-sector').first().waitFor();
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
});
