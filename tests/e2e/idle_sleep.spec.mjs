// The idle sign-out after the machine slept, with two pages of one session open: the pages'
// clocks jump as after a closed lid (Playwright's clock.fastForward: each due timer fires once)
// and the executable's clocks alike (the preloaded sleep shim moves its CLOCK_BOOTTIME and wall
// clock, never its monotonic one). A sleep into the warning shows it in every page with the
// time left; a sleep past the limit shows the sign-in in every page, and the back end has no
// session.
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { OUT_DIR, invoke, launchBrowser, skip } from './harness.mjs';
import { accountClaims, startProvider, withAppOutput } from './provider.mjs';

const SHIM = path.join(path.dirname(path.resolve(process.env.KV_BINARY ?? '.')), 'libkv_sleep_shim.so');
// The page's tick is one second; a reading and the event that reaches the other page take a few
// milliseconds more.
const AFTER_WAKING_MS = 10_000;

describe('idle sign-out after a sleep', { timeout: 480_000 }, () => {
  let provider;
  let browser;
  let app;
  let account;
  let pages = [];
  let dir;
  let slept = 0;
  before(async () => {
    if (skip) return;
    assert.ok(fs.existsSync(SHIM), `${SHIM} is missing: build the target kv_sleep_shim`);
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-e2e-sleep-'));
    fs.writeFileSync(path.join(dir, 'slept'), '0');
    // The tokens outlive every sleep here, as the provider's own clock moves on with the world's.
    provider = await startProvider({ accessTokenTtl: 4 * 3600 });
    browser = await launchBrowser();
    await browser.context.clock.install();
    const login = `sleep-${crypto.randomBytes(4).toString('hex')}`;
    account = await provider.addAccount(
      login,
      accountClaims({ email: `${login}@example.com`, givenName: 'Sal', familyName: 'Sleeper', roles: ['member'] }),
    );
    app = await provider.startApp({
      env: { LD_PRELOAD: SHIM, KV_SLEEP_SHIM_FILE: path.join(dir, 'slept') },
    });
  });
  after(async () => {
    for (const page of pages) await page.close().catch(() => {});
    await app?.stop();
    await browser?.close();
    await provider?.close();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  const explain = (run) => withAppOutput(app, run);
  const backendSession = async () => {
    const reply = await invoke(app, 'auth_get_session');
    assert.equal(reply.status, 200, reply.body);
    return JSON.parse(reply.body);
  };
  // Two pages of a new session, signed in and showing the shell.
  const signedInPages = async () => {
    for (const page of pages) await page.close();
    assert.equal((await invoke(app, 'auth_logout')).status, 200);
    pages = [await browser.context.newPage(), await browser.context.newPage()];
    await pages[0].goto(app.url);
    await provider.signIn(pages[0], account);
    await pages[1].goto(app.url);
    for (const page of pages) await page.getByTestId('app-shell').waitFor({ timeout: 30_000 });
  };
  // The machine sleeps `ms`: the executable's clocks move first (the file is replaced whole),
  // then the pages' clocks jump.
  const sleep = async (ms) => {
    slept += ms;
    const file = path.join(dir, 'slept');
    fs.writeFileSync(`${file}.next`, String(slept));
    fs.renameSync(`${file}.next`, file);
    await browser.context.clock.fastForward(ms);
  };
  const dialog = (page) => page.getByRole('alertdialog', { name: 'Session Expiring' });

  test('a sleep into the last tenth of the limit shows the warning in every page with the time left', { skip, timeout: 200_000 }, () =>
    explain(async () => {
      await signedInPages();
      // The press is answered before the lid closes (sent at once, or by the report throttle
      // within its 5 s), so the back end holds it at the time it happened.
      const answered = pages[0].waitForResponse(
        (r) => r.url().includes('/ipc/auth_session_clock') && r.request().postData()?.includes('"input":true'),
        { timeout: 15_000 },
      );
      await pages[0].keyboard.press('Shift');
      await answered;
      // Short of the warning, and then into it: 560 s without input, 40 s left.
      await sleep(300_000);
      await sleep(260_000);
      for (const page of pages) {
        await dialog(page).waitFor({ timeout: AFTER_WAKING_MS });
        const left = Number((await dialog(page).innerText()).match(/signed out in\s+(\d+)\s+second/)?.[1]);
        assert.ok(left > 25 && left <= 40, `${left} seconds left`);
      }
      await pages[1].screenshot({ path: path.join(OUT_DIR, 'e2e-idle-sleep-warning.png') });
      assert.notEqual(await backendSession(), null, 'the back end keeps the session');
      await pages[1].getByRole('button', { name: 'Stay Signed In' }).click();
      for (const page of pages) await dialog(page).waitFor({ state: 'hidden', timeout: AFTER_WAKING_MS });
      assert.notEqual(await backendSession(), null, 'still signed in');
    }));

  test('a sleep past the limit shows the sign-in in every page, an input held over it too', { skip, timeout: 200_000 }, () =>
    explain(async () => {
      await signedInPages();
      // The second press is held back by the page's report throttle when the lid closes.
      const reported = pages[1].waitForRequest((r) => r.postData()?.includes('"input":true'), { timeout: 10_000 });
      await pages[1].keyboard.press('Shift');
      await reported;
      await pages[1].keyboard.press('Shift');
      await sleep(2 * 3600_000);
      for (const page of pages) await page.getByTestId('login-screen').waitFor({ timeout: AFTER_WAKING_MS });
      for (const page of pages) {
        assert.equal(await page.getByTestId('app-shell').count(), 0, 'the application is gone');
        assert.equal(await dialog(page).count(), 0, 'no warning');
      }
      assert.equal(await backendSession(), null, 'the back end ended the session');
      const authenticated = await invoke(app, 'auth_is_authenticated');
      assert.equal(authenticated.body, 'false');
    }));
});
