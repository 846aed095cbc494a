// Browser journey of the team settings with two identities of the test provider, each in its
// own Chromium profile and its own executable (the back end holds one session per process),
// on one application database: the administrator invites the second user as a member, the
// invitation mail reaches the SMTP server, the second user accepts it, switches to the
// organisation and sees no administrator tabs, and the team lists both; sending and cancelling
// keep the keyboard focus in the tab, and so does Accept pressed with Enter; an invitation to the longest e-mail address fits the tab.
// The banner's Dismiss pressed with Enter hands the focus to the screen's first control.
// An organisation renamed to the longest name in Edit Organization shows in Switch Organization
// at once, and Tenant Account, the user menu, the invitation banner and User Account fit the
// window with that name, the longest address and a long user name, cut texts whole on hover.
// Run: node tests/e2e/team.spec.mjs (see harness.mjs).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { focusedName, pressWhileBusy } from './focus.mjs';
import { OUT_DIR, launchBrowser } from './harness.mjs';
import { LAYOUT_SIZES, assertScreenFits, layoutProblems } from './layout.mjs';
import {
  INVITE_BASE_URL,
  appSql,
  configureSmtp,
  eventually,
  identity,
  localUser,
  openSettingsTab,
  screenshotThemes,
  skip,
  startSession,
  startSignedInApp,
} from './app_session.mjs';

const ADMIN_TABS = ['Integrations', 'Team', 'Tenant Account'];
// The longest address mail carries (64 before the @, 254 in all), with no break point; `tag`
// makes it unique to the run.
const longestEmail = (tag = '') => `${tag}${'l'.repeat(64 - tag.length)}@${'d'.repeat(61)}.${'e'.repeat(61)}.${'f'.repeat(57)}.example`;
// An organisation name of 200 characters, one word.
const LONGEST_ORG = `Org${'o'.repeat(197)}`;

