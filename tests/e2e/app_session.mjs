// A signed-in application for the browser journeys: one test CA for the run, the real test
// provider (tests/support/oidc) and, on request, the test SMTP server (tests/support/smtp),
// both over TLS with that CA; the executable in --serve mode with the provider's settings; and
// signing in an identity through the provider's real login page in a separate Chromium.
// The leads catalogue is seeded once when KV_E2E_LEADS_OWNER_DATABASE_URL is given.
// Sign-ins use the callback port 8420, so only one runs at a time.
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { APP_DB, freePort, skip as harnessSkip, startBinary } from './harness.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const CHROMIUM = process.env.KV_E2E_CHROMIUM || '/usr/bin/chromium';
const ROOT = fileURLToPath(new URL('../../', import.meta.url));
const PROVIDER_SERVER = path.join(ROOT, 'tests/support/oidc/server.mjs');
const SMTP_SERVER = path.join(ROOT, 'tests/support/smtp/server.mjs');
const CLIENT_ID = 'kv-desktop';
const CLAIMS_NAMESPACE = 'https://kestrelvane.test';
export const LEADS_DB = process.env.KV_E2E_LEADS_DATABASE_URL;
// Where the links of invitation mails point.
export const INVITE_BASE_URL = 'https://app.kestrelvane.test';
const LEADS_OWNER_DB = process.env.KV_E2E_LEADS_OWNER_DATABASE_URL;

// Runs SQL with psql; `vars` become psql variables (:'name'), quoted by psql, never spliced.
export function sql(url, text, vars = {}) {
  const args = [url, '-X', '-v', 'ON_ERROR_STOP=1', '-qAt'];
  for (const [name, value] of Object.entries(vars)) args.push('-v', `${name}=${value}`);
  try {
    return execFileSync('psql', args, { input: text, encoding: 'utf8', stdio: ['pipe', 'pipe', 'pipe'] }).trim();
  } catch (error) {
    // Only psql's own text: the command line holds the database password.
    throw new Error(`psql failed: ${String(error.stderr || '').trim() || `exit ${error.status}`}\n${text}`);
  }
}
export const appSql = (text, vars) => sql(APP_DB, text, vars);
export const leadsSql = (text, vars) => sql(LEADS_DB, text, vars);

// The synthetic catalogue, made once per run when the owner URL is known; without any leads the
// journeys are skipped with the reason.
function catalogueReady() {
  if (harnessSkip) return harnessSkip;
  try {
    if (LEADS_OWNER_DB) {
      execFileSync('bash', [path.join(ROOT, 'scripts/seed-catalogue.sh')], {
        env: { ...process.env, LEADS_OWNER_DATABASE_URL: LEADS_OWNER_DB },
        stdio: ['ignore', 'ignore', 'pipe'],
      });
    }
    const count = Number(leadsSql("SELECT count(*) FROM leads WHERE phase1_status = 'complete'"));
    return count > 0 ? false : 'e2e skipped: the leads catalogue is empty (set KV_E2E_LEADS_OWNER_DATABASE_URL)';
  } catch (error) {
    return `e2e skipped: no leads catalogue (${String(error.stderr || error.message).trim().split('\n')[0]})`;
  }
}
export const skip = catalogueReady();
if (skip && !harnessSkip) console.log(`# ${skip}`);

// A test CA and one server certificate for 127.0.0.1 signed by it, in `dir`.
function makeCertificates(dir) {
  const openssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const at = (name) => path.join(dir, name);
  fs.writeFileSync(
    at('ext.cnf'),
    'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' +
      'keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n',
  );
  openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', at('ca.key'), '-out', at('ca.pem'),
    '-days', '1', '-subj', '/CN=Kestrelvane Journeys Test CA');
  openssl('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', at('server.key'), '-out', at('server.csr'),
    '-subj', '/CN=127.0.0.1');
  openssl('x509', '-req', '-in', at('server.csr'), '-CA', at('ca.pem'), '-CAkey', at('ca.key'),
    '-CAcreateserial', '-out', at('server.pem'), '-days', '1', '-extfile', at('ext.cnf'));
  return { ca: at('ca.pem'), cert: at('server.pem'), key: at('server.key') };
}

// A node server that prints "READY <port>" once it listens; a port taken in between gets
// another try.
async function startReadyProcess(script, env, what) {
  let output = '';
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort();
    const child = spawn('node', [script], { env: { ...process.env, ...env, PORT: String(port) }, stdio: ['ignore', 'pipe', 'pipe'] });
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
    if (ready) return { port, child, output: () => output };
    child.kill('SIGKILL');
  }
  throw new Error(`${what} did not start:\n${output}`);
}

