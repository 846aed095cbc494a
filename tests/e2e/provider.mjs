// Signing in for the browser end-to-end tests through the real test provider
// (tests/support/oidc) over HTTPS with a CA made for the run. In --serve mode "Sign in" makes
// the executable open the provider's address with $BROWSER, which here only writes it down; a
// second Chromium (the only one that accepts the test certificate) opens it, fills in the login
// form and follows the redirect to the loopback catcher. Each provider registers a callback port
// of its own, free when it started, and the executables it starts are given that port
// (KESTRELVANE_CALLBACK_PORT), so a program on the default port 8420 changes nothing.
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { APP_DB, OUT_DIR, freePort, launchBrowser, startBinary } from './harness.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const CHROMIUM = process.env.KV_E2E_CHROMIUM || '/usr/bin/chromium';
const PROVIDER_SERVER = fileURLToPath(new URL('../support/oidc/server.mjs', import.meta.url));
export const CLIENT_ID = 'kv-desktop';
export const CLAIMS_NAMESPACE = 'https://kestrelvane.test';

// A test CA and a server certificate for 127.0.0.1 signed by it, in `dir`.
export function makeCertificates(dir) {
  const openssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  fs.writeFileSync(
    path.join(dir, 'ext.cnf'),
    'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' +
      'keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n',
  );
  const at = (name) => path.join(dir, name);
  openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', at('ca.key'), '-out', at('ca.pem'),
    '-days', '1', '-subj', '/CN=Kestrelvane Test CA');
  openssl('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', at('server.key'), '-out', at('server.csr'),
    '-subj', '/CN=127.0.0.1');
  openssl('x509', '-req', '-in', at('server.csr'), '-CA', at('ca.pem'), '-CAkey', at('ca.key'),
    '-CAcreateserial', '-out', at('server.pem'), '-days', '1', '-extfile', at('ext.cnf'));
  return { ca: at('ca.pem'), cert: at('server.pem'), key: at('server.key') };
}

// A node server that prints "READY <port>" once it listens, on a free port; a port taken
// between choosing and listening gets another try.
export async function startReadyProcess(script, env, what) {
  let output = '';
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort();
    const child = spawn('node', [script], {
      env: { ...process.env, ...env, PORT: String(port) },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    output = '';
    const ready = await new Promise((resolve) => {
      const timer = setTimeout(() => resolve(false), 15_000);
      child.stdout.on('data', (chunk) => {
        output += chunk;
        if (/^READY \d+$/m.test(output)) {
          clearTimeout(timer);
          resolve(true);
        }
      });
      child.stderr.on('data', (chunk) => (output += chunk));
      child.once('exit', () => {
        clearTimeout(timer);
        resolve(false);
      });
    });
    if (ready) return { port, child };
    child.kill('SIGKILL');
  }
  throw new Error(`${what} did not start:\n${output}`);
}

// True when nothing listens on [::1]:`port` (or the machine has no IPv6 loopback).
function freeOnIpv6(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', (error) => resolve(error.code === 'EADDRNOTAVAIL' || error.code === 'EAFNOSUPPORT'));
    server.listen({ port, host: '::1', ipv6Only: true }, () => server.close(() => resolve(true)));
  });
}

// A port free on both loopback addresses, where the sign-in catcher listens.
async function freeCallbackPort() {
  for (let attempt = 0; attempt < 10; attempt++) {
    const port = await freePort();
    if (await freeOnIpv6(port)) return port;
  }
  throw new Error('no port free on both loopback addresses');
}

// The address of the sign-in catcher on `port`, as the provider redirects to it.
const callbackAddress = (port) => `http://localhost:${port}/auth/callback`;

// Resolves once `page` has loaded the catcher's answer at `callbackUrl`.
export const waitForCallback = (page, callbackUrl) =>
  page.waitForURL((url) => url.href.startsWith(`${callbackUrl}?`), { waitUntil: 'load' });

export function stopChild(child) {
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
}

async function waitForLine(file, timeoutMs) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    const text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
    const line = text.split('\n').find(Boolean);
    if (line) return line;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return null;
}

