// Browser journey of the Claimed Leads screen against the real executable: leads claimed in
// the explorer are listed with their counts, and a claimed lead's notes and outreach switches
// are saved by keyboard (the focus stays on the control, the panel shows the note at once) and
// shown again after reopening the panel and after reloading the page; the count and the pager
// follow a claim made elsewhere and an export, without a reload; a saved note holding a long
// link wraps inside the panel in both themes.
// Run: node tests/e2e/claimed.spec.mjs (see harness.mjs).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { focusComesTo, focusedName } from './focus.mjs';
import { OUT_DIR, launchBrowser } from './harness.mjs';
import { assertScreenFits } from './layout.mjs';
import { appSql, identity, leadsSql, localUser, openView, screenshotsAtSizes, screenshotThemes, skip, startSession, startSignedInApp } from './app_session.mjs';
import { claimInExplorer, storeClaims } from './claims.mjs';

// The answers of the reads a change of a claimed lead sets off in the open panel and the list.
function refreshReads(page) {
  return Promise.all(
    ['get_claimed_lead_details', 'get_claimed_leads', 'get_claimed_leads_count'].map((command) =>
      page.waitForResponse((r) => r.url().endsWith(`/ipc/${command}`), { timeout: 30_000 }),
    ),
  );
}

// Once `reads` are answered and the page has drawn them, the focus is still on `target`.
async function focusStaysOn(page, target, reads, what) {
  await reads;
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 200))));
  const on = await target.evaluate((el) => el === document.activeElement);
  assert.ok(on, `${what}, the focus is on "${await focusedName(page)}"`);
}

