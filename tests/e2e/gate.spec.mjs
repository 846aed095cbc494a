// Browser end-to-end test of the start-up gate against the real executable in `--serve` mode.
// Run: npm run e2e (in ui/); see harness.mjs for what it needs.
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  APP_DB,
  OUT_DIR,
  fetchFrom,
  launchBrowser,
  request,
  skip,
  startBinary,
  unreachableDatabaseUrl,
} from './harness.mjs';

// A loopback relay in front of the application database that drops every connection until
// opened, then forwards to the real server.
async function databaseRelay(databaseUrl) {
  const target = new URL(databaseUrl);
  let forwarding = false;
  const sockets = new Set();
  const track = (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => socket.destroy());
  };
  const server = net.createServer((client) => {
    track(client);
    if (!forwarding) return client.destroy();
    const upstream = net.connect(Number(target.port || 5432), target.hostname);
    track(upstream);
    client.pipe(upstream);
    upstream.pipe(client);
    client.on('close', () => upstream.destroy());
    upstream.on('close', () => client.destroy());
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = new URL(databaseUrl);
  url.hostname = '127.0.0.1';
  url.port = String(server.address().port);
  return {
    url: url.toString(),
    open: () => (forwarding = true),
    close: () => {
      for (const socket of sockets) socket.destroy();
      server.close();
    },
  };
}

describe('start-up gate', { timeout: 200_000 }, () => {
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
    const app = await startBinary({ appDatabaseUrl: relay.url });
    try {
      const page = await browser.context.newPage();
      await page.goto(app.url);
      const heading = page.getByRole('heading', { name: 'Startup failed' });
      await heading.waitFor({ timeout: 90_000 });
      // Survives only as long as the page is not loaded again.
      await page.evaluate(() => (window.kvSamePage = true));
      const retry = page.getByRole('button', { name: 'Retry' });
      const retryEnabled = () =>
        page.waitForFunction(
          () => [...document.querySelectorAll('button')].some((b) => b.textContent === 'Retry' && !b.disabled),
          null,
          { timeout: 60_000 },
        );
      // How many starts printed their address, once `count` did or 10 s passed.
      const serving = async (count) => {
        const starts = () => app.output().match(/^Kestrelvane Browser is serving on /gm)?.length ?? 0;
        for (let i = 0; i < 100 && starts() < count; i++) await new Promise((resolve) => setTimeout(resolve, 100));
        return starts();
      };

      // The database still down: the new start's failure, with Retry usable again.
      await retry.click();
      await retryEnabled();
      assert.equal(await serving(2), 2, `the process restarted once; output:\n${app.output()}`);
      assert.ok(await heading.isVisible());

      // The database back: the next Retry reaches the sign-in screen.
      relay.open();
      await retry.click();
      await page.getByTestId('login-screen').waitFor({ timeout: 60_000 });
      assert.equal(await serving(3), 3);
      assert.equal(await page.evaluate(() => window.kvSamePage), true, 'the page was not reloaded');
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

  test('shows the failure screen when the database cannot be reached', { skip, timeout: 120_000 }, async () => {
    const app = await startBinary({ appDatabaseUrl: await unreachableDatabaseUrl() });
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
