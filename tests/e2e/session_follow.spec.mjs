// Every open page follows the one session of its --serve process: two tabs of one browser and a
// tab of a second browser. A sign-out and another user's sign-in in one tab reach the others; the
// idle clock counts the input of every tab (on a shortened clock); "Restart Now" after an update
// leaves every page on the new process's own page, signed out.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { OUT_DIR, invoke, launchBrowser, skip } from './harness.mjs';
import { LAYOUT_SIZES } from './layout.mjs';
import { accountClaims, makeCertificates, startProvider, startReadyProcess, stopChild } from './provider.mjs';

const UPDATE_SERVER = fileURLToPath(new URL('../support/update_server/server.mjs', import.meta.url));
const PACKAGE = 'kestrelvane-1.18.0.slow';
// Seconds without input in any page before the idle sign-out, for the idle test's process.
const IDLE_LIMIT_S = 60;
// A page follows a change elsewhere well within this (the bound only ends a failing wait).
const FOLLOW_MS = 10_000;

describe('every page follows its session', { timeout: 900_000 }, () => {
  let dir;
  let server;
  let provider;
  let exe;
  let ann;
  let bob;
  // Whatever a test started, ended after it.
  let open = [];

  before(async () => {
    if (skip) return;
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-e2e-follow-'));
    const site = path.join(dir, 'site');
    fs.mkdirSync(path.join(site, 'updates'), { recursive: true });
    fs.mkdirSync(path.join(dir, 'app'));
    const certs = makeCertificates(dir);
    // A signed package (the executable without debug data) and a self-contained copy to update.
    const key = path.join(dir, 'release.key');
    const pub = path.join(dir, 'release.pub');
    execFileSync('minisign', ['-G', '-W', '-p', pub, '-s', key], { stdio: 'ignore' });
    const good = path.join(site, PACKAGE);
    execFileSync('objcopy', ['--strip-debug', process.env.KV_BINARY, good]);
    execFileSync('minisign', ['-S', '-W', '-s', key, '-m', good, '-t', 'kestrelvane version:1.18.0 platform:linux-x86_64'], { stdio: 'ignore' });
    exe = path.join(dir, 'app/kestrelvane-browser');
    fs.copyFileSync(process.env.KV_BINARY, exe);
    fs.chmodSync(exe, 0o755);
    server = await startReadyProcess(UPDATE_SERVER, { UPDATE_ROOT: site, UPDATE_CERT: certs.cert, UPDATE_KEY: certs.key }, 'the update server');
    fs.writeFileSync(
      path.join(site, 'updates/latest.json'),
      JSON.stringify({
        version: '1.18.0',
        notes: 'Faster exports',
        pub_date: '2026-12-01T00:00:00Z',
        platforms: {
          'linux-x86_64': {
            signature: Buffer.from(fs.readFileSync(`${good}.minisig`)).toString('base64'),
            url: `https://127.0.0.1:${server.port}/${PACKAGE}`,
          },
        },
      }),
    );
    provider = await startProvider({
      certs,
      accessTokenTtl: 1800,
      appEnv: {
        KESTRELVANE_UPDATE_URL: `https://127.0.0.1:${server.port}/updates/latest.json`,
        KESTRELVANE_UPDATE_PUBKEY: Buffer.from(fs.readFileSync(pub)).toString('base64'),
      },
    });
    const tag = path.basename(dir).slice(-6).toLowerCase();
    const account = async (name, givenName, familyName) =>
      provider.addAccount(`${name}-${tag}`, accountClaims({ email: `${name}-${tag}@example.com`, givenName, familyName, roles: ['admin'] }));
    ann = await account('ann', 'Ann', 'First');
    bob = await account('bob', 'Bob', 'Second');
  });

  after(async () => {
    await provider?.close();
    if (server) stopChild(server.child);
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  // A process, Ann signed in on tab 1, tab 2 of the same browser and tab 3 of another one.
  const threeTabs = async (options = {}) => {
    const app = await provider.startApp(options);
    const one = await launchBrowser();
    const two = await launchBrowser();
    open = [() => one.close(), () => two.close(), () => app.stop()];
    const tab1 = await one.context.newPage();
    await tab1.goto(app.url);
    await provider.signIn(tab1, ann);
    const tab2 = await one.context.newPage();
    const tab3 = await two.context.newPage();
    for (const [tab, url] of [[tab2, `http://127.0.0.1:${app.port}/`], [tab3, app.url]]) {
      await tab.goto(url);
      await tab.getByTestId('app-shell').waitFor({ timeout: 60_000 });
    }
    return { app, tab1, tab2, tab3 };
  };
  const closeAll = async () => {
    for (const close of open.splice(0)) await close().catch(() => {});
  };
  const run = (body) => async () => {
    let app = null;
    try {
      await body((started) => (app = started));
    } catch (error) {
      if (app) error.message += `\n--- executable output ---\n${app.output()}`;
      throw error;
    } finally {
      await closeAll();
    }
  };

  const backendSession = async (app) => {
    const reply = await invoke(app, 'auth_get_session');
    assert.equal(reply.status, 200, reply.body);
    return JSON.parse(reply.body);
  };
  const userShown = (tab) => tab.getByTestId('user-menu-trigger').innerText();
  const dialog = (tab) => tab.getByRole('alertdialog', { name: 'Session Expiring' });

  test("a sign-out and another user's sign-in in one tab reach the tabs of both browsers", { skip }, run(async (seen) => {
    const { app, tab1, tab2, tab3 } = await threeTabs();
    seen(app);
    assert.match(await userShown(tab3), /Ann First|^\s*AF\b/);

    await tab2.getByTestId('user-menu-trigger').click();
    await tab2.getByRole('menuitem', { name: 'Log out' }).click();
    for (const tab of [tab1, tab3]) {
      await tab.getByTestId('login-screen').waitFor({ timeout: FOLLOW_MS });
      assert.equal(await tab.getByTestId('app-shell').count(), 0, 'the old shell is gone');
    }
    // The page that followed is usable by keyboard: the first Tab reaches "Sign in".
    await tab1.keyboard.press('Tab');
    assert.equal(await tab1.evaluate(() => document.activeElement?.textContent?.trim()), 'Sign in');
    await screenshotsAtSizes(tab1, 'e2e-session-follow-signed-out');

    await provider.signIn(tab2, bob);
    for (const tab of [tab1, tab3]) {
      await tab.getByTestId('app-shell').waitFor({ timeout: FOLLOW_MS });
      assert.match(await userShown(tab), /Bob Second|^\s*BS\b/);
      assert.equal(await tab.getByText('Ann First').count(), 0, "nothing of Ann's is shown");
    }
    assert.equal((await backendSession(app)).user.first_name, 'Bob');
  }));

  test('the idle clock counts the input of every tab, and signs out all of them once none has any', { skip, timeout: 600_000 }, run(async (seen) => {
    const { app, tab1, tab2, tab3 } = await threeTabs({ env: { KESTRELVANE_IDLE_LIMIT_SECONDS: String(IDLE_LIMIT_S) } });
    seen(app);
    // Tab 2 is used every 2 s for longer than the limit; tabs 1 and 3 are left alone.
    const until = Date.now() + (IDLE_LIMIT_S + 15) * 1000;
    while (Date.now() < until) {
      await tab2.keyboard.press('Shift');
      for (const tab of [tab1, tab3]) {
        assert.equal(await dialog(tab).count(), 0, 'no warning while a tab has input');
        assert.equal(await tab.getByTestId('app-shell').count(), 1, 'still signed in');
      }
      await tab2.waitForTimeout(2_000);
    }
    assert.notEqual(await backendSession(app), null, 'the back end keeps the session');

    // No input anywhere: each tab warns in the last tenth; "Stay Signed In" in tab 1, by
    // keyboard, counts for all of them.
    for (const tab of [tab1, tab3]) await dialog(tab).waitFor({ timeout: IDLE_LIMIT_S * 1000 });
    assert.equal(await tab1.evaluate(() => document.activeElement?.textContent), 'Stay Signed In');
    await tab1.keyboard.press('Enter');
    for (const tab of [tab1, tab3]) await dialog(tab).waitFor({ state: 'hidden', timeout: FOLLOW_MS });
    assert.notEqual(await backendSession(app), null, 'the back end keeps the session');

    for (const tab of [tab1, tab2, tab3]) await tab.getByTestId('login-screen').waitFor({ timeout: (IDLE_LIMIT_S + 30) * 1000 });
    assert.equal(await backendSession(app), null, 'the back end ended the session');
  }));

  test('"Restart Now" after an update leaves every tab on the installed version\'s page, signed out', { skip, timeout: 600_000 }, run(async (seen) => {
    const { app, tab1, tab2, tab3 } = await threeTabs({ binary: exe });
    seen(app);
    const tabs = [tab1, tab2, tab3];
    // What each page was loaded with: its launch's style nonce and a mark that a new load drops.
    const loaded = (tab) =>
      tab.evaluate(() => {
        const nonce = document.querySelector('meta[property="csp-nonce"]')?.nonce ?? null;
        return { nonce, marked: window.__kvMarked === true };
      });
    const before = [];
    for (const tab of tabs) {
      await tab.evaluate(() => (window.__kvMarked = true));
      before.push(await loaded(tab));
    }
    assert.ok(before.every((b) => b.nonce && b.marked));

    await tab1.getByTestId('sidebar').getByRole('button', { name: 'Settings', exact: true }).click();
    await tab1.getByRole('navigation', { name: 'Settings tabs' }).getByRole('button', { name: 'About' }).click();
    await tab1.getByRole('button', { name: 'Check for Updates' }).focus();
    await tab1.keyboard.press('Enter');
    await tab1.getByRole('button', { name: 'Download & Install' }).waitFor();
    await tab1.keyboard.press('Tab');
    await tab1.keyboard.press('Enter');
    await tab1.getByText('Update ready to install').waitFor({ timeout: 120_000 });
    await tab1.getByRole('button', { name: 'Restart Now' }).waitFor();
    await tab1.waitForFunction(() => document.activeElement?.textContent?.includes('Restart Now'));
    await tab1.keyboard.press('Enter');

    // No tab is reloaded by the test. A tab may show the sign-in (its calls answered "Not
    // authenticated" by the new process) a moment before it loads the new page.
    const loadedAnew = async (tab) => {
      const end = Date.now() + 90_000;
      while (Date.now() < end) {
        const now = await loaded(tab).catch(() => null); // null while the page navigates
        if (now && !now.marked) return;
        await tab.waitForTimeout(200);
      }
    };
    for (const [i, tab] of tabs.entries()) {
      await loadedAnew(tab);
      await tab.getByTestId('login-screen').waitFor({ timeout: 90_000 });
      const now = await loaded(tab);
      assert.equal(now.marked, false, `tab ${i + 1} was loaded anew`);
      assert.notEqual(now.nonce, before[i].nonce, `tab ${i + 1} is the new process's page`);
      assert.equal(await tab.getByText('Update ready to install').count(), 0);
    }
    assert.equal((app.output().match(/is serving on/g) ?? []).length, 2, 'one restart');
    assert.match(app.output(), /\[updater\] installed version 1\.18\.0/);
    assert.equal(await backendSession(app), null, 'the new process starts signed out');

    // A sign-in on the new process reaches every tab.
    await provider.signIn(tab1, ann);
    for (const tab of [tab2, tab3]) await tab.getByTestId('app-shell').waitFor({ timeout: FOLLOW_MS });
  }));
});

// Screenshots of `page` at both layout sizes in the light and the dark scheme.
async function screenshotsAtSizes(page, name) {
  fs.mkdirSync(OUT_DIR, { recursive: true });
  for (const size of LAYOUT_SIZES) {
    await page.setViewportSize(size);
    for (const colorScheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme });
      await page.waitForTimeout(300);
      await page.screenshot({ path: path.join(OUT_DIR, `${name}-${size.width}-${colorScheme}.png`) });
    }
  }
  await page.setViewportSize(LAYOUT_SIZES[0]);
  await page.emulateMedia({ colorScheme: 'light' });
}
