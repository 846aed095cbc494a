// The colour theme end to end: chosen in the user menu, shown as the class "dark" on the root
// element, kept across a reload, and "System" following the colour-scheme preference.
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { OUT_DIR, skip } from './harness.mjs';
import { startSignedIn } from './provider.mjs';

describe('colour theme', { timeout: 240_000 }, () => {
  let session;
  let page;
  before(async () => {
    if (skip) return;
    session = await startSignedIn('theme', { givenName: 'Theo', familyName: 'Hue', roles: ['member'] });
    ({ page } = session);
  });
  after(() => session?.close());

  const isDark = () => page.evaluate(() => document.documentElement.classList.contains('dark'));
  const stored = () => page.evaluate(() => window.localStorage.getItem('theme'));
  async function choose(name) {
    await page.getByTestId('user-menu-trigger').click();
    await page.getByRole('menuitem', { name: 'Theme' }).click();
    await page.getByRole('menuitemradio', { name }).click();
    await page.getByRole('menu').first().waitFor({ state: 'hidden' });
  }
  async function reload() {
    await page.reload();
    await page.getByTestId('app-shell').waitFor({ timeout: 60_000 });
  }
  const explain = (run) => session.explain(run);

  test('dark and light are applied at once and kept across a reload', { skip, timeout: 120_000 }, () =>
    explain(async () => {
      await page.emulateMedia({ colorScheme: 'light' });
      await choose('Dark');
      assert.equal(await isDark(), true, 'dark after choosing Dark');
      assert.equal(await stored(), 'dark');
      await reload();
      assert.equal(await isDark(), true, 'still dark after the reload');
      await page.screenshot({ path: path.join(OUT_DIR, 'e2e-theme-dark.png') });

      // Light wins over a dark preference of the system.
      await page.emulateMedia({ colorScheme: 'dark' });
      await choose('Light');
      assert.equal(await isDark(), false, 'light after choosing Light');
      await reload();
      assert.equal(await isDark(), false, 'still light after the reload');
      assert.equal(await stored(), 'light');
    }));

  test('system follows the colour-scheme preference, also while shown', { skip, timeout: 120_000 }, () =>
    explain(async () => {
      await page.emulateMedia({ colorScheme: 'dark' });
      await choose('System');
      assert.equal(await stored(), 'system');
      assert.equal(await isDark(), true, 'dark preference gives dark');
      await page.emulateMedia({ colorScheme: 'light' });
      await page.waitForFunction(() => !document.documentElement.classList.contains('dark'));
      await page.emulateMedia({ colorScheme: 'dark' });
      await page.waitForFunction(() => document.documentElement.classList.contains('dark'));
      await page.emulateMedia({ colorScheme: 'light' });
      await reload();
      assert.equal(await isDark(), false, 'light preference after the reload gives light');
    }));
});
