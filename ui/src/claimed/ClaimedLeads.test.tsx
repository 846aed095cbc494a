import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { unusable } from '@/test/busyPress';
import { ClaimedLeads } from './ClaimedLeads';
import { claimedLead, renderWithBackend, SLOW } from './testing';

// A back end holding `total` claimed leads, answering pages by limit and offset.
function listBackend(total: number, extra: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const all = Array.from({ length: total }, (_, i) => claimedLead(i + 1));
  return renderWithBackend(<ClaimedLeads />, {
    get_claimed_leads: ({ limit, offset }) => all.slice(Number(offset), Number(offset) + Number(limit)),
    get_claimed_leads_count: () => total,
    get_claimed_lead_ids_filtered: () => all.map((c) => c.id),
    get_export_rules: () => [],
    storage_get_status: () => ({ enabled: false }),
    ...extra,
  });
}

const pageLabel = () => screen.getByTestId('page-label').textContent;
const selectionText = () => screen.queryByTestId('selection-count')?.textContent ?? null;
const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;

beforeEach(() => vi.spyOn(console, 'error').mockImplementation(() => {}));
afterEach(() => vi.restoreAllMocks());

describe('Claimed Leads list', SLOW, () => {
  it('keeps a selection across pages and drops the page scope when a row is added', async () => {
    const backend = listBackend(30);
    await screen.findByTestId('claimed-row-c1');
    expect(pageLabel()).toBe('Page 1 of 2 (30 total)');

    fireEvent.click(screen.getByRole('checkbox', { name: 'Select page' }));
    expect(selectionText()).toBe('25 selected');
    expect(screen.getByRole('button', { name: 'Select all 30 matching' })).toBeTruthy();

    fireEvent.click(button('Next'));
    await screen.findByTestId('claimed-row-c26');
    expect(backend.calls.filter((c) => c.command === 'get_claimed_leads').at(-1)?.args).toEqual({ limit: 25, offset: 25 });
    expect(button('Next').disabled).toBe(true);
    fireEvent.click(screen.getByRole('checkbox', { name: 'Select CV-0027' }));
    expect(selectionText()).toBe('26 selected');
    expect(screen.queryByRole('button', { name: /Select all/ })).toBeNull();

    fireEvent.click(button('Previous'));
    await screen.findByTestId('claimed-row-c1');
    expect(screen.getByTestId('claimed-row-c1').getAttribute('data-state')).toBe('selected');
  });

  it('hands the focus of a paging button that ends disabled to the other one, whose Enter turns the page', async () => {
    const user = userEvent.setup({ delay: null });
    listBackend(30);
    await screen.findByTestId('claimed-row-c1');
    button('Next').focus();
    await user.keyboard('{Enter}');
    await screen.findByTestId('claimed-row-c26');
    expect(button('Next').disabled).toBe(true);
    await waitFor(() => expect(document.activeElement).toBe(button('Previous')));
    await user.keyboard('{Enter}');
    await screen.findByTestId('claimed-row-c1');
    expect(button('Previous').disabled).toBe(true);
    await waitFor(() => expect(document.activeElement).toBe(button('Next')));
    await user.keyboard('{Enter}');
    expect(await screen.findByTestId('claimed-row-c26')).toBeTruthy();
  });

  it('keeps the pressed paging button focused and busy while its page loads, and the figures on screen', async () => {
    const user = userEvent.setup({ delay: null });
    let release = () => {};
    let holding = false;
    const all = Array.from({ length: 60 }, (_, i) => claimedLead(i + 1));
    const backend = listBackend(60, {
      get_claimed_leads: ({ limit, offset }) => {
        const page = all.slice(Number(offset), Number(offset) + Number(limit));
        return holding ? new Promise((resolve) => (release = () => resolve(page))) : page;
      },
    });
    await screen.findByTestId('claimed-row-c1');
    holding = true;
    button('Next').focus();
    await user.keyboard('{Enter}');
    await screen.findAllByTestId('placeholder-row');
    expect(document.activeElement).toBe(button('Next'));
    expect(button('Next').getAttribute('aria-disabled')).toBe('true');
    expect(pageLabel()).toBe('Page 2 of 3 (60 total)');
    // A second Enter on the busy button turns no further page.
    await user.keyboard('{Enter}');
    release();
    await screen.findByTestId('claimed-row-c26');
    expect(document.activeElement).toBe(button('Next'));
    expect(backend.calls.filter((c) => c.command === 'get_claimed_leads').map((c) => c.args.offset)).toEqual([0, 25]);
  });

  it('selects every matching claimed lead through the back end, and keeps the selection when that fails', async () => {
    let fail = false;
    const backend = listBackend(26, {
      get_claimed_lead_ids_filtered: () => {
        if (fail) throw 'Database error: timeout';
        return Array.from({ length: 26 }, (_, i) => `c${i + 1}`);
      },
    });
    await screen.findByTestId('claimed-row-c1');
    fireEvent.click(screen.getByRole('checkbox', { name: 'Select page' }));
    fireEvent.click(button('Select all 26 matching'));
    await waitFor(() => expect(selectionText()).toBe('26 selected (all matching)'));
    expect(backend.calls.find((c) => c.command === 'get_claimed_lead_ids_filtered')?.args).toEqual({});

    fail = true;
    fireEvent.click(screen.getByRole('checkbox', { name: 'Select page' }));
    fireEvent.click(button('Select all 26 matching'));
    await waitFor(() => expect(console.error).toHaveBeenCalledWith('Failed to select all:', 'Database error: timeout'));
    expect(selectionText()).toBe('25 selected');
  });

  it('offers no "select all" when the matches fit on the page', async () => {
    listBackend(25);
    await screen.findByTestId('claimed-row-c1');
    fireEvent.click(screen.getByRole('checkbox', { name: 'Select page' }));
    expect(selectionText()).toBe('25 selected');
    expect(screen.queryByRole('button', { name: /Select all/ })).toBeNull();
  });

  it('shows one empty page with both paging buttons disabled when nothing matches', async () => {
    listBackend(0);
    await screen.findByText('No claimed leads found.');
    await waitFor(() => expect(pageLabel()).toBe('Page 1 of 1 (0 total)'));
    expect(button('Previous').disabled).toBe(true);
    expect(button('Next').disabled).toBe(true);
    expect(button(/Export CSV/).disabled).toBe(true);
  });

  it('falls back to the page rows when the count fails, with no total and no next page', async () => {
    listBackend(30, {
      get_claimed_leads_count: () => {
        throw 'Database error: count';
      },
    });
    await screen.findByTestId('claimed-row-c1');
    await waitFor(() => expect(screen.getByTestId('claimed-count').textContent).toBe('25 claimed leads'));
    expect(pageLabel()).toBe('Page 1 of 1');
    expect(button('Next').disabled).toBe(true);
  });

  it('searches from the first page with an empty selection', async () => {
    const backend = listBackend(30);
    await screen.findByTestId('claimed-row-c1');
    fireEvent.click(button('Next'));
    await screen.findByTestId('claimed-row-c26');
    fireEvent.click(screen.getByRole('checkbox', { name: 'Select CV-0026' }));
    fireEvent.change(screen.getByPlaceholderText('Search by docket number...'), { target: { value: 'CV-00' } });
    await waitFor(() =>
      expect(backend.calls.filter((c) => c.command === 'get_claimed_leads').at(-1)?.args).toEqual({
        limit: 25,
        offset: 0,
        search: 'CV-00',
      }),
    );
    expect(backend.calls.filter((c) => c.command === 'get_claimed_leads_count').at(-1)?.args).toEqual({ search: 'CV-00' });
    expect(selectionText()).toBeNull();
    expect(button('Clear Filters')).toBeTruthy();
  });

  it('shows a missing bulk command as the dialog error and keeps the selection', async () => {
    listBackend(3);
    await screen.findByTestId('claimed-row-c1');
    fireEvent.click(screen.getByRole('checkbox', { name: 'Select CV-0002' }));
    fireEvent.click(button(/Enrich Selected/));
    expect(screen.getByText(/Enrich 1 selected lead with contact information/)).toBeTruthy();
    fireEvent.click(button(/Enrich Leads/));
    expect((await screen.findByRole('alert')).textContent).toBe('Command enrich_leads_parallel not found');
    fireEvent.click(screen.getAllByRole('button', { name: 'Close' }).at(-1)!);
    expect(selectionText()).toBe('1 selected');
  });

  it('names its counts, its filter selects and the sort in words and on the header cell', async () => {
    listBackend(1);
    await screen.findByTestId('claimed-row-c1');
    await waitFor(() => expect(screen.getByTestId('claimed-count').textContent).toBe('1 claimed lead'));
    for (const label of ['Enrichment', 'Export', 'CASS'])
      expect(screen.getByRole('combobox', { name: label }).textContent).toMatch(new RegExp(`^${label}:`));
    const filed = screen.getByRole('columnheader', { name: /Filed/ });
    expect(filed.getAttribute('aria-sort')).toBeNull();
    fireEvent.click(within(filed).getByRole('button'));
    expect(filed.getAttribute('aria-sort')).toBe('ascending');
    expect(within(filed).getByRole('button').hasAttribute('aria-sort')).toBe(false);
  });

  it('ticks the header box only while every row of the page is selected', async () => {
    listBackend(30);
    await screen.findByTestId('claimed-row-c1');
    const header = screen.getByRole('checkbox', { name: 'Select page' });
    fireEvent.click(header);
    expect(header.getAttribute('aria-checked')).toBe('true');
    fireEvent.click(button('Next'));
    await screen.findByTestId('claimed-row-c26');
    expect(header.getAttribute('aria-checked')).toBe('false');
    fireEvent.click(button('Select all 30 matching'));
    await waitFor(() => expect(header.getAttribute('aria-checked')).toBe('true'));
  });

  it('opens a row with Enter; Escape closes the panel and the focus returns to the row', async () => {
    listBackend(3, { get_claimed_lead_details: () => ({ ...claimedLead(2), charges: [], events: [] }) });
    const row = await screen.findByTestId('claimed-row-c2');
    expect(row.tabIndex).toBe(0);
    row.focus();
    fireEvent.keyDown(row, { key: 'Enter' });
    const panel = await screen.findByTestId('claimed-lead-panel');
    within(panel).getByRole('button', { name: 'Close panel' }).focus();
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    await waitFor(() => expect(screen.queryByTestId('claimed-lead-panel')).toBeNull());
    expect(document.activeElement).toBe(screen.getByTestId('claimed-row-c2'));
    // Enter on the row's box toggles the box and opens nothing.
    const box = screen.getByRole('checkbox', { name: 'Select CV-0001' });
    fireEvent.keyDown(box, { key: 'Enter' });
    expect(screen.queryByTestId('claimed-lead-panel')).toBeNull();
  });

  it('opens the panel on a row click but not on its box, and hides the county column meanwhile', async () => {
    listBackend(3, { get_claimed_lead_details: () => ({ ...claimedLead(2), charges: [], events: [] }) });
    await screen.findByTestId('claimed-row-c1');
    fireEvent.click(screen.getByRole('checkbox', { name: 'Select CV-0001' }));
    expect(screen.queryByTestId('claimed-lead-panel')).toBeNull();
    fireEvent.click(screen.getByText('Dee2 Fendant'));
    expect(await screen.findByTestId('claimed-lead-panel')).toBeTruthy();
    expect(screen.queryByRole('columnheader', { name: 'County' })).toBeNull();
    fireEvent.click(button('Close panel'));
    expect(screen.queryByTestId('claimed-lead-panel')).toBeNull();
    expect(screen.getByRole('columnheader', { name: 'County' })).toBeTruthy();
  });
});

