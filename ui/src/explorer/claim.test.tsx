import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { leaveForCurrentOrganization, pageReload, setOrganizationCheck } from '@/session/switchedRuns';
import { appStore } from '@/store/appStore';
import { unusable } from '@/test/busyPress';
import { catalogue, makeLead, renderExplorer, resetStore } from './explorerTestKit';

const leads = Array.from({ length: 12 }, (_, i) => makeLead(i + 1));
const ids = (n: number) => leads.slice(0, n).map((l) => l.id);
const SWITCHED = 'The organization was switched while this request ran; please try again.';
// The notices the page keeps for its next load, for the user u1 of the run.
const notices = () =>
  (JSON.parse(sessionStorage.getItem('kv-run-notices') ?? '[]') as { user: string; text: string }[])
    .filter((n) => n.user === 'u1')
    .map((n) => n.text);

// Batches answer only when the test lets them, so the progress between them can be read.
function gatedClaims(fail?: (batch: number) => string | null) {
  const pending: (() => void)[] = [];
  let batch = 0;
  const answer = () => {
    const mine = ++batch;
    return new Promise((resolve, reject) =>
      pending.push(() => {
        const error = fail?.(mine);
        if (error) reject(error);
        else resolve([]);
      }),
    );
  };
  const release = async () => {
    await waitFor(() => expect(pending.length).toBeGreaterThan(0));
    await act(async () => pending.shift()!());
  };
  return { answer, release };
}

beforeEach(() => {
  vi.restoreAllMocks();
  resetStore();
});

async function openWithSelection(answers: Parameters<typeof renderExplorer>[0], selection: number[]) {
  const backend = renderExplorer({ get_leads: catalogue(leads), ...answers });
  await screen.findAllByTestId('lead-row');
  act(() => appStore.getState().selectAllLeads(selection));
  fireEvent.click(screen.getByRole('button', { name: /Claim Selected/ }));
  await screen.findByText('Claim Leads', { selector: 'h2' });
  return backend;
}