describe('team invitations', { timeout: 600_000 }, () => {
  let session;
  const browsers = [];
  const apps = [];
  before(async () => {
    if (skip) return;
    session = await startSession({ smtp: true });
    for (let i = 0; i < 2; i++) {
      browsers.push(await launchBrowser());
      apps.push(await session.startApp());
    }
  });
  after(async () => {
    for (const app of apps) await app.stop();
    for (const browser of browsers) await browser.close();
    await session?.close();
  });

  test('an invited member accepts, switches organisation and sees no admin tabs', { skip, timeout: 240_000 }, async () => {
    const admin = identity('ada', { givenName: 'Ada', familyName: 'Admin', roles: ['admin'] });
    const member = identity('bea', { givenName: 'Bea', familyName: 'Member' });
    const [adminApp, memberApp] = apps;
    const adminPage = await browsers[0].context.newPage();
    const memberPage = await browsers[1].context.newPage();
    const tabsOf = (page) => page.getByRole('navigation', { name: 'Settings tabs' }).getByRole('button').allInnerTexts();
    try {
      // Both sign in; the second user starts in an organisation of her own.
      await adminPage.goto(adminApp.url);
      await session.signIn(adminPage, await session.addAccount(admin));
      await memberPage.goto(memberApp.url);
      await session.signIn(memberPage, await session.addAccount(member));
      const { tenantId } = localUser(admin.login);
      const orgName = appSql("SELECT name FROM tenants WHERE id = :'t'", { t: tenantId });

      await configureSmtp(adminPage, session.mail, `team-${admin.login}@firm.example`, 'Ada at the Firm');
      await openSettingsTab(adminPage, 'Team');
      await adminPage.getByRole('heading', { name: 'Team' }).waitFor();
      await adminPage.getByText('1 member in your organization').waitFor();
      assert.equal(await adminPage.getByText('Pending Invitations').count(), 0);

      // The invitation: listed as pending and mailed to the invitee.
      const send = adminPage.getByRole('button', { name: 'Send Invite' });
      assert.equal(await send.isDisabled(), true, 'nothing to send yet');
      await adminPage.getByPlaceholder('Email address').fill(member.email);
      await send.click();
      await adminPage.getByText(`Invitation sent to ${member.email}`).waitFor();
      await adminPage.getByText('1 pending invitation', { exact: true }).waitFor();
      const pending = adminPage.getByTestId('pending-invitation').filter({ hasText: member.email });
      await pending.getByText('member', { exact: true }).waitFor();
      assert.equal(await adminPage.getByPlaceholder('Email address').inputValue(), '');

      // By the keyboard: after a send the focus is in the e-mail field (the button is disabled),
      // and after a cancel in the invitations list.
      const focusOn = (label) =>
        adminPage.waitForFunction(
          (want) => [document.activeElement?.getAttribute('aria-label'), document.activeElement?.getAttribute('placeholder')].includes(want),
          label,
          { timeout: 5_000 },
        );
      await focusOn('Email address');
      await adminPage.keyboard.type('later@firm.example');
      await adminPage.keyboard.press('Enter');
      await adminPage.getByText('2 pending invitations', { exact: true }).waitFor();
      await focusOn('Email address');
      for (let press = 0; press < 30; press++) {
        if ((await adminPage.evaluate(() => document.activeElement?.getAttribute('aria-label'))) === 'Cancel invitation of later@firm.example') break;
        await adminPage.keyboard.press('Tab');
      }
      await adminPage.keyboard.press('Enter');
      await adminPage.getByText('1 pending invitation', { exact: true }).waitFor();
      await focusOn('Pending invitations');
      const mailed = await eventually(() => session.mail.messages().find((m) => m.rcpt_to.includes(member.email)));
      assert.ok(mailed, 'the invitation mail reached the SMTP server');
      assert.equal(mailed.tls, true);
      assert.ok(mailed.subject.includes(orgName), `subject: ${mailed.subject}`);
      const token = appSql("SELECT token FROM invitations WHERE tenant_id = :'t' AND email = :'e'", { t: tenantId, e: member.email });
      assert.ok(mailed.html.includes(`${INVITE_BASE_URL}/invite/${token}`), 'the mail links to the invitation');

      // The invitee sees it after a reload and accepts it in her User Account tab.
      await memberPage.reload();
      await memberPage.getByTestId('app-shell').waitFor({ timeout: 60_000 });
      await memberPage.getByTestId('settings-badge').filter({ hasText: '1' }).waitFor();
      await openSettingsTab(memberPage, 'User Account');
      const invitation = memberPage.getByTestId('invitation-row').filter({ hasText: orgName });
      await invitation.getByText('Invited by Ada Admin', { exact: false }).waitFor();
      // Accepted with Enter: Accept keeps the focus while the answer runs, then the tab takes it.
      await pressWhileBusy(memberPage, invitation.getByRole('button', { name: 'Accept' }), 'accept_org_invitation', {
        after: memberPage.getByRole('group', { name: 'User Account' }),
      });
      await invitation.waitFor({ state: 'detached' });
      assert.equal(await memberPage.getByTestId('settings-badge').count(), 0);
      const { userId } = localUser(member.login);
      assert.equal(appSql("SELECT role FROM user_tenants WHERE user_id = :'u' AND tenant_id = :'t'", { u: userId, t: tenantId }), 'member');

      // In her own organisation she is the administrator; in the new one a member.
      assert.deepEqual((await tabsOf(memberPage)).filter((t) => ADMIN_TABS.includes(t.trim())).length, 3);
      // The list of her organisations is read anew on the next start of the page.
      await memberPage.reload();
      await memberPage.getByTestId('app-shell').waitFor({ timeout: 60_000 });
      await memberPage.getByTestId('user-menu-trigger').click();
      await memberPage.getByRole('menuitem', { name: 'Switch Organization' }).click();
      await Promise.all([
        memberPage.waitForEvent('load'),
        memberPage.getByRole('menuitem', { name: orgName }).click(),
      ]);
      await memberPage.getByTestId('app-shell').waitFor({ timeout: 60_000 });
      assert.equal(appSql("SELECT tenant_id FROM users WHERE id = :'u'", { u: userId }), tenantId, 'switched');
      await openSettingsTab(memberPage, 'User Account');
      await memberPage.getByTestId('profile-name').filter({ hasText: 'Bea Member' }).waitFor();
      const memberTabs = (await tabsOf(memberPage)).map((t) => t.trim());
      assert.deepEqual(memberTabs, ['General', 'Export Rules', 'User Account', 'About']);

      // The administrator's team now lists both, and nothing is pending.
      await openSettingsTab(adminPage, 'General');
      await openSettingsTab(adminPage, 'Team');
      await adminPage.getByText('2 members in your organization').waitFor();
      const row = adminPage.getByTestId('team-member').filter({ hasText: member.email });
      await row.getByText('Bea Member').waitFor();
      await row.getByText('member', { exact: true }).waitFor();
      assert.equal(await adminPage.getByTestId('pending-invitation').count(), 0);

      // The longest address is cut in its row with the whole on hover, and the tab and its
      // buttons stay in the window.
      const longest = longestEmail();
      assert.equal(longest.length, 254);
      await adminPage.getByPlaceholder('Email address').fill(longest);
      await send.click();
      await adminPage.getByText(`Invitation sent to ${longest}`).waitFor();
      const long = adminPage.getByTestId('pending-invitation').filter({ hasText: longest });
      assert.equal(await long.getByText(longest, { exact: true }).getAttribute('title'), longest);
      await assertScreenFits(adminPage.getByRole('main'), 'the Team tab with the longest address');
    } catch (error) {
      error.message += apps.map((app, i) => `\n--- executable ${i + 1} output ---\n${app.output()}`).join('');
      throw error;
    } finally {
      await adminPage.close();
      await memberPage.close();
    }
  });

  test('the longest organisation name and address fit Tenant Account, the user menu, the banner and User Account', { skip, timeout: 240_000 }, async () => {
    const owner = identity('orla', { givenName: 'Orla', familyName: 'Owner', roles: ['admin'] });
    // A user name of one long word as well, so the user menu and the profile cut it.
    const ivo = identity('ivo', { givenName: 'Ivo', familyName: `Long${'n'.repeat(116)}` });
    const invitee = { ...ivo, email: longestEmail(ivo.login.split('-').pop()) };
    assert.equal(invitee.email.length, 254);
    // Each signs in on an executable and browser of their own; the invitee first, in an
    // organisation of his own (a first sign-in takes the invitations waiting for the address).
    const apps = [];
    const titleOf = (box, text) => box.getByText(text, { exact: true }).getAttribute('title');
    // Pictures of the page in both schemes at each layout size, named `${name}-${width}-...`.
    const pictures = async (page, name) => {
      const size = page.viewportSize();
      for (const { width, height } of LAYOUT_SIZES) {
        await page.setViewportSize({ width, height });
        for (const file of await screenshotThemes(page, OUT_DIR, `${name}-${width}`)) console.log(`# screenshot ${file}`);
      }
      await page.setViewportSize(size);
    };
    // The user menu shows its texts in the expanded sidebar.
    const expandSidebar = async (page) => {
      const expand = page.getByTestId('sidebar').getByRole('button', { name: 'Expand sidebar' });
      if (await expand.count()) await expand.click();
      await page.getByTestId('sidebar').and(page.locator('[data-mode=expanded]')).waitFor();
      // Its width grows for a moment; the texts are measured at its full width.
      await page.waitForFunction(() => document.querySelector('[data-testid=sidebar]').getAnimations().length === 0);
    };
    try {
      apps.push(await startSignedInApp(invitee));
      apps.push(await startSignedInApp(owner));
      await apps[1].explain(async () => {
        const { page } = apps[1];
        const main = page.getByRole('main');
        const userMenu = page.getByTestId('user-menu-trigger');
        // Renamed in Edit Organization.
        await openSettingsTab(page, 'Tenant Account');
        await main.getByRole('button', { name: 'Edit Organization' }).click();
        const dialog = page.getByRole('dialog', { name: 'Edit Organization' });
        await dialog.getByLabel('Company Name').fill(LONGEST_ORG);
        await dialog.getByLabel('Address (optional)').fill('1 Main Street, Springfield');
        await dialog.getByRole('button', { name: 'Save Changes' }).click();
        await dialog.waitFor({ state: 'detached' });
        await main.getByText(LONGEST_ORG, { exact: true }).waitFor();
        await assertScreenFits(main, 'Tenant Account with the longest organisation name');
        await pictures(page, 'e2e-tenant-account-long');

        // The user menu shows the new name, cut with its whole on hover, and so does Switch
        // Organization without a reload.
        await expandSidebar(page);
        assert.equal(await titleOf(userMenu, LONGEST_ORG), LONGEST_ORG);
        await assertScreenFits(page.getByTestId('sidebar'), 'the sidebar with the longest organisation name');
        await userMenu.click();
        await page.getByRole('menuitem', { name: 'Switch Organization' }).click();
        const organisation = page.getByRole('menuitem', { name: LONGEST_ORG });
        await organisation.waitFor({ timeout: 10_000 });
        assert.equal(await titleOf(organisation, LONGEST_ORG), LONGEST_ORG);
        const submenu = page.getByRole('menu').filter({ has: organisation });
        assert.deepEqual(await layoutProblems(submenu), [], 'Switch Organization with the longest name');
        await page.keyboard.press('Escape');
        await page.keyboard.press('Escape');

        // The invitation to the longest address.
        await openSettingsTab(page, 'Team');
        await page.getByPlaceholder('Email address').fill(invitee.email);
        await page.getByRole('button', { name: 'Send Invite' }).click();
        await page.getByText(`Invitation sent to ${invitee.email}`).waitFor();
      });

      await apps[0].explain(async () => {
        const { page } = apps[0];
        const main = page.getByRole('main');
        await page.reload();
        await page.getByTestId('app-shell').waitFor({ timeout: 60_000 });
        // The banner keeps View Invites and Dismiss in the window.
        const banner = page.getByRole('status').filter({ hasText: "You've been invited to join" });
        await banner.getByText(LONGEST_ORG, { exact: true }).waitFor({ timeout: 30_000 });
        await assertScreenFits(banner, 'the invitation banner with the longest organisation name');
        await pictures(page, 'e2e-invite-banner-long');
        const fullName = `Ivo ${invitee.familyName}`;
        await expandSidebar(page);
        assert.equal(await titleOf(page.getByTestId('user-menu-trigger'), fullName), fullName);
        // Collapsed, the user button's tooltip holds the whole name inside the window.
        await page.getByTestId('sidebar').getByRole('button', { name: 'Collapse' }).click();
        await page.getByTestId('sidebar').and(page.locator('[data-mode=icons]')).waitFor();
        const size = page.viewportSize();
        for (const { width, height } of LAYOUT_SIZES) {
          await page.setViewportSize({ width, height });
          await page.getByTestId('user-menu-trigger').hover();
          const tooltip = page.locator('[data-slot=tooltip-content]');
          await tooltip.waitFor();
          assert.equal(await page.getByRole('tooltip').textContent(), fullName);
          const box = await tooltip.boundingBox();
          assert.ok(box.x >= 0 && box.x + box.width <= width && box.y >= 0 && box.y + box.height <= height,
            `at ${width} x ${height} the user button's tooltip lies at ${JSON.stringify(box)}`);
          await page.mouse.move(width / 2, 10);
          await page.keyboard.press('Escape');
          await tooltip.waitFor({ state: 'detached' });
        }
        await page.setViewportSize(size);
        await expandSidebar(page);

        // User Account: the invitation's Accept and Decline and the profile stay in the window.
        await banner.getByRole('button', { name: 'View Invites' }).click();
        const invitation = main.getByTestId('invitation-row').filter({ hasText: LONGEST_ORG });
        await invitation.getByRole('button', { name: 'Accept' }).waitFor();
        assert.equal(await titleOf(invitation, LONGEST_ORG), LONGEST_ORG);
        assert.equal(await main.getByTestId('profile-name').getAttribute('title'), fullName);
        assert.equal(await titleOf(main, invitee.email), invitee.email);
        await assertScreenFits(main, 'User Account with the longest organisation name and address');
        await pictures(page, 'e2e-user-account-long');

        // Dismiss pressed with Enter: the banner leaves and the focus goes to the screen's first
        // control, from which Shift+Tab reaches the screen itself.
        await banner.getByRole('button', { name: 'Dismiss' }).focus();
        await page.keyboard.press('Enter');
        await banner.waitFor({ state: 'detached' });
        const onMain = () => page.evaluate(() => document.activeElement === document.querySelector('main'));
        const inMain = () => page.evaluate(() => document.querySelector('main').contains(document.activeElement));
        assert.ok((await inMain()) && !(await onMain()), `after Dismiss the focus is on "${await focusedName(page)}"`);
        await pictures(page, 'e2e-invite-banner-dismissed-focus');
        await page.keyboard.press('Shift+Tab');
        assert.ok(await onMain(), `Shift+Tab from there goes to "${await focusedName(page)}"`);
      });
    } finally {
      for (const app of apps) await app.close();
    }
  });
});