// A command answer the test settles by hand.
function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

describe('Claimed Leads runs', SLOW, () => {
  it('keeps "Export CSV" disabled while a hidden cloud export runs, and starts no second one', async () => {
    const upload = deferred<unknown>();
    const backend = listBackend(3, {
      storage_get_status: () => ({ enabled: true }),
      export_claimed_leads_cloud: () => upload.promise,
    });
    await screen.findByTestId('claimed-row-c1');
    fireEvent.click(screen.getByRole('checkbox', { name: 'Select CV-0001' }));
    fireEvent.click(screen.getByRole('checkbox', { name: 'Select CV-0002' }));
    fireEvent.click(button(/Export CSV/));
    await waitFor(() => expect(unusable(button(/Save to Cloud Storage/))).toBe(false));
    fireEvent.click(button(/Save to Cloud Storage/));
    await screen.findByText('Exporting leads to cloud storage...');
    fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());

    const toolbar = button(/Exporting\.\.\./);
    expect(unusable(toolbar)).toBe(true);
    fireEvent.click(toolbar);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(backend.count('export_claimed_leads_cloud')).toBe(1);

    upload.resolve({ count: 2, cloud_path: 'exports/a.csv' });
    await waitFor(() => expect(selectionText()).toBeNull());
    expect(button(/Export CSV/).disabled).toBe(true);
    expect(backend.count('export_claimed_leads_cloud')).toBe(1);
  });

  it('reads "Exporting..." only once a path was chosen, and "Export CSV" again after a cancelled path dialog', async () => {
    let path = deferred<string | null>();
    const file = deferred<unknown>();
    listBackend(3, { 'plugin:dialog|save': () => path.promise, export_claimed_leads_csv: () => file.promise });
    await screen.findByTestId('claimed-row-c1');
    fireEvent.click(screen.getByRole('checkbox', { name: 'Select CV-0001' }));
    const toolbar = () => screen.getAllByRole('button', { name: /Export CSV|Exporting/, hidden: true })[0];
    fireEvent.click(toolbar());
    await waitFor(() => expect(unusable(button(/Save to Computer/))).toBe(false));
    fireEvent.click(button(/Save to Computer/));
    await waitFor(() => expect(unusable(button(/Save to Computer/))).toBe(true));
    expect(toolbar().textContent).toBe('Export CSV');
    path.resolve(null);
    await waitFor(() => expect(unusable(button(/Save to Computer/))).toBe(false));
    expect(toolbar().textContent).toBe('Export CSV');

    path = deferred<string | null>();
    fireEvent.click(button(/Save to Computer/));
    path.resolve('/home/u/Documents/leads.csv');
    await waitFor(() => expect(toolbar().textContent).toBe('Exporting...'));
    file.resolve({ file_path: '/home/u/Documents/leads.csv', count: 1 });
    await waitFor(() => expect(toolbar().textContent).toBe('Export CSV'));
  });

  it.each([
    ['Enrich Selected', 'Enrich Leads', 'enrich_leads_parallel', /Enrich 2 selected leads with/],
    ['Validate Addresses', /^Validate Addresses$/, 'validate_addresses_parallel', /Validate 2 selected leads\./],
    ['Export CSV', /Save to Cloud Storage/, 'export_claimed_leads_cloud', /Export 2 selected leads to CSV/],
  ])('the %s dialog keeps the count of its run once the run emptied the selection', async (open, start, command, text) => {
    listBackend(3, {
      storage_get_status: () => ({ enabled: true }),
      [command]: () => ({ total: 2, successful: 2, failed: 0, results: [], count: 2, cloud_path: 'exports/a.csv' }),
    });
    await screen.findByTestId('claimed-row-c1');
    fireEvent.click(screen.getByRole('checkbox', { name: 'Select CV-0001' }));
    fireEvent.click(screen.getByRole('checkbox', { name: 'Select CV-0002' }));
    fireEvent.click(screen.getAllByRole('button', { name: new RegExp(open) })[0]);
    const dialog = await screen.findByRole('dialog');
    const go = () => within(dialog).getByRole('button', { name: start }) as HTMLButtonElement;
    await waitFor(() => expect(unusable(go())).toBe(false));
    fireEvent.click(go());
    await within(dialog).findByText(/complete!|successful!/);
    expect(selectionText()).toBeNull();
    expect(within(dialog).getByText(text)).toBeTruthy();
  });
});

