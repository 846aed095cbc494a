// The console's users and tenants from the keyboard alone: Tab reaches the rows, Enter and
// Space open a row's panel with the focus in it, Escape and the close button give the focus
// back to the row, and the links between a user and a tenant carry the focus along.
import { screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { renderTab } from '@/settings/testKit';
import { DevControlPanel } from './DevControlPanel';
import type { AdminTenantSummary, AdminUser } from './types';

const tenants: AdminTenantSummary[] = [
  { id: 't-1', name: 'Harbour Law', user_count: 2, claimed_leads_count: 3, created_at: '2024-05-01T10:00:00+00:00' },
  { id: 't-2', name: 'Ridge & Vale', user_count: 0, claimed_leads_count: 0, created_at: '2024-05-02T10:00:00+00:00' },
];
const users: AdminUser[] = ['Ada', 'Bo'].map((first, i) => ({
  id: `u-${i}`,
  email: `${first.toLowerCase()}@harbour.test`,
  first_name: first,
  last_name: 'Lawson',
  role: 'member',
  tenant_id: 't-1',
  tenant_name: 'Harbour Law',
  created_at: '2024-05-01T10:00:00+00:00',
}));

function renderConsole() {
  return renderTab(<DevControlPanel />, {
    dev_list_users: () => ({ users, total: users.length }),
    dev_list_tenants: () => ({ tenants, total: tenants.length }),
    dev_get_user: (args) => users.find((u) => u.id === args.userId)!,
    dev_get_tenant: (args) => tenants.find((t) => t.id === args.tenantId)!,
    dev_get_tenant_users: () => users,
  });
}

const focused = () => document.activeElement as HTMLElement;
// Tabs until the focus is on the element `want` picks, at most 40 presses.
async function tabTo(user: ReturnType<typeof userEvent.setup>, want: (el: HTMLElement) => boolean) {
  for (let press = 0; press < 40 && !want(focused()); press++) await user.tab();
  expect(want(focused()), `the focus is on ${focused().outerHTML.slice(0, 120)}`).toBe(true);
}
const rowOf = (testId: string, text: string) => (el: HTMLElement) => el.dataset.testid === testId && el.textContent!.includes(text);

describe('DevControlPanel from the keyboard', () => {
  it.each([
    { tab: 'Users', row: 'dev-user-row', text: 'bo@harbour.test', panel: 'dev-user-detail', reads: 'bo@harbour.test' },
    { tab: 'Tenants', row: 'dev-tenant-row', text: 'Ridge & Vale', panel: 'dev-tenant-detail', reads: 't-2' },
  ])('reaches a $tab row by Tab and opens it with Enter and Space', async ({ tab, row, text, panel, reads }) => {
    renderConsole();
    const user = userEvent.setup();
    await screen.findAllByTestId('dev-user-row');
    if (tab !== 'Users') {
      await tabTo(user, (el) => el.getAttribute('role') === 'tab' && el.textContent!.includes('Users'));
      await user.keyboard('{ArrowRight}');
      await screen.findAllByTestId(row);
    }
    await tabTo(user, rowOf(row, text));
    const opener = focused();

    for (const key of ['{Enter}', ' ']) {
      await user.keyboard(key);
      const shown = await screen.findByTestId(panel);
      await waitFor(() => expect(shown.contains(focused())).toBe(true));
      expect(shown.textContent).toContain(reads);
      if (key === '{Enter}') await user.keyboard('{Escape}');
      else {
        // The panel's close button, reached from inside the panel.
        await tabTo(user, (el) => el.getAttribute('aria-label') === 'Close');
        await user.keyboard('{Enter}');
      }
      await waitFor(() => expect(screen.queryByTestId(panel)).toBeNull());
      expect(focused()).toBe(opener);
    }
  });

  it('moves the focus into the panel a link opens, and back to its row once it closes', async () => {
    renderConsole();
    const user = userEvent.setup();
    await screen.findAllByTestId('dev-user-row');
    await tabTo(user, rowOf('dev-user-row', 'ada@harbour.test'));
    await user.keyboard('{Enter}');
    const userPanel = await screen.findByTestId('dev-user-detail');
    await waitFor(() => expect(userPanel.contains(focused())).toBe(true));

    await tabTo(user, (el) => el.dataset.testid === 'dev-user-tenant-link');
    await user.keyboard('{Enter}');
    const tenantPanel = await screen.findByTestId('dev-tenant-detail');
    await waitFor(() => expect(tenantPanel.contains(focused())).toBe(true));
    await user.keyboard('{Escape}');
    await waitFor(() => expect(screen.queryByTestId('dev-tenant-detail')).toBeNull());
    expect(rowOf('dev-tenant-row', 'Harbour Law')(focused())).toBe(true);
  });
});
