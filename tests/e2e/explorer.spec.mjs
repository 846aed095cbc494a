// Browser journeys of the Lead Explorer against the real executable, the synthetic catalogue
// and a user signed in through the test provider: filtering and paging with the counts the
// catalogue holds, the detail panel's lists, claiming (shortcut and dialog), hiding claimed
// leads and saved searches (long names cut with their whole on hover).
// Run: node tests/e2e/explorer.spec.mjs (see harness.mjs).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { OUT_DIR } from './harness.mjs';
import { focusComesTo, holdBack, pressWhileBusy } from './focus.mjs';
import { assertDialogFits } from './layout.mjs';
import {
  appSql,
  eventually,
  explorerAllTime,
  identity,
  leadsSql,
  localUser,
  screenshotsAtSizes,
  screenshotThemes,
  skip,
  startSignedInApp,
} from './app_session.mjs';

const grouped = (n) => n.toLocaleString('en-US');
const dayKey = (d) =>
  `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;

// Complete leads matching the explorer's criminal default with these extra conditions.
function matching(extra = '', vars = {}) {
  return Number(
    leadsSql(
      `SELECT count(*) FROM leads WHERE phase1_status = 'complete' AND case_type = 'Criminal' AND case_status = 'Active' ${extra}`,
      vars,
    ),
  );
}

describe('lead explorer', { timeout: 280_000 }, () => {
  let signedIn;
  let page;
  let who;
  before(async () => {
    if (skip) return;
    who = identity('erin', { givenName: 'Erin', familyName: 'Explorer' });
    signedIn = await startSignedInApp(who);
    page = signedIn.page;
  });
  after(async () => {
    await signedIn?.close();
  });

  const withOutput = (body) => signedIn.explain(body);
  const expectTotal = async (n) => {
    await page.getByText(`${grouped(n)} ${n === 1 ? 'lead' : 'leads'} found`, { exact: true }).waitFor();
  };
  const footer = (text) => page.getByText(text, { exact: true }).waitFor();
  const rows = () => page.getByTestId('lead-row');
  const hideClaimed = () => page.locator('label', { hasText: 'Hide claimed leads' }).getByRole('switch');
  // Shortcuts are ignored while a field has the focus.
  const blur = () => page.evaluate(() => document.activeElement?.blur());

  test('filters and pages the catalogue and shows a lead in full', { skip, timeout: 120_000 }, () =>
    withOutput(async () => {
      // The default filter: active criminal cases filed today.
      await page.getByTestId('sidebar').getByRole('button', { name: 'Lead Explorer' }).click();
      const today = matching("AND filing_date = :'day'", { day: dayKey(new Date()) });
      await expectTotal(today);
      if (today === 0) await page.getByText('No leads found. Try adjusting your filters.').waitFor();

      // Every filing date: the whole criminal set, 25 a page, newest filing first.
      const sidebar = page.getByTestId('filter-sidebar');
      await sidebar.getByRole('button', { name: 'Show Advanced Filters' }).click();
      await sidebar.getByRole('button', { name: 'All Time' }).click();
      const all = matching();
      assert.ok(all > 100, `the catalogue holds ${all} active criminal leads`);
      await expectTotal(all);
      await footer(`Showing 1 - 25 of ${all}`);
      await footer(`Page 1 of ${Math.ceil(all / 25)} (${grouped(all)} total)`);
      assert.equal(await rows().count(), 25);
      const newest = leadsSql(
        "SELECT max(filing_date) FROM leads WHERE phase1_status = 'complete' AND case_type = 'Criminal' AND case_status = 'Active'",
      );
      const firstDate = await rows().first().locator('td').nth(7).innerText();
      assert.equal(new Date(firstDate).toDateString(), new Date(`${newest}T00:00:00`).toDateString(), 'newest filing first');

      await page.getByRole('button', { name: 'Next' }).click();
      await footer(`Showing 26 - 50 of ${all}`);
      await footer(`Page 2 of ${Math.ceil(all / 25)} (${grouped(all)} total)`);
      // A new page size starts again at the first page.
      await page.getByRole('combobox', { name: 'Rows per page' }).click();
      await page.getByRole('option', { name: '10', exact: true }).click();
      await footer(`Showing 1 - 10 of ${all}`);
      await footer(`Page 1 of ${Math.ceil(all / 10)} (${grouped(all)} total)`);

      // While the back end holds a page not seen yet, the total, the range and the page count
      // stay over the placeholder rows.
      const held = await holdBack(page, 'get_leads');
      try {
        await page.getByRole('button', { name: 'Next' }).focus();
        await page.keyboard.press('Enter');
        await page.getByTestId('lead-row-skeleton').first().waitFor();
        await footer(`Page 2 of ${Math.ceil(all / 10)} (${grouped(all)} total)`);
        await expectTotal(all);
        await footer(`Showing 11 - 20 of ${all}`);
        for (const file of await screenshotsAtSizes(page, OUT_DIR, 'e2e-explorer-page-loading')) console.log(`# screenshot ${file}`);
      } finally {
        await held.release();
      }
      await rows().first().waitFor();
      await page.getByRole('button', { name: 'Previous' }).click();
      await footer(`Showing 1 - 10 of ${all}`);
      assert.equal(await page.getByRole('button', { name: 'Previous' }).isDisabled(), true);

      // A county narrows the set to what the catalogue holds there.
      const counties = sidebar.locator('div.space-y-2').filter({ has: page.locator(':scope > label', { hasText: /^Counties/ }) });
      await counties.getByRole('combobox').click();
      await page.getByRole('option', { name: 'Philadelphia', exact: true }).click();
      await page.keyboard.press('Escape');
      const inCounty = matching("AND county = 'Philadelphia'");
      await expectTotal(inCounty);
      await sidebar.getByText('Counties (1)').waitFor();
      for (const county of await rows().locator('td:nth-child(5)').allInnerTexts()) assert.equal(county, 'Philadelphia');

      // The search finds one docket number.
      const docket = leadsSql(
        "SELECT docket_number FROM leads WHERE phase1_status = 'complete' AND case_type = 'Criminal' AND case_status = 'Active' " +
          "AND county = 'Philadelphia' ORDER BY id LIMIT 1",
      );
      await sidebar.getByPlaceholder('Docket #, caption...').fill(docket);
      await expectTotal(1);
      await footer('Showing 1 - 1 of 1');
      await footer('Page 1 of 1 (1 total)');

      // The lead's panel: the tab counts are the catalogue's and each list shows its rows.
      const leadId = leadsSql("SELECT id FROM leads WHERE docket_number = :'d'", { d: docket });
      const [charges, events, entries] = leadsSql(
        "SELECT (SELECT count(*) FROM lead_charges WHERE lead_id = :'id') || ',' || " +
          "(SELECT count(*) FROM calendar_events WHERE lead_id = :'id') || ',' || " +
          "(SELECT count(*) FROM docket_entries WHERE lead_id = :'id')",
        { id: leadId },
      ).split(',').map(Number);
      await rows().first().locator('td').nth(2).click();
      const panel = page.getByTestId('lead-detail-panel');
      await panel.getByRole('heading', { name: docket }).waitFor();
      await panel.getByText('Case Information').waitFor();
      const tab = (label, n) => panel.getByRole('tab', { name: n > 0 ? `${label} (${n})` : label, exact: true });
      await tab('Charges', charges).click();
      await eventually(async () => (await panel.getByTestId('charge-card').count()) === charges);
      assert.equal(await panel.getByTestId('charge-card').count(), charges);
      const firstCharge = leadsSql(
        "SELECT coalesce(s.description, 'Unknown Charge') FROM lead_charges lc LEFT JOIN statutes s ON s.id = lc.statute_id " +
          "WHERE lc.lead_id = :'id' ORDER BY lc.sequence_number LIMIT 1",
        { id: leadId },
      );
      await panel.getByText(firstCharge, { exact: true }).first().waitFor();
      await tab('Events', events).click();
      if (events === 0) await panel.getByText('No events found').waitFor();
      else {
        const type = leadsSql("SELECT event_type FROM calendar_events WHERE lead_id = :'id' ORDER BY event_date DESC LIMIT 1", { id: leadId });
        await panel.getByRole('tabpanel').getByText(type, { exact: true }).first().waitFor();
      }
      await tab('Docket', entries).click();
      const entry = leadsSql("SELECT entry_text FROM docket_entries WHERE lead_id = :'id' ORDER BY filed_date DESC LIMIT 1", { id: leadId });
      await panel.getByRole('tabpanel').getByText(entry, { exact: true }).first().waitFor();
      await panel.getByRole('button', { name: 'Close lead' }).click();
      await panel.waitFor({ state: 'detached' });

      // Clearing the search and the county gives the whole set back.
      await sidebar.getByPlaceholder('Docket #, caption...').fill('');
      await counties.getByRole('combobox').click();
      await page.getByRole('option', { name: 'Philadelphia', exact: true }).click();
      await page.keyboard.press('Escape');
      await expectTotal(all);
    }));

  test('pages by the keyboard: the pressed button keeps the focus while busy and hands it on where it ends disabled', { skip, timeout: 120_000 }, () =>
    withOutput(async () => {
      const all = matching();
      await expectTotal(all);
      await page.getByRole('combobox', { name: 'Rows per page' }).click();
      await page.getByRole('option', { name: '100', exact: true }).click();
      const pages = Math.ceil(all / 100);
      assert.ok(pages >= 3, `${all} leads make ${pages} pages of 100`);
      // The footer names a page as soon as it is asked for; its rows are in once the placeholders
      // have gone.
      const onPage = async (n) => {
        await footer(`Page ${n} of ${pages} (${grouped(all)} total)`);
        await page.getByTestId('lead-row-skeleton').first().waitFor({ state: 'detached' });
      };
      await onPage(1);
      const next = page.getByRole('button', { name: 'Next' });
      const previous = page.getByRole('button', { name: 'Previous' });

      // While page 2 loads Next is busy and keeps the focus; it stays there once the page is in.
      await pressWhileBusy(page, next, 'get_leads');
      await onPage(2);
      for (let n = 3; n < pages; n++) {
        await page.keyboard.press('Enter');
        await onPage(n);
      }
      // The last page disables Next: the focus goes to Previous, and Enter turns back a page.
      await pressWhileBusy(page, next, 'get_leads', { after: previous });
      await onPage(pages);
      await page.keyboard.press('Enter');
      await onPage(pages - 1);
      await focusComesTo(page, 'Previous', 'after turning back a page, the focus');

      // Back on the first page Previous is disabled: the focus goes to Next, whose Enter turns to
      // page 2. The screens are drawn with the focus there.
      for (let n = pages - 2; n >= 2; n--) {
        await page.keyboard.press('Enter');
        await onPage(n);
      }
      await page.keyboard.press('Enter');
      await onPage(1);
      await focusComesTo(page, /^Next/, 'on the first page, the focus');
      await page.keyboard.press('Enter');
      await onPage(2);
      for (const file of await screenshotsAtSizes(page, OUT_DIR, 'e2e-explorer-pager-focus')) console.log(`# screenshot ${file}`);

      await page.getByRole('combobox', { name: 'Rows per page' }).click();
      await page.getByRole('option', { name: '10', exact: true }).click();
      await footer(`Page 1 of ${Math.ceil(all / 10)} (${grouped(all)} total)`);
    }));

  test('at 1400 x 900 with a lead open, every column and the pager stay in view beside the panel', { skip, timeout: 60_000 }, () =>
    withOutput(async () => {
      assert.deepEqual(page.viewportSize(), { width: 1400, height: 900 });
      await rows().first().waitFor();
      await rows().first().locator('td').nth(2).click();
      const panel = page.getByTestId('lead-detail-panel');
      await panel.getByText('Case Information').waitFor();
      const box = await page.getByTestId('screen-lead-explorer').evaluate((screen) => {
        const rect = (el) => {
          const r = el.getBoundingClientRect();
          return { left: Math.round(r.left), right: Math.round(r.right) };
        };
        const container = screen.querySelector('[data-slot=table-container]');
        const head = (text) => [...screen.querySelectorAll('th')].find((th) => th.textContent.trim() === text);
        const next = [...screen.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Next');
        return {
          hidden: container.scrollWidth - container.clientWidth,
          table: rect(container),
          filingDate: rect(head('Filing Date')),
          charge: rect(head('Primary Charge')),
          next: rect(next),
          panel: rect(screen.querySelector('[data-testid=lead-detail-panel]')),
          widths: [...screen.querySelectorAll('th')].map((th) => Math.round(th.getBoundingClientRect().width)),
        };
      });
      const seen = JSON.stringify(box);
      assert.ok(box.hidden <= 0, `the table needs no sideways scrolling: ${seen}`);
      for (const cell of [box.filingDate, box.charge])
        assert.ok(cell.left >= box.table.left && cell.right <= box.table.right, `header in view: ${seen}`);
      assert.ok(box.table.right <= box.panel.left, `table beside the panel: ${seen}`);
      assert.ok(box.next.right <= box.panel.left, `pager beside the panel: ${seen}`);
      await page.screenshot({ path: `${OUT_DIR}/e2e-explorer-panel-1400.png` });
      await panel.getByRole('button', { name: 'Close lead' }).click();
      await panel.waitFor({ state: 'detached' });
    }));

  test('claims with the shortcut and the dialog, and hides what was claimed', { skip, timeout: 120_000 }, () =>
    withOutput(async () => {
      const { tenantId } = localUser(who.login);
      const claimedCount = () => Number(appSql("SELECT count(*) FROM claimed_leads WHERE tenant_id = :'t'", { t: tenantId }));
      const all = matching();
      await expectTotal(all);
      await page.getByText(`Showing 1 - 10 of ${all}`).waitFor();

      // Two rows by their boxes, then Ctrl+E.
      const dockets = (await rows().locator('td:nth-child(2) span.font-medium').allInnerTexts()).slice(0, 2);
      for (const d of dockets) await page.getByRole('checkbox', { name: `Select ${d}` }).click();
      await page.getByText('2 selected', { exact: true }).waitFor();
      await blur();
      await page.keyboard.press('Control+e');
      const dialog = page.getByTestId('claim-dialog');
      await dialog.getByRole('heading', { name: 'Claim Leads' }).waitFor();
      await dialog.getByText('2 leads selected').waitFor();
      await assertDialogFits(dialog, 'the claim dialog');
      await dialog.getByRole('button', { name: 'Claim Leads' }).click();
      await dialog.getByRole('heading', { name: 'Leads Claimed!' }).waitFor();
      await dialog.getByText('Successfully claimed 2 leads').waitFor();
      await assertDialogFits(dialog, 'the claim result');
      await dialog.getByRole('button', { name: 'Done' }).click();
      await dialog.waitFor({ state: 'detached' });
      assert.equal(claimedCount(), 2);
      assert.deepEqual(
        appSql("SELECT docket_number FROM claimed_leads WHERE tenant_id = :'t' ORDER BY docket_number", { t: tenantId }).split('\n'),
        [...dockets].sort(),
      );
      await page.getByText('2 claimed leads hidden').waitFor();
      await expectTotal(all - 2);

      // A whole page through the header box and the toolbar button; 10 ids go in batches.
      await page.getByRole('checkbox', { name: 'Select page' }).click();
      await page.getByText('10 selected', { exact: true }).waitFor();
      await page.getByRole('button', { name: `Select all ${grouped(all - 2)} matching` }).waitFor();
      await page.getByRole('button', { name: 'Claim Selected' }).click();
      await dialog.getByText('10 leads selected').waitFor();
      await dialog.getByText('Are you sure you want to claim these 10 leads?', { exact: false }).waitFor();
      await dialog.getByRole('button', { name: 'Claim Leads' }).click();
      await dialog.getByText('Successfully claimed 10 leads').waitFor();
      await dialog.getByRole('button', { name: 'Done' }).click();
      assert.equal(claimedCount(), 12);
      await page.getByText('12 claimed leads hidden').waitFor();
      await expectTotal(all - 12);
      assert.equal(await page.getByText('0 selected').count(), 0);

      // Showing claimed leads again: the first page is the twelve just claimed, marked.
      await hideClaimed().click();
      await expectTotal(all);
      await eventually(async () => (await rows().getByText('Claimed', { exact: true }).count()) === 10);
      assert.equal(await rows().getByText('Claimed', { exact: true }).count(), 10);
      assert.equal(await page.getByText('claimed leads hidden').count(), 0);

      await rows().first().locator('td').nth(2).click();
      await page.getByTestId('lead-detail-panel').getByText('Case Information').waitFor();
      for (const file of await screenshotThemes(page, OUT_DIR, 'e2e-explorer')) console.log(`# screenshot ${file}`);
      await page.getByRole('button', { name: 'Close lead' }).click();
      await hideClaimed().click();
      await expectTotal(all - 12);
    }));

  test('saves, applies and deletes a search', { skip, timeout: 90_000 }, () =>
    withOutput(async () => {
      const { tenantId } = localUser(who.login);
      const sidebar = page.getByTestId('filter-sidebar');
      const show = sidebar.getByRole('button', { name: 'Show Advanced Filters' });
      if (await show.count()) await show.click();
      // Narrow to one county, then Ctrl+S outside any field.
      const counties = sidebar.locator('div.space-y-2').filter({ has: page.locator(':scope > label', { hasText: /^Counties/ }) });
      await counties.getByRole('combobox').click();
      await page.getByRole('option', { name: 'Allegheny', exact: true }).click();
      await page.keyboard.press('Escape');
      // Hidden: the leads this tenant claimed before.
      const claimed = appSql("SELECT lead_id FROM claimed_leads WHERE tenant_id = :'t'", { t: tenantId }).split('\n').filter(Boolean);
      const shown = matching("AND county = 'Allegheny' AND NOT (id = ANY (:'ids'::bigint[]))", { ids: `{${claimed.join(',')}}` });
      await expectTotal(shown);

      await blur();
      await page.keyboard.press('Control+s');
      const save = page.getByRole('dialog', { name: 'Save Search' });
      await save.getByText('Save your current filter settings for quick access later.').waitFor();
      await assertDialogFits(save, 'the Save Search dialog');
      assert.equal(await save.getByRole('button', { name: 'Save', exact: true }).isDisabled(), true);
      await save.getByPlaceholder('My saved search').fill('Allegheny active');
      await save.getByPlaceholder('Optional description...').fill('every filing date');
      await save.getByRole('button', { name: 'Save', exact: true }).click();
      await save.waitFor({ state: 'detached' });
      const stored = appSql("SELECT filters_json FROM saved_searches WHERE tenant_id = :'t'", { t: tenantId });
      const filters = JSON.parse(stored);
      assert.deepEqual(filters.counties, ['Allegheny']);
      assert.deepEqual(filters.case_types, ['Criminal']);
      assert.ok(!filters.exclude_lead_ids?.length, 'the stored filter holds no claimed ids');

      // Clear Filters returns to today's filings; applying the search brings the county back.
      await sidebar.getByRole('button', { name: 'Clear Filters' }).click();
      await expectTotal(
        matching("AND filing_date = :'day' AND NOT (id = ANY (:'ids'::bigint[]))", {
          day: dayKey(new Date()),
          ids: `{${claimed.join(',')}}`,
        }),
      );
      await sidebar.getByRole('button', { name: 'Saved Searches' }).click();
      const list = page.getByRole('dialog', { name: 'Saved Searches' });
      const entry = list.getByTestId('saved-search').filter({ hasText: 'Allegheny active' });
      await entry.getByText('every filing date').waitFor();
      await assertDialogFits(list, 'the Saved Searches dialog');
      await entry.getByRole('button', { name: 'Apply' }).click();
      await list.waitFor({ state: 'detached' });
      await expectTotal(shown);

      // Deleting it empties the list.
      await sidebar.getByRole('button', { name: 'Saved Searches' }).click();
      await list.getByRole('button', { name: 'Delete Allegheny active' }).click();
      await list.getByText('No saved searches yet.').waitFor();
      assert.equal(appSql("SELECT count(*) FROM saved_searches WHERE tenant_id = :'t'", { t: tenantId }), '0');
      await page.keyboard.press('Escape');
      await list.waitFor({ state: 'detached' });

      // A name and a description of 200 characters without a break point: cut in the list,
      // each with its whole on hover.
      const name = `Search${'S'.repeat(194)}`;
      const description = `About${'A'.repeat(195)}`;
      await blur();
      await page.keyboard.press('Control+s');
      await save.getByPlaceholder('My saved search').fill(name);
      await save.getByPlaceholder('Optional description...').fill(description);
      await assertDialogFits(save, 'the Save Search dialog on the longest texts');
      await save.getByRole('button', { name: 'Save', exact: true }).click();
      await save.waitFor({ state: 'detached' });
      await sidebar.getByRole('button', { name: 'Saved Searches' }).click();
      await list.getByTestId('saved-search').filter({ hasText: name }).waitFor();
      await assertDialogFits(list, 'the Saved Searches dialog on the longest texts');
      await list.getByRole('button', { name: `Delete ${name}` }).click();
      await list.getByText('No saved searches yet.').waitFor();
      await page.keyboard.press('Escape');
    }));
});
