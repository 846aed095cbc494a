// Browser end-to-end test of the start-up gate against the real executable in `--serve` mode.
// Needs KV_BINARY (the built executable) and KV_E2E_APP_DATABASE_URL / KV_E2E_LEADS_DATABASE_URL
// (reachable databases); skips with a message when any is unset. Screenshots go to
// KV_E2E_OUT_DIR, else next to the executable. Run: npm run e2e (in ui/).
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const CHROMIUM = process.env.KV_E2E_CHROMIUM || '/usr/bin/chromium';
const BINARY = process.env.KV_BINARY;
const APP_DB = process.env.KV_E2E_APP_DATABASE_URL;
const LEADS_DB = process.env.KV_E2E_LEADS_DATABASE_URL;
const OUT_DIR = process.env.KV_E2E_OUT_DIR || (BINARY ? path.dirname(path.resolve(BINARY)) : os.tmpdir());

const missing = [
  !BINARY && 'KV_BINARY',
  !APP_DB && 'KV_E2E_APP_DATABASE_URL',
  !LEADS_DB && 'KV_E2E_LEADS_DATABASE_URL',
].filter(Boolean);
const skip = missing.length ? `e2e skipped: set ${missing.join(', ')}` : false;
if (skip) console.log(`# ${skip}`);

// Nothing here may hang: the whole run ends after four minutes whatever happens.
const running = new Set();
const watchdog = setTimeout(() => {
  console.error('e2e: overall time limit reached');
  for (const child of running) child.kill('SIGKILL');
  process.exit(1);
}, 240_000);
watchdog.unref();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts `$KV_BINARY --serve` and resolves once it prints the address it serves on.
async function startBinary({ appDatabaseUrl }) {
  const port = await freePort();
  const token = crypto.randomBytes(24).toString('hex');
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-e2e-home-'));
  const child = spawn(BINARY, ['--serve'], {
    env: {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CONFIG_HOME: path.join(home, 'config'),
      KESTRELVANE_PORT: String(port),
      KESTRELVANE_HOST_TOKEN: token,
      APP_DATABASE_URL: appDatabaseUrl,
      LEADS_DATABASE_URL: LEADS_DB,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  running.add(child);
  let output = '';
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  exited.then(() => running.delete(child));

  const served = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no serving line within 30 s; output:\n${output}`)), 30_000);
    const onData = (chunk) => {
      output += chunk;
      const match = output.match(/^Kestrelvane Browser is serving on (http:\/\/127\.0\.0\.1:(\d+)\/\?token=(\S+))$/m);
      if (match) {
        clearTimeout(timer);
        resolve({ url: match[1], port: Number(match[2]), token: match[3] });
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', (chunk) => (output += chunk));
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`the executable ended (code ${code}, signal ${signal}) before serving; output:\n${output}`));
    });
  });
  assert.equal(served.port, port, 'serves on KESTRELVANE_PORT');
  assert.equal(served.token, token, 'uses KESTRELVANE_HOST_TOKEN');

  return {
    ...served,
    output: () => output,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
        await exited;
        clearTimeout(timer);
      }
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-e2e-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    timeout: 30_000,
    viewport: { width: 1400, height: 900 },
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  context.setDefaultTimeout(30_000);
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// One raw HTTP request, so that Host, Origin and Cookie are exactly what the test says.
function request(port, { method = 'GET', path: target = '/', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers, timeout: 10_000 }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => (text += chunk));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on('timeout', () => req.destroy(new Error(`${method} ${target} timed out`)));
    req.on('error', reject);
    req.end(body);
  });
}

// A fetch from inside a page; reports a thrown error instead of failing the evaluation.
function fetchFrom(page, url) {
  return page.evaluate(async (target) => {
    try {
      const response = await fetch(target, { method: 'POST', body: '{}', credentials: 'include' });
      return { status: response.status, body: await response.text() };
    } catch (error) {
      return { error: String(error) };
    }
  }, url);
}

// The address of a closed port: nothing listens there once freePort has returned.
async function unreachableDatabaseUrl() {
  const port = await freePort();
  try {
    const url = new URL(APP_DB);
    url.hostname = '127.0.0.1';
    url.port = String(port);
    return url.toString();
  } catch {
    return `postgresql://kestrelvane@127.0.0.1:${port}/kestrelvane`;
  }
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
      await page.getByTestId('app-ready').waitFor({ timeout: 90_000 });
      assert.equal(await page.getByTestId('app-ready').textContent(), 'Kestrelvane Browser is ready');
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
      assert.equal(await page.getByTestId('app-ready').count(), 0);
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
