// Browser journey of the Export Rules settings against the real executable: a rule from the
// template, rules made and edited in the editor with each action kind and tried on a sample
// lead, switched off, reordered with the arrows and deleted; the rows in the application
// database follow. Run: node tests/e2e/export_rules.spec.mjs (see harness.mjs).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openClaimedExport } from './claims.mjs';
import { launchBrowser, OUT_DIR } from './harness.mjs';
import { assertDialogFits, assertScreenFits, layoutProblems, LAYOUT_SIZES } from './layout.mjs';
import { appSql, eventually, identity, leadsSql, localUser, openSettingsTab, screenshotsAtSizes, skip, startSession } from './app_session.mjs';

// Waits for the probe to hold; fails the test when it never does.
const until = async (probe) => assert.ok(await eventually(probe), String(probe));

describe('export rules settings', { timeout: 240_000 }, () => {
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

  test('creates, tests, edits, toggles, reorders and deletes rules', { skip, timeout: 200_000 }, async () => {
    const who = identity('rulemaker', { givenName: 'Rhea', familyName: 'Rules' });
    const account = await session.addAccount(who);
    const page = await browser.context.newPage();
    try {
      await page.goto(app.url);
      await session.signIn(page, account);
      const { tenantId } = localUser(who.login);
      const stored = () =>
        appSql(`SELECT name || '|' || target_column || '|' || enabled || '|' || sort_order FROM export_rules
                WHERE tenant_id = :'t' ORDER BY sort_order, created_at`, { t: tenantId })
          .split('\n')
          .filter(Boolean);
      const rows = page.getByTestId('export-rule-row');
      const names = async () => rows.evaluateAll((els) => els.map((e) => e.dataset.ruleName));

      await openSettingsTab(page, 'Export Rules');
      await page.getByText('No Export Rules Created Yet').waitFor();
      await page.getByRole('button', { name: 'Load Civil Claim Template' }).click();
      await rows.first().waitFor();
      assert.deepEqual(await names(), ['Dauphin Civil Claim Fee (20% with min/max)']);
      await page.getByText('county equals "Dauphin" AND case_type contains "Civil"').waitFor();
      await page.getByText('claim_amount × 0.2 (min $400, max $1800) → currency').waitFor();

      // A new rule: the default calculation is tried on the first sample at once.
      await page.getByRole('button', { name: 'Add Export Rule' }).click();
      const dialog = page.getByRole('dialog');
      await dialog.getByText('New Export Rule').waitFor();
      const output = dialog.getByTestId('rule-output');
      await until(async () => (await output.textContent()) === '$1000.00');
      await dialog.getByText('Matched Condition').waitFor();
      await assertDialogFits(dialog, 'the rule editor');
      // Save refuses a blank name.
      await dialog.getByRole('button', { name: 'Create Rule' }).click();
      await dialog.getByText('Please provide a name for this rule').waitFor();
      await assertDialogFits(dialog, 'the rule editor with its error');

      await dialog.getByLabel('Rule Name', { exact: true }).fill('Offer tier');
      await dialog.getByLabel('Target Column Header', { exact: true }).fill('Offer');
      await dialog.getByRole('tab', { name: 'Template String' }).click();
      await dialog.getByLabel('Template String with Placeholders', { exact: true }).fill('{county} / {case_type}');
      await until(async () => (await output.textContent()) === 'Dauphin / Civil Action');
      // Another sample misses the condition: the fallback decides.
      await dialog.getByLabel('Fallback', { exact: true }).selectOption('default_value');
      await dialog.getByLabel('Default value', { exact: true }).fill('none here');
      await dialog.getByRole('button', { name: 'LVNV Debt Collection' }).click();
      await until(async () => (await output.textContent()) === 'none here');
      await dialog.getByText('Fallback Applied').waitFor();
      await assertDialogFits(dialog, 'the rule editor with a template string and a fallback');
      assert.match(await dialog.getByTestId('rule-explanation').textContent(), /Fallback value applied for column 'Offer'/);
      // A regex clause, any case, on the plaintiff.
      await dialog.getByLabel('Field', { exact: true }).selectOption('plaintiff_name');
      await dialog.getByLabel('Operator', { exact: true }).selectOption('regex_match');
      await dialog.getByLabel('Value', { exact: true }).fill('^lvnv');
      await until(async () => (await output.textContent()) === 'York / Civil Action');
      await dialog.getByRole('button', { name: 'Create Rule' }).click();
      await dialog.waitFor({ state: 'detached' });
      await until(async () => (await names()).length === 2);
      assert.deepEqual(stored(), [
        'Dauphin Civil Claim Fee (20% with min/max)|Calculated_Fee|true|0',
        'Offer tier|Offer|true|1',
      ]);
      const conditions = appSql(`SELECT conditions_json FROM export_rules WHERE tenant_id = :'t' AND name = 'Offer tier'`, {
        t: tenantId,
      });
      assert.equal(
        conditions,
        '{"logic":"and","clauses":[{"field":"plaintiff_name","operator":"regex_match","value":"^lvnv","case_sensitive":false}]}',
      );

      // Edit: a fixed value, then a copied field.
      await rows.nth(1).getByRole('button', { name: 'Edit Rule' }).click();
      await dialog.getByText('Edit Export Rule').waitFor();
      assert.equal(await dialog.getByLabel('Rule Name', { exact: true }).inputValue(), 'Offer tier');
      await dialog.getByRole('tab', { name: 'Set Fixed Value' }).click();
      await dialog.getByLabel('Fixed Value to Output', { exact: true }).fill('Tier 1');
      await until(async () => (await output.textContent()) === '<Empty / Blank>' || (await output.textContent()) === 'none here');
      await dialog.getByRole('button', { name: 'LVNV Debt Collection' }).click();
      await until(async () => (await output.textContent()) === 'Tier 1');
      await dialog.getByRole('tab', { name: 'Copy Field' }).click();
      await dialog.getByLabel('Source Field to Duplicate', { exact: true }).selectOption('county');
      await until(async () => (await output.textContent()) === 'York');
      await dialog.getByRole('button', { name: 'Update Rule' }).click();
      await dialog.waitFor({ state: 'detached' });
      await page.getByText('Copy from county').waitFor();

      // Switch the template rule off: its row dims and the counter drops after the answer.
      await rows.first().getByRole('switch').click();
      await until(async () => (await page.getByTestId('counter-Active on Export').textContent()) === '1');
      assert.equal(stored()[0], 'Dauphin Civil Claim Fee (20% with min/max)|Calculated_Fee|false|0');

      // Reorder with the arrows; the first row's up arrow is disabled.
      assert.equal(await rows.first().getByRole('button', { name: 'Move up' }).isDisabled(), true);
      await rows.nth(1).getByRole('button', { name: 'Move up' }).click();
      await until(async () => (await names())[0] === 'Offer tier');
      await until(async () => stored()[0] === 'Offer tier|Offer|true|0');

      // By the keyboard: an arrow that its move disables hands the focus to the moved rule's
      // other arrow, and a further Enter or Space moves that rule again.
      const template = 'Dauphin Civil Claim Fee (20% with min/max)';
      const copyName = 'Offer tier (Copy)';
      const focusedArrow = () =>
        page.evaluate(() => {
          const el = document.activeElement;
          const row = el?.closest('[data-testid="export-rule-row"]');
          return row ? `${row.dataset.ruleName}: ${el.getAttribute('aria-label')}` : el?.tagName;
        });
      const press = async (key, order, focus) => {
        await page.keyboard.press(key);
        await until(async () => JSON.stringify(await names()) === JSON.stringify(order));
        await until(async () => JSON.stringify(stored().map((line) => line.split('|')[0])) === JSON.stringify(order));
        await eventually(async () => (await focusedArrow()) === focus, 5_000);
        assert.equal(await focusedArrow(), focus, `after ${key} the focus`);
      };
      await rows.nth(1).getByRole('button', { name: 'Move up' }).focus();
      await press('Enter', [template, 'Offer tier'], `${template}: Move down`);
      for (const file of await screenshotsAtSizes(page, OUT_DIR, 'e2e-export-rules-arrow-focus')) console.log(`# screenshot ${file}`);
      await press('Enter', ['Offer tier', template], `${template}: Move up`);
      await press('Space', [template, 'Offer tier'], `${template}: Move down`);
      await press('Enter', ['Offer tier', template], `${template}: Move up`);

      // Duplicate, then delete the copy through the dialog (after one cancel).
      await rows.first().getByRole('button', { name: 'Duplicate Rule' }).click();
      await until(async () => (await names()).length === 3);
      assert.equal((await names())[2], 'Offer tier (Copy)');
      // A rule moved down to the middle keeps the focus on its arrow; at the bottom, as above.
      await rows.first().getByRole('button', { name: 'Move down' }).focus();
      await press('Enter', [template, 'Offer tier', copyName], 'Offer tier: Move down');
      await press('Enter', [template, copyName, 'Offer tier'], 'Offer tier: Move up');
      await press('Enter', [template, 'Offer tier', copyName], 'Offer tier: Move up');
      await press('Enter', ['Offer tier', template, copyName], 'Offer tier: Move down');
      await rows.nth(2).getByRole('button', { name: 'Delete Rule' }).click();
      await page.getByRole('dialog').getByText('Delete Export Rule').waitFor();
      await assertDialogFits(page.getByRole('dialog'), 'the delete dialog');
      await page.getByRole('button', { name: 'Cancel' }).click();
      await until(async () => (await names()).length === 3);
      await rows.nth(2).getByRole('button', { name: 'Delete Rule' }).click();
      await page.getByRole('dialog').getByRole('button', { name: 'Delete Rule' }).click();
      await until(async () => (await names()).length === 2);
      assert.equal(stored().length, 2);

      // The template rule's copy bears the longest name the app makes: cut on the tab in the
      // smaller window with its whole name on hover, and whole in its editor and delete dialog.
      await rows.nth(1).getByRole('button', { name: 'Duplicate Rule' }).click();
      await until(async () => (await names()).length === 3);
      const longest = appSql(`SELECT name FROM export_rules WHERE tenant_id = :'t' ORDER BY length(name) DESC LIMIT 1`, { t: tenantId });
      const copy = rows.filter({ has: page.getByText(longest, { exact: true }) });
      for (const size of LAYOUT_SIZES) {
        await page.setViewportSize(size);
        await copy.scrollIntoViewIfNeeded();
        assert.deepEqual(await layoutProblems(copy), [], `the row of "${longest}" at ${size.width}`);
      }
      const name = copy.getByText(longest, { exact: true });
      assert.deepEqual(await name.evaluate((el) => ({ cut: el.scrollWidth > el.clientWidth, title: el.title })), {
        cut: true,
        title: longest,
      });
      await page.setViewportSize(LAYOUT_SIZES[0]);
      await copy.getByRole('button', { name: 'Edit Rule' }).click();
      await dialog.getByText('Edit Export Rule').waitFor();
      assert.equal(await dialog.getByLabel('Rule Name', { exact: true }).inputValue(), longest);
      await assertDialogFits(dialog, 'the rule editor on the longest name');
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'detached' });
      await copy.getByRole('button', { name: 'Delete Rule' }).click();
      await dialog.getByText(`"${longest}"`).waitFor();
      await assertDialogFits(dialog, 'the delete dialog on the longest name');
      await dialog.getByRole('button', { name: 'Delete Rule' }).click();
      await until(async () => (await names()).length === 2);

      // By the keyboard: a rule's Delete confirmed with Enter hands the focus to the next rule's
      // Delete, else (the bottom rule, the only one) to Add Export Rule; Cancel gives it back to
      // the rule's Delete.
      await rows.first().getByRole('button', { name: 'Duplicate Rule' }).click();
      await until(async () => (await names()).length === 3);
      const focused = () =>
        page.evaluate(() => {
          const el = document.activeElement;
          const row = el?.closest('[data-testid="export-rule-row"]');
          if (row) return `${row.dataset.ruleName}: ${el.getAttribute('aria-label')}`;
          return el === document.body ? 'the page itself' : el.textContent.trim();
        });
      const focusComes = async (want, what) => {
        await eventually(async () => (await focused()) === want, 5_000);
        assert.equal(await focused(), want, what);
      };
      const deleteByKeys = async (index, confirm, want) => {
        const name = (await names())[index];
        await rows.nth(index).getByRole('button', { name: 'Delete Rule' }).focus();
        await page.keyboard.press('Enter');
        await dialog.getByText(`"${name}"`).waitFor();
        await focusComes('Cancel', 'the delete dialog opens on');
        if (confirm) await page.keyboard.press('Tab');
        await page.keyboard.press('Enter');
        await dialog.waitFor({ state: 'detached' });
        if (confirm) await until(async () => !(await names()).includes(name));
        await focusComes(want, `after deleting "${name}", the focus`);
      };
      const [, middle, bottom] = await names();
      await deleteByKeys(1, false, `${middle}: Delete Rule`);
      await deleteByKeys(1, true, `${bottom}: Delete Rule`);
      for (const file of await screenshotsAtSizes(page, OUT_DIR, 'e2e-export-rules-delete-focus')) console.log(`# screenshot ${file}`);
      await deleteByKeys(1, true, 'Add Export Rule');
      await deleteByKeys(0, true, 'Add Export Rule');
      await page.getByText('No Export Rules Created Yet').waitFor();
      assert.equal(stored().length, 0);
      // The next Tab goes on from Add Export Rule, not back to the sidebar.
      await page.keyboard.press('Tab');
      assert.equal(await focused(), 'Civil 20% Fee');
    } finally {
      await page.close();
    }
  });

  test('a rule of the longest texts fits its tab, its editor and the Export CSV dialog', { skip, timeout: 120_000 }, async () => {
    const who = identity('longrules', { givenName: 'Lorna', familyName: 'Long' });
    const account = await session.addAccount(who);
    // The executable holds one session: this user signs in to one of her own.
    const ownApp = await session.startApp();
    const page = await browser.context.newPage();
    // No text field limits these, nor does the back end: 200 characters without a break point.
    const name = `Rule${'N'.repeat(196)}`;
    const column = `Column_${'C'.repeat(193)}`;
    const value = `Value${'V'.repeat(195)}`;
    try {
      await page.goto(ownApp.url);
      await session.signIn(page, account);
      const { tenantId, userId } = localUser(who.login);
      const [leadId, docket] = leadsSql("SELECT id || '|' || docket_number FROM leads WHERE phase1_status = 'complete' ORDER BY id LIMIT 1").split('|');
      appSql(
        "INSERT INTO claimed_leads (id, tenant_id, user_id, lead_id, docket_number) VALUES (gen_random_uuid()::text, :'t', :'u', :'l'::int, :'d')",
        { t: tenantId, u: userId, l: leadId, d: docket },
      );

      // The editor and its tester on these texts.
      await openSettingsTab(page, 'Export Rules');
      await page.getByText('No Export Rules Created Yet').waitFor();
      await page.getByRole('button', { name: 'Add Export Rule' }).click();
      const dialog = page.getByRole('dialog');
      await dialog.getByLabel('Rule Name', { exact: true }).fill(name);
      await dialog.getByLabel('Target Column Header', { exact: true }).fill(column);
      await dialog.getByRole('tab', { name: 'Set Fixed Value' }).click();
      await dialog.getByLabel('Fixed Value to Output', { exact: true }).fill(value);
      const output = dialog.getByTestId('rule-output');
      await until(async () => (await output.textContent()) === value);
      assert.equal(await output.getAttribute('title'), value);
      await dialog.getByTestId('rule-explanation').filter({ hasText: column }).waitFor();
      await assertDialogFits(dialog, 'the rule editor on the longest texts');
      await dialog.getByRole('button', { name: 'Create Rule' }).click();
      await dialog.waitFor({ state: 'detached' });

      // The tab: the column's badge is cut inside the row with the whole header on hover.
      const row = page.getByTestId('export-rule-row');
      await row.waitFor();
      await assertScreenFits(page.getByRole('main'), 'the Export Rules tab on the longest texts');
      assert.equal(await row.locator('[data-slot=badge]', { hasText: column }).getAttribute('title'), column);
      await row.getByRole('button', { name: 'Delete Rule' }).click();
      await assertDialogFits(dialog, 'the delete dialog on the longest texts');
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'detached' });

      // Export CSV: the rule's name keeps its room beside the cut column.
      const { dialog: exportDialog } = await openClaimedExport(page, '1 claimed lead');
      await exportDialog.getByText('Apply Export Rules (1 of 1 active)').waitFor();
      await assertDialogFits(exportDialog, 'the Export CSV dialog on the longest texts');
      for (const size of LAYOUT_SIZES) {
        await page.setViewportSize(size);
        const shown = await exportDialog.getByTitle(name, { exact: true }).evaluate((el) => el.getBoundingClientRect().width);
        assert.ok(shown >= 100, `the rule's name is ${shown} px wide at ${size.width} x ${size.height}`);
        assert.equal(await exportDialog.getByTitle(`Column: ${column}`, { exact: true }).count(), 1);
      }
      await exportDialog.getByRole('button', { name: 'Cancel' }).click();
    } finally {
      await page.close();
      await ownApp.stop();
    }
  });
});
