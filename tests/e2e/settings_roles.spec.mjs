// The settings tabs by role end to end: administrators see Integrations, Team and Tenant
// Account; members and viewers do not. The role is changed in the application database and
// the page reloaded, which reads the user again through the back end.
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { OUT_DIR, skip } from './harness.mjs';
import { appSql, startSignedIn } from './provider.mjs';

const COMMON = ['General', 'Export Rules', 'User Account', 'About'];
const ADMIN_ONLY = ['Integrations', 'Team', 'Tenant Account'];
const CASES = [
  { role: 'admin', tabs: ['General', 'Export Rules', ...ADMIN_ONLY, 'User Account', 'About'] },
  { role: 'member', tabs: COMMON },
  { role: 'viewer', tabs: COMMON },
];

describe('settings tabs by role', { timeout: 240_000 }, () => {
  let session;
  let page;
  let email;
  before(async () => {
    if (skip) return;
    session = await startSignedIn('roles', { givenName: 'Rho', familyName: 'Les', roles: ['admin'] });
    ({ page, email } = session);
  });
  after(() => session?.close());

  // The role of the user's membership of the current tenant wins over the user row's; both change.
  const setRole = (role) =>
    appSql(
      `UPDATE user_tenants SET role = :'role' WHERE user_id = (SELECT id FROM users WHERE email = :'email');
       UPDATE users SET role = :'role' WHERE email = :'email';`,
      { role, email },
    );

  for (const { role, tabs } of CASES) {
    test(`${role}: ${tabs.join(', ')}`, { skip, timeout: 90_000 }, () =>
      session.explain(async () => {
        setRole(role);
        await page.reload();
        await page.getByTestId('app-shell').waitFor({ timeout: 60_000 });
        await page.getByTestId('sidebar').getByRole('button', { name: 'Settings', exact: true }).click();
        const nav = page.getByRole('navigation', { name: 'Settings tabs' });
        await nav.waitFor();
        const shown = (await nav.getByRole('button').allInnerTexts()).map((text) => text.trim());
        assert.deepEqual(shown, tabs);
        await page.screenshot({ path: path.join(OUT_DIR, `e2e-settings-${role}.png`) });
      }));
  }
});
