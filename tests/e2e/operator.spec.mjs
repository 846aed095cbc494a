// Browser journey of the operator console with two identities of the test provider, each in
// its own Chromium and executable: the operator account (on DEV_ACCOUNT_EMAILS) finds "Dev
// Tools", pages and searches users and tenants 20 at a time, creates a tenant and a user,
// follows the links between a user and their tenant (nothing cut beside the open panel at
// 1400 x 900 and 1024 x 768), opens a user and a tenant from the keyboard alone, and places an
// invitation (a tenant of a 200-character name and the longest address fit the tab); a plain
// administrator sees no entry and is refused by the back end.
// Run: node tests/e2e/operator.spec.mjs (see harness.mjs).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import path from 'node:path';
import { OUT_DIR, fetchFrom, launchBrowser } from './harness.mjs';
import { appSql, identity, localUser, openView, screenshotsAtSizes, skip, startSession } from './app_session.mjs';
import { contrastOf } from './contrast.mjs';
import { assertDialogFits, assertScreenFits, layoutProblems as boxProblems, LAYOUT_SIZES } from './layout.mjs';

// Presses Tab until the focus is on an element of `target`, at most 30 times.
async function tabTo(page, target, what) {
  for (let press = 0; press < 30; press++) {
    if (await target.evaluateAll((els) => els.includes(document.activeElement))) return;
    await page.keyboard.press('Tab');
  }
  assert.fail(`Tab never reaches ${what}`);
}

// From the keyboard alone: Tab from `start` reaches a row of `rows`, which shows a focus ring
// of 3:1; `key` opens the row's panel with the focus in it; Escape closes it and gives the
// focus back to the row.
async function openRowByKeyboard(page, start, rows, key, panel, what) {
  await start.focus();
  await tabTo(page, rows, what);
  const ring = await page.evaluateHandle(() => document.activeElement).then((el) => el.evaluate(contrastOf, 'focus'));
  assert.ok(ring >= 3, `${what}: focus ring ${ring.toFixed(2)}:1`);
  const row = await page.evaluate(() => document.activeElement.dataset.panelRow);
  await page.keyboard.press(key);
  await panel.waitFor();
  await page.waitForFunction((testId) => document.querySelector(`[data-testid="${testId}"]`)?.contains(document.activeElement), await panel.getAttribute('data-testid'));
  await page.keyboard.press('Escape');
  await panel.waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => document.activeElement.dataset.panelRow), row, `${what}: the focus is back on the row`);
}

// What is cut in the console's open directory card as the window is now: sideways scrolling,
// columns outside the table's box, cut text without its whole on hover, a panel past the window.
function layoutProblems(page) {
  return page.evaluate(() => {
    const problems = [];
    const card = document.querySelector('[role=tabpanel][data-state=active] [data-slot=card]');
    const container = card.querySelector('[data-slot=table-container]');
    for (let el = container; el; el = el.parentElement)
      if (el.scrollWidth > el.clientWidth + 1)
        problems.push(`${el.dataset.slot || el.tagName.toLowerCase()} scrolls sideways by ${el.scrollWidth - el.clientWidth} px`);
    const box = container.getBoundingClientRect();
    for (const th of card.querySelectorAll('th')) {
      const r = th.getBoundingClientRect();
      if (r.left < box.left - 0.5 || r.right > box.right + 0.5) problems.push(`column "${th.textContent}" is cut`);
    }
    for (const el of card.querySelectorAll('*')) {
      if (getComputedStyle(el).textOverflow !== 'ellipsis' || el.scrollWidth <= el.clientWidth + 1) continue;
      if (!el.closest('[title]')?.title) problems.push(`"${el.textContent}" is cut without a title`);
    }
    const panel = card.querySelector('aside');
    if (!panel) problems.push('no panel');
    else {
      const r = panel.getBoundingClientRect();
      if (r.left < 0 || r.right > innerWidth + 0.5 || r.width < 300) problems.push(`the panel stands at ${r.left}-${r.right}`);
    }
    return problems;
  });
}

