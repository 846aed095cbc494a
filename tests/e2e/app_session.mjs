// A signed-in application for the browser journeys: one test CA for the run, the real test
// provider (tests/support/oidc) and, on request, the test SMTP server (tests/support/smtp),
// both over TLS with that CA; the executable in --serve mode with the provider's settings; and
// signing in an identity through the provider's real login page in a separate Chromium.
// The leads catalogue is seeded once when KV_E2E_LEADS_OWNER_DATABASE_URL is given.
// Each session's sign-ins use the callback port its provider registered (see provider.mjs).
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { APP_DB, launchBrowser, skip as harnessSkip } from './harness.mjs';
import { LAYOUT_SIZES } from './layout.mjs';
import { accountClaims, makeCertificates, startProvider, startReadyProcess, stopChild, withAppOutput } from './provider.mjs';

const ROOT = fileURLToPath(new URL('../../', import.meta.url));
const SMTP_SERVER = path.join(ROOT, 'tests/support/smtp/server.mjs');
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
  let provider = null;
  let smtpChild = null;
  const close = async () => {
    await provider?.close();
    if (smtpChild) stopChild(smtpChild);
    fs.rmSync(dir, { recursive: true, force: true });
  };
  try {
    const certs = makeCertificates(dir);
    provider = await startProvider({
      certs,
      accessTokenTtl: 1800,
      appEnv: { MASTER_ENCRYPTION_KEY: crypto.randomBytes(32).toString('base64'), INVITE_BASE_URL },
    });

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
      smtpChild = server.child;
      mail = {
        host: '127.0.0.1',
        port: server.port,
        ...login,
        // The messages the server accepted, oldest first.
        messages: () =>
          (fs.existsSync(messages) ? fs.readFileSync(messages, 'utf8') : '').split('\n').filter(Boolean).map((l) => JSON.parse(l)),
      };
    }

    return {
      mail,
      // Makes the provider account of an identity (see `identity`); gives {login, password}.
      addAccount: (who) => provider.addAccount(who.login, accountClaims(who)),
      // The executable in --serve mode against this provider, trusting the run's CA, with `env`
      // added to its environment.
      startApp: (env = {}) => provider.startApp({ env }),
      // From the sign-in screen of `page` through the provider's login page to the app shell.
      signIn: (page, account) => provider.signIn(page, account),
      close,
    };
  } catch (error) {
    await close();
    throw error;
  }
}

// A session (see startSession), the executable started with `env` added to its environment, a
// fresh test browser and a page of it signed in as `who` (see identity). `beforeOpen(page)` runs
// before the app's address is opened, `beforeSignIn(page)` on its sign-in screen. Gives
// {session, account, app, browser, page, explain, close}: explain(run) runs a test body and adds
// the executable's output to its failure; close() ends all.
export async function startSignedInApp(who, { env = {}, smtp = false, beforeOpen, beforeSignIn } = {}) {
  const parts = {};
  const close = async () => {
    await parts.page?.close().catch(() => {});
    await parts.app?.stop();
    await parts.browser?.close();
    await parts.session?.close();
  };
  try {
    parts.session = await startSession({ smtp });
    parts.account = await parts.session.addAccount(who);
    parts.app = await parts.session.startApp(env);
    parts.browser = await launchBrowser();
    parts.page = await parts.browser.context.newPage();
    await beforeOpen?.(parts.page);
    await parts.page.goto(parts.app.url);
    await parts.page.getByTestId('login-screen').waitFor({ timeout: 90_000 });
    await beforeSignIn?.(parts.page);
    await parts.session.signIn(parts.page, parts.account);
  } catch (error) {
    await close();
    throw error;
  }
  return { ...parts, explain: (run) => withAppOutput(parts.app, run), close };
}

// Opens a screen through the sidebar entry with this label.
export async function openView(page, label) {
  // The collapsed Settings button's name also reads the invitation count.
  const name = new RegExp(`^${label.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}(, \\d+ invitations?)?$`);
  await page.getByTestId('sidebar').getByRole('button', { name }).click();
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

// screenshotThemes at each layout size (1400 x 900, then 1024 x 768), back at the first after.
export async function screenshotsAtSizes(page, dir, name) {
  const files = [];
  for (const size of LAYOUT_SIZES) {
    await page.setViewportSize(size);
    files.push(...(await screenshotThemes(page, dir, `${name}-${size.width}`)));
  }
  await page.setViewportSize(LAYOUT_SIZES[0]);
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