function stopChild(child) {
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
}

async function waitForLine(file, timeoutMs) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    const line = (fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '').split('\n').find(Boolean);
    if (line) return line;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return null;
}

// Polls `probe` until it gives a truthy value; that value, or the last one after the time.
export async function eventually(probe, timeoutMs = 15_000) {
  const end = Date.now() + timeoutMs;
  let value = await probe();
  while (!value && Date.now() < end) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    value = await probe();
  }
  return value;
}

// A fresh identity: login, e-mail and names unique to this run.
export function identity(name, { givenName, familyName, roles = [] } = {}) {
  const tag = crypto.randomBytes(4).toString('hex');
  const login = `${name}-${tag}`;
  return {
    login,
    email: `${login}@example.com`,
    givenName: givenName ?? name[0].toUpperCase() + name.slice(1),
    familyName: familyName ?? 'Tester',
    roles,
  };
}

// The provider, the CA and (on request) the SMTP server; close() ends all of them.
export async function startSession({ smtp = false } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-e2e-session-'));
  const certs = makeCertificates(dir);
  const ca = fs.readFileSync(certs.ca);
  const children = [];
  const browsers = [];
  try {
    const provider = await startReadyProcess(PROVIDER_SERVER, {
      TLS_CERT: certs.cert,
      TLS_KEY: certs.key,
      CLIENT_ID,
      CLAIMS_NAMESPACE,
      ACCESS_TOKEN_TTL: '1800',
    }, 'the test provider');
    children.push(provider.child);
    const domain = `127.0.0.1:${provider.port}`;

    let mail = null;
    if (smtp) {
      const messages = path.join(dir, 'messages.jsonl');
      const login = { user: 'kv-mailer', pass: crypto.randomBytes(12).toString('hex') };
      const server = await startReadyProcess(SMTP_SERVER, {
        TLS_CERT: certs.cert,
        TLS_KEY: certs.key,
        SMTP_USER: login.user,
        SMTP_PASS: login.pass,
        MESSAGES: messages,
      }, 'the test SMTP server');
      children.push(server.child);
      mail = {
        host: '127.0.0.1',
        port: server.port,
        ...login,
        // The messages the server accepted, oldest first.
        messages: () =>
          (fs.existsSync(messages) ? fs.readFileSync(messages, 'utf8') : '').split('\n').filter(Boolean).map((l) => JSON.parse(l)),
      };
    }

    const loginBrowser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      timeout: 30_000,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run'],
    });
    browsers.push(loginBrowser);

    // $BROWSER records the address it is asked to open and opens nothing.
    const opened = path.join(dir, 'opened.txt');
    const opener = path.join(dir, 'browser.sh');
    fs.writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o700 });
    const masterKey = crypto.randomBytes(32).toString('base64');

    const post = (target, body) =>
      new Promise((resolve, reject) => {
        const req = https.request(
          { host: '127.0.0.1', port: provider.port, method: 'POST', path: target, ca, timeout: 10_000,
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
      mail,
      // Makes the provider account of an identity (see `identity`); gives {login, password}.
      async addAccount(who) {
        const password = crypto.randomBytes(12).toString('hex');
        const claims = {
          email: who.email,
          email_verified: true,
          given_name: who.givenName,
          family_name: who.familyName,
          [`${CLAIMS_NAMESPACE}/roles`]: who.roles,
          [`${CLAIMS_NAMESPACE}/metadata`]: {},
        };
        await post('/test/accounts', { login: who.login, password, claims });
        return { login: who.login, password };
      },
      // The executable in --serve mode against this provider, trusting the run's CA.
      async startApp() {
        const settings = {
          BROWSER: opener,
          SSL_CERT_FILE: certs.ca,
          AUTH0_DOMAIN: domain,
          AUTH0_CLIENT_ID: CLIENT_ID,
          CLAIMS_NAMESPACE,
          AUTH0_AUDIENCE: undefined,
          MASTER_ENCRYPTION_KEY: masterKey,
          INVITE_BASE_URL,
        };
        const saved = {};
        for (const [key, value] of Object.entries(settings)) {
          saved[key] = process.env[key];
          if (value === undefined) delete process.env[key];
          else process.env[key] = value;
        }
        try {
          return await startBinary({ appDatabaseUrl: APP_DB });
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
        // Another test may hold the callback port for a moment: the sign-in then fails at once
        // with its text and is tried again.
        let url = null;
        for (let attempt = 0; attempt < 10 && !url; attempt++) {
          fs.rmSync(opened, { force: true });
          await page.getByRole('button', { name: 'Sign in' }).click();
          const busy = page.getByRole('alert').filter({ hasText: /8420.*not free/ });
          url = await Promise.race([
            waitForLine(opened, 15_000),
            busy.waitFor({ timeout: 15_000 }).then(() => null, () => null),
          ]);
          if (!url) await page.waitForTimeout(1_000);
        }
        assert.ok(url?.startsWith(`https://${domain}/authorize?`), `the sign-in page was not opened (${url})`);
        const context = await loginBrowser.newContext({ ignoreHTTPSErrors: true });
        try {
          const loginPage = await context.newPage();
          loginPage.setDefaultTimeout(30_000);
          await loginPage.goto(url);
          await loginPage.locator('#login').fill(login);
          await loginPage.locator('#password').fill(password);
          await Promise.all([
            loginPage.waitForURL(/^http:\/\/localhost:8420\/auth\/callback\?/, { waitUntil: 'load' }),
            loginPage.locator('#submit').click(),
          ]);
        } finally {
          await context.close().catch(() => {});
        }
        await page.getByTestId('app-shell').waitFor({ timeout: 60_000 });
      },
      async close() {
        for (const browser of browsers) await browser.close().catch(() => {});
        for (const child of children) stopChild(child);
        fs.rmSync(dir, { recursive: true, force: true });
      },
    };
  } catch (error) {
    for (const browser of browsers) await browser.close().catch(() => {});
    for (const child of children) stopChild(child);
    fs.rmSync(dir, { recursive: true, force: true });
    throw error;
  }
}

// Opens a screen through the sidebar entry with this label.
export async function openView(page, label) {
  await page.getByTestId('sidebar').getByRole('button', { name: label, exact: true }).click();
}

// The application database's id of the signed-in identity's user and tenant.
export function localUser(login) {
  const row = appSql(
    "SELECT u.id || '|' || u.tenant_id FROM zitadel_mappings m JOIN users u ON u.id = m.local_id " +
      "WHERE m.zitadel_id = :'sub' AND m.entity_type = 'user'",
    { sub: login },
  );
  const [userId, tenantId] = row.split('|');
  return { userId, tenantId };
}

// Shows the Lead Explorer with every filing date ("All Time"), advanced filters left open.
export async function explorerAllTime(page) {
  await openView(page, 'Lead Explorer');
  const sidebar = page.getByTestId('filter-sidebar');
  await sidebar.getByRole('button', { name: 'Show Advanced Filters' }).click();
  await sidebar.getByRole('button', { name: 'All Time' }).click();
}

// A screenshot of the page in the light and the dark appearance (theme "system" follows the
// colour scheme), written as `${name}-light.png` and `${name}-dark.png` into `dir`.
export async function screenshotThemes(page, dir, name) {
  fs.mkdirSync(dir, { recursive: true });
  const files = [];
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.waitForFunction((dark) => document.documentElement.classList.contains('dark') === dark, scheme === 'dark');
    await page.waitForTimeout(300);
    const file = path.join(dir, `${name}-${scheme}.png`);
    await page.screenshot({ path: file });
    files.push(file);
  }
  await page.emulateMedia({ colorScheme: 'light' });
  return files;
}

// Opens Settings on the tab with this label.
export async function openSettingsTab(page, label) {
  await openView(page, 'Settings');
  await page.getByRole('navigation', { name: 'Settings tabs' }).getByRole('button', { name: label }).click();
}

// Saves the organisation's e-mail settings for the run's SMTP server (Custom SMTP, STARTTLS)
// through the Integrations tab.
export async function configureSmtp(page, mail, fromEmail, fromName) {
  await openSettingsTab(page, 'Integrations');
  await page.getByRole('button', { name: /Custom SMTP/ }).click();
  await page.getByRole('switch', { name: 'Enable Email Integration' }).click();
  await page.locator('#email-smtp_host').fill(mail.host);
  await page.locator('#email-smtp_port').fill(String(mail.port));
  await page.locator('#email-smtp_username').fill(mail.user);
  await page.locator('#email-smtp_password').fill(mail.pass);
  await page.locator('#email-from_email').fill(fromEmail);
  await page.locator('#email-from_name').fill(fromName);
  await page.getByRole('button', { name: 'Save Settings' }).click();
  await page.getByText('Settings saved successfully!').waitFor();
}
