// The Lead Explorer and Claimed Leads at common window sizes and from the keyboard: at 1400 x 900
// and 1024 x 768, with the filter sidebar open, with and without a lead open, for a criminal and
// a civil filter, no column, button or pager is cut by its scroll container or the window or
// hidden under the panel, no button cuts its text, no text is cut without its whole on hover,
// and nothing scrolls sideways; a row opens with Enter or a click and the focus moves into its
// panel, Escape closes it and the focus goes back to the row; after a claim the focus is on the
// lead table.
// Run: node tests/e2e/explorer_layout.spec.mjs (see harness.mjs).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { OUT_DIR } from './harness.mjs';
import { explorerAllTime, identity, leadsSql, openView, skip, startSignedInApp } from './app_session.mjs';

// What is cut or covered on the explorer (`explorer`) or the Claimed Leads (`claimed`) screen,
// as readable lines (empty when all is well).
function layoutProblems(page, which = 'explorer') {
  return page.evaluate((which) => {
    const problems = [];
    const explorer = which === 'explorer';
    // The claimed screen's panel stands beside its scrolling column, so the whole view is measured.
    const screen = explorer
      ? document.querySelector('[data-testid=screen-lead-explorer]')
      : document.querySelector('[data-testid=screen-claimed-leads]').parentElement;
    const rect = (el) => el.getBoundingClientRect();
    const label = (el) => (el.getAttribute('aria-label') || el.textContent || el.tagName).trim().replace(/\s+/g, ' ').slice(0, 40);
    const slack = 0.5;
    // Horizontal (and, with `both`, vertical) overhang past the window and past every ancestor
    // that clips.
    const cut = (el, both) => {
      const r = rect(el);
      if (r.left < -slack || r.right > innerWidth + slack || (both && (r.top < -slack || r.bottom > innerHeight + slack)))
        return 'the window';
      for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
        const style = getComputedStyle(p);
        const c = rect(p);
        if (style.overflowX !== 'visible' && (r.left < c.left - slack || r.right > c.right + slack))
          return p.dataset.slot || p.dataset.testid || p.tagName.toLowerCase();
        if (both && style.overflowY !== 'visible' && (r.top < c.top - slack || r.bottom > c.bottom + slack))
          return p.dataset.slot || p.dataset.testid || p.tagName.toLowerCase();
      }
      return null;
    };
    const covered = (el) => {
      const r = rect(el);
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      // A disabled button takes no pointer, so the hit may be its own container.
      return hit && !el.contains(hit) && !hit.contains(el) ? label(hit) : null;
    };

    for (let el = screen; el; el = el.parentElement)
      if (el.scrollWidth > el.clientWidth + 1) problems.push(`${el.dataset.testid || el.tagName.toLowerCase()} scrolls sideways`);
    const container = screen.querySelector('[data-slot=table-container]');
    if (container.scrollWidth > container.clientWidth + 1)
      problems.push(`the table scrolls sideways by ${container.scrollWidth - container.clientWidth} px`);
    const heads = [...screen.querySelectorAll('th')];
    if (heads.length < (explorer ? 6 : 5)) problems.push(`only ${heads.length} columns`);
    for (const th of heads) {
      const by = cut(th, false);
      if (by) problems.push(`column "${label(th)}" cut by ${by}`);
    }

    // Text cut with an ellipsis shows itself whole on hover: a title or a tooltip.
    for (const el of screen.querySelectorAll('*')) {
      if (getComputedStyle(el).textOverflow !== 'ellipsis' || el.scrollWidth <= el.clientWidth + 1) continue;
      const hover = el.closest('[title], [data-slot=tooltip-trigger]');
      if (!hover?.title && !hover?.dataset.slot) problems.push(`"${label(el)}" is cut without a title`);
    }

    const buttons = [...screen.querySelectorAll('button')].filter((b) => rect(b).width > 0);
    const named = explorer
      ? /^(Filters|Claim Selected|Previous|Next)$/
      : /^(Enrich Selected|Validate Addresses|Export CSV|Previous|Next)$/;
    const toolbarAndPager = buttons.filter((b) => named.test(label(b)));
    if (toolbarAndPager.length !== (explorer ? 4 : 5)) problems.push(`toolbar and pager buttons: ${toolbarAndPager.map(label)}`);
    const pager = [...screen.querySelectorAll('span')].filter((s) => /^(Showing |Page \d)/.test(s.textContent));
    for (const el of [...toolbarAndPager, ...pager, screen.querySelector('[aria-label="Rows per page"]')]) {
      const by = cut(el, true);
      if (by) problems.push(`"${label(el)}" cut by ${by}`);
      const over = covered(el);
      if (over) problems.push(`"${label(el)}" lies under "${over}"`);
    }
    for (const b of buttons) {
      if (b.closest('[data-slot=table-container]')) continue;
      if (b.scrollWidth > b.clientWidth + 1) problems.push(`button "${label(b)}" cuts its text`);
      const by = b.closest('[data-testid=filter-sidebar]') && cut(b, false);
      if (by) problems.push(`button "${label(b)}" cut by ${by}`);
    }

    const panel = screen.querySelector(explorer ? '[data-testid=lead-detail-panel]' : '[data-testid=claimed-lead-panel]');
    if (panel) {
      const by = cut(panel, true);
      if (by) problems.push(`the lead panel is cut by ${by}`);
      for (const el of [panel, ...panel.querySelectorAll('*')]) {
        const style = getComputedStyle(el);
        if (/auto|scroll/.test(style.overflowX) && el.scrollWidth > el.clientWidth + 1)
          problems.push(`the lead panel scrolls sideways by ${el.scrollWidth - el.clientWidth} px in ${el.dataset.slot || el.tagName}`);
        // Content wider than its box spills out, and its scrolling ancestor then scrolls sideways.
        else if (style.overflowX === 'visible' && el.scrollWidth > el.clientWidth + 1 && el.clientWidth > 0)
          problems.push(`"${label(el)}" in the lead panel spills ${el.scrollWidth - el.clientWidth} px out of its box`);
      }
      const close = panel.querySelector(explorer ? '[aria-label="Close lead"]' : '[aria-label="Close panel"]');
      if (cut(close, true) || covered(close)) problems.push('the panel close button is out of reach');
    }
    return problems;
  }, which);
}

