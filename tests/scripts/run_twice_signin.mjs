// Signs in to the app at APP_URL through the stand-in provider in headless Chromium and checks
// that the explorer's default view lists leads. Usage:
//   KV_DEMO_PASSWORD=... node run_twice_signin.mjs APP_URL OPENED_FILE LOGIN
// OPENED_FILE is where $BROWSER writes the address it was asked to open; the password comes
// from the environment, not the command line, and so does the app's callback port
// (KESTRELVANE_CALLBACK_PORT, default 8420).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));
const { chromium } = require('playwright-core');
const [appUrl, openedFile, login] = process.argv.slice(2);
const password = process.env.KV_DEMO_PASSWORD ?? '';
const callbackUrl = `http://localhost:${process.env.KESTRELVANE_CALLBACK_PORT || 8420}/auth/callback`;

// From the sign-in screen through the provider's login page back to the app.
async function signIn(page) {
  fs.rmSync(openedFile, { force: true });
  // The sign-in page arrives through $BROWSER or as a tab the page opens itself.
  // The page opens a blank tab first and closes it again when $BROWSER took the address: a tab
  // counts only once it shows an address.
  let tab = null;
  context.waitForEvent('page', { timeout: 30_000 }).then((opened) => { tab = opened; }, () => {});
  await page.getByRole('button', { name: 'Sign in' }).click();
  let provider = null;
  for (let i = 0; i < 300 && !provider; i++) {
    const line = fs.existsSync(openedFile) ? fs.readFileSync(openedFile, 'utf8').split('\n').find(Boolean) : '';
    if (line) {
      provider = await context.newPage();
      await provider.goto(line);
    } else if (tab && !tab.isClosed() && tab.url().startsWith('http')) {
      provider = tab;
    } else {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  assert.ok(provider, 'no sign-in page was opened');
  await provider.locator('#login').fill(login);
  await provider.locator('#password').fill(password);
  await Promise.all([
    provider.waitForURL((url) => url.href.startsWith(`${callbackUrl}?`), { waitUntil: 'load' }),
    provider.locator('#submit').click(),
  ]);
  assert.match(await provider.locator('body').innerText(), /Sign-in received/);
}

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-run-twice-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.KV_E2E_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  ignoreHTTPSErrors: true, // the browser does not know the stand-in provider's local CA
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
context.setDefaultTimeout(60_000);
const timer = setTimeout(() => {
  console.error('sign-in check: time limit reached');
  process.exit(1);
}, 240_000);
try {
  const page = await context.newPage();
  await page.goto(appUrl);
  // A session kept from an earlier run may be renewed at start; then there is nothing to sign in.
  const first = await Promise.race([
    page.getByTestId('login-screen').waitFor({ timeout: 90_000 }).then(() => 'login', () => null),
    page.getByTestId('app-shell').waitFor({ timeout: 90_000 }).then(() => 'shell', () => null),
  ]);
  assert.ok(first, 'neither the sign-in screen nor the app appeared');
  if (first === 'login') await signIn(page);
  else console.log('the kept session was renewed at start');
  await page.getByTestId('app-shell').waitFor({ timeout: 90_000 });
  // The explorer's default view: today's filings.
  await page.getByTestId('sidebar').getByRole('button', { name: 'Lead Explorer' }).click();
  const found = page.getByText(/^[\d,]+ leads found$/);
  try {
    await page.getByTestId('lead-row').first().waitFor({ timeout: 60_000 });
  } catch {
    await page.screenshot({ path: `${openedFile}.png` }).catch(() => {});
    throw new Error(`no lead rows in the default view (${await found.innerText().catch(() => 'no count')})`);
  }
  const count = Number((await found.innerText()).replace(/\D/g, ''));
  assert.ok(count > 0, `the default view lists ${count} leads`);
  console.log(`signed in; the default view lists ${count} leads`);
} catch (error) {
  console.error(`sign-in check failed: ${error.message}`);
  process.exitCode = 1;
} finally {
  clearTimeout(timer);
  await context.close().catch(() => {});
  fs.rmSync(profile, { recursive: true, force: true });
}