// The claims of a provider account with these names and roles.
export function accountClaims({ email, givenName, familyName, roles = [] }) {
  return {
    email,
    email_verified: true,
    given_name: givenName,
    family_name: familyName,
    [`${CLAIMS_NAMESPACE}/roles`]: roles,
    [`${CLAIMS_NAMESPACE}/metadata`]: {},
  };
}

// Runs SQL on the application database with psql; `vars` become psql variables (:'name'),
// so values are quoted by psql and never spliced into the text.
export function appSql(sql, vars = {}) {
  const args = [APP_DB, '-v', 'ON_ERROR_STOP=1', '-qAt'];
  for (const [name, value] of Object.entries(vars)) args.push('-v', `${name}=${value}`);
  return execFileSync('psql', args, { input: sql, encoding: 'utf8', stdio: ['pipe', 'pipe', 'pipe'] }).trim();
}

// The provider with its certificates and the browser that shows its pages; close() ends all.
// `certs` (from makeCertificates) shares a CA the caller owns; `appEnv` adds environment
// settings for startApp.
export async function startProvider({ certs: sharedCerts, accessTokenTtl = 120, appEnv = {} } = {}) {
  fs.mkdirSync(OUT_DIR, { recursive: true });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-e2e-provider-'));
  let child = null;
  let browser = null;
  try {
    const certs = sharedCerts ?? makeCertificates(dir);
    const ca = fs.readFileSync(certs.ca);
    const callbackPort = await freeCallbackPort();
    let port;
    ({ port, child } = await startReadyProcess(PROVIDER_SERVER, {
      TEST_ROUTES: '1',
      TLS_CERT: certs.cert,
      TLS_KEY: certs.key,
      CLIENT_ID,
      CLAIMS_NAMESPACE,
      ACCESS_TOKEN_TTL: String(accessTokenTtl),
      CALLBACK_PORT: String(callbackPort),
    }, 'the test provider'));
    const domain = `127.0.0.1:${port}`;
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      timeout: 30_000,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run'],
    });
    return providerHandle({ dir, certs, ca, port, domain, callbackPort, child, browser, appEnv });
  } catch (error) {
    await browser?.close().catch(() => {});
    if (child) stopChild(child);
    fs.rmSync(dir, { recursive: true, force: true });
    throw error;
  }
}

