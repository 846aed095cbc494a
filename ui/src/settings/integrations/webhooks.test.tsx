import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { heldAnswer, pressWhileHeld } from '@/test/busyPress';
import type { Webhook } from '@/types/records';
import { renderTab } from '../testKit';
import { WebhookSettings } from './WebhookSettings';

const crm: Webhook = {
  id: 'w1',
  name: 'CRM',
  url: 'https://crm.example/webhook',
  secret: 'sig-Secret-1',
  enabled: true,
  events: ['lead_claimed', 'custom_event'],
  last_status: 'failed',
};
const zap: Webhook = { id: 'w2', name: 'Zap', url: 'https://zap.example/', secret: null, enabled: false, events: ['lead_exported'], last_status: null };

const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const saveButton = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

function start(list: Webhook[], extra: Parameters<typeof renderTab>[1] = {}) {
  let current = list;
  return renderTab(<WebhookSettings />, {
    get_webhooks: () => current,
    create_webhook: (args) => {
      const request = args.request as Webhook;
      current = [{ ...request, id: 'w9', enabled: true }, ...current];
      return current[0];
    },
    update_webhook: () => true,
    delete_webhook: (args) => {
      current = current.filter((w) => w.id !== args.webhookId);
      return true;
    },
    ...extra,
  });
}

beforeEach(() => vi.spyOn(console, 'error').mockImplementation(() => {}));
afterEach(() => vi.restoreAllMocks());

