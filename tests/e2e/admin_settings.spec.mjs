// Browser journey of the administrator's Integrations settings against the real executable:
// e-mail settings saved and tried with a test mail that the test SMTP server receives over
// STARTTLS, and a webhook tested, created and delivered to a receiver on 127.0.0.1 with a
// verifiable signature (Save Settings and Test URL, pressed with Enter, keep the focus while
// busy); a webhook of the longest name and address fits its form and the list.
// Run: node tests/e2e/admin_settings.spec.mjs (see harness.mjs).
import crypto from 'node:crypto';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { focusedName, pressWhileBusy } from './focus.mjs';
import { launchBrowser, OUT_DIR } from './harness.mjs';
import { assertScreenFits } from './layout.mjs';
import { appSql, eventually, explorerAllTime, identity, localUser, openSettingsTab, screenshotsAtSizes, skip, startSession } from './app_session.mjs';

// A webhook receiver: records every request and answers 200.
async function startReceiver() {
  const received = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      received.push({ method: req.method, url: req.url, headers: req.headers, body });
      res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"ok":true}');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/hooks/kv`,
    received,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

const signature = (body, secret) => `sha256=${crypto.createHmac('sha256', secret).update(body).digest('hex')}`;

describe('administrator integrations', { timeout: 240_000 }, () => {
  let session;
  let browser;
  let app;
  let receiver;
  before(async () => {
    if (skip) return;
    session = await startSession({ smtp: true });
    receiver = await startReceiver();
    browser = await launchBrowser();
    app = await session.startApp();
  });
  after(async () => {
    await app?.stop();
    await browser?.close();
    await receiver?.close();
    await session?.close();
  });

  test('saves e-mail settings, sends a test mail and delivers a webhook', { skip, timeout: 200_000 }, async () => {
    const who = identity('ada', { givenName: 'Ada', familyName: 'Admin', roles: ['admin'] });
    const account = await session.addAccount(who);
    const page = await browser.context.newPage();
    const { mail } = session;
    const from = `office-${who.login}@firm.example`;
    try {
      await page.goto(app.url);
      await session.signIn(page, account);
      const { tenantId } = localUser(who.login);

      const openIntegrations = async () => {
        await openSettingsTab(page, 'Integrations');
        await page.getByRole('heading', { name: 'Integrations' }).waitFor();
      };
      await openIntegrations();

      // A new organisation sees the provider grid; Custom SMTP presets port 587 and TLS.
      await page.getByText('Email Configuration', { exact: true }).waitFor();
      await page.getByRole('button', { name: /Custom SMTP/ }).click();
      await page.getByText('Custom SMTP Configuration').waitFor();
      assert.equal(await page.locator('#email-smtp_port').inputValue(), '587');
      assert.equal(await page.locator('#email-smtp_use_tls').getAttribute('aria-checked'), 'true');
      await page.getByRole('switch', { name: 'Enable Email Integration' }).click();
      await page.locator('#email-smtp_host').fill(mail.host);
      await page.locator('#email-smtp_port').fill(String(mail.port));
      await page.locator('#email-smtp_username').fill(mail.user);
      await page.locator('#email-smtp_password').fill(mail.pass);
      await page.locator('#email-from_email').fill(from);
      await page.locator('#email-from_name').fill('Admin & Partners');
      // Pressed with Enter, Save Settings keeps the focus while the settings are saved.
      await pressWhileBusy(page, page.getByRole('button', { name: 'Save Settings' }), 'save_email_settings');
      await page.getByText('Settings saved successfully!').waitFor();
      // The password is stored encrypted, never as typed.
      const storedPassword = appSql("SELECT email_smtp_password FROM tenant_settings WHERE tenant_id = :'t'", { t: tenantId });
      assert.ok(storedPassword && !storedPassword.includes(mail.pass), 'the SMTP password is not stored in clear');

      await page.getByRole('button', { name: 'Test Connection' }).click();
      await page.getByText(`Test email sent to ${from}!`).waitFor({ timeout: 30_000 });
      const sent = await eventually(() => mail.messages().find((m) => m.rcpt_to.includes(from)));
      assert.ok(sent, `the SMTP server received the test mail: ${JSON.stringify(mail.messages())}`);
      assert.equal(sent.tls, true, 'sent after STARTTLS');
      assert.equal(sent.user, mail.user, 'signed in with the saved login');
      assert.equal(sent.mail_from, from);
      assert.equal(sent.from?.address, from);

      // Reloaded, the organisation opens straight on its provider with the saved values.
      await page.reload();
      await page.getByTestId('app-shell').waitFor({ timeout: 60_000 });
      await openIntegrations();
      await page.getByText('Custom SMTP Configuration').waitFor();
      assert.equal(await page.locator('#email-smtp_host').inputValue(), mail.host);
      assert.equal(await page.locator('#email-smtp_port').inputValue(), String(mail.port));
      assert.equal(await page.locator('#email-from_name').inputValue(), 'Admin & Partners');
      assert.equal(await page.getByRole('switch', { name: 'Enable Email Integration' }).getAttribute('aria-checked'), 'true');

      // Webhooks: none yet; a new one is tested before it is saved.
      await page.getByRole('tab', { name: 'Webhooks' }).click();
      await page.getByText('No webhooks configured').waitFor();
      await page.getByRole('button', { name: 'Add Webhook' }).click();
      await page.getByText('Add a new webhook endpoint').waitFor();
      const create = page.getByRole('button', { name: 'Create Webhook' });
      await page.locator('#webhook-name').fill('Case intake');
      await page.locator('#webhook-url').fill(receiver.url);
      await page.getByRole('button', { name: 'Generate' }).click();
      const secret = await page.locator('#webhook-secret').inputValue();
      assert.match(secret, /^[0-9a-f]{64}$/);
      assert.equal(await create.isDisabled(), true, 'no event chosen yet');
      await page.getByRole('checkbox', { name: 'Lead Claimed' }).click();
      assert.equal(await create.isDisabled(), false);

      await pressWhileBusy(page, page.getByRole('button', { name: 'Test URL' }), 'test_webhook');
      await page.getByText('Webhook URL is valid').waitFor({ timeout: 30_000 });
      const probe = receiver.received.find((r) => JSON.parse(r.body).event === 'test');
      assert.ok(probe, 'the receiver got the test delivery');
      assert.equal(probe.method, 'POST');
      assert.equal(probe.url, '/hooks/kv');
      assert.equal(probe.headers['x-webhook-signature'], signature(probe.body, secret));

      // By the keyboard: Create Webhook, Update Webhook and Cancel close the form and give the
      // focus to the row's Edit (Cancel of a new webhook to Add Webhook), whose Enter opens the form.
      const row = page.getByTestId('webhook-row').filter({ hasText: 'Case intake' });
      const edit = row.getByRole('button', { name: 'Edit' });
      const addWebhook = page.getByRole('button', { name: 'Add Webhook' });
      const focusIsOn = async (control, what) => {
        const target = await control.elementHandle({ timeout: 30_000 });
        await page
          .waitForFunction((el) => el === document.activeElement, target, { timeout: 5_000 })
          .catch(async () => assert.fail(`${what}, the focus is on "${await focusedName(page)}"`));
      };
      const pressOn = async (name, key = 'Enter') => {
        await page.getByRole('button', { name, exact: true }).focus();
        await page.keyboard.press(key);
      };
      await pressOn('Create Webhook');
      await row.getByText('Active', { exact: true }).waitFor();
      await row.getByText(receiver.url).waitFor();
      await row.getByText('Events: Lead Claimed').waitFor();
      await focusIsOn(edit, 'after Create Webhook');
      for (const file of await screenshotsAtSizes(page, OUT_DIR, 'e2e-webhook-created-focus')) console.log(`# screenshot ${file}`);
      await page.keyboard.press('Enter');
      await page.getByText('Update webhook configuration').waitFor();
      assert.equal(await page.locator('#webhook-name').inputValue(), 'Case intake');
      await pressOn('Cancel');
      await focusIsOn(edit, 'after Cancel of the edit');
      await page.keyboard.press('Space');
      await page.getByText('Update webhook configuration').waitFor();
      await pressOn('Update Webhook');
      await focusIsOn(edit, 'after Update Webhook');
      assert.equal(appSql("SELECT count(*) FROM webhooks WHERE tenant_id = :'t'", { t: tenantId }), '1');
      await pressOn('Add Webhook');
      await page.getByText('Add a new webhook endpoint').waitFor();
      await pressOn('Cancel');
      await focusIsOn(addWebhook, 'after Cancel of a new webhook');
      await page.keyboard.press('Enter');
      await page.getByText('Add a new webhook endpoint').waitFor();
      await pressOn('Back to webhooks');
      await focusIsOn(addWebhook, 'after the way back from a new webhook');

      // A claim in the explorer is delivered, signed with the saved secret.
      await explorerAllTime(page);
      const first = page.getByTestId('lead-row').first();
      await first.waitFor();
      const docket = await first.locator('td:nth-child(2) span.font-medium').innerText();
      await page.getByRole('checkbox', { name: `Select ${docket}` }).click();
      await page.getByRole('button', { name: 'Claim Selected' }).click();
      const dialog = page.getByTestId('claim-dialog');
      await dialog.getByRole('button', { name: 'Claim Leads' }).click();
      await dialog.getByText('Successfully claimed 1 lead').waitFor();
      await dialog.getByRole('button', { name: 'Done' }).click();
      const delivery = await eventually(() => receiver.received.find((r) => JSON.parse(r.body).event === 'lead_claimed'));
      assert.ok(delivery, 'the receiver got the lead_claimed event');
      assert.equal(delivery.headers['x-webhook-signature'], signature(delivery.body, secret));
      const payload = JSON.parse(delivery.body);
      assert.equal(payload.tenant_id, tenantId);
      assert.ok(JSON.stringify(payload.data).includes(docket), `the event names the claimed lead: ${delivery.body}`);

      // The list shows the outcome of the last delivery.
      await openIntegrations();
      await page.getByRole('tab', { name: 'Webhooks' }).click();
      await row.getByText('success', { exact: true }).waitFor();

      // A name of 200 characters and a long address, neither with a break point: both cut in
      // the list with their whole on hover, the row's buttons in the window.
      const longName = `Hook${'H'.repeat(196)}`;
      const longUrl = `${receiver.url}?${'q'.repeat(600)}`;
      await page.getByRole('button', { name: 'Add Webhook' }).click();
      await page.locator('#webhook-name').fill(longName);
      await page.locator('#webhook-url').fill(longUrl);
      await page.getByRole('checkbox', { name: 'Lead Claimed' }).click();
      await assertScreenFits(page.getByRole('main'), 'the webhook form on the longest texts');
      await page.getByRole('button', { name: 'Create Webhook' }).click();
      const longRow = page.getByTestId('webhook-row').filter({ hasText: longName });
      for (const text of [longName, longUrl]) assert.equal(await longRow.getByText(text, { exact: true }).getAttribute('title'), text);
      await assertScreenFits(page.getByRole('main'), 'the Webhooks list on the longest texts');
    } catch (error) {
      error.message += `\n--- executable output ---\n${app.output()}`;
      throw error;
    } finally {
      await page.close();
    }
  });
});