describe('claim flow', () => {
  it('claims 12 leads in batches of 5, 5 and 2 with the progress between them, then refreshes', async () => {
    const gate = gatedClaims();
    const backend = await openWithSelection({ claim_leads: gate.answer }, ids(12));
    expect(screen.getByText('12 leads selected')).toBeTruthy();
    expect(screen.getByText(/Are you sure you want to claim these 12 leads\?/)).toBeTruthy();
    const claimedIdsFetches = backend.count('get_claimed_lead_ids');

    fireEvent.click(screen.getByRole('button', { name: 'Claim Leads' }));
    await screen.findByText('Claiming Leads');
    expect(screen.getByText('0 of 12 leads claimed')).toBeTruthy();
    expect(unusable(screen.getByRole('button', { name: /Claiming\.\.\./, hidden: true }))).toBe(true);
    // The dialog cannot be closed while the batches run.
    fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' });
    expect(screen.getByText('Claiming Leads')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Close' })).toBeNull();

    // The bar is named by what it counts and read as the line above it.
    const bar = () => {
      const el = screen.getByRole('progressbar', { name: 'Leads claimed' });
      return ['aria-valuenow', 'aria-valuemax', 'aria-valuetext'].map((name) => el.getAttribute(name));
    };
    expect(bar()).toEqual(['0', '12', '0 of 12 leads claimed']);
    for (const [progress, percent, now] of [
      ['5 of 12', '42%', '5'],
      ['10 of 12', '83%', '10'],
      ['12 of 12', null, null],
    ] as const) {
      await gate.release();
      if (percent) {
        await screen.findByText(`${progress} leads claimed`);
        expect(screen.getByText(percent)).toBeTruthy();
        expect(bar()).toEqual([now, '12', `${progress} leads claimed`]);
      }
    }
    await screen.findByText('Leads Claimed!');
    expect(screen.getByText('Successfully claimed 12 leads')).toBeTruthy();
    expect(backend.argsOf('claim_leads')).toEqual([{ leadIds: [1, 2, 3, 4, 5] }, { leadIds: [6, 7, 8, 9, 10] }, { leadIds: [11, 12] }]);
    expect(appStore.getState().selectedLeadIds.size).toBe(0);
    expect([...appStore.getState().claimedLeadIds]).toEqual(expect.arrayContaining(ids(12)));
    await waitFor(() => expect(backend.count('get_claimed_lead_ids')).toBe(claimedIdsFetches + 1));

    fireEvent.click(screen.getByRole('button', { name: 'Done' }));
    await waitFor(() => expect(screen.queryByTestId('claim-dialog')).toBeNull());
  });

  it('speaks of one lead in the singular in every phase', async () => {
    const gate = gatedClaims();
    await openWithSelection({ claim_leads: gate.answer }, ids(1));
    expect(screen.getByText('1 lead selected')).toBeTruthy();
    expect(screen.getByText(/^Are you sure you want to claim this lead\? Once claimed, this lead will be marked/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Claim Leads' }));
    expect(await screen.findByText('0 of 1 lead claimed')).toBeTruthy();
    await gate.release();
    expect(await screen.findByText('Successfully claimed 1 lead')).toBeTruthy();
  });

  it('stops at a failed batch, keeps the selection, and "Try Again" resends everything from the start', async () => {
    const gate = gatedClaims((batch) => (batch === 2 ? 'Not authenticated' : null));
    const backend = await openWithSelection({ claim_leads: gate.answer }, ids(12));
    const claimedIdsFetches = backend.count('get_claimed_lead_ids');
    fireEvent.click(screen.getByRole('button', { name: 'Claim Leads' }));
    await gate.release();
    await gate.release();
    await screen.findByText('Claim Failed');
    expect(screen.getByText('Not authenticated')).toBeTruthy();
    expect(backend.count('claim_leads')).toBe(2);
    expect(appStore.getState().selectedLeadIds.size).toBe(12);
    expect(appStore.getState().claimedLeadIds.size).toBe(0);
    // The first batch was claimed: the claimed ids are read again.
    await waitFor(() => expect(backend.count('get_claimed_lead_ids')).toBe(claimedIdsFetches + 1));

    fireEvent.click(screen.getByRole('button', { name: 'Try Again' }));
    for (let i = 0; i < 3; i++) await gate.release();
    await screen.findByText('Successfully claimed 12 leads');
    expect(backend.argsOf('claim_leads').slice(2)).toEqual([
      { leadIds: [1, 2, 3, 4, 5] },
      { leadIds: [6, 7, 8, 9, 10] },
      { leadIds: [11, 12] },
    ]);
  });

  it('Ctrl+E while the batches run neither reopens the dialog nor starts a second run', async () => {
    const gate = gatedClaims();
    const backend = await openWithSelection({ claim_leads: gate.answer }, ids(7));
    fireEvent.click(screen.getByRole('button', { name: 'Claim Leads' }));
    await screen.findByText('0 of 7 leads claimed');
    const event = new KeyboardEvent('keydown', { key: 'e', ctrlKey: true, cancelable: true, bubbles: true });
    act(() => void window.dispatchEvent(event));
    expect(screen.getByText('Claiming Leads')).toBeTruthy();
    expect(screen.queryByText('7 leads selected')).toBeNull();
    await gate.release();
    await screen.findByText('5 of 7 leads claimed');
    act(() => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 'e', ctrlKey: true, bubbles: true })));
    expect(screen.getByText('5 of 7 leads claimed')).toBeTruthy();
    await gate.release();
    await screen.findByText('Successfully claimed 7 leads');
    expect(backend.argsOf('claim_leads')).toEqual([{ leadIds: [1, 2, 3, 4, 5] }, { leadIds: [6, 7] }]);
  });

  it('closing resets the dialog, so the next opening asks again', async () => {
    await openWithSelection({ claim_leads: () => Promise.reject('Database error: down') }, ids(2));
    fireEvent.click(screen.getByRole('button', { name: 'Claim Leads' }));
    await screen.findByText('Database error: down');
    fireEvent.click(screen.getByText('Close', { selector: '[data-slot=button]' }));
    await waitFor(() => expect(screen.queryByTestId('claim-dialog')).toBeNull());
    fireEvent.click(screen.getByRole('button', { name: /Claim Selected/ }));
    expect(await screen.findByText('2 leads selected')).toBeTruthy();
    expect(screen.queryByText('Database error: down')).toBeNull();
  });

  it('a switch while a batch runs sends no further batch and marks nothing in the organization switched to', async () => {
    const user = { id: 'u1', email: 'ann@firm.example', first_name: 'Ann', last_name: 'Lee', role: 'admin' };
    act(() => appStore.setState({ user, tenant: { id: 'ta', name: 'First Firm' } }));
    const gate = gatedClaims();
    const backend = await openWithSelection({ claim_leads: gate.answer }, ids(12));
    fireEvent.click(screen.getByRole('button', { name: 'Claim Leads' }));
    await screen.findByText('Claiming Leads');
    await waitFor(() => expect(backend.argsOf('claim_leads')).toHaveLength(1));

    act(() => {
      appStore.getState().clearUserState();
      appStore.setState({ user, tenant: { id: 'tb', name: 'Second Firm' } });
    });
    // The batch under way is done in the first organization and answers so.
    await gate.release();
    await act(async () => new Promise((resolve) => setTimeout(resolve, 20)));
    expect(backend.argsOf('claim_leads')).toEqual([{ leadIds: [1, 2, 3, 4, 5] }]);
    expect(appStore.getState().claimedLeadIds.size).toBe(0);
    // The page reloaded onto the second organization says what the run did and left.
    expect(notices()).toEqual([
      'The claim stopped when the organization was switched: 5 of 12 leads claimed in First Firm; 7 leads not claimed.',
    ]);
  });

  it("a batch still unanswered when the reload's wait ends is told as not known, to the user of the run", async () => {
    const user = { id: 'u1', email: 'ann@firm.example', first_name: 'Ann', last_name: 'Lee', role: 'admin' };
    act(() => appStore.setState({ user, tenant: { id: 'ta', name: 'First Firm' } }));
    const reload = vi.fn();
    pageReload.run = reload;
    const gate = gatedClaims();
    const backend = await openWithSelection({ claim_leads: gate.answer }, ids(12));
    fireEvent.click(screen.getByRole('button', { name: 'Claim Leads' }));
    await gate.release();
    await waitFor(() => expect(backend.argsOf('claim_leads')).toHaveLength(2));
    await act(() => leaveForCurrentOrganization(50));
    expect(reload).toHaveBeenCalledTimes(1);
    expect(notices()).toEqual([
      'The claim stopped when the organization was switched: 5 of 12 leads claimed in First Firm; 5 leads not known (the answer did not come before the reload); 2 leads not claimed.',
    ]);
  });

  // A batch refused as made for an organization the user is no longer in did nothing: the run
  // stops there and tells that only the batches answered before were claimed; when the
  // organization is still the user's, the refusal is a failure shown in the dialog.
  it.each([
    ['switched elsewhere', 'tb', true],
    ['still current', 'ta', false],
  ])('a batch refused for the organization shown, %s', async (_how, current, leaves) => {
    const user = { id: 'u1', email: 'ann@firm.example', first_name: 'Ann', last_name: 'Lee', role: 'admin' };
    act(() => appStore.setState({ user, tenant: { id: 'ta', name: 'First Firm' } }));
    setOrganizationCheck(async () => current);
    const gate = gatedClaims((batch) => (batch === 2 ? SWITCHED : null));
    const backend = await openWithSelection({ claim_leads: gate.answer }, ids(12));
    fireEvent.click(screen.getByRole('button', { name: 'Claim Leads' }));
    await gate.release();
    await gate.release();
    await act(async () => new Promise((resolve) => setTimeout(resolve, 20)));
    expect(backend.argsOf('claim_leads')).toHaveLength(2);
    expect(screen.queryByText('Leads Claimed!')).toBeNull();
    expect(appStore.getState().claimedLeadIds.size).toBe(0);
    if (leaves) {
      expect(notices()).toEqual([
        'The claim stopped when the organization was switched: 5 of 12 leads claimed in First Firm; 7 leads not claimed.',
      ]);
    } else {
      expect(notices()).toEqual([]);
      expect(await screen.findByText(SWITCHED)).toBeTruthy();
    }
  });
});