// A back end whose claimed leads the bulk commands change, answering pages and counts by filter.
function changingBackend(total: number) {
  const all = Array.from({ length: total }, (_, i) => claimedLead(i + 1));
  const flags = ['enriched', 'exported', 'validated'] as const;
  const matching = (args: Record<string, unknown>) => all.filter((c) => flags.every((f) => args[f] === undefined || c[f] === args[f]));
  const mark = (field: (typeof flags)[number]) => (args: Record<string, unknown>) => {
    const ids = args.claimedLeadIds as string[];
    for (const c of all) if (ids.includes(c.id)) c[field] = true;
    return { total: ids.length, successful: ids.length, failed: 0, results: [], count: ids.length, cloud_path: 'exports/a.csv' };
  };
  return renderWithBackend(<ClaimedLeads />, {
    get_claimed_leads: (args) => matching(args).slice(Number(args.offset), Number(args.offset) + Number(args.limit)),
    get_claimed_leads_count: (args) => matching(args).length,
    get_claimed_lead_ids_filtered: (args) => matching(args).map((c) => c.id),
    get_export_rules: () => [],
    storage_get_status: () => ({ enabled: true }),
    enrich_leads_parallel: mark('enriched'),
    validate_addresses_parallel: mark('validated'),
    export_claimed_leads_cloud: mark('exported'),
  });
}

