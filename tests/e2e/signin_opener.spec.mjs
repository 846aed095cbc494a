// Browser end-to-end sign-in in --serve mode on a machine whose system opener cannot show a
// browser ($BROWSER fails): the page that asked opens the provider's sign-in page in a new tab
// itself, the failure is reported in the executable's output, and the sign-in completes in that
// tab. When the browser gives the page no tab, it shows the address as a link instead.
// Run: npm run e2e (in ui/); see harness.mjs for what it needs.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, skip } from './harness.mjs';
import { accountClaims, startProvider, waitForCallback } from './provider.mjs';

describe('sign-in when the system opener fails', { timeout: 200_000 }, () => {
  let provider;
  let browser;
  before(async () => {
    if (skip) return;
    provider = await startProvider({ appEnv: { BROWSER: '/bin/false' } });
    // The tab shows the provider's page, whose certificate comes from the run's CA.
    browser = await launchBrowser({ ignoreHTTPSErrors: true });
  });
  after(async () => {
    await browser?.close();
    await provider?.close();
  });

  test('the page opens the sign-in page in a new tab and the sign-in completes', { skip, timeout: 180_000 }, async () => {
    const account = await provider.addAccount(
      'opener',
      accountClaims({ email: 'opener@example.com', givenName: 'Otto', familyName: 'Pener' }),
    );
    const app = await provider.startApp();
    const page = await browser.context.newPage();
    let tab = null;
    try {
      await page.goto(app.url);
      await page.getByTestId('login-screen').waitFor({ timeout: 90_000 });
      const prefix = `https://${provider.domain}/authorize?`;
      const opened = browser.context.waitForEvent('page', { timeout: 15_000 });
      const authorize = browser.context.waitForEvent('request', { predicate: (r) => r.url().startsWith(prefix), timeout: 15_000 });
      await page.getByRole('button', { name: 'Sign in' }).click();
      tab = await opened;
      assert.equal((await authorize).frame().page(), tab, 'the new tab asked for the sign-in page');
      assert.match(app.output(), /The sign-in page could not be opened in a browser: .*\/bin\/false ended with status 1/);
      await tab.locator('#login').waitFor();
      // The tab was cut off from the page that opened it.
      assert.equal(await tab.evaluate(() => window.opener), null);
      await tab.locator('#login').fill(account.login);
      await tab.locator('#password').fill(account.password);
      await Promise.all([
        waitForCallback(tab, provider.callbackUrl),
        tab.locator('#submit').click(),
      ]);
      assert.match(await tab.locator('body').innerText(), /Sign-in received/);
      await page.getByTestId('app-shell').waitFor({ timeout: 60_000 });
    } catch (error) {
      error.message += `\n--- executable output ---\n${app.output()}`;
      throw error;
    } finally {
      await tab?.close().catch(() => {});
      await page.close();
      await app.stop();
    }
  });

  test('without a tab from the browser the page shows the address as a link', { skip, timeout: 180_000 }, async () => {
    const app = await provider.startApp();
    const page = await browser.context.newPage();
    try {
      // A browser that refuses the page every new window.
      await page.addInitScript(() => {
        window.open = () => null;
      });
      await page.goto(app.url);
      await page.getByTestId('login-screen').waitFor({ timeout: 90_000 });
      await page.getByRole('button', { name: 'Sign in' }).click();
      const link = page.getByTestId('sign-in-page-link').getByRole('link');
      await link.waitFor({ timeout: 15_000 });
      assert.ok((await link.innerText()).startsWith(`https://${provider.domain}/authorize?`));
      assert.equal(await link.getAttribute('href'), await link.innerText());
      await page.getByText('Loading...').waitFor();
    } catch (error) {
      error.message += `\n--- executable output ---\n${app.output()}`;
      throw error;
    } finally {
      await page.close();
      await app.stop();
    }
  });
});
