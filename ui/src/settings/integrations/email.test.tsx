import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { heldAnswer, pressWhileHeld } from '@/test/busyPress';
import type { EmailSettings } from '@/types/records';
import { renderTab } from '../testKit';
import { IntegrationsSettings } from './IntegrationsSettings';

const NOTHING_STORED: EmailSettings = {
  provider: 'none',
  enabled: false,
  smtp_host: null,
  smtp_port: null,
  smtp_username: null,
  smtp_password: null,
  smtp_use_tls: false,
  api_key: null,
  api_domain: null,
  from_email: null,
  from_name: null,
  reply_to: null,
  updated_at: null,
};

const STORED_SMTP: EmailSettings = {
  ...NOTHING_STORED,
  provider: 'custom_smtp',
  enabled: true,
  smtp_host: 'mail.firm.example',
  smtp_port: 2525,
  smtp_username: 'ann',
  smtp_password: 'pw-Secret-42',
  smtp_use_tls: false,
  from_email: 'ann@firm.example',
  updated_at: '2025-03-01T10:00:00+00:00',
};

const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const savedSettings = (argsOf: (c: string) => Record<string, unknown>[]) =>
  argsOf('save_email_settings').at(-1)?.settings as Record<string, unknown>;

function start(stored: EmailSettings, extra: Parameters<typeof renderTab>[1] = {}) {
  return renderTab(<IntegrationsSettings />, {
    get_email_settings: () => structuredClone(stored),
    save_email_settings: () => null,
    ...extra,
  });
}

beforeEach(() => vi.spyOn(console, 'error').mockImplementation(() => {}));
afterEach(() => vi.restoreAllMocks());

