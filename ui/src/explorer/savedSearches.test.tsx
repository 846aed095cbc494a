import { fireEvent, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { appStore, FILTER_KEY } from '@/store/appStore';
import type { LeadFilter } from '@/types/records';
import { renderExplorer, resetStore } from './explorerTestKit';
import type { SavedSearch } from './types';

const search = (id: string, name: string, filters_json: string, description: string | null = null): SavedSearch => ({
  id,
  name,
  description,
  filters_json,
});

beforeEach(() => {
  vi.restoreAllMocks();
  resetStore();
});

describe('saved searches', () => {
  it('saves the stored filter, never the claimed exclusions, and leaves out an empty description', async () => {
    appStore.getState().updateFilter({ counties: ['Berks'] });
    const backend = renderExplorer({ get_claimed_lead_ids: () => [4, 5], create_saved_search: () => ({ id: 's1' }) });
    await waitFor(() => expect(backend.count('get_leads')).toBe(1));
    fireEvent.click(screen.getByRole('button', { name: 'Save Search (Ctrl+S)' }));
    const save = await screen.findByRole('button', { name: 'Save' });
    fireEvent.change(screen.getByPlaceholderText('My saved search'), { target: { value: '   ' } });
    expect(save).toHaveProperty('disabled', true);
    fireEvent.change(screen.getByPlaceholderText('My saved search'), { target: { value: ' Berks criminal ' } });
    fireEvent.click(save);
    await waitFor(() => expect(screen.queryByText('Save Search')).toBeNull());
    const [args] = backend.argsOf('create_saved_search');
    expect(Object.keys(args)).toEqual(['name', 'filters']);
    expect(args.name).toBe(' Berks criminal ');
    expect((args.filters as LeadFilter).counties).toEqual(['Berks']);
    expect((args.filters as LeadFilter).exclude_lead_ids).toEqual([]);
    await waitFor(() => expect(backend.count('get_saved_searches')).toBe(2));
  });

  it('stays open without a message when saving fails', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    renderExplorer({ create_saved_search: () => Promise.reject('Database error: duplicate') });
    fireEvent.click(screen.getByRole('button', { name: 'Save Search (Ctrl+S)' }));
    fireEvent.change(await screen.findByPlaceholderText('My saved search'), { target: { value: 'Mine' } });
    fireEvent.change(screen.getByPlaceholderText('Optional description...'), { target: { value: 'notes' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(screen.getByRole('button', { name: 'Save' })).toHaveProperty('disabled', false));
    expect(screen.getByText('Save Search')).toBeTruthy();
    expect(screen.queryByText(/duplicate/)).toBeNull();
  });

  it('applies a saved filter as it is, refuses an unreadable one, and deletes without asking', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    let searches = [
      search('a', 'Adams civil', JSON.stringify({ case_types: ['Civil'], counties: ['Adams'], plaintiff_name: null }), 'Weekly'),
      search('b', 'Broken', '{not json'),
      search('c', 'Not an object', 'null'),
    ];
    const backend = renderExplorer({
      get_saved_searches: () => searches,
      delete_saved_search: (args) => {
        searches = searches.filter((s) => s.id !== args.searchId);
        return null;
      },
    });
    fireEvent.click(screen.getByRole('button', { name: 'Saved Searches' }));
    await screen.findByText('Adams civil');
    expect(screen.getByText('Weekly')).toBeTruthy();
    const applyButtons = () => screen.getAllByRole('button', { name: 'Apply' });

    for (const index of [1, 2]) {
      fireEvent.click(applyButtons()[index]);
      expect(error).toHaveBeenLastCalledWith('Failed to parse saved search', expect.anything());
      expect(screen.getByText('Adams civil')).toBeTruthy();
    }
    expect(appStore.getState().filter.case_types).toEqual(['Criminal']);

    fireEvent.click(screen.getByRole('button', { name: 'Delete Broken' }));
    await waitFor(() => expect(screen.queryByText('Broken')).toBeNull());
    expect(backend.argsOf('delete_saved_search')).toEqual([{ searchId: 'b' }]);

    fireEvent.click(applyButtons()[0]);
    await waitFor(() => expect(screen.queryByText('Adams civil')).toBeNull());
    expect(appStore.getState().filter).toEqual({ case_types: ['Civil'], counties: ['Adams'], plaintiff_name: null });
    expect(JSON.parse(window.localStorage.getItem(FILTER_KEY)!)).toEqual({ case_types: ['Civil'], counties: ['Adams'], plaintiff_name: null });
    // A filter without the usual lists still renders the sidebar and is sent as stored.
    await waitFor(() => expect(backend.argsOf('get_leads').at(-1)?.filter).toMatchObject({ counties: ['Adams'], exclude_lead_ids: [] }));
    expect(screen.getByText('Show Advanced Filters')).toBeTruthy();
  });

  it('shows the empty text when the list cannot be loaded', async () => {
    renderExplorer({ get_saved_searches: () => Promise.reject('Not authenticated') });
    fireEvent.click(screen.getByRole('button', { name: 'Saved Searches' }));
    expect(await screen.findByText('No saved searches yet.')).toBeTruthy();
  });
});