function providerHandle({ dir, certs, ca, port, domain, callbackPort, child, browser, appEnv }) {
  const callbackUrl = callbackAddress(callbackPort);
  // $BROWSER records the address it is asked to open and opens nothing.
  const opened = path.join(dir, 'opened.txt');
  const opener = path.join(dir, 'browser.sh');
  fs.writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o700 });

  // POST to the provider's test API, trusting only the test CA.
  const post = (target, body) =>
    new Promise((resolve, reject) => {
      const req = https.request(
        { host: '127.0.0.1', port, method: 'POST', path: target, ca, timeout: 10_000,
          headers: { 'Content-Type': 'application/json' } },
        (res) => {
          let text = '';
          res.on('data', (chunk) => (text += chunk));
          res.on('end', () => (res.statusCode === 200 ? resolve(text) : reject(new Error(`${target}: ${res.statusCode} ${text}`))));
        },
      );
      req.on('timeout', () => req.destroy(new Error(`${target} timed out`)));
      req.on('error', reject);
      req.end(JSON.stringify(body));
    });

  return {
    domain,
    // The one redirect address the provider accepts; the executables it starts catch it.
    callbackPort,
    callbackUrl,
    post,
    // A new account with a random password; gives {login, password}.
    async addAccount(login, claims) {
      const password = crypto.randomBytes(12).toString('hex');
      await post('/test/accounts', { login, password, claims });
      return { login, password };
    },
    // The executable (or `binary`) in --serve mode with this provider's settings and `env`;
    // `appDatabaseUrl` and `ready` as startBinary takes them.
    async startApp({ binary, env = {}, appDatabaseUrl = APP_DB, ready = true } = {}) {
      const settings = {
        BROWSER: opener,
        SSL_CERT_FILE: certs.ca,
        AUTH0_DOMAIN: domain,
        AUTH0_CLIENT_ID: CLIENT_ID,
        CLAIMS_NAMESPACE,
        AUTH0_AUDIENCE: undefined,
        KESTRELVANE_CALLBACK_PORT: String(callbackPort),
        ...appEnv,
        ...env,
      };
      const saved = {};
      for (const [key, value] of Object.entries(settings)) {
        saved[key] = process.env[key];
        if (value === undefined) delete process.env[key];
        else process.env[key] = value;
      }
      try {
        return await startBinary({ appDatabaseUrl, binary, ready });
      } finally {
        for (const [key, value] of Object.entries(saved)) {
          if (value === undefined) delete process.env[key];
          else process.env[key] = value;
        }
      }
    },
    // From the sign-in screen of `page` through the provider's login page to the app shell.
    async signIn(page, { login, password }) {
      await page.getByTestId('login-screen').waitFor({ timeout: 90_000 });
      // An executable started before may hold the catcher's port for a moment: then the
      // sign-in fails at once with its text and is tried again.
      let url = null;
      for (let attempt = 0; attempt < 10 && !url; attempt++) {
        fs.rmSync(opened, { force: true });
        await page.getByRole('button', { name: 'Sign in' }).click();
        const busy = page.getByRole('alert').filter({ hasText: `port ${callbackPort} on` });
        url = await Promise.race([
          waitForLine(opened, 15_000),
          busy.waitFor({ timeout: 15_000 }).then(() => null, () => null),
        ]);
        if (!url) await page.waitForTimeout(1_000);
      }
      assert.ok(url, 'the sign-in page was not opened');
      assert.ok(url.startsWith(`https://${domain}/authorize?`), `opened ${url}`);

      const context = await browser.newContext({ ignoreHTTPSErrors: true });
      try {
        const providerPage = await context.newPage();
        providerPage.setDefaultTimeout(30_000);
        await providerPage.goto(url);
        await providerPage.locator('#login').fill(login);
        await providerPage.locator('#password').fill(password);
        await Promise.all([
          waitForCallback(providerPage, callbackUrl),
          providerPage.locator('#submit').click(),
        ]);
        assert.match(await providerPage.locator('body').innerText(), /Sign-in received/);
      } finally {
        await context.close().catch(() => {});
      }
      await page.getByTestId('app-shell').waitFor({ timeout: 60_000 });
    },
    async close() {
      await browser.close().catch(() => {});
      stopChild(child);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The provider, the executable and a page of a fresh test browser signed in as a new account
// `${prefix}-<random>` with these names and roles. `beforeOpen(page)` runs before the app's
// address is opened; `env` is added to the executable's environment. Gives {provider, browser, app, page, email, explain, close}: explain(run)
// runs a test body and adds the executable's output to its failure; close() ends all.
export async function startSignedIn(prefix, { givenName, familyName, roles = [] }, { beforeOpen, env } = {}) {
  const parts = {};
  const close = async () => {
    await parts.page?.close().catch(() => {});
    await parts.app?.stop();
    await parts.browser?.close();
    await parts.provider?.close();
  };
  try {
    parts.provider = await startProvider();
    parts.browser = await launchBrowser();
    const login = `${prefix}-${crypto.randomBytes(4).toString('hex')}`;
    parts.email = `${login}@example.com`;
    const account = await parts.provider.addAccount(
      login,
      accountClaims({ email: parts.email, givenName, familyName, roles }),
    );
    parts.app = await parts.provider.startApp({ env });
    parts.page = await parts.browser.context.newPage();
    await beforeOpen?.(parts.page);
    await parts.page.goto(parts.app.url);
    await parts.provider.signIn(parts.page, account);
  } catch (error) {
    await close();
    throw error;
  }
  const explain = (run) => withAppOutput(parts.app, run);
  return { ...parts, explain, close };
}

// Runs `body`; a failure's message gets the executable's output appended.
export async function withAppOutput(app, body) {
  try {
    await body();
  } catch (error) {
    error.message += `\n--- executable output ---\n${app.output()}`;
    throw error;
  }
}
