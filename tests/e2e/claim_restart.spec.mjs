// A claim of 25 leads (in batches of 5) cut by a real restart of the --serve process: the first
// batch is written by the back end, then the process restarts in place and the page never gets
// the answer. The dialog, while shown, says the claim stopped, never a failure; once the
// same user signs in again, the notice reads the batch back from the restarted process and says
// what was claimed, over reloads, until Dismiss. Screens at both sizes and in both themes, with a
// long organisation name.
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { OUT_DIR, invoke } from './harness.mjs';
import { appSql, eventually, explorerAllTime, identity, localUser, screenshotsAtSizes, skip, startSignedInApp } from './app_session.mjs';
import { focusComesTo } from './focus.mjs';

const LONG_NAME =
  "Harbourside Consolidated Personal Injury & Workers' Compensation Advocates of the Greater Tri-County Region LLP";

describe('a claim cut by a restart', { timeout: 400_000 }, () => {
  const fay = identity('fay', { givenName: 'Fay', familyName: 'Restart', roles: ['admin'] });
  let signedIn;
  before(async () => {
    if (skip) return;
    signedIn = await startSignedInApp(fay);
    signedIn.page.on('console', (m) => m.type() === 'error' && console.log(`# page error: ${m.text()}`));
  });
  after(async () => {
    await signedIn?.close();
  });

  test('the batch whose answer the restart cut is read back after the same user signs in again', { skip, timeout: 380_000 }, () =>
    signedIn.explain(async () => {
      const { page, app, session, account } = signedIn;
      const { tenantId } = localUser(fay.login);
      appSql("UPDATE tenants SET name = :'n' WHERE id = :'t'", { n: LONG_NAME, t: tenantId });
      await page.reload();
      await page.getByTestId('app-shell').waitFor({ timeout: 60_000 });

      // The first batch goes to the back end and is answered; the process then restarts, and the
      // page's call ends as a cut connection, as the process goes.
      const servings = () => (app.output().match(/is serving on/g) ?? []).length;
      const bodies = [];
      let before = 0;
      await page.route('**/ipc/claim_leads', async (route) => {
        bodies.push(route.request().postDataJSON());
        const answer = await route.fetch();
        assert.equal(answer.status(), 200, await answer.text());
        before = servings();
        const restart = await invoke(app, 'plugin:process|restart');
        assert.equal(restart.status, 200, restart.body);
        await route.abort('connectionreset');
      });

      await explorerAllTime(page);
      await page.getByRole('combobox', { name: 'Rows per page' }).click();
      await page.getByRole('option', { name: '25', exact: true }).click();
      await page.getByTestId('lead-row').nth(24).waitFor({ timeout: 60_000 });
      await page.getByRole('checkbox', { name: 'Select page' }).click();
      await page.getByRole('button', { name: 'Claim Selected' }).click();
      const dialog = page.getByTestId('claim-dialog');
      await dialog.getByRole('button', { name: 'Claim Leads' }).click();

      // The page shows the stopped dialog until it sees the process go (its gate then waits for
      // the new one and reloads into it); the dialog's texts are the unit tests'. What stays is
      // the notice below.
      const stopped = await dialog
        .getByRole('heading', { name: 'Claim Stopped' })
        .waitFor({ timeout: 5_000 })
        .then(() => true, () => false);
      if (stopped) assert.equal(await dialog.getByText(/Claim Failed|Failed to fetch/).count(), 0);
      assert.ok(await eventually(() => servings() > before, 60_000), 'the process serves again');
      assert.equal(bodies.length, 1, 'no batch after the cut one');
      const leadIds = bodies[0].leadIds;
      assert.equal(leadIds.length, 5);
      const claimed = Number(
        appSql(`SELECT count(*) FROM claimed_leads WHERE tenant_id = :'t' AND lead_id IN (${leadIds.map(Number).join(',')})`, { t: tenantId }),
      );
      assert.equal(claimed, 5, 'the cut batch was written');
      await page.unroute('**/ipc/claim_leads');

      // The restarted process holds no session: the page, reloaded by itself into the new
      // process, shows the sign-in, and the same user signed in again gets the notice read back
      // from it.
      await app.ready();
      await page.getByTestId('login-screen').waitFor({ timeout: 60_000 });
      await session.signIn(page, account);
      await page.getByTestId('screen-dashboard').waitFor({ timeout: 60_000 });
      const text = `The claim stopped when the application restarted: 5 of 25 leads claimed in ${LONG_NAME}; 20 leads not claimed.`;
      const notice = page.getByRole('status').filter({ hasText: text });
      await notice.waitFor({ timeout: 30_000 });
      for (const file of await screenshotsAtSizes(page, OUT_DIR, 'e2e-claim-restart-notice')) console.log(`# screenshot ${file}`);

      for (let i = 0; i < 2; i++) {
        await page.reload();
        await page.getByTestId('screen-dashboard').waitFor({ timeout: 60_000 });
        await notice.waitFor();
      }
      await notice.getByRole('button', { name: 'Dismiss' }).focus();
      await page.keyboard.press('Enter');
      await notice.waitFor({ state: 'detached' });
      await focusComesTo(page, /.+/, 'after Dismiss, the focus');
      await page.reload();
      await page.getByTestId('recent-claims').waitFor({ timeout: 60_000 });
      assert.equal(await page.getByText('The claim stopped').count(), 0, 'the notice after Dismiss and a reload');
      await page.screenshot({ path: path.join(OUT_DIR, 'e2e-claim-restart-dismissed.png') });
    }));
});
