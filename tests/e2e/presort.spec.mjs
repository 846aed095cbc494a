// Browser journey of the USPS presort in the Export dialog against the real executable: the
// preview follows the mail class, the presorted export goes through the page's save dialog and
// the written file holds the presort and barcode columns in mailing order; the presort tick is off
// again after every way of closing the dialog.
// Run: node tests/e2e/presort.spec.mjs (see harness.mjs).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './harness.mjs';
import { assertDialogFits } from './layout.mjs';
import { appSql, identity, leadsSql, localUser, openView, skip, startSession, startSignedInApp } from './app_session.mjs';
import { openClaimedExport, storeClaims } from './claims.mjs';

describe('presort export', { timeout: 240_000 }, () => {
  let session;
  let browser;
  let app;
  let dir;
  before(async () => {
    if (skip) return;
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-e2e-presort-'));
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

  test('preview per mail class, export through the save dialog, open the file', { skip, timeout: 200_000 }, async () => {
    const who = identity('piper', { givenName: 'Piper', familyName: 'Sorter' });
    const account = await session.addAccount(who);
    const page = await browser.context.newPage();
    try {
      await page.goto(app.url);
      await session.signIn(page, account);
      const { tenantId, userId } = localUser(who.login);

      // Nine enriched claims of catalogue leads with a complete, deliverable defendant address: too few for
      // any bundle but the mixed one, whatever their ZIP codes.
      const leads = leadsSql(
        "SELECT l.id || '|' || l.docket_number FROM leads l JOIN persons d ON d.id = l.defendant_id " +
          "WHERE l.phase1_status = 'complete' AND d.street IS NOT NULL AND d.city IS NOT NULL " +
          "AND d.state IS NOT NULL AND d.zip ~ '^[0-9]{5}$' AND d.address_deliverable ORDER BY l.id LIMIT 9",
      ).split('\n');
      assert.equal(leads.length, 9);
      storeClaims(tenantId, userId, leads, { enriched: leads.length });
      appSql("UPDATE tenants SET usps_mailer_id = '123456' WHERE id = :'tenant'", { tenant: tenantId });

      const { screen, dialog } = await openClaimedExport(page, '9 claimed leads');
      await dialog.getByText('Export 9 selected leads to CSV').waitFor();
      await dialog.getByRole('checkbox', { name: 'Enable USPS Presort' }).click();
      await dialog.getByText('Only 9 pieces - need 500 for First-Class presort discount').waitFor();
      await dialog.getByText('Total pieces: 9').waitFor();
      await dialog.getByText('Mixed: 9').waitFor();
      await dialog.getByText('~5% savings').waitFor();
      await dialog.getByRole('radio', { name: 'Marketing (200 min)' }).check();
      await dialog.getByText('Only 9 pieces - need 200 for Marketing Mail presort discount').waitFor();
      await assertDialogFits(dialog, 'the Export CSV dialog with the presort preview');

      // Save to Computer: the page's own save dialog answers the path.
      await dialog.getByRole('button', { name: /Save to Computer/ }).click();
      const fileDialog = page.getByTestId('file-dialog');
      await fileDialog.getByRole('heading', { name: 'Save Claimed Leads Export' }).waitFor();
      const target = path.join(dir, 'presorted.csv');
      await fileDialog.getByLabel('Path').fill(target);
      await fileDialog.getByRole('button', { name: 'Save' }).click();
      await dialog.getByText('Export successful!').waitFor({ timeout: 60_000 });
      await dialog.getByText('Exported 9 leads with USPS presort').waitFor();
      await dialog.getByText('Total bundles: 1').waitFor();
      await dialog.getByText(target).waitFor();
      await assertDialogFits(dialog, 'the presorted export result');

      // The file: presort and barcode columns, one mixed bundle in places 1 to 9.
      const lines = fs.readFileSync(target, 'utf8').trimEnd().split('\n');
      assert.equal(lines.length, 10);
      assert.ok(lines[0].startsWith('Presort_Level,Bundle_ID,Bundle_Sequence,Tray_Label,IMB_Barcode,IMB_Routing_Code,'));
      lines.slice(1).forEach((line, i) => {
        const serial = String(i + 1).padStart(9, '0');
        const match = line.match(/^Mixed AADC,MIXED-1,(\d+),MIXED AADC,="(\d+)",="(\d+)",/);
        assert.ok(match, line);
        assert.equal(match[1], String(i + 1));
        assert.equal(match[2], `00080123456${serial}${match[3]}`);
      });
      assert.equal(
        appSql("SELECT string_agg(quantity::text, ',') FROM usage_events WHERE tenant_id = :'tenant' AND event_type = 'presort'", {
          tenant: tenantId,
        }),
        '9',
      );
    } finally {
      await page.close();
    }
  });
  test('every way of closing the dialog leaves the presort tick off', { skip, timeout: 200_000 }, async () => {
    const who = identity('tobin', { givenName: 'Tobin', familyName: 'Ticker' });
    // A session, executable and browser of their own: the first test's user stays signed in to the other.
    const own = await startSignedInApp(who);
    const { page } = own;
    try {
      const { tenantId, userId } = localUser(who.login);
      const line = leadsSql("SELECT id || '|' || docket_number FROM leads ORDER BY id LIMIT 1");
      storeClaims(tenantId, userId, [line], { enriched: 1 });
      const docket = line.split('|')[1];

      await openView(page, 'Claimed Leads');
      const screen = page.getByTestId('screen-claimed-leads');
      await screen.getByRole('checkbox', { name: `Select ${docket}` }).click();
      const dialog = page.getByRole('dialog', { name: 'Export Claimed Leads' });
      const presort = dialog.getByRole('checkbox', { name: 'Enable USPS Presort' });
      const roads = [
        ['Escape', () => page.keyboard.press('Escape')],
        ['the X', () => dialog.getByRole('button', { name: 'Close', exact: true }).click()],
        ['Cancel', () => dialog.getByRole('button', { name: 'Cancel', exact: true }).click()],
        ['a click outside', () => page.mouse.click(5, 5)],
      ];
      const openAfter = async (road) => {
        await screen.getByRole('button', { name: 'Export CSV' }).click();
        await dialog.getByText('Export 1 selected lead to CSV').waitFor();
        assert.equal(await presort.getAttribute('aria-checked'), 'false', `unticked at the opening after ${road}`);
        assert.equal(await dialog.getByText('Mail Class:').count(), 0);
      };
      let previous = 'nothing';
      for (const [road, closeBy] of roads) {
        await openAfter(previous);
        await presort.click();
        await dialog.getByText('Mail Class:').waitFor();
        await closeBy();
        await dialog.waitFor({ state: 'detached' });
        previous = road;
      }
      await openAfter(previous);
    } finally {
      await own.close();
    }
  });
});
