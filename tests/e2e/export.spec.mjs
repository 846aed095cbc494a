// Browser journey of the plain CSV export in the Export dialog against the real executable in
// --serve mode: the rule panel (default choice, Select All, None, the choice restored at the
// next opening), validation before the export, the page's save dialog answered with a typed
// path, the result screen and where the focus goes after it, and then the written file's bytes,
// marks and usage; and the rule panel as the Export Rules tab left it a moment before.
// Run: node tests/e2e/export.spec.mjs (see harness.mjs).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { focusComesTo } from './focus.mjs';
import { OUT_DIR, launchBrowser } from './harness.mjs';
import { assertDialogFits, LAYOUT_SIZES } from './layout.mjs';
import {
  appSql,
  eventually,
  identity,
  leadsSql,
  localUser,
  openSettingsTab,
  screenshotThemes,
  skip,
  startSession,
} from './app_session.mjs';
import { openClaimedExport, storeClaims } from './claims.mjs';

const BASE_HEADER =
  'Docket Number,Case Caption,Case Type,Case Status,Filing Date,County,Court,Judge,Defendant Name,' +
  'Defendant_First_Name,Defendant_Middle_Name,Defendant_Last_Name,Defendant_Suffix,Docket City,Docket State,' +
  'Docket Zip,Street,City,State,Zip,Phone,Email,Validated Street,Validated City,Validated State,Validated Zip,' +
  'Validated Zip4,Address Deliverable,Plaintiff Name,Predicted Gender,Primary Charge,Charge Codes,All Charges,' +
  'Arresting Agency,Township,Next Hearing Date,Next Hearing Time,Claim Amount,Docket Sheet URL,' +
  'Plaintiff Attorney,Enriched,Validated';

// One export rule that applies to every lead.
function addRule(tenantId, name, column, action, enabled, order) {
  appSql(
    'INSERT INTO export_rules (id, tenant_id, name, target_column, conditions_json, action_json, fallback_json, ' +
      "enabled, sort_order) VALUES (gen_random_uuid()::text, :'tenant', :'name', :'column', " +
      `'{"logic":"always","clauses":[]}', :'action', '{"type":"empty"}', :'enabled'::boolean, :'order'::int)`,
    { tenant: tenantId, name, column, action, enabled: String(enabled), order: String(order) },
  );
}

