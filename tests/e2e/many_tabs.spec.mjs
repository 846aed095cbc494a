// Ten tabs of one browser on one --serve process work as one does: every tab shows its shell,
// a call from each is answered while another tab's call waits on a mail server that never
// answers, and a sign-out in one tab reaches all ten.
import crypto from 'node:crypto';
import net from 'node:net';
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { skip } from './harness.mjs';
import { startSignedIn } from './provider.mjs';

const TABS = 10;
// A page shows its shell or follows a change well within this, and a call is answered well within
// ANSWER_MS, while the held call waits 60 s for the mail server (the bounds only end a failing wait).
const FOLLOW_MS = 120_000;
const ANSWER_MS = 30_000;

// A mail server that takes connections and never sends its greeting; `accepted()` counts them.
async function silentMailServer() {
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('error', () => {});
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  let accepted = 0;
  server.on('connection', () => accepted++);
  return {
    port: server.address().port,
    accepted: () => accepted,
    close: () => {
      for (const socket of sockets) socket.destroy();
      server.close();
    },
  };
}

// A command called from inside `page`, over the page's own connections; gives its status.
const callFrom = (page, command, args = {}) =>
  page.evaluate(
    async ({ command, args }) => {
      const response = await fetch(`/ipc/${command}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
        credentials: 'same-origin',
      });
      return response.status;
    },
    { command, args },
  );

describe('ten tabs of one browser', { timeout: 600_000 }, () => {
  test('each shows its shell, is answered while another waits on a silent peer, and follows a sign-out', { skip }, async () => {
    const mail = await silentMailServer();
    const kit = await startSignedIn('tabs', { givenName: 'Tess', familyName: 'Tabs', roles: ['admin'] }, {
      env: { MASTER_ENCRYPTION_KEY: crypto.randomBytes(32).toString('base64') },
    });
    try {
      await kit.explain(async () => {
        const tabs = [kit.page];
        await kit.page.getByTestId('app-shell').waitFor({ timeout: 60_000 });
        for (let i = 1; i < TABS; i++) tabs.push(await kit.browser.context.newPage());
        await Promise.all(tabs.slice(1).map((tab) => tab.goto(`http://127.0.0.1:${kit.app.port}/`, { waitUntil: 'commit', timeout: FOLLOW_MS })));
        for (const [i, tab] of tabs.entries()) {
          await tab.getByTestId('app-shell').waitFor({ timeout: FOLLOW_MS }).catch((error) => {
            throw new Error(`tab ${i + 1} shows no shell: ${error.message}`);
          });
        }

        // Tab 1 tests mail settings against the server that never answers; its call waits.
        await tabs[0].evaluate((port) => {
          window.__kvHeld = 'waiting';
          const settings = {
            provider: 'custom_smtp',
            enabled: true,
            smtp_host: '127.0.0.1',
            smtp_port: port,
            smtp_username: 'mailer',
            smtp_password: 'secret',
            smtp_use_tls: false,
            from_email: 'tess@example.com',
          };
          fetch('/ipc/test_email_connection', {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ settings }),
            credentials: 'same-origin',
          }).then(
            (response) => (window.__kvHeld = `answered ${response.status}`),
            (error) => (window.__kvHeld = `failed ${error}`),
          );
        }, mail.port);
        const until = Date.now() + ANSWER_MS;
        while (mail.accepted() === 0 && Date.now() < until) await tabs[0].waitForTimeout(50);
        assert.equal(mail.accepted(), 1, 'the held call reached the mail server');

        // Every tab's call, the held tab's own among them, is answered while that call waits.
        const answers = await Promise.all(
          tabs.map((tab) =>
            Promise.race([
              callFrom(tab, 'auth_get_session'),
              new Promise((resolve) => setTimeout(() => resolve('no answer'), ANSWER_MS)),
            ]),
          ),
        );
        assert.deepEqual(answers, Array(TABS).fill(200));
        assert.equal(await tabs[0].evaluate(() => window.__kvHeld), 'waiting', 'the held call still waits');

        // A sign-out in tab 2 reaches all ten, the one with the held call too.
        await tabs[1].getByTestId('user-menu-trigger').click();
        await tabs[1].getByRole('menuitem', { name: 'Log out' }).click();
        for (const [i, tab] of tabs.entries()) {
          await tab.getByTestId('login-screen').waitFor({ timeout: FOLLOW_MS }).catch((error) => {
            throw new Error(`tab ${i + 1} kept its shell: ${error.message}`);
          });
        }
      });
    } finally {
      await kit.close();
      mail.close();
    }
  });
});
