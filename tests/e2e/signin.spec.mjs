// Browser end-to-end test of the sign-in screen behind an open gate, against the real executable.
// While the back end has no session (or no session command yet) the sign-in screen shows.
// Run: npm run e2e (in ui/); see harness.mjs for what it needs.
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { APP_DB, OUT_DIR, expectViolation, launchBrowser, skip, startBinary } from './harness.mjs';

describe('sign-in screen', { timeout: 150_000 }, () => {
  let browser;
  let app;
  before(async () => {
    if (skip) return;
    fs.mkdirSync(OUT_DIR, { recursive: true });
    browser = await launchBrowser();
    app = await startBinary({ appDatabaseUrl: APP_DB });
  });
  after(async () => {
    await app?.stop();
    await browser?.close();
  });

  test('shows the sign-in screen with its texts under the page policy', { skip, timeout: 120_000 }, async () => {
    const page = await browser.context.newPage();
    const violations = [];
    page.on('console', (message) => {
      if (/Content Security Policy/i.test(message.text())) violations.push(message.text());
    });
    try {
      await page.goto(app.url);
      const screen = page.getByTestId('login-screen');
      await screen.waitFor({ timeout: 90_000 });
      const shown = await screen.innerText();
      for (const text of [
        'Kestrelvane',
        'Court lead management system',
        "Don't have an account?",
        'By signing in, you agree to our Terms of Service and Privacy Policy',
      ]) {
        assert.ok(shown.includes(text), `shows "${text}" in:\n${shown}`);
      }
      assert.ok(await page.getByRole('button', { name: 'Sign in' }).isVisible());
      assert.ok(await page.getByRole('button', { name: 'Sign up' }).isVisible());
      assert.equal(await page.getByRole('alert').count(), 0, 'no error box before a sign-in');
      await page.screenshot({ path: path.join(OUT_DIR, 'e2e-sign-in.png') });

      // The page's own scripts and styles load under the policy; an injected inline script does not run.
      assert.deepEqual(violations, []);
      const policy = await page.locator('meta[http-equiv="Content-Security-Policy"]').getAttribute('content');
      assert.match(policy, /script-src 'self'/);
      const refused = expectViolation(page, /inline script/);
      const ran = await page.evaluate(() => {
        const script = document.createElement('script');
        script.textContent = 'window.__inlineRan = true';
        document.head.appendChild(script);
        return window.__inlineRan === true;
      });
      assert.equal(ran, false, 'an inline script ran');
      assert.ok(await refused.seen(), 'the browser reported the refused inline script');
      const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.notEqual(background, 'rgba(0, 0, 0, 0)', 'the stylesheet applied');

      // A link never takes the view away from the application page.
      const before = page.url();
      await page.evaluate(() => {
        for (const href of ['file:///etc/hostname', '/elsewhere']) {
          const a = document.createElement('a');
          a.href = href;
          a.textContent = href;
          document.body.appendChild(a);
          a.click();
        }
      });
      await page.waitForTimeout(300);
      assert.equal(page.url(), before);
      assert.ok(await screen.isVisible());
    } finally {
      await page.close();
    }
  });
});
