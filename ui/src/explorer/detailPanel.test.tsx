import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { appStore } from '@/store/appStore';
import { makeLead, renderExplorer, resetStore } from './explorerTestKit';
import type { LeadRecord } from './types';

beforeEach(() => {
  vi.restoreAllMocks();
  resetStore();
});

const tabNames = () => screen.getAllByRole('tab').map((tab) => tab.textContent);

function openLead(lead: LeadRecord) {
  act(() => appStore.getState().setSelectedLead(lead));
}

describe('lead detail panel', () => {
  it('offers no charges tab and no court summary for a civil lead, and shows its facts', async () => {
    const backend = renderExplorer({
      get_lead_charges: () => [],
      get_lead_events: () => [{ id: 1, lead_id: 9, event_type: 'Hearing', event_date: '2025-04-02', location: 'Room 4' }],
      get_docket_entries: () => Promise.reject('Database error: gone'),
    });
    openLead(
      makeLead(9, {
        case_type: 'Civil',
        claim_amount: 150000,
        defendant_suffix: 'Jr.',
        docket_sheet_url: 'https://portal.example/sheet?d=9',
        court_summary_url: 'https://portal.example/summary?d=9',
        next_hearing_date: '2025-04-02',
        next_hearing_type: 'Hearing',
        plaintiff_first_name: 'Acme',
        plaintiff_last_name: 'Corp',
        plaintiff_is_organization: true,
      }),
    );
    const panel = await screen.findByTestId('lead-detail-panel');
    await waitFor(() => expect(tabNames()).toEqual(['Info', 'Events (1)', 'Docket']));
    expect(backend.count('get_lead_charges')).toBe(1);
    expect(within(panel).getByText('$1,500.00')).toBeTruthy();
    expect(within(panel).getByText('Unknown')).toBeTruthy();
    expect(within(panel).getByText('Organization')).toBeTruthy();
    expect(within(panel).getByText('Acme Corp')).toBeTruthy();
    expect(within(panel).getByText(/Apr 2, 2025 @/).textContent).toBe('Apr 2, 2025 @ ');
    expect(within(panel).queryByText('Court Summary')).toBeNull();

    fireEvent.click(within(panel).getByText('Docket Sheet'));
    await waitFor(() => expect(backend.argsOf('plugin:opener|open_url')).toEqual([{ url: 'https://portal.example/sheet?d=9' }]));

    const user = userEvent.setup();
    await user.click(screen.getByRole('tab', { name: 'Docket' }));
    expect(await screen.findByText('No docket entries found')).toBeTruthy();
  });

  it('lists the charges of a criminal lead with the lead charge marked, and closes', async () => {
    renderExplorer({
      get_lead_charges: () => [
        { id: 1, lead_id: 3, description: 'Theft', grade: 'F3', statute: '18 § 3921', disposition: 'Guilty', disposition_date: '2025-02-01', is_lead_charge: true, is_felony: true },
        { id: 2, lead_id: 3, description: 'Mischief', grade: null, statute: null, disposition: 'Withdrawn', is_lead_charge: false, is_felony: false },
      ],
      get_lead_events: () => [],
      get_docket_entries: () => [],
    });
    openLead(makeLead(3, { claim_amount: 0, court_summary_url: 'javascript:alert(1)' }));
    await waitFor(() => expect(tabNames()).toEqual(['Info', 'Charges (2)', 'Events', 'Docket']));
    expect(screen.queryByText('Claim Amount')).toBeNull();
    expect(screen.queryByText('Court Summary')).toBeNull();

    const user = userEvent.setup();
    await user.click(screen.getByRole('tab', { name: 'Charges (2)' }));
    const cards = await screen.findAllByTestId('charge-card');
    expect(cards[0].className).toContain('border-blue-400');
    expect(within(cards[0]).getByText('Guilty (Feb 1, 2025)')).toBeTruthy();
    expect(within(cards[1]).getByText('Withdrawn')).toBeTruthy();
    expect(cards[1].className).not.toContain('border-blue-400');

    fireEvent.click(screen.getByRole('button', { name: 'Close lead' }));
    await waitFor(() => expect(screen.queryByTestId('lead-detail-panel')).toBeNull());
    expect(appStore.getState().selectedLead).toBeNull();
  });
});
