// Settings > About and the update banner against the real back end: a copy of the executable
// (a self-contained installation) checks a local HTTPS update server, refuses a tampered
// package, installs a signed one with progress and restarts into it.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { OUT_DIR, freePort, launchBrowser, skip } from './harness.mjs';
import { accountClaims, makeCertificates, startProvider, startReadyProcess, stopChild } from './provider.mjs';

const UPDATE_SERVER = fileURLToPath(new URL('../support/update_server/server.mjs', import.meta.url));
const GOOD = 'kestrelvane-1.18.0.slow';
const TAMPERED = 'kestrelvane-1.18.0-tampered.slow';

describe('about and updates', { timeout: 300_000 }, () => {
  let dir;
  let server;
  let provider;
  let browser;
  let app;
  let page;
  let exe;
  let signature;
  let account;
  const site = () => path.join(dir, 'site');

  const publish = (version, file) =>
    fs.writeFileSync(
      path.join(site(), 'updates/latest.json'),
      JSON.stringify({
        version,
        notes: 'Faster exports and presort previews',
        pub_date: '2026-12-01T00:00:00Z',
        platforms: { 'linux-x86_64': { signature, url: `https://127.0.0.1:${server.port}/${file}` } },
      }),
    );

  const openAbout = async () => {
    await page.getByTestId('sidebar').getByRole('button', { name: 'Settings', exact: true }).click();
    await page.getByRole('navigation', { name: 'Settings tabs' }).getByRole('button', { name: 'About' }).click();
    await page.getByText('Application information and updates').waitFor();
  };

  // Waits until the element `locator` finds holds the keyboard focus; else says which one does.
  const focusReaches = async (locator, timeout = 30_000) => {
    const element = await locator.elementHandle();
    try {
      await page.waitForFunction((wanted) => wanted === document.activeElement, element, { timeout });
    } catch (error) {
      error.message += `\nthe focus is on ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 200))}`;
      throw error;
    }
  };

  // Screenshots of `target` at both window sizes in both themes; it ends at 1400x900, light.
  const screenshots = async (target, name) => {
    for (const [width, height] of [[1024, 768], [1400, 900]]) {
      for (const colorScheme of ['dark', 'light']) {
        await target.setViewportSize({ width, height });
        await target.emulateMedia({ colorScheme });
        // The theme's colour transitions end (or are cut) first; a spinner's endless turn is not
        // waited for.
        await target.evaluate(async () => {
          await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
          await Promise.all(
            document
              .getAnimations()
              .filter((a) => a.effect?.getTiming().iterations !== Infinity)
              .map((a) => a.finished.catch(() => {})),
          );
        });
        await target.screenshot({ path: path.join(OUT_DIR, `${name}-${width}-${colorScheme}.png`) });
      }
    }
  };

  const explain = async (run) => {
    try {
      await run();
    } catch (error) {
      error.message += `\n--- executable output ---\n${app?.output()}`;
      throw error;
    }
  };

  before(async () => {
    if (skip) return;
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-e2e-about-'));
    fs.mkdirSync(path.join(site(), 'updates'), { recursive: true });
    fs.mkdirSync(path.join(dir, 'app'));
    const certs = makeCertificates(dir);

    // The release key and the packages: the executable without debug data as the new build,
    // and a copy with one byte changed under the same signature.
    const key = path.join(dir, 'release.key');
    const pub = path.join(dir, 'release.pub');
    execFileSync('minisign', ['-G', '-W', '-p', pub, '-s', key], { stdio: 'ignore' });
    const good = path.join(site(), GOOD);
    execFileSync('objcopy', ['--strip-debug', process.env.KV_BINARY, good]);
    execFileSync('minisign', ['-S', '-W', '-s', key, '-m', good, '-t', 'kestrelvane version:1.18.0 platform:linux-x86_64'], { stdio: 'ignore' });
    signature = Buffer.from(fs.readFileSync(`${good}.minisig`)).toString('base64');
    const tampered = fs.readFileSync(good);
    tampered[tampered.length - 1] ^= 1;
    fs.writeFileSync(path.join(site(), TAMPERED), tampered);

    exe = path.join(dir, 'app/kestrelvane-browser');
    fs.copyFileSync(process.env.KV_BINARY, exe);
    fs.chmodSync(exe, 0o755);

    server = await startReadyProcess(UPDATE_SERVER, { UPDATE_ROOT: site(), UPDATE_CERT: certs.cert, UPDATE_KEY: certs.key }, 'the update server');
    publish('1.17.1', GOOD);
    provider = await startProvider({
      certs,
      appEnv: {
        KESTRELVANE_UPDATE_URL: `https://127.0.0.1:${server.port}/updates/latest.json`,
        KESTRELVANE_UPDATE_PUBKEY: Buffer.from(fs.readFileSync(pub)).toString('base64'),
      },
    });
    browser = await launchBrowser();
    const login = `about-${path.basename(dir).slice(-6).toLowerCase()}`;
    account = await provider.addAccount(
      login,
      accountClaims({ email: `${login}@example.com`, givenName: 'Abe', familyName: 'Out', roles: ['admin'] }),
    );
    app = await provider.startApp({ binary: exe });
    page = await browser.context.newPage();
    await page.goto(app.url);
    await provider.signIn(page, account);
  });

  after(async () => {
    await page?.close().catch(() => {});
    await app?.stop();
    await browser?.close();
    await provider?.close();
    if (server) stopChild(server.child);
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('the running version is the latest', { skip }, () =>
    explain(async () => {
      await openAbout();
      assert.equal(await page.getByTestId('app-version').innerText(), '1.17.1');
      await page.getByRole('button', { name: 'Check for Updates' }).click();
      await page.getByText("✓ You're running the latest version").waitFor();
      assert.equal(await page.getByText(/A new version is available/).count(), 0);
    }));

  test('an update server that cannot be reached is said in plain words', { skip }, async () => {
    // A second process whose update address is a port nothing listens on.
    const closed = await freePort();
    const offline = await provider.startApp({
      binary: exe,
      env: { KESTRELVANE_UPDATE_URL: `https://127.0.0.1:${closed}/updates/latest.json` },
    });
    // A browser of its own: the host's cookie is per host name, not per port.
    const own = await launchBrowser();
    const other = await own.context.newPage();
    try {
      await other.goto(offline.url);
      await provider.signIn(other, account);
      await other.getByTestId('sidebar').getByRole('button', { name: 'Settings', exact: true }).click();
      await other.getByRole('navigation', { name: 'Settings tabs' }).getByRole('button', { name: 'About' }).click();
      const check = other.getByRole('button', { name: 'Check for Updates' });
      await check.focus();
      await other.keyboard.press('Enter');
      const said = other.getByText(
        '✗ The update server could not be reached. Check the internet connection and try again.',
        { exact: true },
      );
      await said.waitFor({ timeout: 30_000 });
      assert.equal(await other.getByText(/Network error|resolve|latest\.json/).count(), 0);
      await screenshots(other, 'e2e-about-unreachable');
    } catch (error) {
      error.message += `\n--- executable output ---\n${offline.output()}`;
      throw error;
    } finally {
      await own.close();
      await offline.stop();
    }
  });

  test('a newer version shows the banner and the badge, which lead to About', { skip }, () =>
    explain(async () => {
      publish('1.18.0', GOOD);
      await page.reload();
      const banner = page.getByText('A new version is available:');
      await banner.waitFor({ timeout: 20_000 });
      assert.match(await banner.innerText(), /v1\.18\.0/);
      const settings = page.getByTestId('sidebar').getByRole('button', { name: 'Settings', exact: true });
      assert.match(await settings.innerText(), /!/);
      await page.getByRole('button', { name: 'Update Now' }).click();
      await page.getByText('Application information and updates').waitFor();
      await page.screenshot({ path: path.join(OUT_DIR, 'e2e-about-banner.png') });
    }));

  test('a package-managed installation gets the manual download', { skip }, () =>
    explain(async () => {
      await page.route('**/ipc/get_installation_type', (route) =>
        route.fulfill({ status: 200, contentType: 'application/json', body: '"deb"' }),
      );
      try {
        await page.reload();
        await page.getByTestId('app-shell').waitFor({ timeout: 60_000 });
        await openAbout();
        await page.getByRole('button', { name: 'Check for Updates' }).click();
        await page.getByText('Update Available: v1.18.0').waitFor();
        await page.getByText('Auto-update is not available for DEB installations.', { exact: false }).waitFor();
        assert.equal(await page.getByRole('button', { name: 'Download & Install' }).count(), 0);
        const deb = page.getByRole('link', { name: 'Download .deb' });
        assert.match(await deb.getAttribute('href'), /\/v1\.18\.0\/Kestrelvane\.Browser_1\.18\.0_amd64\.deb$/);
        await page.getByText('sudo dpkg -i <file>.deb').waitFor();
      } finally {
        await page.unroute('**/ipc/get_installation_type');
      }
    }));

  test('a tampered package is refused and nothing changes', { skip }, () =>
    explain(async () => {
      const before = fs.statSync(exe);
      publish('1.18.0', TAMPERED);
      await page.reload();
      await page.getByTestId('app-shell').waitFor({ timeout: 60_000 });
      await openAbout();
      // By keyboard alone: Download & Install hands the focus to the progress while the package
      // arrives, which gives it back to Download & Install with the refusal.
      await page.getByRole('button', { name: 'Check for Updates' }).focus();
      await page.keyboard.press('Enter');
      const install = page.getByRole('button', { name: 'Download & Install' });
      await install.waitFor();
      await page.keyboard.press('Tab');
      await focusReaches(install);
      await page.keyboard.press('Enter');
      await focusReaches(page.getByRole('group', { name: 'Downloading update' }));
      await page.getByText('✗ The signature verification failed').waitFor({ timeout: 60_000 });
      await focusReaches(install);
      await screenshots(page, 'e2e-about-refused');
      const now = fs.statSync(exe);
      assert.equal(now.size, before.size);
      assert.equal(now.ino, before.ino);
      assert.deepEqual(fs.readdirSync(path.dirname(exe)), ['kestrelvane-browser']);
    }));

  test('a signed package downloads with progress, installs and restarts', { skip }, () =>
    explain(async () => {
      publish('1.18.0', GOOD);
      // By keyboard alone, the focus going from the progress to Restart Now.
      await page.getByRole('button', { name: 'Check for Updates' }).focus();
      await page.keyboard.press('Enter');
      await page.getByText('✗ The signature verification failed').waitFor({ state: 'detached' });
      await page.getByRole('button', { name: 'Download & Install' }).waitFor();
      await page.keyboard.press('Tab');
      await page.keyboard.press('Enter');
      const progress = page.getByText(/^\d+\.\d MB \/ \d+\.\d MB$/);
      await progress.waitFor();
      await focusReaches(page.getByRole('group', { name: 'Downloading update' }).filter({ has: progress }));
      // The live region tells the start, not the steps, and then the end.
      const news = (text) => page.getByRole('status').filter({ hasText: new RegExp(`^${text}$`) });
      await news('Downloading update').waitFor();
      await page.screenshot({ path: path.join(OUT_DIR, 'e2e-about-downloading.png') });
      assert.equal(await page.getByRole('button', { name: 'Check for Updates' }).count(), 0);
      await page.getByText('Update ready to install').waitFor({ timeout: 120_000 });
      await focusReaches(page.getByRole('button', { name: 'Restart Now' }));
      await news('Update downloaded').waitFor();
      assert.equal(fs.statSync(exe).size, fs.statSync(path.join(site(), GOOD)).size);
      assert.ok(fs.readFileSync(exe).equals(fs.readFileSync(path.join(site(), GOOD))));

      // The process starts again from the new file, on the same address; the session lives in
      // memory only, so it comes back signed out, and the page loads the new one's by itself.
      await page.keyboard.press('Enter');
      const deadline = Date.now() + 60_000;
      while ((app.output().match(/is serving on/g) ?? []).length < 2 && Date.now() < deadline)
        await new Promise((resolve) => setTimeout(resolve, 100));
      await page.getByTestId('login-screen').waitFor({ timeout: 60_000 });
      assert.match(app.output(), /\[updater\] installed version 1\.18\.0/);
    }));
});