describe('claimed leads', { timeout: 240_000 }, () => {
  let session;
  let browser;
  let app;
  let dir;
  before(async () => {
    if (skip) return;
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-e2e-claimed-'));
    session = await startSession();
    browser = await launchBrowser();
    app = await session.startApp();
  });
  after(async () => {
    await app?.stop();
    await browser?.close();
    await session?.close();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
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
      const dockets = await claimInExplorer(page);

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
      // By keyboard alone: the note, Tab, Enter on Save Notes; the button goes, the focus stays
      // in the notes box through the save and the reads that follow, and the claim card shows
      // the note at once.
      const notesBox = panel.getByPlaceholder('Add notes about this lead...');
      await notesBox.focus();
      await page.keyboard.type(note);
      await page.keyboard.press('Tab');
      await focusComesTo(page, 'Save Notes');
      let reads = refreshReads(page);
      await page.keyboard.press('Enter');
      await panel.getByRole('button', { name: 'Save Notes' }).waitFor({ state: 'detached' });
      await focusStaysOn(page, notesBox, reads, 'after Enter on Save Notes');
      await panel.locator('p', { hasText: note }).waitFor({ timeout: 5_000 });
      // Tab from the notes box reaches Mailed, four more Hired; Space turns each on and the
      // focus stays on it.
      for (const [flag, tabs] of [['Mailed', 1], ['Hired', 4]]) {
        for (let i = 0; i < tabs; i++) await page.keyboard.press('Tab');
        const toggle = panel.getByRole('switch', { name: flag, exact: true });
        await focusComesTo(page, flag);
        reads = refreshReads(page);
        await page.keyboard.press('Space');
        await page.waitForFunction(
          (el) => el.getAttribute('aria-checked') === 'true' && !el.hasAttribute('aria-disabled'),
          await toggle.elementHandle(),
        );
        await focusStaysOn(page, toggle, reads, `after Space on ${flag}`);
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

      // A note of one link of 385 characters: the claim card wraps it, neither the panel nor the
      // list beside it scrolls sideways.
      const link = `https://records.example/${'a'.repeat(361)}`;
      assert.equal(link.length, 385);
      await notesBox.fill(link);
      await panel.getByRole('button', { name: 'Save Notes' }).click();
      await panel.locator('p', { hasText: link }).waitFor({ timeout: 10_000 });
      for (const scheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme: scheme });
        await page.waitForFunction((dark) => document.documentElement.classList.contains('dark') === dark, scheme === 'dark');
        await assertScreenFits(page.getByRole('main'), `Claimed Leads and the lead's panel with a long note link (${scheme})`);
      }
      await page.emulateMedia({ colorScheme: 'light' });
      for (const file of await screenshotThemes(page, OUT_DIR, 'e2e-claimed-long-note')) console.log(`# screenshot ${file}`);
    } catch (error) {
      error.message += `\n--- executable output ---\n${app.output()}`;
      throw error;
    } finally {
      await page.close();
    }
  });

  test('the count and the pager follow a claim in the explorer and an export', { skip, timeout: 200_000 }, async () => {
    const who = identity('cato', { givenName: 'Cato', familyName: 'Counter' });
    // A session, executable and browser of their own: the first test's user stays signed in to the other.
    const own = await startSignedInApp(who);
    const { page } = own;
    try {
      const { tenantId, userId } = localUser(who.login);

      // Eight claims stored beforehand.
      const stored = leadsSql(
        "SELECT l.id || '|' || l.docket_number FROM leads l WHERE l.phase1_status = 'complete' ORDER BY l.id DESC LIMIT 8",
      ).split('\n');
      assert.equal(stored.length, 8);
      storeClaims(tenantId, userId, stored);
      const storedDockets = new Set(stored.map((line) => line.split('|')[1]));

      const screen = page.getByTestId('screen-claimed-leads');
      const count = screen.getByTestId('claimed-count');
      const pageLabel = screen.getByTestId('page-label');
      const rows = screen.locator('[data-testid^="claimed-row-"]');
      const tenRows = async () => {
        await page.getByRole('combobox', { name: 'Rows per page' }).click();
        await page.getByRole('option', { name: '10', exact: true }).click();
      };

      // The list read once: its count is in the cache.
      await openView(page, 'Claimed Leads');
      await tenRows();
      await count.filter({ hasText: /^8 claimed leads$/ }).waitFor();
      await pageLabel.filter({ hasText: 'Page 1 of 1 (8 total)' }).waitFor();

      // Three more claimed in the explorer.
      await claimInExplorer(page, storedDockets);

      // Back without a reload: 11 at 10 a page, the 11th on page 2.
      await openView(page, 'Claimed Leads');
      await tenRows();
      await count.filter({ hasText: /^11 claimed leads$/ }).waitFor();
      await pageLabel.filter({ hasText: 'Page 1 of 2 (11 total)' }).waitFor();
      await rows.nth(9).waitFor();
      const next = screen.getByRole('button', { name: 'Next' });
      assert.equal(await next.isEnabled(), true);
      // By the keyboard: the button a turn disables hands the focus to the other one, whose Enter
      // turns the page back.
      await next.focus();
      await page.keyboard.press('Enter');
      await pageLabel.filter({ hasText: 'Page 2 of 2 (11 total)' }).waitFor();
      await page.waitForFunction(() => document.querySelectorAll('[data-testid^="claimed-row-"]').length === 1);
      assert.equal(await next.isEnabled(), false);
      await focusComesTo(page, 'Previous', 'on the last page, the focus');
      await page.keyboard.press('Enter');
      await pageLabel.filter({ hasText: 'Page 1 of 2 (11 total)' }).waitFor();
      await focusComesTo(page, 'Next', 'on the first page, the focus');
      for (const file of await screenshotsAtSizes(page, OUT_DIR, 'e2e-claimed-pager-focus')) console.log(`# screenshot ${file}`);
      await page.keyboard.press('Enter');
      await pageLabel.filter({ hasText: 'Page 2 of 2 (11 total)' }).waitFor();
      await focusComesTo(page, 'Previous', 'on the last page again, the focus');
      await page.keyboard.press('Enter');
      await pageLabel.filter({ hasText: 'Page 1 of 2 (11 total)' }).waitFor();

      // Under "Not Exported", ten exported: the count follows the list.
      await screen.getByRole('combobox', { name: 'Export' }).click();
      await page.getByRole('option', { name: 'Not Exported', exact: true }).click();
      await pageLabel.filter({ hasText: 'Page 1 of 2 (11 total)' }).waitFor();
      await rows.nth(9).waitFor();
      await screen.getByRole('checkbox', { name: 'Select page' }).click();
      await screen.getByRole('button', { name: 'Export CSV' }).click();
      const dialog = page.getByRole('dialog', { name: 'Export Claimed Leads' });
      await dialog.getByText('Export 10 selected leads to CSV').waitFor();
      await dialog.getByRole('button', { name: /Save to Computer/ }).click();
      const fileDialog = page.getByTestId('file-dialog');
      await fileDialog.getByLabel('Path').fill(path.join(dir, 'ten.csv'));
      await fileDialog.getByRole('button', { name: 'Save' }).click();
      await dialog.getByText('Export successful!').waitFor({ timeout: 60_000 });
      await dialog.getByRole('button', { name: 'Close', exact: true }).first().click();
      await dialog.waitFor({ state: 'detached' });
      const left = Number(
        appSql("SELECT count(*) FROM claimed_leads WHERE tenant_id = :'t' AND NOT exported", { t: tenantId }),
      );
      assert.equal(left, 1);
      await count.filter({ hasText: /^1 claimed lead$/ }).waitFor();
      await pageLabel.filter({ hasText: 'Page 1 of 1 (1 total)' }).waitFor();
      await page.waitForFunction(() => document.querySelectorAll('[data-testid^="claimed-row-"]').length === 1);
    } catch (error) {
      error.message += `\n--- executable output ---\n${own.app.output()}`;
      throw error;
    } finally {
      await own.close();
    }
  });
});