describe('Email settings', () => {
  it('opens on the grid without a stored provider, and on the stored provider form with masked secrets', async () => {
    const first = start(NOTHING_STORED);
    await screen.findByText('Email Configuration');
    expect(document.querySelector('[data-configured]')).toBeNull();
    first.view.unmount();

    const user = userEvent.setup({ delay: null });
    start(STORED_SMTP);
    await screen.findByText('Custom SMTP Configuration');
    const password = field('Password');
    expect(password.type).toBe('password');
    expect(password.value).toBe('pw-Secret-42');
    await user.click(screen.getByRole('button', { name: 'Show password' }));
    expect(password.type).toBe('text');
    await user.click(screen.getByRole('button', { name: 'Hide password' }));
    expect(password.type).toBe('password');
  });

  // Choosing a provider from a stored SMTP record, then saving: what the record holds.
  const presets: { card: string; expected: Partial<Record<keyof EmailSettings, unknown>>; absent: (keyof EmailSettings)[] }[] = [
    {
      card: 'Google SMTP',
      expected: { provider: 'google_smtp', smtp_host: 'smtp.gmail.com', smtp_port: 587, smtp_use_tls: true, enabled: true },
      absent: [],
    },
    {
      card: 'Custom SMTP',
      expected: { provider: 'custom_smtp', smtp_host: 'mail.firm.example', smtp_port: 587, smtp_use_tls: true },
      absent: [],
    },
    { card: 'Mailgun', expected: { provider: 'mailgun', smtp_use_tls: false, smtp_password: 'pw-Secret-42' }, absent: ['smtp_host', 'smtp_port'] },
    { card: 'SendGrid', expected: { provider: 'sendgrid' }, absent: ['smtp_host', 'smtp_port'] },
  ];
  it.each(presets)('applies the presets of $card and saves the whole record', async ({ card, expected, absent }) => {
    const user = userEvent.setup({ delay: null });
    const { argsOf } = start(STORED_SMTP);
    await user.click(await screen.findByRole('button', { name: 'Back to providers' }));
    await user.click(await screen.findByRole('button', { name: new RegExp(`^${card}`) }));
    await user.click(screen.getByRole('button', { name: 'Save Settings' }));
    expect(await screen.findByText('Settings saved successfully!')).toBeTruthy();
    const sent = savedSettings(argsOf);
    expect(sent).toMatchObject({ from_email: 'ann@firm.example', updated_at: '2025-03-01T10:00:00+00:00', ...expected });
    for (const key of absent) expect(key in sent).toBe(false);
  });

  it('keeps the focus on Save Settings while the settings are saved, and saves once', async () => {
    const user = userEvent.setup({ delay: null });
    const held = heldAnswer(() => null);
    const { count } = start(STORED_SMTP, { save_email_settings: held.answer });
    const save = await screen.findByRole('button', { name: 'Save Settings' });
    await pressWhileHeld(user, save, () => count('save_email_settings'));
    held.release();
    expect(await screen.findByText('Settings saved successfully!')).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Save Settings' }));
  });

  it('drops unsaved edits on Back and marks the stored provider in the grid', async () => {
    const user = userEvent.setup({ delay: null });
    const { count } = start(STORED_SMTP);
    await user.clear(await screen.findByLabelText('SMTP Host'));
    await user.type(field('SMTP Host'), 'typo.example');
    await user.click(screen.getByRole('button', { name: 'Back to providers' }));
    const card = await screen.findByRole('button', { name: /^Custom SMTP/ });
    expect(card.getAttribute('data-configured')).toBe('true');
    expect(within(card).getByText('Configured')).toBeTruthy();
    expect(within(card).getByText('Active')).toBeTruthy();
    expect(count('get_email_settings')).toBe(2);
    await user.click(card);
    expect(field('SMTP Host').value).toBe('mail.firm.example');
  });

  it('removes a port that is not a number and keeps the entered values after a failed save', async () => {
    const user = userEvent.setup({ delay: null });
    const { argsOf } = start(STORED_SMTP, {
      save_email_settings: () => {
        throw 'Database error: connection refused';
      },
    });
    await user.clear(await screen.findByLabelText('SMTP Port'));
    await user.type(field('SMTP Port'), 'abc');
    await user.type(field('From Name'), 'Lee & Partners');
    await user.click(screen.getByRole('button', { name: 'Save Settings' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Failed to save: Database error: connection refused');
    expect('smtp_port' in savedSettings(argsOf)).toBe(false);
    expect(field('From Name').value).toBe('Lee & Partners');
    // Any edit clears the message.
    await user.type(field('From Name'), '!');
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it.each([
    { from: 'ann@firm.example', username: 'ann', recipient: 'ann@firm.example' },
    { from: '', username: 'ann', recipient: 'ann' },
    { from: '', username: '', recipient: undefined },
  ])('tests the unsaved form with recipient $recipient', async ({ from, username, recipient }) => {
    const user = userEvent.setup({ delay: null });
    const { argsOf } = start(STORED_SMTP, {
      test_email_connection: (args) => {
        if (!args.testRecipient) throw 'From email is required';
        return true;
      },
    });
    await user.clear(await screen.findByLabelText('From Email'));
    if (from) await user.type(field('From Email'), from);
    await user.clear(field('Username'));
    if (username) await user.type(field('Username'), username);
    await user.click(screen.getByRole('button', { name: 'Test Connection' }));
    const sent = argsOf('test_email_connection')[0];
    expect(sent.testRecipient).toBe(recipient);
    expect('testRecipient' in sent).toBe(recipient !== undefined);
    expect(sent.settings).toMatchObject({ smtp_password: 'pw-Secret-42', smtp_username: username });
    const box = recipient ? await screen.findByRole('status') : await screen.findByRole('alert');
    expect(box.textContent).toBe(recipient ? `Test email sent to ${recipient}!` : 'From email is required');
  });

  it('keeps the e-mail form across sub-tab switches and never writes secrets to the console or storage', async () => {
    const user = userEvent.setup({ delay: null });
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const stored = vi.spyOn(Storage.prototype, 'setItem');
    start({ ...STORED_SMTP, api_key: 'key-Secret-7' }, {
      get_webhooks: () => [],
      test_email_connection: () => {
        throw 'SMTP error: authentication failed';
      },
    });
    await user.type(await screen.findByLabelText('Password'), 'X');
    await user.click(screen.getByRole('button', { name: 'Test Connection' }));
    await screen.findByRole('alert');
    await user.click(screen.getByRole('tab', { name: 'Webhooks' }));
    await screen.findByText('No webhooks configured');
    await user.click(screen.getByRole('tab', { name: 'Email' }));
    expect(field('Password').value).toBe('pw-Secret-42X');

    const written = [console.error as unknown as typeof log, log, warn, stored]
      .flatMap((spy) => spy.mock.calls)
      .map((args) => JSON.stringify(args))
      .join('\n');
    expect(written).not.toMatch(/Secret/);
  });

  it('shows the grid with the defaults when loading fails, logging only the error', async () => {
    start(NOTHING_STORED, {
      get_email_settings: () => {
        throw 'Not authenticated';
      },
    });
    await screen.findByText('Email Configuration');
    await waitFor(() => expect(console.error).toHaveBeenCalledWith('Failed to load email settings:', 'Not authenticated'));
  });
});
