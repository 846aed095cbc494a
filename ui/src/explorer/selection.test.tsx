import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { appStore } from '@/store/appStore';
import type { LeadFilter } from '@/types/records';
import { catalogue, makeLead, renderExplorer, resetStore } from './explorerTestKit';

const leads = Array.from({ length: 60 }, (_, i) => makeLead(i + 1));
const rowIds = () => screen.getAllByTestId('lead-row').map((row) => Number(row.dataset.leadId));
const selected = () => [...appStore.getState().selectedLeadIds];
const rowBox = (id: number) => screen.getByRole('checkbox', { name: `Select CR-${String(id).padStart(4, '0')}` });

beforeEach(() => {
  vi.restoreAllMocks();
  resetStore();
});

describe('selection across pages', () => {
  it('gathers rows from several pages and loses them on a filter change, not on a page change', async () => {
    renderExplorer({ get_leads: catalogue(leads) });
    await waitFor(() => expect(rowIds()).toHaveLength(25));
    fireEvent.click(rowBox(1));
    fireEvent.click(rowBox(2));
    fireEvent.click(screen.getByRole('button', { name: /Next/ }));
    await waitFor(() => expect(rowIds()[0]).toBe(26));
    expect(screen.getByText('Page 2 of 3 (60 total)')).toBeTruthy();
    fireEvent.click(rowBox(30));
    expect(selected()).toEqual([1, 2, 30]);
    expect(screen.getByText('3 selected')).toBeTruthy();

    act(() => appStore.getState().updateFilter({ counties: ['Adams'] }));
    await waitFor(() => expect(rowIds()[0]).toBe(1));
    expect(selected()).toEqual([]);
    expect(screen.getByText('Showing 1 - 25 of 60')).toBeTruthy();
  });

  it('selects every match through the back end, not the page, honouring the hidden claims', async () => {
    const backend = renderExplorer({
      get_claimed_lead_ids: () => [59, 60],
      get_leads: catalogue(leads),
      get_lead_ids_filtered: () => leads.slice(0, 58).map((l) => l.id),
    });
    await waitFor(() => expect(rowIds()).toHaveLength(25));
    expect(screen.getByText('58 leads found')).toBeTruthy();
    expect(screen.getByText('2 claimed leads hidden')).toBeTruthy();

    const header = screen.getByRole('checkbox', { name: 'Select page' });
    fireEvent.click(header);
    expect(header.getAttribute('aria-checked')).toBe('true');
    expect(screen.getByText('25 selected')).toBeTruthy();
    fireEvent.click(screen.getByText('Select all 58 matching'));
    await screen.findByText('All 58 matching selected');
    expect(selected()).toHaveLength(58);
    const sent = backend.argsOf('get_lead_ids_filtered')[0].filter as LeadFilter;
    expect(sent.exclude_lead_ids).toEqual([59, 60]);
    expect(sent.case_types).toEqual(['Criminal']);

    // Every match includes the page, so the header box shows ticked; a click clears it all.
    expect(header.getAttribute('aria-checked')).toBe('true');
    fireEvent.click(screen.getByRole('button', { name: /Next/ }));
    await waitFor(() => expect(rowIds()[0]).toBe(26));
    expect(header.getAttribute('aria-checked')).toBe('true');
    fireEvent.click(header);
    expect(selected()).toEqual([]);
    expect(header.getAttribute('aria-checked')).toBe('false');
    // A full page selected elsewhere does not tick the box of this one.
    fireEvent.click(header);
    expect(selected()).toHaveLength(25);
    fireEvent.click(screen.getByRole('button', { name: /Previous/ }));
    await waitFor(() => expect(rowIds()[0]).toBe(1));
    expect(header.getAttribute('aria-checked')).toBe('false');
  });

  it('clears a page selected row by row with one click of the ticked header box', async () => {
    renderExplorer({ get_leads: catalogue(leads.slice(0, 3)) });
    await waitFor(() => expect(rowIds()).toHaveLength(3));
    const header = screen.getByRole('checkbox', { name: 'Select page' });
    for (const id of [1, 2, 3]) fireEvent.click(rowBox(id));
    expect(header.getAttribute('aria-checked')).toBe('true');
    fireEvent.click(header);
    expect(selected()).toEqual([]);
    expect(header.getAttribute('aria-checked')).toBe('false');
  });

  it.each([
    [1, '1 lead found', 'Showing 1 - 1 of 1'],
    [0, '0 leads found', 'Showing 0 of 0'],
  ])('%i matching leads read "%s" and "%s"', async (n, found, showing) => {
    renderExplorer({ get_leads: catalogue(leads.slice(0, n)) });
    await screen.findByText(found);
    expect(screen.getByText(showing)).toBeTruthy();
  });

  it('keeps the selection when select-all fails', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    renderExplorer({ get_leads: catalogue(leads), get_lead_ids_filtered: () => Promise.reject('Database error: timeout') });
    await waitFor(() => expect(rowIds()).toHaveLength(25));
    fireEvent.click(screen.getByRole('checkbox', { name: 'Select page' }));
    fireEvent.click(screen.getByText('Select all 60 matching'));
    await waitFor(() => expect(error).toHaveBeenCalledWith('Failed to select all:', 'Database error: timeout'));
    expect(selected()).toHaveLength(25);
    expect(screen.getByText('25 selected')).toBeTruthy();
  });

  it('a row box toggles without opening the lead; another cell opens it', async () => {
    renderExplorer({ get_leads: catalogue(leads.slice(0, 3)) });
    await waitFor(() => expect(rowIds()).toHaveLength(3));
    fireEvent.click(rowBox(2));
    expect(appStore.getState().selectedLead).toBeNull();
    fireEvent.click(within(screen.getAllByTestId('lead-row')[2]).getByText('CR-0003'));
    expect(appStore.getState().selectedLead?.id).toBe(3);
    expect(await screen.findByTestId('lead-detail-panel')).toBeTruthy();
  });
});

