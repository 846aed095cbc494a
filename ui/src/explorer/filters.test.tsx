import { fireEvent, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { appStore, createAppStore, FILTER_KEY } from '@/store/appStore';
import { defaultLeadFilter } from '@/store/defaults';
import type { LeadFilter } from '@/types/records';
import { renderExplorer, resetStore, today } from './explorerTestKit';

const stored = (): Record<string, unknown> => JSON.parse(window.localStorage.getItem(FILTER_KEY) ?? 'null');

beforeEach(() => {
  vi.restoreAllMocks();
  resetStore();
});

async function showAdvanced() {
  fireEvent.click(await screen.findByText('Show Advanced Filters'));
}

describe('filter persistence', () => {
  it('keeps the next-hearing range over a restart but starts the filing dates at today again', async () => {
    const user = userEvent.setup();
    appStore.setState({ filter: { ...defaultLeadFilter(today()), next_hearing_from: '2025-04-01', next_hearing_to: '2025-04-30' } });
    renderExplorer({});
    await showAdvanced();
    await user.click(screen.getByRole('button', { name: 'All Time' }));
    expect(stored().filing_date_from).toBeUndefined();
    expect('filing_date_to' in stored()).toBe(false);

    const restarted = createAppStore({ storage: window.localStorage }).getState().filter;
    expect(restarted.filing_date_from).toBe(today());
    expect(restarted.filing_date_to).toBe(today());
    expect(restarted.next_hearing_from).toBe('2025-04-01');
    expect(restarted.next_hearing_to).toBe('2025-04-30');
  });

  it('stores claim amounts in cents and drops an emptied amount from the stored text', async () => {
    appStore.getState().updateFilter({ case_types: ['Civil'] });
    renderExplorer({});
    await showAdvanced();
    const min = screen.getByPlaceholderText('Min');
    fireEvent.change(min, { target: { value: '12.5' } });
    expect(stored().claim_amount_min).toBe(1250);
    fireEvent.change(screen.getByPlaceholderText('Max'), { target: { value: '0.29' } });
    expect(stored().claim_amount_max).toBe(29);
    fireEvent.change(min, { target: { value: '' } });
    expect('claim_amount_min' in stored()).toBe(false);
    expect(window.localStorage.getItem(FILTER_KEY)).not.toContain('claim_amount_min');
  });

  it('switching away from Civil empties the keywords and amounts for good', async () => {
    const user = userEvent.setup();
    appStore.getState().updateFilter({
      case_types: ['Civil'],
      plaintiff_names: ['Acme'],
      claim_amount_min: 1000,
      claim_amount_max: 5000,
      counties: ['Berks'],
      search_text: 'smith',
    });
    renderExplorer({});
    await user.click(screen.getByRole('combobox', { name: 'Case Type' }));
    await user.click(await screen.findByRole('option', { name: 'Criminal' }));
    const after = appStore.getState().filter;
    expect(after.case_types).toEqual(['Criminal']);
    expect(after.plaintiff_names).toEqual([]);
    expect(after.claim_amount_min).toBeUndefined();
    expect(after.claim_amount_max).toBeUndefined();
    expect(after.counties).toEqual(['Berks']);
    expect(after.search_text).toBe('smith');
    expect(stored().plaintiff_names).toEqual([]);
    expect('claim_amount_min' in stored()).toBe(false);
  });

  it('"Clear Filters" restores the start-day defaults and writes them', async () => {
    appStore.getState().updateFilter({ case_types: ['Civil'], counties: ['Adams'], filing_date_from: undefined, search_text: 'x' });
    renderExplorer({});
    fireEvent.click(screen.getByRole('button', { name: 'Clear Filters' }));
    expect(appStore.getState().filter).toEqual(defaultLeadFilter(today()));
    expect(stored()).toEqual(defaultLeadFilter(today()));
  });

  it('names its pickers by their labels and shows filing days in a short form with the long one as title', async () => {
    appStore.getState().updateFilter({ filing_date_from: '2026-11-15', filing_date_to: '2026-11-30' });
    renderExplorer({});
    expect(await screen.findByRole('combobox', { name: 'Case Status (1)' })).toBeTruthy();
    await showAdvanced();
    expect(screen.getByRole('combobox', { name: 'Counties' })).toBeTruthy();
    const from = screen.getByRole('button', { name: 'Nov 15, 2026' });
    expect(from.getAttribute('title')).toBe('November 15th, 2026');
    expect(screen.getByRole('button', { name: 'Nov 30, 2026' })).toBeTruthy();
  });

  it('sets the search text after typing pauses and removes it when emptied', async () => {
    renderExplorer({});
    const field = screen.getByPlaceholderText('Docket #, caption...');
    fireEvent.change(field, { target: { value: 'CR-12' } });
    await waitFor(() => expect(appStore.getState().filter.search_text).toBe('CR-12'));
    fireEvent.change(field, { target: { value: '' } });
    await waitFor(() => expect('search_text' in stored()).toBe(false));
  });
});

describe('contextual filter options', () => {
  it('are asked only while the advanced filters show a criminal-side type, without the choices they offer', async () => {
    appStore.getState().updateFilter({ statutes: ['18 § 3502'], townships: ['Elm'], search_text: 'x' });
    const backend = renderExplorer({ get_claimed_lead_ids: () => [7, 8] });
    await screen.findByText('Show Advanced Filters');
    await waitFor(() => expect(backend.count('get_leads')).toBe(1));
    expect(backend.count('get_contextual_filter_options')).toBe(0);

    await showAdvanced();
    await waitFor(() => expect(backend.count('get_contextual_filter_options')).toBe(1));
    const sent = backend.argsOf('get_contextual_filter_options')[0].filter as LeadFilter;
    for (const key of ['statutes', 'arresting_agencies', 'townships', 'exclude_lead_ids']) expect(sent).not.toHaveProperty(key);
    expect(sent.search_text).toBe('x');

    // Only the seven keyed fields fetch again.
    appStore.getState().updateFilter({ search_text: 'y', defendant_name: 'Lee', claim_amount_min: 100 });
    appStore.getState().updateFilter({ counties: ['Adams'] });
    await waitFor(() => expect(backend.count('get_contextual_filter_options')).toBe(2));
    expect((backend.argsOf('get_contextual_filter_options')[1].filter as LeadFilter).defendant_name).toBe('Lee');

    for (const caseTypes of [['Civil'], ['Landlord Tenant'], []]) appStore.getState().updateFilter({ case_types: caseTypes });
    await new Promise((r) => setTimeout(r, 20));
    expect(backend.count('get_contextual_filter_options')).toBe(2);
    expect(screen.queryByText('Statutes')).toBeNull();
    expect(screen.queryByText('Plaintiff Names')).toBeNull();
  });
});
