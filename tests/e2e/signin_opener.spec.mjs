// Browser end-to-end sign-in in --serve mode on a machine whose system opener cannot show a
// browser ($BROWSER fails): the page that asked opens the provider's sign-in page in a new tab
// itself, the failure is reported in the executable's output, and the sign-in completes.
// Run: npm run e2e (in ui/); see harness.mjs for what it needs. Port 8420 must be free.
import { createRequire } from 'node:module';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, skip } from './harness.mjs';
import { accountClaims, startProvider } from './provider.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));
const { chromium } = require('playwright-core');
const CHROMIUM = process.env.KV_E2E_CHROMIUM || '/usr/bin/chromium';

describe('sign-in when the system opener fails', { timeout: 200_000 }, () => {
  let provider;
  let browser;
  before(async () => {
    if (skip) return;
    provider = await startProvider({ appEnv: { BROWSER: '/bin/false' } });
    browser = await launchBrowser();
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
    const login = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox', '--headless'] });
    try {
      await page.goto(app.url);
      await page.getByTestId('login-screen').waitFor({ timeout: 90_000 });
      const opened = browser.context.waitForEvent('page', { timeout: 15_000 });
      await page.getByRole('button', { name: 'Sign in' }).click();
      const tab = await opened;
      const prefix = `https://${provider.domain}/authorize?`;
      for (let i = 0; i < 150 && !tab.url().startsWith(prefix); i++) await page.waitForTimeout(100);
      const address = tab.url();
      assert.ok(address.startsWith(prefix), `the new tab shows ${address}`);
      assert.match(app.output(), /The sign-in page could not be opened in a browser: .*\/bin\/false ended with status 1/);

      // The test CA is not trusted by the page's browser; the provider's page is used elsewhere.
      const context = await login.newContext({ ignoreHTTPSErrors: true });
      const providerPage = await context.newPage();
      await providerPage.goto(address);
      await providerPage.locator('#login').fill(account.login);
      await providerPage.locator('#password').fill(account.password);
      await Promise.all([
        providerPage.waitForURL(/^http:\/\/localhost:8420\/auth\/callback\?/, { waitUntil: 'load' }),
        providerPage.locator('#submit').click(),
      ]);
      assert.match(await providerPage.locator('body').innerText(), /Sign-in received/);
      await page.getByTestId('app-shell').waitFor({ timeout: 60_000 });
    } catch (error) {
      error.message += `\n--- executable output ---\n${app.output()}`;
      throw error;
    } finally {
      await login.close().catch(() => {});
      await page.close();
      await app.stop();
    }
  });
});