// A batch cut by a restart or a quit: the dialog says the run stopped and what is known, never a
// failure, and the tab keeps the notice with the batch to read back (none when the back end
// refused it as it stopped, since nothing of it was done).
describe('a claim cut by a restart or a quit', () => {
  const STOPPING = 'The application is stopping; please try again once it has restarted.';
  it.each([
    [
      'the back end out of reach',
      'Cannot reach the back end: Failed to fetch',
      'The claim stopped when the application restarted: 5 of 12 leads claimed in First Firm; 5 leads not known (the answer was lost in the restart); 2 leads not claimed.',
      [6, 7, 8, 9, 10],
    ],
    [
      'the back end stopping',
      STOPPING,
      'The claim stopped when the application restarted: 5 of 12 leads claimed in First Firm; 7 leads not claimed.',
      [],
    ],
  ])('%s at the second batch', async (_how, refusal, text, unanswered) => {
    const user = { id: 'u1', email: 'ann@firm.example', first_name: 'Ann', last_name: 'Lee', role: 'admin' };
    act(() => appStore.setState({ user, tenant: { id: 'ta', name: 'First Firm' } }));
    const gate = gatedClaims((batch) => (batch === 2 ? refusal : null));
    const backend = await openWithSelection({ claim_leads: gate.answer }, ids(12));
    fireEvent.click(screen.getByRole('button', { name: 'Claim Leads' }));
    await gate.release();
    await gate.release();
    const dialog = await screen.findByTestId('claim-dialog');
    await waitFor(() => expect(dialog.querySelector('h2')?.textContent).toBe('Claim Stopped'));
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.queryByText(/Claim Failed|Failed to fetch/)).toBeNull();
    expect(screen.queryByText(/read back once the application answers again/) !== null).toBe(unanswered.length > 0);
    expect(backend.argsOf('claim_leads')).toHaveLength(2);
    const kept = JSON.parse(sessionStorage.getItem('kv-run-notices') ?? '[]') as { user: string; text: string; cut: unknown }[];
    expect(kept.map(({ user, text, cut }) => ({ user, text, cut }))).toEqual([
      { user: 'u1', text: '', cut: { tenant: 'ta', organization: 'First Firm', total: 12, claimed: 5, unanswered } },
    ]);
    fireEvent.click(screen.getAllByRole('button', { name: 'Close' })[0]);
    await waitFor(() => expect(screen.queryByTestId('claim-dialog')).toBeNull());
  });
});

describe('keyboard shortcuts', () => {
  it('Ctrl+E claims only with a selection and not while typing; Cmd+S opens Save Search', async () => {
    renderExplorer({ get_leads: catalogue(leads) });
    await screen.findAllByTestId('lead-row');
    fireEvent.keyDown(window, { key: 'e', ctrlKey: true });
    expect(screen.queryByTestId('claim-dialog')).toBeNull();

    act(() => appStore.getState().selectAllLeads([3]));
    fireEvent.keyDown(screen.getByPlaceholderText('Docket #, caption...'), { key: 'e', ctrlKey: true });
    expect(screen.queryByTestId('claim-dialog')).toBeNull();
    const event = new KeyboardEvent('keydown', { key: 'e', ctrlKey: true, cancelable: true, bubbles: true });
    act(() => void window.dispatchEvent(event));
    expect(event.defaultPrevented).toBe(true);
    expect(await screen.findByText('1 lead selected')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(screen.queryByTestId('claim-dialog')).toBeNull());

    fireEvent.keyDown(window, { key: 's', metaKey: true });
    expect(await screen.findByText('Save your current filter settings for quick access later.')).toBeTruthy();
  });
});
