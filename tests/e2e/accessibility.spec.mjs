// Accessibility of the main screens in Chromium against the real executable: axe-core (WCAG 2.2
// A and AA rules) on the sign-in screen and every screen an administrator and operator reaches,
// with cloud storage on a real S3-API server (tests/support/s3); and focus going back to the
// element that opened a dialog once it closes.
// Run: node tests/e2e/accessibility.spec.mjs (see harness.mjs).
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { OUT_DIR, launchBrowser } from './harness.mjs';
import { explorerAllTime, identity, openSettingsTab, openView, skip, startSession } from './app_session.mjs';
import { stopChild } from './provider.mjs';
import { setEnv, startS3 } from './s3_store.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));
const AXE = require.resolve('axe-core/axe.min.js');
const BUCKET = 'kv-a11y';
const TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa'];

// The violations axe finds on the page as it is now, one line per rule and element.
async function violations(page) {
  // The page's policy allows only its own scripts; the page runs with the policy bypassed (see
  // before), so the injected axe script may run.
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ path: AXE });
  const found = await page.evaluate(async (tags) => {
    const result = await window.axe.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] });
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      nodes: v.nodes.map((n) => {
        // What the element and its surroundings read, to tell which control it is.
        const el = n.target.length === 1 ? document.querySelector(n.target[0]) : null;
        const words = (node) => (node?.innerText ?? '').replace(/\s+/g, ' ').trim().slice(0, 80);
        return { target: n.target.join(' '), html: n.html.slice(0, 160), reads: words(el), beside: words(el?.parentElement), summary: n.failureSummary };
      }),
    }));
  }, TAGS);
  return found.flatMap((v) =>
    v.nodes.map(
      (n) =>
        `${v.id} (${v.impact}): ${v.help}\n      at ${n.target} (reads "${n.reads}", in "${n.beside}")\n      ${n.html}\n` +
        `      ${n.summary.replace(/\n\s*/g, ' ')}`,
    ),
  );
}

// Waits until loading placeholders and spinners are gone (or 15 s passed) and transitions ended.
async function settle(page) {
  await page
    .waitForFunction(() => !document.querySelector('[data-slot="skeleton"], .animate-spin'), null, { timeout: 15_000 })
    .catch(() => {});
  await page.waitForTimeout(700);
}

