// Paging and search of the users directory against a scripted back end holding 45 users.
import { fireEvent, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { renderTab } from '@/settings/testKit';
import { DevUsersTab } from './DevUsersTab';
import type { AdminUser } from './types';

const users: AdminUser[] = Array.from({ length: 45 }, (_, i) => ({
  id: `u-${i}`,
  email: `person${i}@example.test`,
  first_name: `First${i}`,
  last_name: 'Last',
  role: i === 0 ? 'admin' : 'member',
  tenant_id: 't-1',
  tenant_name: i === 1 ? null : 'Harbour Law',
  created_at: '2024-05-01T10:00:00+00:00',
}));

function backend(rows: AdminUser[]) {
  return renderTab(<DevUsersTab selectedUser={null} onSelect={() => {}} opener={opener} />, {
    dev_list_users: (args) => {
      const search = args.search as string | null;
      const matching = search === null ? rows : rows.filter((u) => u.email.includes(search.toLowerCase()));
      const offset = args.offset as number;
      return { users: matching.slice(offset, offset + (args.limit as number)), total: matching.length };
    },
    dev_list_tenants: () => ({ tenants: [], total: 0 }),
  });
}

const opener = () => ({ tabIndex: 0, 'data-panel-row': '', onClick: () => {}, onKeyDown: () => {} });
const range = () => screen.getByTestId('directory-range').textContent;
const disabled = (name: string) => (screen.getByRole('button', { name }) as HTMLButtonElement).disabled;

describe('DevUsersTab', () => {
  it('pages by 20 and a search goes back to the first page', async () => {
    const kit = backend(users);
    await waitFor(() => expect(range()).toBe('Showing 1-20 of 45'));
    expect(kit.argsOf('dev_list_users')[0]).toEqual({ limit: 20, offset: 0, search: null });
    expect(kit.argsOf('dev_list_tenants')[0]).toEqual({ limit: 1000, offset: 0 });
    expect(disabled('Previous page')).toBe(true);
    screen.getByText('t-1'); // no tenant name: the id

    fireEvent.click(screen.getByRole('button', { name: 'Next page' }));
    await waitFor(() => expect(range()).toBe('Showing 21-40 of 45'));
    await screen.findByText('person20@example.test');
    fireEvent.click(screen.getByRole('button', { name: 'Next page' }));
    await waitFor(() => expect(range()).toBe('Showing 41-45 of 45'));
    expect(disabled('Next page')).toBe(true);

    fireEvent.change(screen.getByPlaceholderText('Search by email or name...'), { target: { value: 'PERSON1' } });
    fireEvent.keyDown(screen.getByPlaceholderText('Search by email or name...'), { key: 'Enter' });
    await waitFor(() => expect(range()).toBe('Showing 1-11 of 11'));
    expect(kit.argsOf('dev_list_users').at(-1)).toEqual({ limit: 20, offset: 0, search: 'PERSON1' });
  }, 20_000);

  it('shows an empty directory as 0-0 of 0', async () => {
    backend([]);
    await screen.findByText('No users found');
    expect(range()).toBe('Showing 0-0 of 0');
    expect(disabled('Next page')).toBe(true);
  });

  it('keeps the next page shut at exactly 20 rows', async () => {
    backend(users.slice(0, 20));
    await waitFor(() => expect(range()).toBe('Showing 1-20 of 20'));
    expect(disabled('Next page')).toBe(true);
  });

  it('drops a page that answers after a newer search', async () => {
    let first = true;
    renderTab(<DevUsersTab selectedUser={null} onSelect={() => {}} opener={opener} />, {
      dev_list_users: (args) => {
        const search = args.search as string | null;
        const matching = search === null ? users : users.filter((u) => u.email.includes(search));
        const answer = { users: matching.slice(0, 20), total: matching.length };
        if (!first) return answer;
        first = false;
        return new Promise((resolve) => setTimeout(() => resolve(answer), 300));
      },
      dev_list_tenants: () => ({ tenants: [], total: 0 }),
    });
    fireEvent.change(screen.getByPlaceholderText('Search by email or name...'), { target: { value: 'person4' } });
    fireEvent.click(screen.getByRole('button', { name: 'Search' }));
    await waitFor(() => expect(range()).toBe('Showing 1-6 of 6'));
    await new Promise((resolve) => setTimeout(resolve, 400));
    expect(range()).toBe('Showing 1-6 of 6');
  }, 20_000);
});
