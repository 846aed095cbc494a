// Browser journey of enrichment and address validation on the Claimed Leads screen against the
// real executable and the stand-in web functions (tests/support/web_function, run as its own
// process, which writes its answers into the catalogue like the real ones): bulk enrichment
// with live progress followed by validation, bulk validation with mixed answers, the
// rate-limit notice, and single enrichment and validation from the detail panel by keyboard,
// which shows its own result at once and keeps the focus in the panel.
// Run: node tests/e2e/enrichment.spec.mjs (see harness.mjs; needs KV_E2E_LEADS_OWNER_DATABASE_URL).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { focusComesTo } from './focus.mjs';
import { launchBrowser } from './harness.mjs';
import { assertDialogFits } from './layout.mjs';
import { appSql, identity, leadsSql, localUser, openView, skip as sessionSkip, startSession } from './app_session.mjs';
import { startReadyProcess, stopChild } from './provider.mjs';

const FAKE = fileURLToPath(new URL('../support/web_function/server.mjs', import.meta.url));
const OWNER_DB = process.env.KV_E2E_LEADS_OWNER_DATABASE_URL;
const skip =
  sessionSkip || (!OWNER_DB && 'e2e skipped: set KV_E2E_LEADS_OWNER_DATABASE_URL (the stand-in writes into the catalogue)');
if (skip && !sessionSkip) console.log(`# ${skip}`);
const API_KEY = 'kv-e2e-enrichment-key';