describe('hiding claimed leads', () => {
  it('waits for the claimed ids, and without them asks no page until the switch is off', async () => {
    const backend = renderExplorer({ get_claimed_lead_ids: () => Promise.reject('Not authenticated'), get_leads: catalogue(leads) });
    await screen.findByText('No leads found. Try adjusting your filters.');
    expect(backend.count('get_leads')).toBe(0);
    expect(screen.getByText('0 leads found')).toBeTruthy();

    fireEvent.click(screen.getByRole('switch'));
    await waitFor(() => expect(rowIds()).toHaveLength(25));
    expect((backend.argsOf('get_leads')[0].filter as LeadFilter).exclude_lead_ids).toEqual([]);
  });

  it('sends the claimed ids as exclusions only while hiding; the stored filter never holds them', async () => {
    const backend = renderExplorer({ get_claimed_lead_ids: () => [1, 2, 3], get_leads: catalogue(leads) });
    await waitFor(() => expect(rowIds()[0]).toBe(4));
    expect(backend.argsOf('get_leads')).toEqual([{ filter: expect.objectContaining({ exclude_lead_ids: [1, 2, 3] }), limit: 25, offset: 0 }]);
    expect(appStore.getState().filter.exclude_lead_ids).toEqual([]);

    fireEvent.click(screen.getByRole('switch'));
    await waitFor(() => expect(rowIds()[0]).toBe(1));
    const first = screen.getAllByTestId('lead-row')[0];
    expect(within(first).getByText('Claimed')).toBeTruthy();
    expect(screen.queryByText(/claimed leads hidden/)).toBeNull();
  });
});

describe('sorting within the page', () => {
  it('cycles ascending, descending and the server order; missing amounts count as 0', async () => {
    appStore.getState().updateFilter({ case_types: ['Civil'] });
    const page = [
      makeLead(1, { case_type: 'Civil', claim_amount: 5000 }),
      makeLead(2, { case_type: 'Civil', claim_amount: null }),
      makeLead(3, { case_type: 'Civil', claim_amount: 100 }),
      makeLead(4, { case_type: 'Civil', claim_amount: 0 }),
    ];
    renderExplorer({ get_leads: catalogue(page) });
    await waitFor(() => expect(rowIds()).toEqual([1, 2, 3, 4]));
    const header = screen.getByRole('button', { name: 'Claim Amount' });
    fireEvent.click(header);
    expect(rowIds()).toEqual([2, 4, 3, 1]);
    fireEvent.click(header);
    expect(rowIds()).toEqual([1, 3, 2, 4]);
    fireEvent.click(header);
    expect(rowIds()).toEqual([1, 2, 3, 4]);
    expect(screen.getAllByText('$50.00')).toHaveLength(1);
  });
});
