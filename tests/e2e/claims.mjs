// Claimed leads for the browser journeys: claims written straight into the app database, and
// claims made through the explorer's "Claim Selected" dialog.
import assert from 'node:assert/strict';
import { appSql, explorerAllTime, openView } from './app_session.mjs';

// Stores claims of these catalogue leads ("id|docket" lines) for the user; the first `enriched`
// of them enriched.
export function storeClaims(tenantId, userId, leads, { enriched = 0 } = {}) {
  leads.forEach((line, i) => {
    const [leadId, docket] = line.split('|');
    appSql(
      'INSERT INTO claimed_leads (id, tenant_id, user_id, lead_id, docket_number, enriched) ' +
        "VALUES (gen_random_uuid()::text, :'tenant', :'user', :'lead'::int, :'docket', :'enriched'::boolean)",
      { tenant: tenantId, user: userId, lead: leadId, docket, enriched: String(i < enriched) },
    );
  });
}

// Claims three leads of the explorer's first page, none of `taken`, and gives their dockets.
export async function claimInExplorer(page, taken = new Set()) {
  await explorerAllTime(page);
  const leadRows = page.getByTestId('lead-row');
  await leadRows.nth(taken.size + 2).waitFor();
  const shown = await leadRows.locator('td:nth-child(2) span.font-medium').allInnerTexts();
  const dockets = shown.filter((d) => !taken.has(d)).slice(0, 3);
  assert.equal(dockets.length, 3);
  for (const d of dockets) await page.getByRole('checkbox', { name: `Select ${d}` }).click();
  await page.getByRole('button', { name: 'Claim Selected' }).click();
  const dialog = page.getByTestId('claim-dialog');
  await dialog.getByRole('button', { name: 'Claim Leads' }).click();
  await dialog.getByText('Successfully claimed 3 leads').waitFor();
  await dialog.getByRole('button', { name: 'Done' }).click();
  return dockets;
}

// Opens Claimed Leads once it reads `count` (e.g. "3 claimed leads"), selects the page and opens
// Export CSV; gives the screen and the export dialog.
export async function openClaimedExport(page, count) {
  await openView(page, 'Claimed Leads');
  const screen = page.getByTestId('screen-claimed-leads');
  await screen.getByTestId('claimed-count').filter({ hasText: count }).waitFor();
  // The count and the rows are two reads: the page is selected once its rows are in.
  await screen.getByRole('checkbox', { name: /^Select (?!page$)/ }).first().waitFor();
  await screen.getByRole('checkbox', { name: 'Select page' }).click();
  await screen.getByRole('checkbox', { name: 'Select page', checked: true }).waitFor();
  await screen.getByRole('button', { name: 'Export CSV' }).click();
  return { screen, dialog: page.getByRole('dialog', { name: 'Export Claimed Leads' }) };
}
