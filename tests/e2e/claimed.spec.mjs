// Browser journey of the Claimed Leads screen against the real executable: leads claimed in
// the explorer are listed with their counts, and a claimed lead's notes and outreach switches
// are saved and shown again after reopening the panel and after reloading the page.
// Run: node tests/e2e/claimed.spec.mjs (see harness.mjs).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { OUT_DIR, launchBrowser } from './harness.mjs';
import { appSql, explorerAllTime, identity, localUser, openView, screenshotThemes, skip, startSession } from './app_session.mjs';

describe('claimed leads', { timeout: 240_000 }, () => {
  let session;
  let browser;
  let app;
  before(async () => {
    if (skip) return;
    session = await startSession();
    browser = await launchBrowser();
    app = await session.startApp();
  });
  after(async () => {
    await app?.stop();
    await browser?.close();
    await session?.close();
  });

  test('lists claimed leads and keeps notes and switches', { skip, timeout: 200_000 }, async () => {
    const who = identity('cleo', { givenName: 'Cleo', familyName: 'Claimer' });
    const account = await session.addAccount(who);
    const page = await browser.context.newPage();
    try {
      await page.goto(app.url);
      await session.signIn(page, account);
      const { tenantId } = localUser(who.login);

      // Three leads claimed in the explorer.
      await explorerAllTime(page);
      const leadRows = page.getByTestId('lead-row');
      await leadRows.nth(2).waitFor();
      const dockets = (await leadRows.locator('td:nth-child(2) span.font-medium').allInnerTexts()).slice(0, 3);
      for (const d of dockets) await page.getByRole('checkbox', { name: `Select ${d}` }).click();
      await page.getByRole('button', { name: 'Claim Selected' }).click();
      const dialog = page.getByTestId('claim-dialog');
      await dialog.getByRole('button', { name: 'Claim Leads' }).click();
      await dialog.getByText('Successfully claimed 3 leads').waitFor();
      await dialog.getByRole('button', { name: 'Done' }).click();

      // The list: three rows, the counts and one page.
      await openView(page, 'Claimed Leads');
      const screen = page.getByTestId('screen-claimed-leads');
      await screen.getByRole('heading', { name: 'Claimed Leads' }).waitFor();
      await screen.getByTestId('claimed-count').filter({ hasText: '3 claimed leads' }).waitFor();
      await screen.getByTestId('page-label').filter({ hasText: 'Page 1 of 1 (3 total)' }).waitFor();
      for (const d of dockets) await screen.getByRole('checkbox', { name: `Select ${d}` }).waitFor();
      assert.equal(await screen.locator('[data-testid^="claimed-row-"]').count(), 3);

      // The docket-number search narrows the list to one.
      await screen.getByPlaceholder('Search by docket number...').fill(dockets[1]);
      await screen.getByTestId('page-label').filter({ hasText: 'Page 1 of 1 (1 total)' }).waitFor();
      assert.equal(await screen.locator('[data-testid^="claimed-row-"]').count(), 1);
      await screen.getByRole('button', { name: 'Clear Filters' }).click();
      await screen.getByTestId('page-label').filter({ hasText: 'Page 1 of 1 (3 total)' }).waitFor();

      const row = () => screen.locator('tr', { has: page.getByRole('checkbox', { name: `Select ${dockets[1]}` }) });
      const panel = page.getByTestId('claimed-lead-panel');
      const open = async () => {
        await row().locator('td').nth(2).click();
        await panel.getByText(dockets[1], { exact: true }).waitFor();
        await panel.getByText('Claim Information').waitFor();
      };
      const note = 'Called the office; left a message.';

      await open();
      assert.equal(await panel.getByRole('button', { name: 'Save Notes' }).count(), 0, 'no save button before typing');
      await panel.getByPlaceholder('Add notes about this lead...').fill(note);
      await panel.getByRole('button', { name: 'Save Notes' }).click();
      await panel.getByRole('button', { name: 'Save Notes' }).waitFor({ state: 'detached' });
      for (const flag of ['Mailed', 'Hired']) {
        const toggle = panel.getByRole('switch', { name: flag, exact: true });
        await toggle.click();
        await page.waitForFunction((el) => el.getAttribute('aria-checked') === 'true' && !el.disabled, await toggle.elementHandle());
      }
      const stored = appSql(
        "SELECT notes || '|' || mailed || '|' || hired || '|' || emailed FROM claimed_leads WHERE tenant_id = :'t' AND docket_number = :'d'",
        { t: tenantId, d: dockets[1] },
      );
      assert.equal(stored, `${note}|true|true|false`);

      // What a reopened panel and a reloaded page show.
      const expectSaved = async () => {
        assert.equal(await panel.getByPlaceholder('Add notes about this lead...').inputValue(), note);
        // The claim card shows the stored note as well.
        await panel.locator('p', { hasText: note }).waitFor();
        const flags = {};
        for (const flag of ['Mailed', 'Emailed', 'Texted', 'Responded', 'Hired'])
          flags[flag] = await panel.getByRole('switch', { name: flag, exact: true }).getAttribute('aria-checked');
        assert.deepEqual(flags, { Mailed: 'true', Emailed: 'false', Texted: 'false', Responded: 'false', Hired: 'true' });
      };
      await panel.getByRole('button', { name: 'Close panel' }).click();
      await panel.waitFor({ state: 'detached' });
      await open();
      await expectSaved();

      await page.reload();
      await page.getByTestId('app-shell').waitFor({ timeout: 60_000 });
      await openView(page, 'Claimed Leads');
      await open();
      await expectSaved();
      for (const file of await screenshotThemes(page, OUT_DIR, 'e2e-claimed')) console.log(`# screenshot ${file}`);
    } catch (error) {
      error.message += `\n--- executable output ---\n${app.output()}`;
      throw error;
    } finally {
      await page.close();
    }
  });
});
