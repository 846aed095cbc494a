import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Dashboard } from '@/dashboard/Dashboard';
import { heldAnswer, pressWhileHeld } from '@/test/busyPress';
import { ClaimedLeadDetailPanel } from './ClaimedLeadDetailPanel';
import { claimedLead, renderWithBackend, SLOW } from './testing';
import type { ClaimedLeadWithLead } from './types';

function openPanel(record: ClaimedLeadWithLead, answers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  return renderWithBackend(<ClaimedLeadDetailPanel record={record} onClose={() => {}} />, {
    get_claimed_lead_details: () => ({ ...record, charges: [], events: [] }),
    ...answers,
  });
}

const notesBox = () => screen.getByPlaceholderText('Add notes about this lead...') as HTMLTextAreaElement;
const toggle = (name: string) => screen.getByRole('switch', { name });
const isOn = (name: string) => toggle(name).getAttribute('aria-checked') === 'true';

beforeEach(() => vi.spyOn(console, 'error').mockImplementation(() => {}));
afterEach(() => vi.restoreAllMocks());

describe('claimed-lead panel', SLOW, () => {
  it('saves notes, sends null for a cleared note, and hides the button when the text is back to the stored one', async () => {
    const backend = openPanel(claimedLead(1, { notes: 'Call after 5' }), { update_claimed_lead_notes: () => null });
    await screen.findByText('Case Information');
    expect(screen.queryByRole('button', { name: /Save Notes/ })).toBeNull();

    fireEvent.change(notesBox(), { target: { value: 'Call after 6' } });
    fireEvent.change(notesBox(), { target: { value: 'Call after 5' } });
    expect(screen.queryByRole('button', { name: /Save Notes/ })).toBeNull();

    fireEvent.change(notesBox(), { target: { value: '' } });
    fireEvent.click(screen.getByRole('button', { name: /Save Notes/ }));
    await waitFor(() => expect(screen.queryByRole('button', { name: /Save/ })).toBeNull());
    expect(backend.calls.find((c) => c.command === 'update_claimed_lead_notes')?.args).toEqual({
      claimedLeadId: 'c1',
      notes: null,
    });
  });

  it('keeps a note that failed to save, with the button there for a retry', async () => {
    openPanel(claimedLead(1), {
      update_claimed_lead_notes: () => {
        throw 'Database error: locked';
      },
    });
    await screen.findByText('Case Information');
    fireEvent.change(notesBox(), { target: { value: 'Left voicemail' } });
    fireEvent.click(screen.getByRole('button', { name: /Save Notes/ }));
    await waitFor(() => expect(console.error).toHaveBeenCalledWith('Failed to save notes:', 'Database error: locked'));
    expect(notesBox().value).toBe('Left voicemail');
    expect((screen.getByRole('button', { name: /Save Notes/ }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('turns a switch at once, sends its flag, and sets only a failed one back', async () => {
    const backend = openPanel(claimedLead(1, { mailed: true }), {
      set_claimed_lead_texted: () => null,
      set_claimed_lead_hired: () => {
        throw 'Database error: gone';
      },
    });
    await screen.findByText('Case Information');
    expect(isOn('Mailed')).toBe(true);

    fireEvent.click(toggle('Texted'));
    expect(isOn('Texted')).toBe(true);
    fireEvent.click(toggle('Hired'));
    expect(isOn('Hired')).toBe(true);
    await waitFor(() => expect(console.error).toHaveBeenCalledWith('Failed to update hired status:', 'Database error: gone'));
    expect(isOn('Hired')).toBe(false);
    expect(isOn('Texted')).toBe(true);
    expect(isOn('Mailed')).toBe(true);
    expect(backend.calls.filter((c) => c.command.startsWith('set_claimed_lead_')).map((c) => [c.command, c.args])).toEqual([
      ['set_claimed_lead_texted', { claimedLeadId: 'c1', value: true }],
      ['set_claimed_lead_hired', { claimedLeadId: 'c1', value: true }],
    ]);
  });

  it('shows its own saved note and "Enriched:" line at once, from the details read after the change', async () => {
    // The back end's row: what the details answer after each change.
    const record = claimedLead(1);
    const stored: ClaimedLeadWithLead = { ...record };
    openPanel(record, {
      get_claimed_lead_details: () => ({ ...stored, charges: [], events: [] }),
      update_claimed_lead_notes: (args) => {
        stored.notes = args.notes as string | null;
        return null;
      },
      enrich_lead: () => {
        Object.assign(stored, { enriched: true, enriched_at: '2024-05-06T07:08:00Z' });
        return { success: true, enriched: true, message: '' };
      },
    });
    await screen.findByText('Case Information');
    const claimCard = () => screen.getByText('Claim Information').closest('section')!;

    fireEvent.change(notesBox(), { target: { value: 'Call after 5' } });
    fireEvent.click(screen.getByRole('button', { name: /Save Notes/ }));
    await waitFor(() => expect(within(claimCard()).getByText('Call after 5')).toBeTruthy());
    expect(screen.queryByRole('button', { name: /Save Notes|Saving/ })).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: /Enrich Lead/ }));
    await waitFor(() => expect(within(claimCard()).getByText('Enriched:')).toBeTruthy());
    expect(within(claimCard()).getByText('Call after 5')).toBeTruthy();
  });

  // Save Notes pressed with Enter keeps the focus while the note is saved and sends it once.
  it('gives the focus to the notes box when Save Notes goes away, and to the panel when Enrich Lead does', async () => {
    const user = userEvent.setup({ delay: null });
    const stored: ClaimedLeadWithLead = claimedLead(1);
    const saved = heldAnswer(() => null);
    const backend = openPanel(stored, {
      get_claimed_lead_details: () => ({ ...stored, charges: [], events: [] }),
      update_claimed_lead_notes: saved.answer,
      // Found nothing: no Validate Address button follows.
      enrich_lead: () => {
        stored.enriched = true;
        return { success: true, enriched: true, message: '' };
      },
    });
    await screen.findByText('Case Information');
    fireEvent.change(notesBox(), { target: { value: 'Left voicemail' } });
    await pressWhileHeld(user, screen.getByRole('button', { name: /Save Notes/ }), () => backend.count('update_claimed_lead_notes'));
    saved.release();
    await waitFor(() => expect(screen.queryByRole('button', { name: /Save Notes|Saving/ })).toBeNull());
    expect(document.activeElement).toBe(notesBox());

    const enrich = screen.getByRole('button', { name: /Enrich Lead/ });
    enrich.focus();
    fireEvent.click(enrich);
    await screen.findByText('No address data found for this defendant.');
    expect(document.activeElement).toBe(screen.getByTestId('claimed-lead-panel'));
  });

  it('keeps a switch usable while its call runs and ignores a second press meanwhile', async () => {
    let answer: (value: null) => void = () => {};
    const backend = openPanel(claimedLead(1), {
      set_claimed_lead_mailed: () => new Promise((resolve) => (answer = resolve)),
    });
    await screen.findByText('Case Information');
    fireEvent.click(toggle('Mailed'));
    expect(isOn('Mailed')).toBe(true);
    expect(toggle('Mailed').getAttribute('aria-disabled')).toBe('true');
    expect((toggle('Mailed') as HTMLButtonElement).disabled).toBe(false);
    fireEvent.click(toggle('Mailed'));
    expect(isOn('Mailed')).toBe(true);
    answer(null);
    await waitFor(() => expect(toggle('Mailed').getAttribute('aria-disabled')).toBeNull());
    expect(backend.count('set_claimed_lead_mailed')).toBe(1);
  });

  it('shows the three addresses in their own forms', async () => {
    const record = claimedLead(1, {
      enriched: true,
      validated: true,
      lead: {
        ...claimedLead(1).lead!,
        defendant_docket_zip: '17101',
        defendant_street: '123 ne main st apt 4',
        defendant_city: 'HARRISBURG',
        defendant_state: 'pa',
        defendant_zip: '17101-1234',
        defendant_address_validated: true,
        defendant_address_deliverable: true,
        defendant_validated_street: '123 NE MAIN ST APT 4',
        defendant_validated_city: 'HARRISBURG',
        defendant_validated_state: 'PA',
        defendant_validated_zip: '17101',
        defendant_validated_zip4: '1234',
      },
    });
    openPanel(record);
    expect((await screen.findByTestId('docket-address')).textContent).toBe('17101');
    expect(screen.getByTestId('enriched-address').textContent).toBe('123 NE Main St APT 4\nHarrisburg, PA, 17101');
    expect(screen.getByTestId('validated-address').textContent).toBe('123 NE MAIN ST APT 4\nHARRISBURG, PA, 17101-1234');
    expect(screen.getByText('Deliverable')).toBeTruthy();
  });

  it.each([
    ['https://dockets.example.org/sheet?docket=1', true],
    ['http://dockets.example.org/sheet', true],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
    ['smb://host/share', false],
    ['not a url', false],
  ])('offers "Docket Sheet" for %s only when it is a web address (%s)', async (url, offered) => {
    const backend = openPanel(claimedLead(1, { lead: { ...claimedLead(1).lead!, docket_sheet_url: url } }), { 'plugin:opener|open_url': () => null });
    await screen.findByText('Case Information');
    const button = screen.queryByRole('button', { name: /Docket Sheet/ });
    expect(!!button).toBe(offered);
    if (!button) return;
    fireEvent.click(button);
    await waitFor(() => expect(backend.calls.find((c) => c.command === 'plugin:opener|open_url')?.args).toEqual({ url: new URL(url).href }));
  });

  it('builds the phone and e-mail links with the raw values encoded', async () => {
    const record = claimedLead(1, {
      enriched: true,
      lead: { ...claimedLead(1).lead!, defendant_phone: '(215) 555-0100;ext=9#x', defendant_email: 'dee@example.com?cc=boss@evil.test&body=hi' },
    });
    openPanel(record);
    await screen.findByText('Case Information');
    const links = () => [...document.querySelectorAll('a[href]')].map((a) => a.getAttribute('href'));
    await waitFor(() => expect(links()).toContain('tel:(215)%20555-0100%3Bext%3D9%23x'));
    expect(links()).toContain('mailto:dee@example.com%3Fcc%3Dboss@evil.test%26body%3Dhi');
    for (const href of links()) expect(new URL(href!).search).toBe('');
  });

  it('shows an enrichment miss without the provider name, and a failed call as a retry hint', async () => {
    let calls = 0;
    const backend = openPanel(claimedLead(1), {
      enrich_lead: () => {
        calls += 1;
        if (calls === 1) return { success: false, enriched: true, message: 'No match found in Whitepages' };
        throw 'Failed to call enrichment API: timeout';
      },
    });
    await screen.findByText('Case Information');
    fireEvent.click(screen.getByRole('button', { name: /Enrich Lead/ }));
    expect((await screen.findByRole('alert')).textContent).toBe('No match found');
    expect(backend.calls.find((c) => c.command === 'enrich_lead')?.args).toEqual({ claimedLeadId: 'c1', provider: 'whitepages' });
    await waitFor(() => expect(backend.count('get_claimed_lead_details')).toBe(2));

    fireEvent.click(screen.getByRole('button', { name: /Enrich Lead/ }));
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('Enrichment failed. Please try again later.'));
  });

  it.each([
    ['Enrich Lead', 'Lead Enrichments', claimedLead(1)],
    [
      'Validate Address',
      'Address Validations',
      claimedLead(1, { enriched: true, lead: { ...claimedLead(1).lead!, defendant_street: '1 Main St', defendant_city: 'York' } }),
    ],
  ])('refreshes the Dashboard figures after "%s"', async (button, card, record) => {
    // The back end's figures count each single run.
    let runs = 0;
    const stats = () => ({ enrichments_today: button === 'Enrich Lead' ? runs : 0, validations_today: button === 'Enrich Lead' ? 0 : runs });
    renderWithBackend(
      <>
        <Dashboard />
        <ClaimedLeadDetailPanel record={record} onClose={() => {}} />
      </>,
      {
        get_claimed_lead_details: () => ({ ...record, charges: [], events: [] }),
        get_dashboard_stats: stats,
        get_claimed_leads: () => [],
        storage_get_status: () => ({ enabled: false }),
        enrich_lead: () => {
          runs += 1;
          return { success: true, enriched: true, message: '' };
        },
        validate_address: () => {
          runs += 1;
          return { success: true, deliverable: true, message: '' };
        },
      },
    );
    const daily = async () => (await screen.findByTestId(`activity-${card}`)).querySelector('[data-testid=daily]')?.textContent;
    expect(await daily()).toBe('0');
    fireEvent.click(await screen.findByRole('button', { name: new RegExp(button) }));
    await waitFor(async () => expect(await daily()).toBe('1'));
  });

  it('shows only the failure line when the details cannot be loaded', async () => {
    openPanel(claimedLead(1), {
      get_claimed_lead_details: () => {
        throw 'Claimed lead not found';
      },
    });
    expect(await screen.findByText('Failed to load lead details')).toBeTruthy();
    expect(screen.queryByPlaceholderText('Add notes about this lead...')).toBeNull();
    expect(screen.getByText('CV-0001')).toBeTruthy();
  });
});
