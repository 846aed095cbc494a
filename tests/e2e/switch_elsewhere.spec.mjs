// A page whose organisation is switched elsewhere while it runs a claim of 25 leads (in batches
// of 5) or an upload of 3 files: in a second tab of the same --serve process, and in a second
// process of the same user on the same database. The second batch (or file) is held until the
// switch has landed; it is then refused, nothing of the run reaches the organisation switched
// to (PostgreSQL and the store), and the page reloads into the organisation now current,
// saying what of its run was done and what was not, to that user only. Also the notice's screens.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, OUT_DIR } from './harness.mjs';
import { appSql, explorerAllTime, identity, localUser, openView, screenshotsAtSizes, skip, startSignedInApp } from './app_session.mjs';
import { focusComesTo } from './focus.mjs';
import { stopChild } from './provider.mjs';
import { startS3 } from './s3_store.mjs';

const SCOPE_FIELD = 'x-kestrelvane-scope';

// A command called the way the page calls it before it knows its organisation (no scope).
const ipc = (page, command, args = {}) =>
  page.evaluate(
    async ([name, body]) => {
      const r = await fetch(`/ipc/${name}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
      return { status: r.status, body: await r.text() };
    },
    [command, args],
  );

// Records on every load of `page` whether a claim's success was ever shown (kept in the tab's
// session storage, so that it outlives the reload).
async function watchForClaimSuccess(page) {
  await page.addInitScript(() => {
    new MutationObserver(() => {
      if (document.body?.innerText.includes('Leads Claimed!')) sessionStorage.setItem('e2e-claim-success-shown', '1');
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
}

// Holds the `nth` call of `command` from `page` until release(); gives {reached, release, bodies,
// scopes} (each call's argument object and the scope field it carried).
async function holdCall(page, command, nth) {
  let count = 0;
  let reachedNow;
  let releaseNow;
  const reached = new Promise((resolve) => (reachedNow = resolve));
  const released = new Promise((resolve) => (releaseNow = resolve));
  const bodies = [];
  const scopes = [];
  await page.route(`**/ipc/${command}`, async (route) => {
    count += 1;
    bodies.push(route.request().postDataJSON());
    scopes.push(route.request().headers()[SCOPE_FIELD] ?? null);
    if (count === nth) {
      reachedNow();
      await released;
    }
    await route.continue();
  });
  return { reached, release: () => releaseNow(), bodies, scopes, done: () => page.unroute(`**/ipc/${command}`) };
}

// From now until the next load of `page` ends, then after it: the scopes its calls stated.
function scopesOverTheReload(page) {
  const before = [];
  const after = [];
  let loaded = false;
  page.once('load', () => (loaded = true));
  const onRequest = (r) => {
    if (!new URL(r.url()).pathname.startsWith('/ipc/')) return;
    (loaded ? after : before).push(r.headers()[SCOPE_FIELD] ?? null);
  };
  page.on('request', onRequest);
  return { before, after, stop: () => page.off('request', onRequest) };
}

// Switches `page` to the organisation named `name` through its user menu; resolves on the reload.
async function switchThroughMenu(page, name) {
  await page.getByTestId('user-menu-trigger').click();
  await page.getByRole('menuitem', { name: 'Switch Organization' }).click();
  await Promise.all([page.waitForEvent('load', { timeout: 90_000 }), page.getByRole('menuitem', { name, exact: true }).click()]);
  await page.getByTestId('app-shell').waitFor({ timeout: 60_000 });
}

// The store's object files whose path holds `name`.
function storedObjects(dir, name) {
  const out = [];
  const walk = (at) => {
    for (const entry of fs.readdirSync(at, { withFileTypes: true })) {
      const full = path.join(at, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (full.includes(name)) out.push(full);
    }
  };
  if (fs.existsSync(dir)) walk(dir);
  return out;
}

describe('a run of a page whose organisation was switched elsewhere', { timeout: 600_000 }, () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-e2e-elsewhere-'));
  const dana = identity('dana', { givenName: 'Dana', familyName: 'Elsewhere', roles: ['admin'] });
  const erin = identity('erin', { givenName: 'Erin', familyName: 'Next', roles: ['admin'] });
  let s3;
  let signedIn;
  let first;
  let second;
  before(async () => {
    if (skip) return;
    s3 = await startS3(dir, 'kv-bucket');
    signedIn = await startSignedInApp(dana, { env: s3.settings, beforeOpen: watchForClaimSuccess });
    const { page } = signedIn;
    // The page's errors go into the suite's log, for a failure's reading.
    page.on('console', (m) => m.type() === 'error' && console.log(`# page error: ${m.text()}`));
    // Two organisations with storage on; the first is current.
    first = { id: localUser(dana.login).tenantId };
    first.name = appSql("SELECT name FROM tenants WHERE id = :'t'", { t: first.id });
    const created = await ipc(page, 'create_organization', { name: 'Second Firm LLC' });
    assert.equal(created.status, 200, created.body);
    second = { id: JSON.parse(created.body).id, name: 'Second Firm LLC' };
    for (const t of [second, first]) {
      assert.equal((await ipc(page, 'switch_tenant', { tenantId: t.id })).status, 200);
      const enabled = await ipc(page, 'storage_enable');
      assert.equal(enabled.status, 200, enabled.body);
    }
    await page.reload();
    await page.getByTestId('app-shell').waitFor({ timeout: 60_000 });
  });
  after(async () => {
    await signedIn?.close();
    if (s3) await stopChild(s3.child);
    fs.rmSync(dir, { recursive: true, force: true });
  });

  const current = () => appSql("SELECT tenant_id FROM users WHERE id = :'u'", { u: localUser(dana.login).userId });
  const claimedIn = (tenant, leadIds) =>
    Number(
      appSql(`SELECT count(*) FROM claimed_leads WHERE tenant_id = :'t' AND lead_id IN (${leadIds.map(Number).join(',')})`, {
        t: tenant.id,
      }),
    );
  const notice = (page, text) => page.getByRole('status').filter({ hasText: text });

  // A claim of 25 in `page` (showing the first organisation); `switchElsewhere` switches to the
  // second while the second batch is held.
  // `pageNumber`: the explorer's page of 25 whose leads it claims.
  async function claimOverASwitch(page, switchElsewhere, pageNumber) {
    const held = await holdCall(page, 'claim_leads', 2);
    await explorerAllTime(page);
    await page.getByRole('combobox', { name: 'Rows per page' }).click();
    await page.getByRole('option', { name: '25', exact: true }).click();
    for (let n = 1; n < pageNumber; n++) {
      await page.getByText(/^Page 1 of/).waitFor({ timeout: 60_000 });
      await page.getByRole('button', { name: 'Next' }).click();
      await page.getByText(new RegExp(`^Page ${n + 1} of`)).waitFor({ timeout: 60_000 });
    }
    await page.getByTestId('lead-row').nth(24).waitFor({ timeout: 60_000 });
    await page.getByRole('checkbox', { name: 'Select page' }).click();
    await page.getByRole('button', { name: 'Claim Selected' }).click();
    await page.getByTestId('claim-dialog').getByRole('button', { name: 'Claim Leads' }).click();
    await held.reached;
    await switchElsewhere();
    assert.equal(current(), second.id, 'switched elsewhere');
    const scopes = scopesOverTheReload(page);
    const reloaded = page.waitForEvent('load', { timeout: 90_000 });
    held.release();
    await reloaded;
    await page.getByTestId('app-shell').waitFor({ timeout: 60_000 });
    await held.done();

    const leadIds = held.bodies.flatMap((b) => b.leadIds);
    assert.equal(leadIds.length, 10, 'two batches sent, none after the refused one');
    assert.deepEqual(held.scopes, [first.id, first.id], 'each batch stated the organisation shown');
    assert.equal(claimedIn(second, leadIds), 0, 'nothing claimed in the organisation switched to');
    assert.equal(claimedIn(first, leadIds), 5, 'the first batch claimed in the organisation shown');
    await notice(
      page,
      `The claim stopped when the organization was switched: 5 of 25 leads claimed in ${first.name}; 20 leads not claimed.`,
    ).waitFor();
    // Reloaded into the organisation now current: every call of the new page states it.
    await page.getByTestId('screen-dashboard').waitFor({ timeout: 60_000 });
    scopes.stop();
    assert.ok(scopes.after.includes(second.id), `the reloaded page stated ${scopes.after.join(', ')}`);
    assert.ok(scopes.after.every((s) => s === null || s === second.id), scopes.after.join(', '));
    assert.ok(scopes.before.every((s) => s === null || s === first.id), scopes.before.join(', '));
    assert.equal(await page.evaluate(() => sessionStorage.getItem('e2e-claim-success-shown')), null, 'no claim success was shown');
  }

  // An upload of 3 files in `page`; `switchElsewhere` switches while the second file is held.
  async function uploadOverASwitch(page, switchElsewhere, tag) {
    const names = ['a', 'b', 'c'].map((n) => `${tag}-${n}.txt`);
    await openView(page, 'Cloud Storage');
    await page.getByTestId('storage-row').filter({ hasText: 'uploads' }).click({ timeout: 30_000 });
    const held = await holdCall(page, 'storage_upload_file', 2);
    await page.locator('#file-upload').setInputFiles(
      names.map((name) => ({ name, mimeType: 'text/plain', buffer: Buffer.from(`the file ${name}`) })),
    );
    await held.reached;
    await switchElsewhere();
    assert.equal(current(), second.id, 'switched elsewhere');
    const reloaded = page.waitForEvent('load', { timeout: 90_000 });
    held.release();
    await reloaded;
    await page.getByTestId('app-shell').waitFor({ timeout: 60_000 });
    await held.done();

    assert.deepEqual(held.bodies.map((b) => b.path), [`/uploads/${names[0]}`, `/uploads/${names[1]}`]);
    assert.deepEqual(held.scopes, [first.id, first.id]);
    // The store holds the first file under the first organisation only, and neither other file.
    const [stored, ...others] = names.map((name) => storedObjects(path.join(dir, 'objects'), name));
    assert.ok(stored.length > 0 && stored.every((f) => f.includes(first.id) && !f.includes(second.id)), stored.join(', '));
    assert.deepEqual(others.flat(), []);
    const listed = await page.evaluate(async () => {
      const r = await fetch('/ipc/storage_list_files', { method: 'POST', body: JSON.stringify({ path: '/uploads' }) });
      return r.text();
    });
    for (const name of names) assert.ok(!listed.includes(name), `${name} listed in the second organisation: ${listed}`);
    await notice(
      page,
      `The upload stopped when the organization was switched: 1 of 3 files uploaded to ${first.name} (${names[0]}); not uploaded: ${names[1]}, ${names[2]}.`,
    ).waitFor();
  }

  // Back to the first organisation in `page`, the notices of the last run dismissed.
  async function backToFirst(page) {
    await switchThroughMenu(page, first.name);
    assert.equal(current(), first.id);
  }

  test('two tabs of one process', { skip, timeout: 300_000 }, () =>
    signedIn.explain(async () => {
      const { page, app, browser } = signedIn;
      const other = await browser.context.newPage();
      await other.goto(app.url);
      await other.getByTestId('app-shell').waitFor({ timeout: 60_000 });
      const switchInOther = async () => {
        await other.reload();
        await other.getByTestId('app-shell').waitFor({ timeout: 60_000 });
        await switchThroughMenu(other, second.name);
      };

      await claimOverASwitch(page, switchInOther, 1);
      // The notice at both sizes and in both themes, and its Dismiss by keyboard.
      for (const file of await screenshotsAtSizes(page, OUT_DIR, 'e2e-switch-elsewhere-claim')) console.log(`# screenshot ${file}`);
      const claimNotice = notice(page, 'The claim stopped');
      // Reloads keep it until Dismiss, which ends it for good.
      const reloadPage = async () => {
        await page.reload();
        await page.getByTestId('screen-dashboard').waitFor({ timeout: 60_000 });
      };
      for (let i = 0; i < 2; i++) {
        await reloadPage();
        await claimNotice.filter({ hasText: `5 of 25 leads claimed in ${first.name}` }).waitFor();
      }
      await claimNotice.getByRole('button', { name: 'Dismiss' }).focus();
      await page.keyboard.press('Enter');
      await claimNotice.waitFor({ state: 'detached' });
      await focusComesTo(page, /.+/, 'after Dismiss, the focus');
      assert.notEqual(await page.evaluate(() => document.activeElement === document.body), true, 'the focus is lost after Dismiss');
      await reloadPage();
      await page.getByTestId('recent-claims').waitFor();
      assert.equal(await claimNotice.count(), 0, 'the claim notice after Dismiss and a reload');

      await backToFirst(page);
      await uploadOverASwitch(page, switchInOther, 'tab');
      for (const file of await screenshotsAtSizes(page, OUT_DIR, 'e2e-switch-elsewhere-upload')) console.log(`# screenshot ${file}`);

      // The notice is Dana's: Log out ends it, not seen by Erin who signs in next in this window,
      // nor by Dana signed in again.
      const erinAccount = await signedIn.session.addAccount(erin);
      for (const [who, account] of [[erin, erinAccount], [dana, signedIn.account]]) {
        await page.getByTestId('user-menu-trigger').click();
        await page.getByRole('menuitem', { name: 'Log out' }).click();
        await signedIn.session.signIn(page, account);
        await page.getByTestId('screen-dashboard').waitFor({ timeout: 60_000 });
        assert.equal(JSON.parse((await ipc(page, 'auth_get_session')).body).user.email, who.email);
        const shown = await notice(page, 'stopped when the organization was switched').allInnerTexts();
        assert.deepEqual(shown, [], `the notices shown to ${who.givenName}`);
      }
      await page.screenshot({ path: path.join(OUT_DIR, 'e2e-switch-elsewhere-signed-in-again.png') });
      await backToFirst(page);
      await other.close();
    }));

  test('two processes of one user on one database', { skip, timeout: 300_000 }, () =>
    signedIn.explain(async () => {
      const { page, session, account } = signedIn;
      const app2 = await session.startApp(s3.settings);
      // Another machine: a browser of its own (the token cookies of two hosts on one address
      // would share one jar).
      const browser2 = await launchBrowser();
      const other = await browser2.context.newPage();
      try {
        await other.goto(app2.url);
        await other.getByTestId('login-screen').waitFor({ timeout: 90_000 });
        await session.signIn(other, account);
        await other.getByTestId('app-shell').waitFor({ timeout: 60_000 });
        const switchInOther = async () => {
          await other.reload();
          await other.getByTestId('app-shell').waitFor({ timeout: 60_000 });
          await switchThroughMenu(other, second.name);
        };
        if (current() !== first.id) await backToFirst(page);
        await claimOverASwitch(page, switchInOther, 2);
        await backToFirst(page);
        await uploadOverASwitch(page, switchInOther, 'process');
      } finally {
        await browser2.close();
        await app2.stop();
      }
    }));
});