describe('enrichment and validation', { timeout: 300_000 }, () => {
  const who = identity('enrico', { givenName: 'Enrico', familyName: 'Enricher' });
  let session;
  let browser;
  let app;
  let fake;
  let page;
  let tenantId;
  const used = [];

  const fakeUrl = (path) => `http://127.0.0.1:${fake.port}${path}`;
  const control = async (order) => {
    const r = await fetch(fakeUrl('/control'), { method: 'POST', body: JSON.stringify(order) });
    assert.equal(r.status, 200, await r.text());
  };
  const requests = async (fn) => (await fetch(fakeUrl(`/requests?function=${fn}`))).json();

  // Catalogue leads whose defendant has a name and no contact data yet, oldest filings first
  // (the explorer shows the newest), none taken before in this run; claimed through the app.
  const claimFresh = async (n) => {
    const rows = leadsSql(
      "SELECT l.id || '|' || l.docket_number FROM leads l JOIN persons p ON p.id = l.defendant_id " +
        "WHERE l.phase1_status = 'complete' AND p.street IS NULL AND p.phone IS NULL AND p.email IS NULL " +
        "AND p.address_validated IS NULL AND NOT coalesce(p.is_organization, false) " +
        "AND coalesce(p.given_name, '') <> '' AND coalesce(p.surname, '') <> '' " +
        "AND l.id <> ALL(:'taken'::integer[]) ORDER BY l.filing_date, l.id LIMIT :'n'",
      { n, taken: `{${used.join(',')}}` },
    )
      .split('\n')
      .filter(Boolean)
      .map((line) => {
        const [id, docket] = line.split('|');
        return { id: Number(id), docket };
      });
    assert.equal(rows.length, n, 'enough leads without contact data');
    used.push(...rows.map((r) => r.id));
    const answer = await page.evaluate(async (leadIds) => {
      const r = await fetch('/ipc/claim_leads', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ leadIds }),
        credentials: 'same-origin',
      });
      return { status: r.status, body: await r.text() };
    }, rows.map((r) => r.id));
    assert.equal(answer.status, 200, answer.body);
    const claims = JSON.parse(answer.body);
    assert.equal(claims.length, n);
    return rows.map((r) => ({ ...r, claimId: claims.find((c) => c.lead_id === r.id).id }));
  };

  // The Claimed Leads screen read afresh, with these leads selected.
  const showAndSelect = async (leads) => {
    await page.reload();
    await page.getByTestId('app-shell').waitFor({ timeout: 60_000 });
    await openView(page, 'Claimed Leads');
    const screen = page.getByTestId('screen-claimed-leads');
    for (const lead of leads) await screen.getByRole('checkbox', { name: `Select ${lead.docket}` }).click();
    return screen;
  };

  const tiles = async (dialog) => {
    const out = {};
    for (const text of await dialog.getByTestId('summary-tile').allInnerTexts()) {
      const [value, label] = text.split('\n').map((s) => s.trim());
      out[label] = Number(value);
    }
    return out;
  };
  // The footer's button (the corner cross is named "Close" as well).
  const closeDialog = (dialog) => dialog.getByRole('button', { name: 'Close' }).first().click();
  const ipcReply = (command) => page.waitForResponse((r) => r.url().endsWith(`/ipc/${command}`), { timeout: 120_000 });
  const flags = (leads) =>
    appSql(
      "SELECT string_agg(enriched || '/' || validated, ',' ORDER BY lead_id) FROM claimed_leads " +
        "WHERE tenant_id = :'t' AND id = ANY(:'ids'::text[])",
      { t: tenantId, ids: `{${leads.map((l) => l.claimId).join(',')}}` },
    );
  const persons = (leads, columns) =>
    leadsSql(
      `SELECT string_agg(concat_ws('/', ${columns}), ',' ORDER BY l.id) FROM leads l JOIN persons p ON p.id = l.defendant_id ` +
        "WHERE l.id = ANY(:'ids'::integer[])",
      { ids: `{${leads.map((l) => l.id).join(',')}}` },
    );

  before(async () => {
    if (skip) return;
    // Each answer takes 400 ms, so the progress of a run can be watched.
    fake = await startReadyProcess(FAKE, { LEADS_OWNER_DATABASE_URL: OWNER_DB, DELAY_MS: '400' }, 'the stand-in web function');
    session = await startSession();
    const settings = {
      ENRICHMENT_API_URL: fakeUrl('/enrichment'),
      VALIDATION_API_URL: fakeUrl('/validation'),
      ENRICHMENT_API_KEY: API_KEY,
    };
    const saved = {};
    for (const [k, v] of Object.entries(settings)) {
      saved[k] = process.env[k];
      process.env[k] = v;
    }
    try {
      app = await session.startApp();
    } finally {
      for (const [k, v] of Object.entries(saved)) {
        if (v === undefined) delete process.env[k];
        else process.env[k] = v;
      }
    }
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.goto(app.url);
    await session.signIn(page, await session.addAccount(who));
    ({ tenantId } = localUser(who.login));
  });
  after(async () => {
    await page?.close().catch(() => {});
    await app?.stop();
    await browser?.close();
    await session?.close();
    if (fake?.child) stopChild(fake.child);
  });

  // Adds the executable's output to a failure.
  const journey = (name, body) =>
    test(name, { skip, timeout: 150_000 }, async () => {
      try {
        await body();
      } catch (error) {
        error.message += `\n--- executable output ---\n${app.output()}`;
        throw error;
      }
    });

  let enrichedLeads;

  journey('enriches in bulk with live progress, then validates the found addresses', async () => {
    const leads = await claimFresh(5);
    enrichedLeads = leads;
    await control({ function: 'enrichment', mode: 'success' });
    await control({ function: 'validation', mode: 'success' });
    const screen = await showAndSelect(leads);
    await screen.getByRole('button', { name: 'Enrich Selected' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Enrich 5 selected leads with contact information.', { exact: false }).waitFor();
    await assertDialogFits(dialog, 'the enrichment dialog');
    await dialog.getByRole('checkbox', { name: 'Also CASS-Certify addresses after enrichment' }).click();
    const enrichAnswer = ipcReply('enrich_leads_parallel');
    const validateAnswer = ipcReply('validate_addresses_parallel');
    await dialog.getByRole('button', { name: 'Enrich Leads' }).click();

    // The count moves while the run goes on.
    await dialog.getByText(/^Enriching leads\.\.\.$/).waitFor();
    await dialog.locator('span', { hasText: /^[1-4] of 5 leads processed$/ }).first().waitFor();
    await dialog.getByText(/^Enrichment complete! Now validating addresses\.\.\.$/).waitFor();
    await dialog.locator('span', { hasText: /^[1-4] of 5 addresses$/ }).first().waitFor();
    await dialog.getByText('Enrichment & validation complete!').waitFor();
    await assertDialogFits(dialog, 'the enrichment result');

    const enriched = await (await enrichAnswer).json();
    const validated = await (await validateAnswer).json();
    assert.deepEqual(
      { total: enriched.total, successful: enriched.successful, failed: enriched.failed },
      { total: 5, successful: 5, failed: 0 },
    );
    assert.deepEqual(await tiles(dialog), { Total: enriched.total, Successful: enriched.successful, Failed: enriched.failed });
    assert.equal(validated.deliverable, 5);

    // What reached the web functions: the key in the body, the address the enrichment found.
    const sentEnrich = (await requests('enrichment')).map((r) => JSON.parse(r.body));
    assert.equal(sentEnrich.length, 5);
    for (const body of sentEnrich) {
      assert.deepEqual(Object.keys(body), ['api_key', 'defendant_id', 'name', 'provider', 'state', 'zip']);
      assert.equal(body.api_key, API_KEY);
      assert.equal(body.provider, 'whitepages');
    }
    const sentValidate = (await requests('validation')).map((r) => JSON.parse(r.body));
    assert.equal(sentValidate.length, 5);
    for (const body of sentValidate) {
      assert.deepEqual(Object.keys(body), ['api_key', 'city', 'person_id', 'state', 'street', 'zip']);
      assert.equal(body.street, '9 Found Rd');
    }
    assert.equal(flags(leads), Array(5).fill('true/true').join(','));
    assert.equal(persons(leads, 'p.street, p.validated_street'), Array(5).fill('9 Found Rd/9 FOUND RD').join(','));

    // The selection is emptied; closing resets the dialog.
    await closeDialog(dialog);
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await screen.getByRole('button', { name: 'Enrich Selected' }).isDisabled(), true);
  });

  journey('validates addresses in bulk and sums up mixed answers', async () => {
    assert.ok(enrichedLeads, 'the enrichment journey ran');
    await control({ function: 'validation', mode: 'success', script: ['undeliverable', 'failure'] });
    const screen = await showAndSelect(enrichedLeads);
    await screen.getByRole('button', { name: 'Validate Addresses' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Validate 5 selected leads.', { exact: false }).waitFor();
    await dialog.getByText('Only enriched leads can be validated.').waitFor();
    await assertDialogFits(dialog, 'the validation dialog');
    const answer = ipcReply('validate_addresses_parallel');
    await dialog.getByRole('button', { name: 'Validate Addresses' }).click();
    await dialog.getByText('Validating addresses...').waitFor();
    await dialog.locator('span', { hasText: /^[1-4] of 5 addresses processed$/ }).first().waitFor();
    await dialog.getByText('Validation complete!').waitFor();
    await assertDialogFits(dialog, 'the validation result');

    const result = await (await answer).json();
    assert.deepEqual(
      { total: result.total, deliverable: result.deliverable, undeliverable: result.undeliverable, failed: result.failed },
      { total: 5, deliverable: 3, undeliverable: 1, failed: 1 },
    );
    assert.equal(result.results.find((r) => !r.success).message, 'Server error: {"message":"internal error"}');
    assert.deepEqual(await tiles(dialog), {
      Total: 5,
      Deliverable: result.deliverable,
      Suspect: 0,
      Undeliverable: result.undeliverable,
      Failed: result.failed,
    });
    assert.equal((await requests('validation')).length, 5);
    await closeDialog(dialog);
  });

  journey('shows the rate-limit notice while the service answers 429 and still finishes', async () => {
    const leads = await claimFresh(2);
    // Three refusals in a row: the first pass and the first retry; then answers again.
    await control({ function: 'enrichment', mode: 'success', script: ['rate-limit', 'rate-limit', 'rate-limit'] });
    const screen = await showAndSelect(leads);
    await screen.getByRole('button', { name: 'Enrich Selected' }).click();
    const dialog = page.getByRole('dialog');
    const answer = ipcReply('enrich_leads_parallel');
    await dialog.getByRole('button', { name: 'Enrich Leads' }).click();
    await dialog.getByText('Enriching leads (rate limited, retrying...)').waitFor({ timeout: 30_000 });
    // A success ends the streak and the notice with it, while the last retry is still to come.
    await dialog.getByText(/^Enriching leads\.\.\.$/).waitFor({ timeout: 30_000 });
    await dialog.getByText(/^[1-9] retried$/).waitFor();
    await dialog.getByText('Enrichment complete!').waitFor({ timeout: 60_000 });

    const result = await (await answer).json();
    assert.deepEqual({ total: result.total, successful: result.successful, failed: result.failed }, { total: 2, successful: 2, failed: 0 });
    assert.deepEqual(await tiles(dialog), { Total: 2, Successful: 2, Failed: 0 });
    assert.equal((await requests('enrichment')).length, 5);
    assert.equal(flags(leads), 'true/false,true/false');
    await closeDialog(dialog);
  });

  journey('shows the notice of a throttled validation after enrichment; refused leads stay unvalidated', async () => {
    const leads = await claimFresh(4);
    await control({ function: 'enrichment', mode: 'success' });
    await control({ function: 'validation', mode: 'success', script: ['rate-limit', 'rate-limit', 'rate-limit'] });
    const screen = await showAndSelect(leads);
    await screen.getByRole('button', { name: 'Enrich Selected' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('checkbox', { name: 'Also CASS-Certify addresses after enrichment' }).click();
    const validateAnswer = ipcReply('validate_addresses_parallel');
    await dialog.getByRole('button', { name: 'Enrich Leads' }).click();
    await dialog.getByText('Enrichment complete! Now validating addresses (rate limited, retrying...)').waitFor({ timeout: 30_000 });
    await dialog.getByText('Enrichment & validation complete!').waitFor({ timeout: 60_000 });

    const validated = await (await validateAnswer).json();
    assert.deepEqual({ deliverable: validated.deliverable, failed: validated.failed }, { deliverable: 1, failed: 3 });
    assert.deepEqual(
      validated.results.filter((r) => !r.success).map((r) => r.message),
      ['Rate limited', 'Rate limited', 'Rate limited'],
    );
    // The tiles are the enrichment's figures.
    assert.deepEqual(await tiles(dialog), { Total: 4, Successful: 4, Failed: 0 });
    const marked = flags(leads).split(',');
    assert.equal(marked.filter((f) => f === 'true/true').length, 1);
    assert.equal(marked.filter((f) => f === 'true/false').length, 3);
    await closeDialog(dialog);
  });

  journey('enriches and validates one lead from the detail panel', async () => {
    const [lead] = await claimFresh(1);
    await control({ function: 'enrichment', mode: 'failure' });
    await control({ function: 'validation', mode: 'success' });
    await page.reload();
    await page.getByTestId('app-shell').waitFor({ timeout: 60_000 });
    await openView(page, 'Claimed Leads');
    const screen = page.getByTestId('screen-claimed-leads');
    const row = screen.locator('tr', { has: page.getByRole('checkbox', { name: `Select ${lead.docket}` }) });
    await row.locator('td').nth(2).click();
    const panel = page.getByTestId('claimed-lead-panel');
    await panel.getByText('Full address and contact info not yet available.').waitFor();

    // A failed call is shown and leaves the lead as it was.
    await panel.getByRole('button', { name: 'Enrich Lead' }).click();
    await panel.getByRole('alert').filter({ hasText: 'Enrichment failed. Please try again later.' }).waitFor();
    assert.equal(flags([lead]), 'false/false');

    // By keyboard: Enter on Enrich Lead. The open panel shows the found address and its own
    // "Enriched:" line with no reopen, and the focus goes on to Validate Address.
    await control({ function: 'enrichment', mode: 'success' });
    const claimCard = panel.locator('section', { hasText: 'Claim Information' });
    assert.equal(await claimCard.getByText('Enriched:').count(), 0);
    await panel.getByRole('button', { name: 'Enrich Lead' }).focus();
    await page.keyboard.press('Enter');
    await panel.getByTestId('enriched-address').filter({ hasText: '9 Found Rd' }).waitFor();
    await panel.getByRole('link', { name: '555-0199' }).waitFor();
    await panel.getByRole('link', { name: 'found@example.test' }).waitFor();
    await claimCard.getByText('Enriched:').waitFor({ timeout: 5_000 });
    assert.equal(flags([lead]), 'true/false');
    await focusComesTo(page, 'Validate Address', 'after the enrichment, the focus');

    // Enter on Validate Address: once it is done the focus is on the panel, not the page.
    await page.keyboard.press('Enter');
    await panel.getByTestId('validated-address').filter({ hasText: '9 FOUND RD' }).waitFor();
    await panel.getByText('Deliverable', { exact: true }).waitFor();
    await focusComesTo(page, 'Claimed lead', 'after the validation, the focus');
    assert.equal(flags([lead]), 'true/true');
    const sent = (await requests('validation')).map((r) => JSON.parse(r.body));
    assert.equal(sent.length, 1);
    assert.equal(sent[0].street, '9 Found Rd');
  });
});