describe('Webhook settings', () => {
  it('lists webhooks with their state, last status and event labels', async () => {
    start([crm, zap]);
    const rows = await screen.findAllByTestId('webhook-row');
    const [first, second] = rows.map((r) => within(r));
    expect(first.getByText('Active').getAttribute('data-variant')).toBe('active');
    expect(first.getByText('failed').getAttribute('data-variant')).toBe('destructive');
    expect(first.getByText('Events: Lead Claimed, custom_event')).toBeTruthy();
    expect(second.getByText('Disabled').getAttribute('data-variant')).toBe('secondary');
    expect(second.queryByText('success')).toBeNull();
    expect(second.queryByText('failed')).toBeNull();
  });

  it('creates an enabled webhook once name, URL and an event are given, with an empty secret', async () => {
    const user = userEvent.setup({ delay: null });
    const { argsOf } = start([]);
    await screen.findByText('No webhooks configured');
    await user.click(screen.getByRole('button', { name: 'Add Webhook' }));
    expect(screen.queryByRole('switch', { name: 'Enable Webhook' })).toBeNull();
    await user.type(field('Name *'), 'Intake');
    await user.type(field('Webhook URL *'), 'https://intake.example/webhook');
    expect(saveButton('Create Webhook').disabled).toBe(true);
    await user.click(screen.getByText('Lead Exported'));
    await user.click(screen.getByRole('checkbox', { name: 'Lead Claimed' }));
    expect(saveButton('Create Webhook').disabled).toBe(false);
    await user.click(screen.getByText('Lead Exported'));
    await user.click(screen.getByText('Lead Claimed'));
    expect(saveButton('Create Webhook').disabled).toBe(true);
    await user.click(screen.getByText('Saved Search Deleted'));
    await user.click(screen.getByText('Lead Claimed'));
    await user.click(saveButton('Create Webhook'));
    expect(await screen.findByText('Intake')).toBeTruthy();
    expect(argsOf('create_webhook')).toEqual([
      {
        request: { name: 'Intake', url: 'https://intake.example/webhook', secret: '', events: ['saved_search_deleted', 'lead_claimed'] },
      },
    ]);
  });

  it('edits a webhook: the stored secret is masked, an emptied secret is sent as null with the switch state', async () => {
    const user = userEvent.setup({ delay: null });
    const { argsOf, count } = start([crm]);
    await user.click(await screen.findByRole('button', { name: 'Edit' }));
    const secret = field('Signing Secret (optional)');
    expect(secret.type).toBe('password');
    expect(secret.value).toBe('sig-Secret-1');
    await user.click(screen.getByRole('switch', { name: 'Enable Webhook' }));
    await user.clear(secret);
    expect(screen.queryByRole('button', { name: 'Copy secret' })).toBeNull();
    await user.click(saveButton('Update Webhook'));
    await screen.findByRole('button', { name: 'Add Webhook' });
    expect(argsOf('update_webhook')).toEqual([
      {
        request: {
          id: 'w1',
          name: 'CRM',
          url: 'https://crm.example/webhook',
          secret: null,
          enabled: false,
          events: ['lead_claimed', 'custom_event'],
        },
      },
    ]);
    expect(count('get_webhooks')).toBe(2);
  });

  it('generates a new 64-digit hex secret on each press and copies it', async () => {
    const user = userEvent.setup({ delay: null });
    start([]);
    await user.click(await screen.findByRole('button', { name: 'Add Webhook' }));
    await user.type(field('Signing Secret (optional)'), 'typed');
    await user.click(screen.getByRole('button', { name: 'Generate' }));
    const first = field('Signing Secret (optional)').value;
    await user.click(screen.getByRole('button', { name: 'Generate' }));
    const second = field('Signing Secret (optional)').value;
    expect(first).toMatch(/^[0-9a-f]{64}$/);
    expect(second).toMatch(/^[0-9a-f]{64}$/);
    expect(second).not.toBe(first);
    await user.click(screen.getByRole('button', { name: 'Copy secret' }));
    expect(await navigator.clipboard.readText()).toBe(second);
  });

  it.each([
    { answer: () => true, text: 'Webhook URL is valid' },
    { answer: () => false, text: 'Invalid webhook URL' },
    {
      answer: () => {
        throw 'Invalid URL format. Must start with http:// or https://';
      },
      text: 'Test failed: Invalid URL format. Must start with http:// or https://',
    },
  ])('tests the unsaved URL of a new webhook: $text', async ({ answer, text }) => {
    const user = userEvent.setup({ delay: null });
    const { argsOf } = start([], { test_webhook: answer });
    await user.click(await screen.findByRole('button', { name: 'Add Webhook' }));
    expect(saveButton('Test URL').disabled).toBe(true);
    await user.type(field('Webhook URL *'), 'ftp://x');
    await user.click(saveButton('Test URL'));
    expect((await screen.findByText(text)).textContent).toBe(text);
    expect(argsOf('test_webhook')).toEqual([{ webhookId: '', url: 'ftp://x', secret: null }]);
  });

  it('keeps the focus on Test URL while the address is tried, and tries it once', async () => {
    const user = userEvent.setup({ delay: null });
    const held = heldAnswer(() => true);
    const { count } = start([], { test_webhook: held.answer });
    await user.click(await screen.findByRole('button', { name: 'Add Webhook' }));
    await user.type(field('Webhook URL *'), 'https://crm.example/hook');
    await pressWhileHeld(user, saveButton('Test URL'), () => count('test_webhook'));
    held.release();
    expect(await screen.findByText('Webhook URL is valid')).toBeTruthy();
    expect(document.activeElement).toBe(saveButton('Test URL'));
  });

  it('keeps the form and its data when saving fails', async () => {
    const user = userEvent.setup({ delay: null });
    start([crm], {
      update_webhook: () => {
        throw 'Database error: timeout';
      },
    });
    await user.click(await screen.findByRole('button', { name: 'Edit' }));
    await user.type(field('Name *'), ' 2');
    await user.click(saveButton('Update Webhook'));
    expect((await screen.findByRole('alert')).textContent).toBe('Failed to save: Database error: timeout');
    expect(field('Name *').value).toBe('CRM 2');
    expect(JSON.stringify(vi.mocked(console.error).mock.calls)).not.toContain('sig-Secret-1');
  });

  // Keyboard only: the press closes the form, the focus goes to Add Webhook or to the Edit of the
  // named webhook's row, and a further Enter opens the form from there.
  it.each([
    { press: 'Cancel', from: 'Add Webhook', to: 'Add Webhook' },
    { press: 'Back to webhooks', from: 'Add Webhook', to: 'Add Webhook' },
    { press: 'Create Webhook', from: 'Add Webhook', to: 'Intake' },
    { press: 'Cancel', from: 'Zap', to: 'Zap' },
    { press: 'Back to webhooks', from: 'Zap', to: 'Zap' },
    { press: 'Update Webhook', from: 'Zap', to: 'Zap' },
  ])('$press in the form opened from $from hands the focus to $to', async ({ press, from, to }) => {
    const user = userEvent.setup({ delay: null });
    start([crm, zap]);
    const control = (name: string) =>
      name === 'Add Webhook'
        ? screen.getByRole('button', { name })
        : within(screen.getAllByTestId('webhook-row').find((row) => row.textContent?.includes(name))!).getByRole('button', { name: 'Edit' });
    await screen.findByText('CRM');
    control(from).focus();
    await user.keyboard('{Enter}');
    if (from === 'Add Webhook') {
      await user.type(field('Name *'), 'Intake');
      await user.type(field('Webhook URL *'), 'https://intake.example/webhook');
      await user.click(screen.getByRole('checkbox', { name: 'Lead Claimed' }));
    }
    screen.getByRole('button', { name: press }).focus();
    await user.keyboard('{Enter}');
    await screen.findByText('CRM');
    const target = control(to);
    await waitFor(() => expect(document.activeElement).toBe(target));
    await user.keyboard('{Enter}');
    expect(field('Name *').value).toBe(to === 'Add Webhook' ? '' : to);
  });

  it('deletes only after confirmation', async () => {
    const user = userEvent.setup({ delay: null });
    const confirm = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValueOnce(true);
    const { argsOf } = start([crm, zap]);
    await user.click(await screen.findByRole('button', { name: 'Delete Zap' }));
    expect(confirm).toHaveBeenCalledWith('Are you sure you want to delete this webhook?');
    expect(argsOf('delete_webhook')).toEqual([]);
    await user.click(screen.getByRole('button', { name: 'Delete Zap' }));
    await screen.findByText('CRM');
    expect(screen.queryByText('Zap')).toBeNull();
    expect(argsOf('delete_webhook')).toEqual([{ webhookId: 'w2' }]);
  });
});
