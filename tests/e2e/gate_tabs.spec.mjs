// The start-up gate in several tabs of one browser against the real executable in --serve mode
// and the test provider: a failed start that one tab's Retry recovers moves every tab on, and a
// Retry that finds the process ready leaves it running, its user signed in.
// Run: npm run e2e -- gate_tabs (in ui/); see harness.mjs for what it needs.
import crypto from 'node:crypto';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { APP_DB, OUT_DIR, databaseRelay, invoke, launchBrowser, skip } from './harness.mjs';
import { accountClaims, startProvider, withAppOutput } from './provider.mjs';

// A page follows the process well within this (the bound only ends a failing wait).
const FOLLOW_MS = 10_000;
// The requests by which a page asks for a restart, whichever command it uses.
const RESTART_REQUEST = /\/ipc\/(retry_backend_start|plugin(:|%3A)process(\||%7C)restart)$/;

// What holds the focus: whether it is a control, its text, whether it is the page body.
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return {
      control: el?.matches('button, a[href], input, select, textarea') ?? false,
      text: (el?.textContent ?? '').trim(),
      body: el === document.body,
    };
  });

describe('the start-up gate in several tabs', { timeout: 400_000 }, () => {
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

  test('one tab\'s Retry moves every tab on, and a Retry on the ready process restarts nothing', { skip, timeout: 300_000 }, async () => {
    const login = `gate-${crypto.randomBytes(4).toString('hex')}`;
    const account = await provider.addAccount(
      login,
      accountClaims({ email: `${login}@example.com`, givenName: 'Gale', familyName: 'Tabs', roles: ['admin'] }),
    );
    // Every connection to the application database is dropped until the relay opens.
    const relay = await databaseRelay(APP_DB);
    const app = await provider.startApp({ appDatabaseUrl: relay.url, ready: false });
    const launch = async () => JSON.parse((await invoke(app, 'auth_session_clock')).body).launch;
    const starts = () => app.output().match(/^Kestrelvane Browser is serving on /gm)?.length ?? 0;
    const pages = [];
    try {
      await withAppOutput(app, async () => {
        for (let i = 0; i < 3; i++) {
          const page = await browser.context.newPage();
          pages.push(page);
          await page.goto(app.url);
        }
        for (const page of pages) await page.getByRole('heading', { name: 'Startup failed' }).waitFor({ timeout: 90_000 });
        const failure = (await pages[0].getByRole('heading', { name: 'Startup failed' })
          .locator('xpath=following-sibling::p[1]').textContent()).trim();
        const failedLaunch = await launch();
        // The other tabs' keyboard users rest on their Retry.
        for (const page of pages.slice(1)) {
          await page.keyboard.press('Tab');
          assert.equal((await focused(page)).text, 'Retry');
        }

        // The database back, Retry in the first tab: every tab reaches the sign-in screen.
        relay.open();
        await pages[0].getByRole('button', { name: 'Retry' }).click();
        await pages[0].getByTestId('login-screen').waitFor({ timeout: 60_000 });
        for (const page of pages.slice(1)) await page.getByTestId('login-screen').waitFor({ timeout: FOLLOW_MS });
        for (const [i, page] of pages.entries()) {
          assert.equal(await page.getByRole('heading', { name: 'Startup failed' }).count(), 0, `tab ${i} left the failure`);
        }
        for (const page of pages.slice(1)) {
          await page.waitForFunction(() => document.activeElement !== document.body, null, { timeout: FOLLOW_MS });
          assert.equal((await focused(page)).control, true, 'the focus went on from Retry to a control');
        }
        const serving = await launch();
        assert.notEqual(serving, failedLaunch, 'Retry restarted the failed start');
        assert.equal(starts(), 2);

        // Signed in in the second tab; every tab shows the application.
        await provider.signIn(pages[1], account);
        for (const page of pages) await page.getByTestId('app-shell').waitFor({ timeout: FOLLOW_MS });

        // A tab that has not yet heard of the new start: its status calls get the old failure
        // until it asked for the restart. Its Retry, from the keyboard, opens the application.
        const stale = await browser.context.newPage();
        pages.push(stale);
        let asked = false;
        stale.on('request', (request) => {
          if (RESTART_REQUEST.test(new URL(request.url()).pathname)) asked = true;
        });
        await stale.route(/\/ipc\/get_backend_status$/, (route) =>
          asked
            ? route.continue()
            : route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ status: 'failed', error: failure }) }),
        );
        await stale.goto(app.url);
        await stale.getByRole('heading', { name: 'Startup failed' }).waitFor({ timeout: 30_000 });
        await stale.screenshot({ path: path.join(OUT_DIR, 'e2e-gate-tabs-stale.png') });
        await stale.keyboard.press('Tab');
        assert.equal((await focused(stale)).text, 'Retry');
        await stale.keyboard.press('Enter');
        await stale.getByTestId('app-shell').waitFor({ timeout: FOLLOW_MS });
        assert.equal(asked, true, 'the tab asked for a restart');

        // The process was not restarted: the same launch, the user still signed in everywhere.
        assert.equal(await launch(), serving, 'the ready process was restarted');
        assert.equal((await invoke(app, 'auth_is_authenticated')).body, 'true');
        for (const page of pages) assert.equal(await page.getByTestId('app-shell').isVisible(), true);
        assert.equal(starts(), 2);
      });
    } finally {
      for (const page of pages) await page.close().catch(() => {});
      await app.stop();
      relay.close();
    }
  });
});
