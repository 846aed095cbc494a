// Browser end-to-end sign-in through the real test provider (see provider.mjs): the first page
// must show the application with the signed-in user once the provider's login page is done,
// the redirect caught on the provider's own callback port, not the default 8420.
// Run: npm run e2e (in ui/); see harness.mjs for what it needs.
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { OUT_DIR, launchBrowser, skip } from './harness.mjs';
import { accountClaims, startProvider } from './provider.mjs';

describe('sign-in through the provider', { timeout: 200_000 }, () => {
  let provider;
  let browser;
  before(async () => {
    if (skip) return;
    provider = await startProvider();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await provider?.close();
  });

  test('signs in on the provider login page and opens the application', { skip, timeout: 180_000 }, async () => {
    const account = await provider.addAccount(
      'ada',
      accountClaims({ email: 'ada@example.com', givenName: 'Ada', familyName: 'Lovelace', roles: ['admin'] }),
    );
    const app = await provider.startApp();
    const page = await browser.context.newPage();
    try {
      assert.notEqual(provider.callbackPort, 8420);
      await page.goto(app.url);
      await provider.signIn(page, account);
      assert.equal(await page.getByTestId('login-screen').count(), 0, 'the sign-in screen is gone');
      assert.equal(await page.getByRole('alert').count(), 0, 'no error box');
      // The user menu shows the signed-in user: the full name, or the initials when collapsed.
      const menu = await page.getByTestId('user-menu-trigger').innerText();
      assert.match(menu, /Ada Lovelace|^\s*AL\b/, `user menu: ${menu}`);
      await page.screenshot({ path: path.join(OUT_DIR, 'e2e-sign-in-provider.png') });
    } catch (error) {
      error.message += `\n--- executable output ---\n${app.output()}`;
      throw error;
    } finally {
      await page.close();
      await app.stop();
    }
  });
});
