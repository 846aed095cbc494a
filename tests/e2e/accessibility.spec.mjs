// Accessibility of the main screens in Chromium against the real executable: axe-core (WCAG 2.2
// A and AA rules) on the sign-in screen and every screen an administrator and operator reaches,
// each in the light and the dark colour scheme, with cloud storage on a real S3-API server
// (tests/support/s3), a claim and an upload also while they run; focus going back to the
// element that opened a dialog once it closes; the focus ring of every control reached by
// Tab standing out from what surrounds it (3:1) in both colour schemes; and the texts (4.5:1)
// and icons (3:1) of a switched-off export rule, an error box and hovered folder rows.
// Run: node tests/e2e/accessibility.spec.mjs (see harness.mjs).
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { holdBack } from './focus.mjs';
import { OUT_DIR } from './harness.mjs';
import { appSql, eventually, explorerAllTime, identity, localUser, openSettingsTab, openView, skip, startSignedInApp } from './app_session.mjs';
import { contrastOf } from './contrast.mjs';
import { assertDialogFits } from './layout.mjs';
import { stopChild } from './provider.mjs';
import { startS3 } from './s3_store.mjs';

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

// Waits until loading placeholders and spinners are gone (or 15 s passed) and transitions ended;
// a scan of running work (`running`) waits for the placeholders only, since its spinner stays.
async function settle(page, running = false) {
  const pending = running ? '[data-slot="skeleton"]' : '[data-slot="skeleton"], .animate-spin';
  await page
    .waitForFunction((selector) => !document.querySelector(selector), pending, { timeout: 15_000 })
    .catch(() => {});
  await page.waitForTimeout(700);
  // A control fading back from its busy look is read at its end colours, not halfway.
  await page
    .waitForFunction(
      () => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity),
      null,
      { timeout: 5_000 },
    )
    .catch(() => {});
}

// Puts the page in the light or dark colour scheme (the app follows the system's) and waits
// until it shows it.
async function useScheme(page, colorScheme) {
  await page.emulateMedia({ colorScheme });
  await page.waitForFunction((dark) => document.documentElement.classList.contains('dark') === dark, colorScheme === 'dark');
}

// Scans the page as `name` once it has settled, in the light and then the dark colour scheme
// (it is left light); the violations go into `report` with a screenshot.
async function scanInto(report, page, name, running = false) {
  for (const scheme of ['light', 'dark']) {
    await useScheme(page, scheme);
    await settle(page, running);
    const found = await violations(page);
    if (found.length) {
      const where = `${name} (${scheme})`;
      report[where] = found;
      await page.screenshot({ path: path.join(OUT_DIR, `e2e-a11y-${where.replace(/\W+/g, '-').toLowerCase()}.png`) });
    }
  }
  await useScheme(page, 'light');
}

