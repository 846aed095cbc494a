// The idle sign-out end to end on a shortened clock (KESTRELVANE_IDLE_LIMIT_SECONDS): the warning
// from nine tenths of the limit without input, "Stay Signed In" keeping the session, the sign-out
// at the limit. The clock is the back end's, so it runs in real time here.
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { OUT_DIR, invoke, skip } from './harness.mjs';
import { startSignedIn } from './provider.mjs';

const LIMIT_S = 60;

describe('idle sign-out', { timeout: 480_000 }, () => {
  let session;
  let app;
  let page;
  before(async () => {
    if (skip) return;
    session = await startSignedIn('idle', { givenName: 'Ida', familyName: 'Idle', roles: ['member'] }, {
      env: { KESTRELVANE_IDLE_LIMIT_SECONDS: String(LIMIT_S) },
    });
    ({ app, page } = session);
  });
  after(() => session?.close());

  const dialog = () => page.getByRole('alertdialog', { name: 'Session Expiring' });
  const backendSession = async () => {
    const reply = await invoke(app, 'auth_get_session');
    assert.equal(reply.status, 200, reply.body);
    return JSON.parse(reply.body);
  };
  const explain = (run) => session.explain(run);

  test('warns in the last tenth of the limit and "Stay Signed In" keeps the session', { skip, timeout: 200_000 }, () =>
    explain(async () => {
      await page.keyboard.press('Shift'); // activity: the idle time starts from here
      const pressed = Date.now();
      await dialog().waitFor({ timeout: LIMIT_S * 1000 });
      assert.ok(Date.now() - pressed >= LIMIT_S * 900 - 1_500, 'no warning before nine tenths of the limit');
      assert.match(await dialog().innerText(), /signed out in\s+\d+\s+seconds?/);
      await page.getByRole('button', { name: 'Stay Signed In' }).click();
      await dialog().waitFor({ state: 'hidden' });
      await page.screenshot({ path: path.join(OUT_DIR, 'e2e-idle-after-stay.png') });
      // The idle time starts again from the click: well past the limit since the first press.
      await page.waitForTimeout(LIMIT_S * 500);
      assert.equal(await page.getByTestId('app-shell').count(), 1, 'still signed in');
      assert.notEqual(await backendSession(), null, 'the back end keeps the session');
    }));

  test('signs out at the limit', { skip, timeout: 200_000 }, () =>
    explain(async () => {
      await page.keyboard.press('Shift');
      await dialog().waitFor({ timeout: LIMIT_S * 1000 });
      await page.screenshot({ path: path.join(OUT_DIR, 'e2e-idle-warning.png') });
      await page.getByTestId('login-screen').waitFor({ timeout: LIMIT_S * 1000 });
      assert.equal(await page.getByTestId('app-shell').count(), 0, 'the application is gone');
      assert.equal(await dialog().count(), 0, 'the warning is gone');
      assert.equal(await backendSession(), null, 'the back end ended the session');
    }));
});
