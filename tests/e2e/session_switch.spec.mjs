// One page, two users of different organisations, one after the other: after Log out the
// next user sees only their own Dashboard figures, recent claims and storage state, not the
// last user's answers kept by the page. The real back end, the test provider and a real
// S3-API server (tests/support/s3); the first organisation has claims and storage enabled, the
// second neither. Also the sign-in screen's small print against its card (WCAG AA, 4.5:1).
// And a call held over the user's own switch of organisation: refused as overtaken by the
// switch, never as a sign-out, and asked again by the page that made it.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { APP_DB, OUT_DIR } from './harness.mjs';
import { appSql, eventually, identity, leadsSql, localUser, openView, skip, startSignedInApp } from './app_session.mjs';
import { contrastOf } from './contrast.mjs';
import { stopChild } from './provider.mjs';
import { startS3 } from './s3_store.mjs';

describe('the next user of the page', { timeout: 400_000 }, () => {
  const ann = identity('ann', { givenName: 'Ann', familyName: 'First', roles: ['admin'] });
  const bob = identity('bob', { givenName: 'Bob', familyName: 'Second', roles: ['admin'] });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-e2e-switch-'));
  let s3;
  let signedIn;
  before(async () => {
    if (skip) return;
    s3 = await startS3(dir, 'kv-bucket');
    signedIn = await startSignedInApp(ann, { env: s3.settings });
  });
  after(async () => {
    await signedIn?.close();
    if (s3) await stopChild(s3.child);
    fs.rmSync(dir, { recursive: true, force: true });
  });

  const ipc = (page, command, args = {}) =>
    page.evaluate(
      async ([name, body]) => {
        const r = await fetch(`/ipc/${name}`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify(body),
          credentials: 'same-origin',
        });
        return { status: r.status, body: await r.text() };
      },
      [command, args],
    );

  const stat = (page, title) => page.getByTestId(`stat-${title}`).getByTestId('stat-value').innerText();
  const recentDockets = async (page) => {
    const card = page.getByTestId('recent-claims');
    await card.getByText('Loading...').waitFor({ state: 'detached' });
    return (await card.locator('li .font-medium').allInnerTexts()).map((t) => t.trim());
  };

  test('after Log out, a user of another organisation sees their own Dashboard and storage', { skip, timeout: 360_000 }, () =>
    signedIn.explain(async () => {
      const { session, page } = signedIn;
      const bobAccount = await session.addAccount(bob);
      // Ann's organisation: three claims and storage on, read by a fresh page.
      const leadIds = leadsSql("SELECT id FROM leads WHERE phase1_status = 'complete' ORDER BY id LIMIT 3")
        .split('\n')
        .map(Number);
      const claimed = await ipc(page, 'claim_leads', { leadIds });
      assert.equal(claimed.status, 200, claimed.body);
      const enabled = await ipc(page, 'storage_enable');
      assert.equal(enabled.status, 200, enabled.body);
      await page.reload();
      await page.getByTestId('app-shell').waitFor({ timeout: 60_000 });
      await page.getByTestId('screen-dashboard').waitFor();
      assert.equal(await stat(page, 'Total Claimed'), '3');
      assert.equal((await recentDockets(page)).length, 3);
      await page.getByTestId('storage-card').waitFor();
      assert.equal(await page.getByText('Cloud storage is not yet activated for your organization.').count(), 0);
      await openView(page, 'Cloud Storage');
      await page.getByTestId('storage-row').filter({ hasText: 'uploads' }).waitFor({ timeout: 30_000 });
      await openView(page, 'Dashboard');
      await page.getByTestId('screen-dashboard').waitFor();

      // Log out; Bob of another organisation signs in on the same page.
      await page.getByTestId('user-menu-trigger').click();
      await page.getByRole('menuitem', { name: 'Log out' }).click();

      // The small print of the sign-in screen reads at 4.5:1 or more, whatever the colour scheme.
      for (const colorScheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme });
        const print = page.getByTestId('login-screen').getByText('By signing in, you agree to our Terms of Service and Privacy Policy');
        const ratio = await print.evaluate(contrastOf, 'text');
        assert.ok(ratio >= 4.5, `sign-in footer contrast ${ratio.toFixed(2)}:1 in the ${colorScheme} scheme`);
      }
      await page.emulateMedia({ colorScheme: 'light' });
      await page.screenshot({ path: path.join(OUT_DIR, 'e2e-session-switch-sign-in.png') });
      const statusCalls = [];
      page.on('request', (r) => r.url().endsWith('/ipc/storage_get_status') && statusCalls.push(r));
      const listings = [];
      page.on('request', (r) => r.url().endsWith('/ipc/storage_list_files') && listings.push(r));
      await session.signIn(page, bobAccount);
      assert.notEqual(localUser(bob.login).tenantId, localUser(ann.login).tenantId, 'two organisations');

      await page.getByTestId('screen-dashboard').waitFor();
      assert.equal(await stat(page, 'Total Claimed'), '0');
      assert.equal(await stat(page, 'Daily Claims'), '0');
      assert.deepEqual(await recentDockets(page), []);
      await page.getByText('No claimed leads yet. Start exploring leads to claim them!').waitFor();
      await page.getByText('Cloud storage is not yet activated for your organization.').waitFor();
      assert.match(await page.getByTestId('user-menu-trigger').innerText(), /Bob Second|^\s*BS\b/);
      await page.screenshot({ path: path.join(OUT_DIR, 'e2e-session-switch-dashboard.png') });

      await openView(page, 'Cloud Storage');
      await page.getByRole('button', { name: 'Enable Cloud Storage' }).waitFor();
      assert.equal(await page.getByTestId('storage-row').count(), 0, 'no file browser for an organisation without storage');
      // Nothing is asked again and again: each status is asked once, no listing at all.
      await page.waitForTimeout(8_000);
      assert.ok(statusCalls.length <= 2, `storage_get_status asked ${statusCalls.length} times`);
      assert.equal(listings.length, 0, 'no listing for an organisation without storage');
      await page.screenshot({ path: path.join(OUT_DIR, 'e2e-session-switch-storage.png') });
    }));
});