describe('operator console', { timeout: 300_000 }, () => {
  const operator = identity('ops', { givenName: 'Olive', familyName: 'Operator' });
  const admin = identity('plainadmin', { givenName: 'Pat', familyName: 'Admin', roles: ['admin'] });
  let session;
  const browsers = [];
  const apps = [];
  before(async () => {
    if (skip) return;
    session = await startSession();
    // The setting is read from the environment each executable starts with.
    const saved = process.env.DEV_ACCOUNT_EMAILS;
    process.env.DEV_ACCOUNT_EMAILS = `someone@else.test, ${operator.email.toUpperCase()}`;
    try {
      for (let i = 0; i < 2; i++) {
        browsers.push(await launchBrowser());
        apps.push(await session.startApp());
      }
    } finally {
      if (saved === undefined) delete process.env.DEV_ACCOUNT_EMAILS;
      else process.env.DEV_ACCOUNT_EMAILS = saved;
    }
  });
  after(async () => {
    for (const app of apps) await app.stop();
    for (const browser of browsers) await browser.close();
    await session?.close();
  });

  test('only the operator gets the console, and it administers tenants, users and invitations', { skip, timeout: 280_000 }, async () => {
    const [opsApp, adminApp] = apps;
    const page = await browsers[0].context.newPage();
    const adminPage = await browsers[1].context.newPage();
    try {
      await adminPage.goto(adminApp.url);
      await session.signIn(adminPage, await session.addAccount(admin));
      await page.goto(opsApp.url);
      await session.signIn(page, await session.addAccount(operator));

      // The plain administrator: no entry, and the back end refuses the commands themselves.
      await adminPage.getByRole('button', { name: 'Settings', exact: true }).waitFor();
      assert.equal(await adminPage.getByTestId('sidebar').getByRole('button', { name: 'Dev Tools' }).count(), 0);
      const refused = await fetchFrom(adminPage, '/ipc/dev_list_users');
      assert.deepEqual(refused, { status: 400, body: '"Access denied: Dev account required"' });

      // 25 users and a tenant that only this run's search finds.
      const tag = `e2e${crypto.randomBytes(3).toString('hex')}`;
      const { userId: opsId, tenantId: opsTenant } = localUser(operator.login);
      appSql(
        `INSERT INTO users (id, tenant_id, email, first_name, last_name, role, created_at, updated_at)
           SELECT :'tag' || '-u' || lpad(i::text, 2, '0'), :'tenant', :'tag' || '-' || lpad(i::text, 2, '0') || '@seed.test',
                  'Seed' || i, 'Person', 'member', '2024-01-01T00:00:' || lpad(i::text, 2, '0') || '+00:00', ''
           FROM generate_series(1, 25) i;
         INSERT INTO user_tenants (id, user_id, tenant_id, role, is_primary)
           SELECT 'm-' || id, id, tenant_id, 'member', true FROM users WHERE id LIKE :'tag' || '-u%';`,
        { tag, tenant: opsTenant },
      );

      await openView(page, 'Dev Tools');
      await page.getByRole('heading', { name: 'Dev Control Panel' }).waitFor();
      for (const name of ['Users', 'Tenants', 'Invitations']) await page.getByRole('tab', { name }).waitFor();
      const range = page.getByTestId('directory-range');
      const rows = page.getByTestId('dev-user-row');

      // Search (capitals find the same rows) and 20-row pages, newest first.
      await page.getByPlaceholder('Search by email or name...').fill(tag.toUpperCase());
      await page.getByPlaceholder('Search by email or name...').press('Enter');
      await range.filter({ hasText: 'Showing 1-20 of 25' }).waitFor();
      assert.equal(await rows.count(), 20);
      assert.match(await rows.first().innerText(), new RegExp(`${tag}-25@seed.test`));
      await page.getByRole('button', { name: 'Next page' }).click();
      await range.filter({ hasText: 'Showing 21-25 of 25' }).waitFor();
      await rows.filter({ hasText: `${tag}-01@seed.test` }).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Next page' }).isDisabled(), true);

      // A new tenant through its dialog, found by its own search.
      await page.getByRole('tab', { name: 'Tenants' }).click();
      await page.getByRole('button', { name: 'Add Tenant' }).click();
      const create = page.getByRole('button', { name: 'Create Tenant' });
      assert.equal(await create.isDisabled(), true);
      await page.getByPlaceholder('Organization name').fill(`${tag} Firm`);
      await assertDialogFits(page.getByRole('dialog'), 'the Create Tenant dialog');
      await create.click();
      await page.getByRole('dialog').waitFor({ state: 'detached' });
      await page.getByPlaceholder('Search by name...').fill(tag);
      await page.getByRole('button', { name: 'Search', exact: true }).click();
      const tenantRow = page.getByTestId('dev-tenant-row').filter({ hasText: `${tag} Firm` });
      await tenantRow.waitFor();
      await range.filter({ hasText: 'Showing 1-1 of 1' }).waitFor();
      await openRowByKeyboard(page, page.getByPlaceholder('Search by name...'), tenantRow, 'Space', page.getByTestId('dev-tenant-detail'), 'a tenant row');
      const newTenant = appSql("SELECT id FROM tenants WHERE name = :'n'", { n: `${tag} Firm` });

      // A blank rename: the back end's refusal shows in the dialog, which keeps the name typed.
      await page.getByRole('button', { name: `Edit ${tag} Firm` }).click();
      const edit = page.getByRole('dialog', { name: 'Edit Tenant' });
      await edit.getByLabel('Name').fill('   ');
      await edit.getByRole('button', { name: 'Save Changes' }).click();
      await edit.getByRole('alert').filter({ hasText: 'Organization name is required' }).waitFor();
      assert.equal(await edit.getByLabel('Name').inputValue(), '   ');
      assert.equal(await edit.getByLabel('Name').evaluate((el) => el === document.activeElement), true);
      await assertDialogFits(edit, 'the Edit Tenant dialog with its refusal');
      await screenshotsAtSizes(page, OUT_DIR, 'e2e-operator-rename-refused');
      await edit.getByRole('button', { name: 'Cancel' }).click();
      await edit.waitFor({ state: 'detached' });
      assert.equal(appSql("SELECT name FROM tenants WHERE id = :'id'", { id: newTenant }), `${tag} Firm`);

      // A new user in that tenant through the create dialog.
      await page.getByRole('tab', { name: 'Users' }).click();
      await page.getByRole('button', { name: 'Add User' }).click();
      const createUser = page.getByRole('button', { name: 'Create User' });
      await page.locator('#dev-create-email').fill(`${tag}-new@seed.test`);
      await page.locator('#dev-create-first').fill('Nova');
      await page.locator('#dev-create-last').fill('Newman');
      await page.locator('#dev-create-tenant').click();
      await page.getByRole('option', { name: `${tag} Firm` }).click();
      await assertDialogFits(page.getByRole('dialog'), 'the Create User dialog');
      await createUser.click();
      await page.getByRole('dialog').waitFor({ state: 'detached' });
      assert.equal(appSql("SELECT tenant_id || '|' || role FROM users WHERE email = :'e'", { e: `${tag}-new@seed.test` }), `${newTenant}|member`);

      // From a user to their tenant, and from a member of that tenant back to a user.
      await page.getByPlaceholder('Search by email or name...').fill(operator.email);
      await page.getByRole('button', { name: 'Search', exact: true }).click();
      await range.filter({ hasText: 'Showing 1-1 of 1' }).waitFor();
      await openRowByKeyboard(page, page.getByPlaceholder('Search by email or name...'), rows, 'Enter', page.getByTestId('dev-user-detail'), 'a user row');
      await rows.first().click();
      const userPanel = page.getByTestId('dev-user-detail');
      await userPanel.getByText('Olive Operator', { exact: true }).waitFor();
      await userPanel.getByText(opsId).waitFor();
      // With a user open, at both window sizes, nothing is cut out of reach.
      for (const [width, height] of [[1400, 900], [1024, 768]]) {
        await page.setViewportSize({ width, height });
        await page.waitForFunction((w) => innerWidth === w, width);
        assert.deepEqual(await layoutProblems(page), [], `users at ${width}x${height}`);
        await page.screenshot({ path: path.join(OUT_DIR, `e2e-operator-user-${width}.png`) });
      }
      await userPanel.getByTestId('dev-user-tenant-link').click();
      const tenantPanel = page.getByTestId('dev-tenant-detail');
      await tenantPanel.getByText(opsTenant).waitFor();
      await tenantPanel.getByText('Users (26)').waitFor();
      assert.deepEqual(await layoutProblems(page), [], 'tenants at 1024x768');
      await page.screenshot({ path: path.join(OUT_DIR, 'e2e-operator-tenant-1024.png') });
      await page.setViewportSize({ width: 1400, height: 900 });
      assert.equal(await page.getByRole('tab', { name: 'Tenants', selected: true }).count(), 1);
      await tenantPanel.getByTestId('dev-tenant-member').filter({ hasText: `${tag}-07@seed.test` }).click();
      await userPanel.getByText(`${tag}-u07`).waitFor();
      assert.equal(await page.getByRole('tab', { name: 'Users', selected: true }).count(), 1);

      // An invitation into the new tenant; the same address again is refused as pending.
      await page.getByRole('tab', { name: 'Invitations' }).click();
      await page.locator('#dev-invite-tenant').click();
      await page.getByRole('option', { name: `${tag} Firm (0 users)` }).click();
      const invitee = `  ${tag}-Invitee@Seed.test `;
      await page.locator('#dev-invite-email').fill(invitee);
      await page.getByRole('button', { name: 'Send Invitation' }).click();
      await page.getByRole('status').filter({ hasText: `Invitation sent to ${tag}-invitee@seed.test for ${tag} Firm` }).waitFor();
      assert.equal(await page.locator('#dev-invite-email').inputValue(), '');
      // The button was disabled while it sent: the focus is in the e-mail field.
      await page.waitForFunction(() => document.activeElement?.id === 'dev-invite-email', null, { timeout: 5_000 });
      assert.equal(
        appSql("SELECT role || '|' || invited_by FROM invitations WHERE tenant_id = :'t' AND email = :'e'", { t: newTenant, e: `${tag}-invitee@seed.test` }),
        `member|${opsId}`,
      );
      await page.locator('#dev-invite-email').fill(`${tag}-INVITEE@seed.test`);
      await page.getByRole('button', { name: 'Send Invitation' }).click();
      await page.getByRole('alert').filter({ hasText: `An invitation for ${tag}-invitee@seed.test is already pending` }).waitFor();

      // A tenant of 200 characters without a break point: the list and the chosen tenant in
      // "Select Tenant" stay in the window and in their card, the choice with its whole name on
      // hover; so does the answer with the longest address mail carries.
      const longName = `${tag}${'T'.repeat(200 - tag.length)}`;
      appSql("INSERT INTO tenants (id, name) VALUES (gen_random_uuid()::text, :'n')", { n: longName });
      const longEmail = `${'l'.repeat(64)}@${'d'.repeat(61)}.${'e'.repeat(61)}.${'f'.repeat(57)}.example`;
      await page.getByRole('tab', { name: 'Tenants' }).click();
      await page.getByRole('tab', { name: 'Invitations' }).click();
      // The list closes when the window changes size: it is opened at each.
      const listbox = page.getByRole('listbox');
      for (const size of LAYOUT_SIZES) {
        await page.setViewportSize(size);
        await page.locator('#dev-invite-tenant').click();
        assert.deepEqual(await boxProblems(listbox), [], `the tenant list at ${size.width} x ${size.height}`);
        await page.keyboard.press('Escape');
        await listbox.waitFor({ state: 'detached' });
      }
      await page.locator('#dev-invite-tenant').click();
      await page.getByRole('option', { name: `${longName} (0 users)` }).click();
      assert.equal(await page.locator('#dev-invite-tenant').getAttribute('title'), `${longName} (0 users)`);
      await page.locator('#dev-invite-email').fill(longEmail);
      await page.getByRole('button', { name: 'Send Invitation' }).click();
      await page.getByRole('status').filter({ hasText: `Invitation sent to ${longEmail} for ${longName}` }).waitFor();
      await assertScreenFits(page.getByRole('main'), 'the Invitations tab on the longest texts');
    } catch (error) {
      await page.screenshot({ path: path.join(OUT_DIR, 'operator-failure.png') }).catch(() => {});
      error.message += apps.map((app, i) => `\n--- executable ${i + 1} output ---\n${app.output()}`).join('');
      throw error;
    } finally {
      await page.close();
      await adminPage.close();
    }
  });
});