describe('accessibility', { timeout: 500_000 }, () => {
  const admin = identity('axe', { givenName: 'Ada', familyName: 'Access', roles: ['admin'] });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-e2e-a11y-'));
  // The sign-in screen is scanned on the way in.
  const report = {};
  let s3;
  let signedIn;
  let page;
  before(async () => {
    if (skip) return;
    s3 = await startS3(dir, BUCKET);
    signedIn = await startSignedInApp(admin, {
      // A letter service address the back end refuses at once, so a generation fails.
      env: { ...s3.settings, DEV_ACCOUNT_EMAILS: admin.email, AI_API_URL: 'http://ai.invalid/v1', AI_API_KEY: 'kv-a11y-key', AI_MODEL: 'a11y' },
      // The page's policy allows only its own scripts; with the policy bypassed the injected axe
      // script may run.
      beforeOpen: async (p) => (await p.context().newCDPSession(p)).send('Page.setBypassCSP', { enabled: true }),
      beforeSignIn: (p) => scanInto(report, p, 'Sign-in'),
    });
    ({ page } = signedIn);
  });
  after(async () => {
    await signedIn?.close();
    if (s3) await stopChild(s3.child);
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test('the main screens have no WCAG 2.2 A or AA violation', { skip, timeout: 300_000 }, async () => {
    const scan = (name) => scanInto(report, page, name);
    // Scans `name` while the back end's answers to `command` are held back after `start`.
    const scanWhileHeld = async (name, command, start, shown) => {
      const held = await holdBack(page, command);
      try {
        await start();
        await shown.waitFor();
        await scanInto(report, page, name, true);
      } finally {
        await held.release();
      }
    };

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
    await scanWhileHeld('Claim dialog, claiming', 'claim_leads', () => claim.getByRole('button', { name: 'Claim Leads' }).click(),
      claim.getByRole('progressbar', { name: 'Leads claimed' }));
    await claim.getByText('Successfully claimed 2 leads').waitFor();
    await scan('Claim dialog');
    await assertDialogFits(claim, 'the claim result');
    await claim.getByRole('button', { name: 'Done' }).click();

    // Every state badge shows: enriched, validated and exported.
    appSql("UPDATE claimed_leads SET enriched = true, validated = true, exported = true WHERE tenant_id = :'tenant'", {
      tenant: localUser(admin.login).tenantId,
    });
    await openView(page, 'Claimed Leads');
    await page.getByTestId('claimed-count').filter({ hasText: '2 claimed leads' }).waitFor();
    await page.locator('[data-mark="exported"]').first().waitFor();
    await scan('Claimed Leads');
    await page.getByTestId(/^claimed-row-/).first().click();
    await page.getByTestId('claimed-lead-panel').waitFor();
    await scan('Claimed Leads, a lead open');
    await page.getByRole('button', { name: 'Close panel' }).click();

    const claimedScreen = page.getByTestId('screen-claimed-leads');
    await claimedScreen.getByRole('checkbox', { name: 'Select page' }).click();
    await claimedScreen.getByRole('button', { name: 'Export CSV' }).click();
    const exportDialog = page.getByRole('dialog', { name: 'Export Claimed Leads' });
    await exportDialog.getByRole('checkbox', { name: 'Enable USPS Presort' }).click();
    await exportDialog.getByText(/^Only \d+ pieces - need 500/).waitFor({ timeout: 30_000 });
    await scan('Export dialog, presort on');
    await assertDialogFits(exportDialog, 'the Export CSV dialog, presort on');
    await page.keyboard.press('Escape');
    await exportDialog.waitFor({ state: 'detached' });

    await openView(page, 'Cloud Storage');
    await page.getByRole('button', { name: 'Enable Cloud Storage' }).waitFor();
    await scan('Cloud Storage (off)');
    await page.getByRole('button', { name: 'Enable Cloud Storage' }).click();
    await page.getByTestId('storage-row').filter({ hasText: 'uploads' }).waitFor({ timeout: 30_000 });
    await scan('Cloud Storage');
    const upload = { name: 'a11y-upload.txt', mimeType: 'text/plain', buffer: Buffer.from('a') };
    await scanWhileHeld('Cloud Storage, uploading', 'storage_upload_file', () => page.locator('#file-upload').setInputFiles([upload]),
      page.getByTestId('upload-panel').getByRole('progressbar', { name: 'Files uploaded' }));
    await page.getByTestId('storage-row').filter({ hasText: upload.name }).waitFor({ timeout: 30_000 });
    // Without the Activate button the Dashboard holds no control of its own.
    await openView(page, 'Dashboard');
    await page.getByTestId('storage-card').waitFor();
    await scan('Dashboard, storage on');
    // In a smaller window the Dashboard scrolls.
    await page.setViewportSize({ width: 1024, height: 768 });
    await scan('Dashboard, storage on, 1024x768');
    await page.setViewportSize({ width: 1400, height: 900 });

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
    // The release history scrolls and holds no control of its own.
    await page.getByRole('button', { name: /View All/ }).click();
    await page.getByRole('dialog', { name: 'Release History' }).waitFor();
    await scan('Settings: About, release history');
    await assertDialogFits(page.getByRole('dialog', { name: 'Release History' }), 'the release history');
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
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
    await assertDialogFits(page.getByRole('dialog'), 'the Create Organization dialog');
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await backTo('user-menu-trigger');
  });
  test('every control reached by Tab shows a focus ring of 3:1 or more against what surrounds it', { skip, timeout: 240_000 }, async () => {
    // Transitions end at once, so each ring is read as it stands.
    await page.addStyleTag({ content: '*, *::before, *::after { transition: none !important; }' });
    const faint = [];
    const visited = {};
    // Tabs until the focus comes back to a control already seen (a dialog keeps the focus; the
    // page lets it go to the window once, then starts again).
    const tabThrough = async (where) => {
      await page.evaluate(() => (window.ringSeen = new WeakSet()));
      let stops = 0;
      for (let press = 0, outside = 0; press < 150 && outside < 2; press++) {
        await page.keyboard.press('Tab');
        const name = await page.evaluate(() => {
          const el = document.activeElement;
          if (!el || el === document.body) return '';
          if (window.ringSeen.has(el)) return null;
          window.ringSeen.add(el);
          const words = (el.getAttribute('aria-label') || el.innerText || el.getAttribute('data-testid') || '').trim();
          return `${el.tagName.toLowerCase()} "${words.split('\n')[0].slice(0, 40)}"`;
        });
        if (name === null) break;
        if (name === '') {
          outside++;
          continue;
        }
        stops++;
        const ratio = await (await page.evaluateHandle(() => document.activeElement)).evaluate(contrastOf, 'focus');
        if (ratio < 3) faint.push(`${where}: ${name} ${ratio.toFixed(2)}:1`);
      }
      visited[where] = stops;
    };
    const places = [
      { name: 'Dashboard and sidebar', open: () => openView(page, 'Dashboard'), close: async () => {} },
      {
        name: 'Claimed Leads, a lead open',
        open: async () => {
          await openView(page, 'Claimed Leads');
          await page.getByTestId(/^claimed-row-/).first().click();
          await page.getByTestId('claimed-lead-panel').waitFor();
        },
        close: () => page.getByRole('button', { name: 'Close panel' }).click(),
      },
      {
        name: 'Export dialog, presort on',
        open: async () => {
          await openView(page, 'Claimed Leads');
          const claimedScreen = page.getByTestId('screen-claimed-leads');
          const all = claimedScreen.getByRole('checkbox', { name: 'Select page' });
          if ((await all.getAttribute('aria-checked')) !== 'true') await all.click();
          await claimedScreen.getByRole('button', { name: 'Export CSV' }).click();
          const dialog = page.getByRole('dialog', { name: 'Export Claimed Leads' });
          await dialog.getByRole('checkbox', { name: 'Enable USPS Presort' }).click();
          await dialog.getByText(/^Only \d+ pieces/).waitFor({ timeout: 30_000 });
        },
        close: async () => {
          await page.keyboard.press('Escape');
          await page.getByRole('dialog').waitFor({ state: 'detached' });
        },
      },
      {
        name: 'Create Organization dialog',
        open: async () => {
          await page.getByTestId('user-menu-trigger').focus();
          await page.keyboard.press('Enter');
          const create = page.getByRole('menuitem', { name: 'Create Organization' });
          if (!(await create.isVisible())) await page.getByRole('menuitem', { name: 'Switch Organization' }).click();
          await create.click();
          await page.getByRole('dialog').getByText('Create New Organization').waitFor();
        },
        close: async () => {
          await page.keyboard.press('Escape');
          await page.getByRole('dialog').waitFor({ state: 'detached' });
        },
      },
    ];
    for (const colorScheme of ['light', 'dark']) {
      await useScheme(page, colorScheme);
      for (const place of places) {
        await place.open();
        await settle(page);
        await tabThrough(`${place.name} (${colorScheme})`);
        if (colorScheme === 'dark') await page.screenshot({ path: path.join(OUT_DIR, `e2e-a11y-focus-${place.name.replace(/\W+/g, '-').toLowerCase()}.png`) });
        await place.close();
      }
    }
    await useScheme(page, 'light');

    for (const [where, stops] of Object.entries(visited)) assert.ok(stops >= 3, `${where}: only ${stops} controls reached by Tab`);
    assert.deepEqual(faint, [], `faint focus rings:\n  ${faint.join('\n  ')}`);
  });
  test('a switched-off rule, an error box and hovered folder rows read at 4.5:1 (icons 3:1) in both schemes', { skip, timeout: 240_000 }, async () => {
    const report = {};
    const faint = [];
    // Every text and icon inside `box` as the page shows it now, in both schemes; texts below
    // 4.5:1 and icons below 3:1 go into `faint`, and axe scans the whole page.
    const check = async (name, box, { hover = false } = {}) => {
      for (const scheme of ['light', 'dark']) {
        await useScheme(page, scheme);
        await settle(page);
        if (hover) await box.hover();
        const parts = await box.evaluate((root) => {
          const found = [];
          for (const el of [root, ...root.querySelectorAll('*')]) {
            if (el.closest('svg') && el.tagName.toLowerCase() !== 'svg') continue;
            const icon = el.tagName.toLowerCase() === 'svg';
            const text = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '');
            // Disabled controls are exempt.
            if ((!icon && !text) || el.closest(':disabled, [aria-disabled="true"]')) continue;
            const r = el.getBoundingClientRect();
            if (r.width === 0 || r.height === 0) continue;
            el.dataset.contrastPart = String(found.length);
            found.push({ icon, reads: icon ? `icon ${el.getAttribute('class') ?? ''}` : el.textContent.trim().slice(0, 40) });
          }
          return found;
        });
        for (const [i, part] of parts.entries()) {
          const ratio = await box.page().locator(`[data-contrast-part="${i}"]`).first().evaluate(contrastOf, 'text');
          if (ratio < (part.icon ? 3 : 4.5)) faint.push(`${name} (${scheme}${hover ? ', hovered' : ''}): ${part.reads} ${ratio.toFixed(2)}:1`);
        }
        await box.evaluate((root) => [root, ...root.querySelectorAll('*')].forEach((el) => delete el.dataset.contrastPart));
        const found = await violations(page);
        if (found.length) report[`${name} (${scheme}${hover ? ', hovered' : ''})`] = found;
        await page.screenshot({ path: path.join(OUT_DIR, `e2e-a11y-contrast-${name.replace(/\W+/g, '-').toLowerCase()}-${scheme}.png`) });
      }
      await useScheme(page, 'light');
    };

    // A rule from a template, switched off.
    await openSettingsTab(page, 'Export Rules');
    await page.getByRole('button', { name: 'Civil 20% Fee' }).click();
    const rule = page.getByTestId('export-rule-row').last();
    await rule.waitFor();
    await rule.getByRole('switch').click();
    await rule.getByRole('switch', { checked: false }).waitFor();
    assert.ok(await eventually(async () => (await page.getByTestId('counter-Active on Export').textContent()) === '0'));
    await check('Export Rules, a rule switched off', rule);

    // The letter form's error box.
    await openView(page, 'AI Letters');
    await page.getByRole('button', { name: 'Generate Letter' }).click();
    const failure = page.getByRole('alert').filter({ hasText: /\S/ }).first();
    await failure.waitFor({ timeout: 30_000 });
    await check('AI Letters, a failed generation', failure);

    // Folder rows of every kind, hovered: system folders, the users folder, the user's own
    // folder, a plain folder, and a folder inside users.
    await openView(page, 'Cloud Storage');
    await page.getByRole('button', { name: 'Root' }).click();
    await page.getByTestId('storage-row').filter({ hasText: 'uploads' }).waitFor({ timeout: 30_000 });
    if ((await page.getByTestId('storage-row').filter({ hasText: 'Case files' }).count()) === 0) {
      await page.getByRole('button', { name: 'New Folder' }).click();
      await page.getByPlaceholder('Folder name').fill('Case files');
      await page.getByRole('dialog').getByRole('button', { name: 'Create' }).click();
      await page.getByRole('dialog').waitFor({ state: 'detached' });
    }
    const folders = page.locator('[data-testid="storage-row"][tabindex="0"]');
    await folders.filter({ hasText: 'Case files' }).waitFor({ timeout: 30_000 });
    for (const name of await folders.getByTestId('storage-row-name').allInnerTexts())
      await check(`Cloud Storage, folder ${name}`, folders.filter({ has: page.getByTestId('storage-row-name').getByText(name, { exact: true }) }), { hover: true });
    await folders.filter({ hasText: 'users' }).click();
    const own = folders.first();
    await own.waitFor({ timeout: 30_000 });
    await check('Cloud Storage, a folder in users', own, { hover: true });
    await page.mouse.move(0, 0);

    const text = Object.entries(report)
      .map(([name, found]) => `  ${name}:\n${found.map((line) => `    - ${line}`).join('\n')}`)
      .join('\n');
    assert.deepEqual({ faint, axe: Object.keys(report) }, { faint: [], axe: [] }, `faint texts and icons:\n  ${faint.join('\n  ')}\naxe found violations:\n${text}`);
  });

  // The collapsed sidebar's Settings button shows the count of pending invitations; axe's
  // label-content-name-mismatch checks its name holds that visible text.
  test('the collapsed sidebar names the invitation count its Settings badge shows', { skip, timeout: 120_000 }, async () => {
    const { userId } = localUser(admin.login);
    appSql(
      "INSERT INTO tenants (id, name) VALUES ('a11y-alpha', 'Alpha Law'), ('a11y-beta', 'Beta Law');" +
        "INSERT INTO invitations (id, tenant_id, email, role, invited_by, token, expires_at) VALUES " +
        "('a11y-invite-1', 'a11y-alpha', :'email', 'member', :'user', 'a11y-token-1', '2999-01-01T00:00:00Z')," +
        "('a11y-invite-2', 'a11y-beta', :'email', 'member', :'user', 'a11y-token-2', '2999-01-01T00:00:00Z')",
      { email: admin.email, user: userId },
    );
    try {
      await page.reload();
      await page.getByTestId('app-shell').waitFor({ timeout: 60_000 });
      const sidebar = page.getByTestId('sidebar');
      if ((await sidebar.getAttribute('data-mode')) !== 'icons') {
        await sidebar.getByRole('button', { name: 'Collapse' }).click();
      }
      await page.locator('[data-testid="sidebar"][data-mode="icons"]').waitFor();
      await sidebar.getByTestId('settings-badge').filter({ hasText: '2' }).waitFor();
      const found = {};
      await scanInto(found, page, 'Dashboard, collapsed sidebar, 2 invitations');
      const text = Object.entries(found)
        .map(([name, lines]) => `  ${name}:\n${lines.map((line) => `    - ${line}`).join('\n')}`)
        .join('\n');
      assert.deepEqual(Object.keys(found), [], `axe found violations:\n${text}`);
      // The rule did look at the button: it is among the elements that passed it.
      const checked = await page.evaluate(async () => {
        const result = await window.axe.run(document.querySelector('[data-testid="sidebar"]'), {
          runOnly: { type: 'rule', values: ['label-content-name-mismatch'] },
        });
        const els = result.passes.flatMap((rule) => rule.nodes.map((node) => document.querySelector(node.target[0])));
        return { badge: els.some((el) => el?.querySelector('[data-testid="settings-badge"]')), names: els.map((el) => el?.getAttribute('aria-label')) };
      });
      assert.ok(checked.badge, `label-content-name-mismatch passed only: ${checked.names.join(', ')}`);
    } finally {
      appSql("DELETE FROM invitations WHERE id LIKE 'a11y-invite-%'; DELETE FROM tenants WHERE id LIKE 'a11y-%'");
    }
  });
});
