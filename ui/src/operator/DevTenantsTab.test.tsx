// The Edit Tenant dialog against a scripted back end that refuses a blank name as the back end
// does: the refusal shows in the dialog, which stays open with the name typed.
import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { renderTab } from '@/settings/testKit';
import { DevTenantsTab } from './DevTenantsTab';
import type { AdminTenantSummary } from './types';

const tenant: AdminTenantSummary = {
  id: 't-1',
  name: 'Harbour Law',
  user_count: 2,
  claimed_leads_count: 4,
  created_at: '2024-05-01T10:00:00+00:00',
};

const opener = () => ({ tabIndex: 0, 'data-panel-row': '', onClick: () => {}, onKeyDown: () => {} });

describe('DevTenantsTab', () => {
  it.each(['', '   '])('shows the refusal of the blank name %j in the open dialog, then saves a good one', async (blank) => {
    const user = userEvent.setup();
    const kit = renderTab(<DevTenantsTab selectedTenant={null} onSelect={() => {}} opener={opener} />, {
      dev_list_tenants: () => ({ tenants: [tenant], total: 1 }),
      dev_update_tenant: (args) => {
        const { name } = args.request as { name: string | null };
        if (name !== null && name.trim() === '') throw 'Organization name is required';
        return { ...tenant, name: name ?? tenant.name };
      },
    });
    await user.click(await screen.findByRole('button', { name: 'Edit Harbour Law' }));
    const dialog = screen.getByRole('dialog', { name: 'Edit Tenant' });
    const field = within(dialog).getByLabelText('Name');
    await user.clear(field);
    if (blank) await user.type(field, blank);
    await user.click(within(dialog).getByRole('button', { name: 'Save Changes' }));

    const refusal = await within(dialog).findByRole('alert');
    expect(refusal.textContent).toBe('Organization name is required');
    expect(kit.argsOf('dev_update_tenant')).toEqual([{ request: { tenant_id: 't-1', name: blank } }]);
    expect(screen.getByRole('dialog', { name: 'Edit Tenant' })).toBe(dialog);
    expect((field as HTMLInputElement).value).toBe(blank);
    expect(document.activeElement).toBe(field);
    expect(field.getAttribute('aria-invalid')).toBe('true');
    expect(field.getAttribute('aria-describedby')).toBe(refusal.id);
    expect(within(dialog).getByRole('button', { name: 'Save Changes' })).toBeTruthy();

    await user.clear(field);
    await user.type(field, 'Harbour & Vale');
    await user.click(within(dialog).getByRole('button', { name: 'Save Changes' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(kit.argsOf('dev_update_tenant').at(-1)).toEqual({ request: { tenant_id: 't-1', name: 'Harbour & Vale' } });

    // Opened again, the dialog starts without the last refusal.
    await user.click(screen.getByRole('button', { name: 'Edit Harbour Law' }));
    expect(within(screen.getByRole('dialog', { name: 'Edit Tenant' })).queryByRole('alert')).toBeNull();
  });
});
