// Browser journey of the USPS presort in the Export dialog against the real executable: the
// preview follows the mail class, the presorted export goes through the page's save dialog and
// the written file holds the presort and barcode columns in mailing order.
// Run: node tests/e2e/presort.spec.mjs (see harness.mjs).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './harness.mjs';
import { assertDialogFits } from './layout.mjs';
import { appSql, identity, leadsSql, localUser, openView, skip, startSession } from './app_session.mjs';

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
      for (const line of leads) {
        const [leadId, docket] = line.split('|');
        appSql(
          "INSERT INTO claimed_leads (id, tenant_id, user_id, lead_id, docket_number, enriched) " +
            "VALUES (gen_random_uuid()::text, :'tenant', :'user', :'lead'::int, :'docket', true)",
          { tenant: tenantId, user: userId, lead: leadId, docket },
        );
      }
      appSql("UPDATE tenants SET usps_mailer_id = '123456' WHERE id = :'tenant'", { tenant: tenantId });

      await openView(page, 'Claimed Leads');
      const screen = page.getByTestId('screen-claimed-leads');
      await screen.getByTestId('claimed-count').filter({ hasText: '9 claimed leads' }).waitFor();
      await screen.getByRole('checkbox', { name: 'Select page' }).click();
      await screen.getByRole('button', { name: 'Export CSV' }).click();

      const dialog = page.getByRole('dialog', { name: 'Export Claimed Leads' });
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
});