describe('explorer layout and keyboard', { timeout: 280_000 }, () => {
  let signedIn;
  let page;
  before(async () => {
    if (skip) return;
    signedIn = await startSignedInApp(identity('lara', { givenName: 'Lara', familyName: 'Layout' }));
    page = signedIn.page;
  });
  after(async () => {
    await signedIn?.close();
  });

  const withOutput = (body) => signedIn.explain(body);
  const rows = () => page.getByTestId('lead-row');
  const panel = () => page.getByTestId('lead-detail-panel');
  const focusedTestId = () => page.evaluate(() => document.activeElement?.dataset.testid ?? document.activeElement?.tagName);
  // Waits until the focused element lies inside `selector`; fails with what has the focus.
  const eventuallyFocusedIn = async (selector) => {
    const inside = () => page.evaluate((sel) => !!document.activeElement?.closest(sel), selector);
    for (let i = 0; i < 40 && !(await inside()); i++) await page.waitForTimeout(50);
    const focused = await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 120));
    assert.ok(await inside(), `the focus is in ${selector}, not on ${focused}`);
  };

  test('nothing is cut at 1400 x 900 and 1024 x 768, with and without a lead open', { skip, timeout: 180_000 }, () =>
    withOutput(async () => {
      await explorerAllTime(page);
      const sidebar = page.getByTestId('filter-sidebar');
      // Two filled filing-date fields, as a quick button leaves them.
      await sidebar.getByRole('button', { name: 'Last 30 Days' }).click();
      const found = [];
      for (const [width, height] of [
        [1400, 900],
        [1024, 768],
      ]) {
        await page.setViewportSize({ width, height });
        for (const type of ['Criminal', 'Civil']) {
          await sidebar.getByRole('combobox', { name: 'Case Type' }).click();
          await page.getByRole('option', { name: type, exact: true }).click();
          await sidebar.getByRole('button', { name: 'All Time' }).click();
          await rows().first().waitFor();
          await page.getByRole('columnheader', { name: type === 'Criminal' ? 'Primary Charge' : 'Claim Amount' }).waitFor();
          await sidebar.getByRole('button', { name: 'Last 30 Days' }).click();
          // Empty or not, the page is measured; the lead needs rows.
          await page.getByText(/^Showing /).waitFor();
          await page.waitForTimeout(200);
          for (const problem of await layoutProblems(page)) found.push(`${width}x${height} ${type}, no lead: ${problem}`);
          await page.screenshot({ path: `${OUT_DIR}/e2e-explorer-layout-${width}-${type}.png` });

          await sidebar.getByRole('button', { name: 'All Time' }).click();
          await rows().first().waitFor();
          await rows().first().locator('td').nth(2).click();
          await panel().getByText('Case Information').waitFor();
          await page.waitForTimeout(200);
          for (const problem of await layoutProblems(page)) found.push(`${width}x${height} ${type}, lead open: ${problem}`);
          await page.screenshot({ path: `${OUT_DIR}/e2e-explorer-layout-${width}-${type}-lead.png` });
          // Every tab of the panel, with its lists loaded.
          for (const tab of await panel().getByRole('tab').all()) {
            await tab.click();
            await panel().getByTestId('panel-skeleton').first().waitFor({ state: 'detached' });
            for (const problem of await layoutProblems(page))
              found.push(`${width}x${height} ${type}, tab ${await tab.innerText()}: ${problem}`);
          }
          // At 1400 the panel stands beside the table, which leaves out three columns meanwhile.
          if (width === 1400) {
            const beside = await page.evaluate(() => {
              const table = document.querySelector('[data-slot=table-container]').getBoundingClientRect();
              return table.right <= document.querySelector('[data-testid=lead-detail-panel]').getBoundingClientRect().left + 0.5;
            });
            assert.ok(beside, 'the panel stands beside the table at 1400 px');
            for (const name of ['Plaintiff', 'County', 'Status'])
              assert.equal(await page.getByRole('columnheader', { name, exact: true }).count(), 0, `${name} left out beside the panel`);
          }
          await panel().getByRole('button', { name: 'Close lead' }).click();
          await panel().waitFor({ state: 'detached' });
          await sidebar.getByRole('button', { name: 'Last 30 Days' }).click();
        }
      }
      // The lead with the longest lists, so every tab label carries a count of two digits or more.
      const busiest = leadsSql(
        "SELECT l.docket_number FROM leads l WHERE l.phase1_status = 'complete' AND l.case_type = 'Criminal' " +
          "AND l.case_status = 'Active' ORDER BY least((SELECT count(*) FROM lead_charges c WHERE c.lead_id = l.id), " +
          '(SELECT count(*) FROM calendar_events e WHERE e.lead_id = l.id), ' +
          '(SELECT count(*) FROM docket_entries d WHERE d.lead_id = l.id)) DESC, l.id LIMIT 1',
      );
      await sidebar.getByRole('combobox', { name: 'Case Type' }).click();
      await page.getByRole('option', { name: 'Criminal', exact: true }).click();
      await sidebar.getByRole('button', { name: 'All Time' }).click();
      await sidebar.getByPlaceholder('Docket #, caption...').fill(busiest);
      await page.getByText('1 lead found', { exact: true }).waitFor();
      await rows().first().locator('td').nth(2).click();
      await panel().getByRole('heading', { name: busiest }).waitFor();
      for (const [width, height] of [
        [1400, 900],
        [1024, 768],
      ]) {
        await page.setViewportSize({ width, height });
        for (const tab of await panel().getByRole('tab').all()) {
          await tab.click();
          await panel().getByTestId('panel-skeleton').first().waitFor({ state: 'detached' });
          for (const problem of await layoutProblems(page)) found.push(`${width}x${height} ${busiest}, tab ${await tab.innerText()}: ${problem}`);
        }
        await page.screenshot({ path: `${OUT_DIR}/e2e-explorer-layout-${width}-busiest.png` });
      }
      await panel().getByRole('button', { name: 'Close lead' }).click();
      await sidebar.getByPlaceholder('Docket #, caption...').fill('');
      assert.deepEqual(found, []);
      await page.setViewportSize({ width: 1400, height: 900 });
    }));

  test('a row opens with Enter, Escape closes the panel and the focus returns to the row', { skip, timeout: 90_000 }, () =>
    withOutput(async () => {
      const sidebar = page.getByTestId('filter-sidebar');
      await sidebar.getByRole('combobox', { name: 'Case Type' }).click();
      await page.getByRole('option', { name: 'Criminal', exact: true }).click();
      await sidebar.getByRole('button', { name: 'All Time' }).click();
      await rows().nth(2).waitFor();

      // From the last header the Tab key reaches the first row.
      await page.getByRole('button', { name: 'Primary Charge' }).focus();
      await page.keyboard.press('Tab');
      assert.equal(await focusedTestId(), 'lead-row');
      const docket = await rows().first().locator('td').nth(1).locator('span.font-medium').innerText();
      await page.keyboard.press('Enter');
      await panel().getByRole('heading', { name: docket }).waitFor();
      // The focus is in the panel, and the next Tab reaches its close button.
      await eventuallyFocusedIn('[data-testid=lead-detail-panel]');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Close lead');
      // Escape from inside the panel closes it and puts the focus back on the row.
      await panel().getByRole('tab', { name: 'Info' }).focus();
      await page.keyboard.press('Escape');
      await panel().waitFor({ state: 'detached' });
      assert.equal(await page.evaluate(() => document.activeElement?.closest('tr')?.dataset.leadId), await rows().first().getAttribute('data-lead-id'));
      assert.equal(await focusedTestId(), 'lead-row');

      // The close button returns the focus as well; the second row opens the same way.
      await page.keyboard.press('Tab');
      await page.keyboard.press('Tab');
      assert.equal(await focusedTestId(), 'lead-row');
      const second = await rows().nth(1).getAttribute('data-lead-id');
      await page.keyboard.press('Enter');
      await eventuallyFocusedIn('[data-testid=lead-detail-panel]');
      await panel().getByRole('button', { name: 'Close lead' }).click();
      await panel().waitFor({ state: 'detached' });
      assert.equal(await page.evaluate(() => document.activeElement?.dataset.leadId), second);

      // Claimed Leads: two claims, then the same keys on its rows.
      for (const box of await rows().locator('[role=checkbox]').all().then((all) => all.slice(0, 2))) await box.click();
      await page.getByRole('button', { name: 'Claim Selected' }).click();
      const dialog = page.getByTestId('claim-dialog');
      await dialog.getByRole('button', { name: 'Claim Leads' }).click();
      await dialog.getByText('Successfully claimed 2 leads').waitFor();
      await dialog.getByRole('button', { name: 'Done' }).click();
      // The focus goes to the lead table, not to the page.
      await dialog.waitFor({ state: 'detached' });
      await eventuallyFocusedIn('[data-testid=screen-lead-explorer] [data-slot=table]');
      // A click opens a lead with the focus in its panel as well.
      await rows().first().locator('td').nth(2).click();
      await eventuallyFocusedIn('[data-testid=lead-detail-panel]');
      await page.keyboard.press('Escape');
      await panel().waitFor({ state: 'detached' });
      await openView(page, 'Claimed Leads');
      const claimed = page.getByTestId('screen-claimed-leads');
      await claimed.getByTestId('claimed-count').filter({ hasText: '2 claimed leads' }).waitFor();
      const claimedRows = claimed.locator('[data-testid^="claimed-row-"]');
      await claimedRows.nth(1).waitFor();
      await claimed.getByRole('columnheader', { name: 'Filed' }).getByRole('button').focus();
      await page.keyboard.press('Tab');
      const firstId = await claimedRows.first().getAttribute('data-testid');
      assert.equal(await focusedTestId(), firstId);
      await page.keyboard.press('Enter');
      const claimedPanel = page.getByTestId('claimed-lead-panel');
      await claimedPanel.getByText('Claim Information').waitFor();
      await eventuallyFocusedIn('[data-testid=claimed-lead-panel]');
      await claimedPanel.getByRole('button', { name: 'Close panel' }).focus();
      await page.keyboard.press('Escape');
      await claimedPanel.waitFor({ state: 'detached' });
      assert.equal(await focusedTestId(), firstId);
    }));

  test('Claimed Leads: nothing is cut or scrolls sideways at 1400 x 900 and 1024 x 768', { skip, timeout: 120_000 }, () =>
    withOutput(async () => {
      // A page of claims, among them the catalogue's longest defendant name.
      const longest = leadsSql(
        "SELECT l.docket_number FROM leads l JOIN persons d ON d.id = l.defendant_id WHERE l.phase1_status = 'complete' " +
          "AND l.case_type = 'Civil' AND l.case_status = 'Active' " +
          "ORDER BY length(coalesce(d.given_name, '') || coalesce(d.surname, '')) DESC, l.id LIMIT 1",
      );
      await explorerAllTime(page);
      const sidebar = page.getByTestId('filter-sidebar');
      await sidebar.getByRole('combobox', { name: 'Case Type' }).click();
      await page.getByRole('option', { name: 'Civil', exact: true }).click();
      await sidebar.getByPlaceholder('Docket #, caption...').fill(longest);
      await page.getByText('1 lead found', { exact: true }).waitFor();
      await rows().first().locator('[role=checkbox]').click();
      await page.getByRole('button', { name: 'Claim Selected' }).click();
      const dialog = page.getByTestId('claim-dialog');
      await dialog.getByText('Are you sure you want to claim this lead?', { exact: false }).waitFor();
      await dialog.getByRole('button', { name: 'Claim Leads' }).click();
      await dialog.getByText('Successfully claimed 1 lead', { exact: true }).waitFor();
      await dialog.getByRole('button', { name: 'Done' }).click();
      await sidebar.getByPlaceholder('Docket #, caption...').fill('');
      await rows().nth(5).waitFor();
      await page.getByRole('checkbox', { name: 'Select page' }).click();
      await page.getByText('25 selected', { exact: true }).waitFor();
      await page.getByRole('button', { name: 'Claim Selected' }).click();
      await dialog.getByRole('button', { name: 'Claim Leads' }).click();
      await dialog.getByText(/^Successfully claimed \d+ leads$/).waitFor();
      await dialog.getByRole('button', { name: 'Done' }).click();

      await openView(page, 'Claimed Leads');
      const claimed = page.getByTestId('screen-claimed-leads');
      const claimedRows = claimed.locator('[data-testid^="claimed-row-"]');
      await claimedRows.nth(2).waitFor();
      const claimedPanel = page.getByTestId('claimed-lead-panel');
      const found = [];
      for (const [width, height] of [
        [1400, 900],
        [1024, 768],
      ]) {
        await page.setViewportSize({ width, height });
        await page.waitForTimeout(200);
        for (const problem of await layoutProblems(page, 'claimed')) found.push(`${width}x${height}, no lead: ${problem}`);
        await page.screenshot({ path: `${OUT_DIR}/e2e-claimed-layout-${width}.png` });
        await claimedRows.first().locator('td').nth(2).click();
        await claimedPanel.getByText('Claim Information').waitFor();
        await page.waitForTimeout(200);
        for (const problem of await layoutProblems(page, 'claimed')) found.push(`${width}x${height}, lead open: ${problem}`);
        await page.screenshot({ path: `${OUT_DIR}/e2e-claimed-layout-${width}-lead.png` });
        await claimedPanel.getByRole('button', { name: 'Close panel' }).click();
        await claimedPanel.waitFor({ state: 'detached' });
      }
      assert.deepEqual(found, []);
      await page.setViewportSize({ width: 1400, height: 900 });
    }));
});