describe('Claimed Leads count', SLOW, () => {
  it.each([
    ['Export', 'Not Exported', 'Export CSV', /Save to Cloud Storage/, /successful!/],
    ['Enrichment', 'Not Enriched', 'Enrich Selected', 'Enrich Leads', /complete!/],
    ['CASS', 'Not Validated', 'Validate Addresses', /^Validate Addresses$/, /complete!/],
  ])('the count and the pager under "%s: %s" follow a run that moves a lead out of the filter', async (filter, choice, open, start, done) => {
    const user = userEvent.setup();
    changingBackend(26);
    await screen.findByTestId('claimed-row-c1');
    await user.click(screen.getByRole('combobox', { name: filter }));
    await user.click(await screen.findByRole('option', { name: choice }));
    await waitFor(() => expect(pageLabel()).toBe('Page 1 of 2 (26 total)'));

    // The last page holds the 26th lead alone; the run takes it out of the filter.
    fireEvent.click(button('Next'));
    await screen.findByTestId('claimed-row-c26');
    fireEvent.click(screen.getByRole('checkbox', { name: 'Select CV-0026' }));
    fireEvent.click(screen.getAllByRole('button', { name: new RegExp(open) })[0]);
    const dialog = await screen.findByRole('dialog');
    const go = () => within(dialog).getByRole('button', { name: start }) as HTMLButtonElement;
    await waitFor(() => expect(unusable(go())).toBe(false));
    fireEvent.click(go());
    await within(dialog).findByText(done);

    await waitFor(() => expect(screen.getByTestId('claimed-count').textContent).toBe('25 claimed leads'));
    await waitFor(() => expect(pageLabel()).toBe('Page 1 of 1 (25 total)'));
    await screen.findByTestId('claimed-row-c1');
    // Behind the open dialog.
    expect((screen.getByRole('button', { name: 'Next', hidden: true }) as HTMLButtonElement).disabled).toBe(true);
  });
});
