// The idle sign-out end to end with the page's clock under test control: the warning after
// nine idle minutes, "Stay Signed In" keeping the session, the sign-out at ten minutes.
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { OUT_DIR, request, skip } from './harness.mjs';
import { startSignedIn } from './provider.mjs';

describe('idle sign-out', { timeout: 240_000 }, () => {
  let session;
  let app;
  let page;
  before(async () => {
    if (skip) return;
    session = await startSignedIn('idle', { givenName: 'Ida', familyName: 'Idle', roles: ['member'] }, {
      // Installed before the first script runs, so every timer of the page is under test control.
      beforeOpen: (page) => page.clock.install(),
    });
    ({ app, page } = session);
  });
  after(() => session?.close());

  const dialog = () => page.getByRole('alertdialog', { name: 'Session Expiring' });
  const backendSession = async () => {
    const reply = await request(app.port, {
      method: 'POST',
      path: '/ipc/auth_get_session',
      headers: { Authorization: `Bearer ${app.token}`, 'Content-Type': 'application/json' },
      body: '{}',
    });
    assert.equal(reply.status, 200, reply.body);
    return JSON.parse(reply.body);
  };
  const explain = (run) => session.explain(run);

  test('warns after nine idle minutes and "Stay Signed In" keeps the session', { skip, timeout: 120_000 }, () =>
    explain(async () => {
      await page.clock.fastForward('08:50');
      await page.clock.runFor(2_000);
      assert.equal(await dialog().count(), 0, 'no warning before nine minutes');
      await page.clock.fastForward('00:15');
      await dialog().waitFor();
      assert.match(await dialog().innerText(), /signed out in\s+\d+\s+seconds/);
      await page.screenshot({ path: path.join(OUT_DIR, 'e2e-idle-warning.png') });
      await dialog().getByRole('button', { name: 'Stay Signed In' }).click();
      await dialog().waitFor({ state: 'hidden' });
      // The idle time starts again from the click.
      await page.clock.fastForward('08:00');
      await page.clock.runFor(2_000);
      assert.equal(await dialog().count(), 0, 'no warning eight minutes after staying');
      assert.equal(await page.getByTestId('app-shell').count(), 1, 'still signed in');
      assert.notEqual(await backendSession(), null, 'the back end keeps the session');
    }));

  test('signs out after ten idle minutes', { skip, timeout: 120_000 }, () =>
    explain(async () => {
      await page.keyboard.press('Shift'); // activity: the idle time starts from here
      await page.clock.fastForward('09:05');
      await dialog().waitFor();
      await page.clock.fastForward('01:00');
      await page.getByTestId('login-screen').waitFor({ timeout: 30_000 });
      assert.equal(await page.getByTestId('app-shell').count(), 0, 'the application is gone');
      assert.equal(await dialog().count(), 0, 'the warning is gone');
      assert.equal(await backendSession(), null, 'the back end ended the session');
    }));
});
