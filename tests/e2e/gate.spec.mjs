// Browser end-to-end test of the start-up gate against the real executable in `--serve` mode.
// Run: npm run e2e (in ui/); see harness.mjs for what it needs.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  APP_DB,
  OUT_DIR,
  databaseRelay,
  fetchFrom,
  launchBrowser,
  request,
  skip,
  startBinary,
  unreachableDatabaseUrl,
} from './harness.mjs';

// A session of its own holding `table` of the database locked until release(): a start that
// reads it waits, its socket open and nothing answered.
async function lockTable(databaseUrl, table) {
  const psql = spawn('psql', [databaseUrl, '-X', '-qAt', '-v', 'ON_ERROR_STOP=1'], { stdio: ['pipe', 'pipe', 'pipe'] });
  let output = '';
  psql.stdout.on('data', (chunk) => (output += chunk));
  psql.stderr.on('data', (chunk) => (output += chunk));
  const exited = new Promise((resolve) => psql.once('exit', resolve));
  psql.stdin.write(`BEGIN; LOCK TABLE ${table} IN ACCESS EXCLUSIVE MODE; SELECT 'locked';\n`);
  for (let i = 0; i < 200 && !/^locked$/m.test(output) && psql.exitCode === null; i++) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  const release = async () => {
    if (psql.exitCode !== null) return;
    psql.stdin.end('COMMIT;\n');
    const timer = setTimeout(() => psql.kill('SIGKILL'), 5_000);
    await exited;
    clearTimeout(timer);
  };
  if (!/^locked$/m.test(output)) {
    await release();
    throw new Error(`could not lock ${table}: ${output}`);
  }
  return { release };
}

// What holds the focus: its role or tag, its text, and whether the sign-in screen holds it.
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return {
      control: el?.matches('button, a[href], input, select, textarea') ?? false,
      text: (el?.textContent ?? '').trim(),
      inSignIn: !!el?.closest('[data-testid="login-screen"]'),
      body: el === document.body,
    };
  });