describe('claimed-lead export', { timeout: 240_000 }, () => {
  let session;
  let browser;
  let app;
  let dir;
  before(async () => {
    if (skip) return;
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-e2e-export-'));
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

  test('rules, validation first, a typed path, the result and the file', { skip, timeout: 200_000 }, async () => {
    const who = identity('esme', { givenName: 'Esme', familyName: 'Exporter' });
    const account = await session.addAccount(who);
    const page = await browser.context.newPage();
    try {
      await page.goto(app.url);
      await session.signIn(page, account);
      const { tenantId, userId } = localUser(who.login);

      // Three claims: two enriched and not validated (the validation box counts them), one plain.
      const leads = leadsSql(
        "SELECT l.id || '|' || l.docket_number FROM leads l WHERE l.phase1_status = 'complete' ORDER BY l.id LIMIT 3",
      ).split('\n');
      assert.equal(leads.length, 3);
      const dockets = leads.map((line) => line.split('|')[1]);
      storeClaims(tenantId, userId, leads, { enriched: 2 });
      addRule(tenantId, 'Mailing fee', 'Fee', '{"type":"set_value","value":"9"}', true, 1);
      addRule(tenantId, 'Court copy', 'Court Copy', '{"type":"copy_field","source_field":"court"}', false, 2);

      const { screen, dialog } = await openClaimedExport(page, '3 claimed leads');
      await dialog.getByText('Export 3 selected leads to CSV').waitFor();
      await dialog.getByText('Validate 2 enriched addresses for deliverability (ZIP+4 included)').waitFor();
      await dialog.getByText('Apply Export Rules (1 of 2 active)').waitFor();
      await dialog.getByText('Column: Fee').waitFor();
      await dialog.getByText('Fixed', { exact: true }).waitFor();
      await dialog.getByText('Transform', { exact: true }).waitFor();
      await assertDialogFits(dialog, 'the Export CSV dialog');
      // Select All ticks the disabled rule too; the count holds what the export applies.
      await dialog.getByRole('button', { name: 'Select All' }).click();
      await page.waitForFunction(
        (box) => box.getAttribute('aria-checked') === 'true',
        await dialog.getByRole('checkbox', { name: 'Court copy' }).elementHandle(),
      );
      await dialog.getByText('Apply Export Rules (1 of 2 active)').waitFor();
      await dialog.getByRole('button', { name: 'None' }).click();
      await dialog.getByText('Apply Export Rules (0 of 2 active)').waitFor();
      // Cancel, then open again: the enabled rules are chosen anew.
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'hidden' });
      await screen.getByRole('button', { name: 'Export CSV' }).click();
      await dialog.getByText('Apply Export Rules (1 of 2 active)').waitFor();

      // Validation first (no validation service here: each check counts as undeliverable), then
      // the page's save dialog: cancel keeps the options, a typed path exports.
      await dialog.getByRole('checkbox', { name: 'CASS-Certify addresses before export' }).click();
      await dialog.getByRole('button', { name: /Save to Computer/ }).click();
      const fileDialog = page.getByTestId('file-dialog');
      await fileDialog.getByRole('heading', { name: 'Save Claimed Leads Export' }).waitFor();
      assert.match(
        await fileDialog.getByLabel('Path').inputValue(),
        /\/claimed_leads_export_\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.csv$/,
      );
      await assertDialogFits(fileDialog, 'the save dialog');
      await fileDialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.getByText('Choose export destination:').waitFor();
      await dialog.getByRole('button', { name: /Save to Computer/ }).click();
      const target = path.join(dir, 'claimed export.csv');
      await fileDialog.getByLabel('Path').fill(target);
      await fileDialog.getByRole('button', { name: 'Save' }).click();
      await dialog.getByText('Export successful!').waitFor({ timeout: 60_000 });
      await dialog.getByText(`Exported 3 leads to: ${target}`).waitFor();
      await assertDialogFits(dialog, 'the export result');

      // The file: no byte-order mark, LF line ends, the base header and the Fee column.
      const bytes = fs.readFileSync(target);
      assert.notDeepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
      const text = bytes.toString('utf8');
      assert.ok(!text.includes('\r'));
      assert.ok(text.endsWith('\n'));
      const lines = text.slice(0, -1).split('\n');
      assert.equal(lines[0], `${BASE_HEADER},Fee`);
      assert.equal(lines.length, 4);
      assert.deepEqual(lines.slice(1).map((l) => l.split(',')[0]).sort(), [...dockets].sort());
      for (const line of lines.slice(1)) assert.match(line, /,(Yes|No),No,9$/);
      assert.equal(lines.slice(1).filter((l) => l.endsWith(',Yes,No,9')).length, 2);

      assert.equal(
        appSql("SELECT COUNT(*) FROM claimed_leads WHERE tenant_id = :'tenant' AND exported", { tenant: tenantId }),
        '3',
      );
      assert.equal(
        appSql("SELECT string_agg(event_type, ',') FROM usage_events WHERE tenant_id = :'tenant' AND event_type LIKE 'export%'", {
          tenant: tenantId,
        }),
        'export',
      );
      await dialog.locator('[data-slot="dialog-footer"]').getByRole('button', { name: 'Close' }).click();
      await dialog.waitFor({ state: 'hidden' });
      // "Export CSV" is disabled with the selection gone: the focus goes to the table's first row.
      await focusComesTo(page, /^claimed-row-/, 'after the export, the focus');
    } finally {
      await page.close();
    }
  });

  test('the dialog offers the rules as Settings left them a moment ago, and the file has their columns', { skip, timeout: 200_000 }, async () => {
    // An executable and browser of its own: the first test's user stays signed in to the other.
    const who = identity('rowan', { givenName: 'Rowan', familyName: 'Rules' });
    const account = await session.addAccount(who);
    const ownApp = await session.startApp();
    const ownBrowser = await launchBrowser();
    const page = await ownBrowser.context.newPage();
    try {
      await page.goto(ownApp.url);
      await session.signIn(page, account);
      const { tenantId, userId } = localUser(who.login);
      const lead = leadsSql("SELECT l.id || '|' || l.docket_number FROM leads l WHERE l.phase1_status = 'complete' ORDER BY l.id LIMIT 1");
      storeClaims(tenantId, userId, [lead]);
      addRule(tenantId, 'Mailing fee', 'Fee', '{"type":"set_value","value":"9"}', true, 0);

      const dialog = page.getByRole('dialog', { name: 'Export Claimed Leads' });
      const openExport = async () => {
        await openClaimedExport(page, '1 claimed lead');
        await dialog.getByText('Choose export destination:').waitFor();
      };
      const cancel = async () => {
        await dialog.getByRole('button', { name: 'Cancel' }).click();
        await dialog.waitFor({ state: 'hidden' });
      };
      const ruleRows = page.getByTestId('export-rule-row');
      await openExport();
      await dialog.getByText('Apply Export Rules (1 of 1 active)').waitFor();
      await cancel();

      // Switched off in Settings: the dialog still lists it, but chooses it no more.
      await openSettingsTab(page, 'Export Rules');
      await page.getByRole('switch', { name: 'Active Mailing fee' }).click();
      await page.getByTestId('counter-Active on Export').filter({ hasText: /^0$/ }).waitFor();
      await openExport();
      await dialog.getByText('Apply Export Rules (0 of 1 active)').waitFor();
      await cancel();

      // A rule from a template: offered and chosen at once.
      await openSettingsTab(page, 'Export Rules');
      await page.getByRole('button', { name: 'Civil 20% Fee' }).click();
      assert.ok(await eventually(async () => (await ruleRows.count()) === 2), 'the template rule is listed');
      await openExport();
      await dialog.getByText('Apply Export Rules (1 of 2 active)').waitFor();
      await dialog.getByText('Column: Calculated_Fee').waitFor();
      // The template's long name is cut inside the box and whole on hover; nothing scrolls
      // sideways and Tab reaches only what can be seen.
      const templateName = appSql("SELECT name FROM export_rules WHERE tenant_id = :'tenant' AND target_column = 'Calculated_Fee'", {
        tenant: tenantId,
      });
      await assertDialogFits(dialog, 'the Export CSV dialog with the template rule');
      for (const size of LAYOUT_SIZES) {
        await page.setViewportSize(size);
        const cut = await dialog.getByText(templateName, { exact: true }).evaluate((el) => ({
          cut: el.scrollWidth > el.clientWidth,
          title: el.closest('[title]')?.title,
        }));
        assert.deepEqual(cut, { cut: true, title: templateName }, `the template rule's name at ${size.width}`);
        for (const file of await screenshotThemes(page, OUT_DIR, `e2e-export-dialog-${size.width}`)) console.log(`# screenshot ${file}`);
      }
      await page.setViewportSize(LAYOUT_SIZES[0]);
      await dialog.getByRole('button', { name: /Save to Computer/ }).click();
      const target = path.join(dir, 'rules now.csv');
      const fileDialog = page.getByTestId('file-dialog');
      await fileDialog.getByLabel('Path').fill(target);
      await fileDialog.getByRole('button', { name: 'Save' }).click();
      await dialog.getByText(`Exported 1 lead to: ${target}`).waitFor({ timeout: 60_000 });

      // The file has the new rule's column and none for the rule switched off.
      const lines = fs.readFileSync(target, 'utf8').trimEnd().split('\n');
      assert.equal(lines[0], `${BASE_HEADER},Calculated_Fee`);
      assert.equal(lines.length, 2);
    } finally {
      await page.close();
      await ownBrowser.close();
      await ownApp.stop();
    }
  });
});