describe('accessibility', { timeout: 400_000 }, () => {
  const admin = identity('axe', { givenName: 'Ada', familyName: 'Access', roles: ['admin'] });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-e2e-a11y-'));
  let s3;
  let session;
  let browser;
  let app;
  let page;
  before(async () => {
    if (skip) return;
    s3 = await startS3(dir, BUCKET);
    session = await startSession();
    const restoreEnv = setEnv({ ...s3.settings, DEV_ACCOUNT_EMAILS: admin.email });
    try {
      app = await session.startApp();
    } finally {
      restoreEnv();
    }
    browser = await launchBrowser();
    page = await browser.context.newPage();
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send('Page.setBypassCSP', { enabled: true });
    await page.goto(app.url);
  });
  after(async () => {
    await page?.close().catch(() => {});
    await app?.stop();
    await browser?.close();
    await session?.close();
    if (s3) await stopChild(s3.child);
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test('the main screens have no WCAG 2.2 A or AA violation', { skip, timeout: 300_000 }, async () => {
    const report = {};
    const scan = async (name) => {
      await settle(page);
      const found = await violations(page);
      if (found.length) {
        report[name] = found;
        await page.screenshot({ path: path.join(OUT_DIR, `e2e-a11y-${name.replace(/\W+/g, '-').toLowerCase()}.png`) });
      }
    };

    await page.getByTestId('login-screen').waitFor({ timeout: 90_000 });
    await scan('Sign-in');
    await session.signIn(page, await session.addAccount(admin));

    await page.getByTestId('screen-dashboard').waitFor();
    await scan('Dashboard');

    await explorerAllTime(page);
    const leadRows = page.getByTestId('lead-row');
    await leadRows.nth(2).waitFor();
    await scan('Lead Explorer');
    const dockets = (await leadRows.locator('td:nth-child(2) span.font-medium').allInnerTexts()).slice(0, 2);
    for (const d of dockets) await page.getByRole('checkbox', { name: `Select ${d}` }).click();
    await page.getByRole('button', { name: 'Claim Selected' }).click();
    const claim = page.getByTestId('claim-dialog');
    await claim.getByRole('button', { name: 'Claim Leads' }).click();
    await claim.getByText('Successfully claimed 2 leads').waitFor();
    await scan('Claim dialog');
    await claim.getByRole('button', { name: 'Done' }).click();

    await openView(page, 'Claimed Leads');
    await page.getByTestId('claimed-count').filter({ hasText: '2 claimed leads' }).waitFor();
    await scan('Claimed Leads');

    await openView(page, 'Cloud Storage');
    await page.getByRole('button', { name: 'Enable Cloud Storage' }).waitFor();
    await scan('Cloud Storage (off)');
    await page.getByRole('button', { name: 'Enable Cloud Storage' }).click();
    await page.getByTestId('storage-row').filter({ hasText: 'uploads' }).waitFor({ timeout: 30_000 });
    await scan('Cloud Storage');

    await openView(page, 'Analytics');
    await page.getByRole('heading', { name: 'Analytics' }).waitFor();
    await scan('Analytics');

    await openView(page, 'AI Letters');
    await page.getByRole('heading', { name: 'AI Letter Generator' }).waitFor();
    await scan('AI Letters');

    for (const tab of ['General', 'Export Rules', 'Integrations', 'Team', 'Tenant Account', 'User Account', 'About']) {
      await openSettingsTab(page, tab);
      await page.getByRole('navigation', { name: 'Settings tabs' }).locator('[aria-current="page"]', { hasText: tab }).waitFor();
      await scan(`Settings: ${tab}`);
    }
    await openSettingsTab(page, 'Integrations');
    await page.getByRole('tab', { name: 'Cloud Sync' }).click();
    await page.getByTestId('cloud-sync-kestrelvane').waitFor();
    await scan('Settings: Integrations, Cloud Sync');

    await openView(page, 'Dev Tools');
    await page.getByRole('heading', { name: 'Dev Control Panel' }).waitFor();
    await scan('Operator console');

    const text = Object.entries(report)
      .map(([name, found]) => `  ${name}:\n${found.map((line) => `    - ${line}`).join('\n')}`)
      .join('\n');
    assert.deepEqual(Object.keys(report), [], `axe found violations:\n${text}`);
  });

  test('focus goes back to the element that opened a dialog once it closes', { skip, timeout: 120_000 }, async () => {
    const focused = () =>
      page.evaluate(() => {
        const el = document.activeElement;
        if (!el || el === document.body) return 'the page itself';
        return el.getAttribute('aria-label') || el.getAttribute('data-testid') || el.textContent.trim();
      });
    const backTo = async (want) => {
      const end = Date.now() + 5_000;
      let got = await focused();
      while (got !== want && Date.now() < end) {
        await page.waitForTimeout(100);
        got = await focused();
      }
      assert.equal(got, want);
    };

    await openView(page, 'Cloud Storage');
    await page.getByTestId('storage-row').filter({ hasText: 'uploads' }).click();
    await page.locator('#file-upload').setInputFiles([{ name: 'focus.txt', mimeType: 'text/plain', buffer: Buffer.from('f') }]);
    await page.getByTestId('storage-row').filter({ hasText: 'focus.txt' }).waitFor({ timeout: 30_000 });

    // A dialog opened from a row's menu: closed with Escape, then with Cancel.
    for (const close of ['Escape', 'Cancel']) {
      await page.getByRole('button', { name: 'Actions for focus.txt' }).click();
      await page.getByRole('menuitem', { name: 'Rename' }).click();
      await page.getByPlaceholder('New name').waitFor();
      if (close === 'Escape') await page.keyboard.press('Escape');
      else await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
      await page.getByRole('dialog').waitFor({ state: 'detached' });
      await backTo('Actions for focus.txt');
    }

    // A dialog opened by a plain button (usable again once the upload panel has gone).
    const newFolder = page.getByRole('button', { name: 'New Folder' });
    await page.getByTestId('upload-panel').waitFor({ state: 'detached' });
    assert.equal(await newFolder.isEnabled(), true);
    await newFolder.focus();
    await page.keyboard.press('Enter');
    await page.getByPlaceholder('Folder name').waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await backTo('New Folder');

    // A dialog opened from the user menu (its item sits in a submenu once the user has an
    // organisation), all from the keyboard.
    await page.getByTestId('user-menu-trigger').focus();
    await page.keyboard.press('Enter');
    const create = page.getByRole('menuitem', { name: 'Create Organization' });
    if (!(await create.isVisible())) await page.getByRole('menuitem', { name: 'Switch Organization' }).click();
    await create.click();
    await page.getByRole('dialog').getByText('Create New Organization').waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await backTo('user-menu-trigger');
  });
});