describe('start-up gate', { timeout: 400_000 }, () => {
  let browser;
  before(async () => {
    if (skip) return;
    fs.mkdirSync(OUT_DIR, { recursive: true });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test('opens on a working back end, and the host refuses foreign callers', { skip, timeout: 120_000 }, async () => {
    const app = await startBinary({ appDatabaseUrl: APP_DB });
    try {
      const page = await browser.context.newPage();
      await page.goto(app.url);
      assert.equal(new URL(page.url()).search, '', 'the token is dropped from the address');
      // Behind an open gate the session check runs; with nobody signed in the sign-in screen shows.
      await page.getByTestId('login-screen').waitFor({ timeout: 90_000 });
      await page.screenshot({ path: path.join(OUT_DIR, 'e2e-gate-ready.png') });

      // The page's own origin reaches commands; an unknown one is rejected with its text.
      const own = `http://127.0.0.1:${app.port}`;
      const status = await fetchFrom(page, `${own}/ipc/get_backend_status`);
      assert.equal(status.status, 200);
      assert.equal(JSON.parse(status.body).status, 'ready');
      const unknown = await fetchFrom(page, `${own}/ipc/no_such_command`);
      assert.equal(unknown.status, 400);
      assert.match(JSON.parse(unknown.body), /no_such_command/);

      // Pages of other origins get no result: about:blank, a data: page, another local server.
      const other = http.createServer((req, res) => res.end('<!doctype html><p>elsewhere</p>'));
      await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
      try {
        const foreign = await browser.context.newPage();
        for (const origin of ['about:blank', 'data:text/html,<p>elsewhere</p>', `http://127.0.0.1:${other.address().port}/`]) {
          await foreign.goto(origin);
          const result = await fetchFrom(foreign, `${own}/ipc/get_backend_status`);
          assert.ok(result.error || result.status !== 200, `${origin} got ${JSON.stringify(result)}`);
          assert.doesNotMatch(result.body ?? '', /"status"/, `${origin} read a result`);
        }
        await foreign.close();
      } finally {
        other.close();
      }

      // The host itself, not only the browser's CORS rules, refuses them.
      const login = await request(app.port, { path: `/?token=${app.token}`, headers: { Host: `127.0.0.1:${app.port}` } });
      assert.ok(login.status >= 300 && login.status < 400, `login answered ${login.status}`);
      const cookie = [login.headers['set-cookie']].flat()[0].split(';')[0];
      assert.match([login.headers['set-cookie']].flat()[0], /HttpOnly/i);
      const ipc = (headers) =>
        request(app.port, {
          method: 'POST',
          path: '/ipc/get_backend_status',
          headers: { Host: `127.0.0.1:${app.port}`, 'Content-Type': 'application/json', ...headers },
          body: '{}',
        });
      const cases = [
        { name: 'own origin with the cookie', headers: { Cookie: cookie, Origin: own }, status: 200 },
        { name: 'no cookie', headers: {}, status: 401 },
        { name: 'another local origin', headers: { Cookie: cookie, Origin: `http://127.0.0.1:${app.port + 1}` }, status: 403 },
        { name: 'an opaque origin', headers: { Cookie: cookie, Origin: 'null' }, status: 403 },
        { name: 'a foreign host name', headers: { Cookie: cookie, Host: `attacker.example:${app.port}` }, status: 403 },
      ];
      for (const c of cases) {
        const answer = await ipc(c.headers);
        assert.equal(answer.status, c.status, `${c.name}: ${answer.status} ${answer.body}`);
      }
      const wrongToken = await request(app.port, { path: '/?token=wrong', headers: { Host: `127.0.0.1:${app.port}` } });
      assert.equal(wrongToken.status, 401);
      await page.close();
    } catch (error) {
      error.message += `\n--- executable output ---\n${app.output()}`;
      throw error;
    } finally {
      await app.stop();
    }
  });

  test('Retry waits for the restarted back end and moves on without a reload', { skip, timeout: 150_000 }, async () => {
    const relay = await databaseRelay(APP_DB);
    const app = await startBinary({ appDatabaseUrl: relay.url, ready: false });
    try {
      const page = await browser.context.newPage();
      await page.goto(app.url);
      const heading = page.getByRole('heading', { name: 'Startup failed' });
      await heading.waitFor({ timeout: 90_000 });
      // Survives only as long as the page is not loaded again.
      await page.evaluate(() => (window.kvSamePage = true));
      const retryEnabled = () =>
        page.waitForFunction(
          () =>
            [...document.querySelectorAll('button')].some(
              (b) => b.textContent === 'Retry' && b.getAttribute('aria-disabled') !== 'true',
            ),
          null,
          { timeout: 60_000 },
        );
      // How many starts printed their address, once `count` did or 10 s passed.
      const serving = async (count) => {
        const starts = () => app.output().match(/^Kestrelvane Browser is serving on /gm)?.length ?? 0;
        for (let i = 0; i < 100 && starts() < count; i++) await new Promise((resolve) => setTimeout(resolve, 100));
        return starts();
      };

      // The database still down: Retry from the keyboard; the new start's failure, with Retry
      // usable again and holding the focus.
      await page.keyboard.press('Tab');
      assert.deepEqual(await focused(page), { control: true, text: 'Retry', inSignIn: false, body: false });
      await page.keyboard.press('Enter');
      assert.equal((await focused(page)).body, false, 'the focus did not fall to the page body');
      await retryEnabled();
      assert.equal(await serving(2), 2, `the process restarted once; output:\n${app.output()}`);
      assert.ok(await heading.isVisible());
      assert.equal((await focused(page)).text, 'Retry', 'the new failure\'s Retry holds the focus');

      // The database back: the next Retry, Enter alone, reaches the sign-in screen and its first control.
      relay.open();
      await page.keyboard.press('Enter');
      await page.getByTestId('login-screen').waitFor({ timeout: 60_000 });
      assert.equal(await serving(3), 3);
      assert.equal(await page.evaluate(() => window.kvSamePage), true, 'the page was not reloaded');
      await page.waitForFunction(() => document.activeElement !== document.body, null, { timeout: 10_000 });
      const signIn = await focused(page);
      assert.ok(signIn.control && signIn.inSignIn, `focus after the gate opened: ${JSON.stringify(signIn)}`);
      await page.screenshot({ path: path.join(OUT_DIR, 'e2e-gate-retried.png') });
      await page.close();
    } catch (error) {
      error.message += `\n--- executable output ---\n${app.output()}`;
      throw error;
    } finally {
      await app.stop();
      relay.close();
    }
  });

  // The start stalls inside the schema set-up (the version table held locked by another
  // session): the status stays "initializing", and after the gate's bound the page says what it
  // waits for and offers Retry; Retry from the keyboard restarts the process and the page waits
  // for the new start, which opens once the lock is gone.
  test('a start that has not ended within its bound offers Retry', { skip, timeout: 200_000 }, async () => {
    const lock = await lockTable(APP_DB, 'schema_metadata');
    let app;
    try {
      app = await startBinary({ appDatabaseUrl: APP_DB, ready: false });
      const page = await browser.context.newPage();
      await page.goto(app.url);
      await page.getByText('Starting Kestrelvane…').waitFor({ timeout: 30_000 });
      await page.evaluate(() => (window.kvSamePage = true));
      const overdue = page.getByText('The start has not finished connecting to the databases.');
      await overdue.waitFor({ timeout: 100_000 });
      assert.equal(await page.getByRole('heading', { name: 'Startup failed' }).count(), 0);
      const status = await fetchFrom(page, `http://127.0.0.1:${app.port}/ipc/get_backend_status`);
      assert.equal(JSON.parse(status.body).status, 'initializing');
      for (const [width, height] of [[1400, 900], [1024, 768]]) {
        await page.setViewportSize({ width, height });
        await page.screenshot({ path: path.join(OUT_DIR, `e2e-gate-overdue-${width}.png`) });
      }

      await page.keyboard.press('Tab');
      assert.deepEqual(await focused(page), { control: true, text: 'Retry', inSignIn: false, body: false });
      await page.keyboard.press('Enter');
      // The new start waits behind the same lock: the page waits with it, its bound begun again.
      await overdue.waitFor({ state: 'detached', timeout: 30_000 });
      for (let i = 0; i < 100 && !/serving on [^]*serving on /.test(app.output()); i++) {
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      assert.match(app.output(), /serving on [^]*serving on /, 'the process restarted');
      assert.ok(await page.getByText('Starting Kestrelvane…').isVisible());
      assert.equal((await focused(page)).body, false, 'the focus did not fall to the page body');

      await lock.release();
      await page.getByTestId('login-screen').waitFor({ timeout: 60_000 });
      assert.equal(await page.evaluate(() => window.kvSamePage), true, 'the page was not reloaded');
      await page.close();
    } catch (error) {
      if (app) error.message += `\n--- executable output ---\n${app.output()}`;
      throw error;
    } finally {
      await lock.release();
      await app?.stop();
    }
  });

  test('shows the failure screen when the database cannot be reached', { skip, timeout: 120_000 }, async () => {
    const app = await startBinary({ appDatabaseUrl: await unreachableDatabaseUrl(), ready: false });
    try {
      const page = await browser.context.newPage();
      await page.goto(app.url);
      const heading = page.getByRole('heading', { name: 'Startup failed' });
      await heading.waitFor({ timeout: 90_000 });
      const text = (await heading.locator('xpath=following-sibling::p[1]').textContent()).trim();
      assert.notEqual(text, '', 'a failure text is shown');
      assert.match(text, /connect|refused|database|unavailable/i, `failure text: ${text}`);
      assert.ok(await page.getByRole('button', { name: 'Retry' }).isVisible());
      assert.equal(await page.getByTestId('login-screen').count(), 0);
      await page.screenshot({ path: path.join(OUT_DIR, 'e2e-gate-failed.png') });
      await page.close();
    } catch (error) {
      error.message += `\n--- executable output ---\n${app.output()}`;
      throw error;
    } finally {
      await app.stop();
    }
  });
});