// A psql session holding an exclusive lock on `table` until release(); bounded waits throughout.
async function lockTable(table) {
  const child = spawn('psql', [APP_DB, '-X', '-v', 'ON_ERROR_STOP=1', '-qAt'], { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (chunk) => (out += chunk));
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.stdin.write(`BEGIN;\nLOCK TABLE ${table} IN ACCESS EXCLUSIVE MODE;\nSELECT 'locked';\n`);
  const locked = await eventually(() => out.includes('locked') || child.exitCode !== null, 30_000);
  if (!locked || !out.includes('locked')) {
    child.kill('SIGKILL');
    throw new Error(`could not lock ${table}`);
  }
  return {
    release: async () => {
      if (child.exitCode !== null) return;
      child.stdin.end('COMMIT;\n');
      const timer = setTimeout(() => child.kill('SIGKILL'), 30_000);
      await exited;
      clearTimeout(timer);
    },
  };
}

describe('a call held over the user\'s own switch of organisation', { timeout: 400_000 }, () => {
  const cara = identity('cara', { givenName: 'Cara', familyName: 'Switch', roles: ['admin'] });
  let signedIn;
  let lock;
  before(async () => {
    if (skip) return;
    signedIn = await startSignedInApp(cara);
  });
  after(async () => {
    await lock?.release();
    await signedIn?.close();
  });

  test('is refused as overtaken by the switch, asked again, and signs nobody out', { skip, timeout: 360_000 }, () =>
    signedIn.explain(async () => {
      const { page, app, browser } = signedIn;
      const ipc = (command, args = {}) =>
        page.evaluate(
          async ([name, body]) => {
            const r = await fetch(`/ipc/${name}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
            return { status: r.status, body: await r.text() };
          },
          [command, args],
        );
      // Two claims in Cara's first organisation; a second organisation without any.
      const leadIds = leadsSql("SELECT id FROM leads WHERE phase1_status = 'complete' ORDER BY id LIMIT 2")
        .split('\n')
        .map(Number);
      const claimed = await ipc('claim_leads', { leadIds });
      assert.equal(claimed.status, 200, claimed.body);
      const created = await ipc('create_organization', { name: 'Second Firm' });
      assert.equal(created.status, 200, created.body);
      const second = JSON.parse(created.body).id;
      const { userId } = localUser(cara.login);
      await page.reload();
      await page.getByTestId('screen-dashboard').waitFor({ timeout: 60_000 });

      // A second tab of the same browser opens the Dashboard while its figures cannot be read.
      const other = await browser.context.newPage();
      const stats = [];
      // Each answer is read before the page gets it: a tab that reloads on a refusal leaves no body to read after.
      await other.route('**/ipc/get_dashboard_stats', async (route) => {
        const answer = route.fetch({ timeout: 0 }).then(async (response) => ({ response, body: await response.text() }));
        stats.push(answer.then(({ response, body }) => ({ status: response.status(), body })));
        const { response, body } = await answer;
        await route.fulfill({ response, body }).catch(() => {});
      });
      lock = await lockTable('claimed_leads');
      await other.goto(app.url);
      await other.getByTestId('app-shell').waitFor({ timeout: 60_000 });
      const waiting = () =>
        appSql(
          "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation WHERE NOT l.granted AND c.relname = 'claimed_leads'",
        ) !== '0';
      assert.ok(await eventually(waiting, 30_000), 'the Dashboard figures are not waiting');

      // Cara switches in the first tab; then the held call goes on.
      await page.getByTestId('user-menu-trigger').click();
      await page.getByRole('menuitem', { name: 'Switch Organization' }).click();
      await Promise.all([page.waitForEvent('load'), page.getByRole('menuitem', { name: 'Second Firm' }).click()]);
      assert.equal(appSql("SELECT tenant_id FROM users WHERE id = :'u'", { u: userId }), second, 'switched');
      await lock.release();

      // The held answer is refused as overtaken; the tab, whose organisation is no longer the
      // user's, asks again for it (refused the same way) or reloads into the second one, and
      // gets that one's figures, none of the first's.
      const refused = { status: 400, body: '"The organization was switched while this request ran; please try again."' };
      const answered = async () => (await Promise.all(stats)).find((s) => s.status === 200);
      assert.ok(await eventually(answered, 60_000), `get_dashboard_stats answered ${stats.length} times, never 200`);
      const all = await Promise.all(stats);
      assert.deepEqual(all[0], refused);
      const again = await answered();
      for (const s of all.slice(0, all.indexOf(again))) assert.deepEqual(s, refused);
      assert.equal(JSON.parse(again.body).total_claimed, 0);
      await other.getByTestId('screen-dashboard').waitFor();
      assert.equal(await other.getByTestId('stat-Total Claimed').getByTestId('stat-value').innerText(), '0');

      // Neither tab is sent to sign in.
      await page.getByTestId('app-shell').waitFor({ timeout: 60_000 });
      assert.match(await page.getByTestId('user-menu-trigger').innerText(), /Second Firm|^\s*CS\b/);
      for (const tab of [page, other]) assert.equal(await tab.getByTestId('login-screen').count(), 0);
      await other.screenshot({ path: path.join(OUT_DIR, 'e2e-session-switch-held-call.png') });
      await other.close();
    }));
});
