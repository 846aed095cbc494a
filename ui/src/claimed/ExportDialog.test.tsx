import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ExportRulesSettings } from '@/settings/exportRules/ExportRulesSettings';
import { CIVIL_FEE_TEMPLATE, PLAINTIFF_SHORT_NAME_TEMPLATE, type ExportRule, type ExportRuleInput } from '@/settings/exportRules/model';
import { ClaimedLeads } from './ClaimedLeads';
import { claimedLead, renderWithBackend, SLOW } from './testing';
import { storedRule as stored } from '@/settings/exportRules/testRules';
import { unusable } from '@/test/busyPress';

// Claimed Leads and the Export Rules tab, one at a time, as the sidebar shows them.
function TwoScreens() {
  const [rulesTab, setRulesTab] = useState(false);
  return (
    <>
      <button type="button" onClick={() => setRulesTab(!rulesTab)}>
        Switch screen
      </button>
      {rulesTab ? <ExportRulesSettings /> : <ClaimedLeads />}
    </>
  );
}

// A back end with three claimed leads and the tenant's rules, which the rule commands change.
function start(initial: ExportRule[], extra: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  let rules = initial;
  const all = [claimedLead(1), claimedLead(2), claimedLead(3)];
  return renderWithBackend(<TwoScreens />, {
    get_claimed_leads: () => all,
    get_claimed_leads_count: () => all.length,
    get_export_rules: () => rules,
    storage_get_status: () => ({ enabled: true }),
    create_export_rule: (args) => {
      rules = [...rules, stored(args.rule as ExportRuleInput, `r${rules.length + 1}`, rules.length)];
      return null;
    },
    toggle_export_rule: (args) => {
      rules = rules.map((r) => (r.id === args.ruleId ? { ...r, enabled: args.enabled as boolean } : r));
      return rules.find((r) => r.id === args.ruleId);
    },
    delete_export_rule: (args) => {
      rules = rules.filter((r) => r.id !== args.ruleId);
      return null;
    },
    'plugin:dialog|save': () => '/home/u/leads.csv',
    export_claimed_leads_csv: (args) => ({ file_path: args.filePath, count: (args.claimedLeadIds as string[]).length }),
    ...extra,
  });
}

const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;
const switchScreen = () => fireEvent.click(button('Switch screen'));

async function openExport() {
  await screen.findByTestId('claimed-row-c1');
  fireEvent.click(screen.getByRole('checkbox', { name: 'Select CV-0001' }));
  fireEvent.click(button(/Export CSV/));
  return screen.findByRole('dialog');
}

async function closeDialog(dialog: HTMLElement) {
  fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
  await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
}

beforeEach(() => vi.spyOn(console, 'error').mockImplementation(() => {}));
afterEach(() => vi.restoreAllMocks());

describe('Export dialog', SLOW, () => {
  it('offers the rules as the Export Rules tab left them, and exports with those', async () => {
    const backend = start([stored({ ...CIVIL_FEE_TEMPLATE, name: 'Fee' }, 'r1', 0)]);
    let dialog = await openExport();
    await within(dialog).findByText('Apply Export Rules (1 of 1 active)');
    await closeDialog(dialog);

    // Switched off in the tab: still offered, no longer chosen.
    switchScreen();
    fireEvent.click(await screen.findByRole('switch', { name: 'Active Fee' }));
    await waitFor(() => expect(backend.count('toggle_export_rule')).toBe(1));
    switchScreen();
    dialog = await openExport();
    await within(dialog).findByText('Apply Export Rules (0 of 1 active)');
    await closeDialog(dialog);

    // A new rule from a template: offered and chosen, and the export sends it.
    switchScreen();
    fireEvent.click(await screen.findByRole('button', { name: 'LVNV Matcher' }));
    await waitFor(() => expect(screen.getAllByTestId('export-rule-row')).toHaveLength(2));
    switchScreen();
    dialog = await openExport();
    await within(dialog).findByText('Apply Export Rules (1 of 2 active)');
    expect(within(dialog).getByText(`Column: ${PLAINTIFF_SHORT_NAME_TEMPLATE.target_column}`)).toBeTruthy();
    await waitFor(() => expect(unusable(button(/Save to Computer/))).toBe(false));
    fireEvent.click(button(/Save to Computer/));
    await within(dialog).findByText('Export successful!');
    expect(backend.calls.find((c) => c.command === 'export_claimed_leads_csv')?.args.ruleIds).toEqual(['r2']);
  });

  it('reads the rules again at each opening, and starts no export while a stale list is read', async () => {
    let rules: ExportRule[] = [];
    let held: Promise<void> | null = null;
    let release = () => {};
    const backend = start([], {
      get_export_rules: async () => {
        if (held) await held;
        return rules;
      },
      delete_export_rule: () => {
        rules = [];
        return null;
      },
    });
    await screen.findByTestId('claimed-row-c1');
    // Someone else adds a rule: the next opening offers it.
    rules = [stored({ ...CIVIL_FEE_TEMPLATE, name: 'Fee' }, 'r9', 0)];
    let dialog = await openExport();
    await within(dialog).findByText('Apply Export Rules (1 of 1 active)');
    await closeDialog(dialog);

    // Deleted in the tab; the list read on the way back is held.
    switchScreen();
    fireEvent.click(await screen.findByRole('button', { name: 'Delete Rule' }));
    fireEvent.click(within(await screen.findByRole('dialog')).getByRole('button', { name: 'Delete Rule' }));
    await screen.findByText('No Export Rules Created Yet');
    held = new Promise<void>((resolve) => (release = resolve));
    switchScreen();
    dialog = await openExport();
    within(dialog).getByText('Loading export rules...');
    expect(within(dialog).queryByText(/Apply Export Rules/)).toBeNull();
    const local = within(dialog).getByRole('button', { name: /Save to Computer/ }) as HTMLButtonElement;
    expect(unusable(local)).toBe(true);
    fireEvent.click(local);
    held = null;
    release();
    await waitFor(() => expect(unusable(local)).toBe(false));
    expect(within(dialog).queryByText(/Apply Export Rules/)).toBeNull();
    expect(backend.count('plugin:dialog|save')).toBe(0);
  });

  it('counts in "N of M active" only the selected rules an export applies, after Select All too', async () => {
    const backend = start([
      stored({ ...CIVIL_FEE_TEMPLATE, name: 'Fee' }, 'r1', 0),
      { ...stored({ ...CIVIL_FEE_TEMPLATE, name: 'Old fee' }, 'r2', 1), enabled: false },
    ]);
    const dialog = await openExport();
    await within(dialog).findByText('Apply Export Rules (1 of 2 active)');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Select All' }));
    // Both are picked, and the count stays with the one the export applies.
    expect((within(dialog).getByRole('checkbox', { name: 'Old fee' }) as HTMLElement).getAttribute('aria-checked')).toBe('true');
    within(dialog).getByText('Apply Export Rules (1 of 2 active)');
    fireEvent.click(within(dialog).getByRole('button', { name: 'None' }));
    within(dialog).getByText('Apply Export Rules (0 of 2 active)');
    fireEvent.click(within(dialog).getByRole('checkbox', { name: 'Old fee' }));
    within(dialog).getByText('Apply Export Rules (0 of 2 active)');
    fireEvent.click(within(dialog).getByRole('checkbox', { name: 'Fee' }));
    within(dialog).getByText('Apply Export Rules (1 of 2 active)');
    await waitFor(() => expect(unusable(button(/Save to Computer/))).toBe(false));
    fireEvent.click(button(/Save to Computer/));
    await within(dialog).findByText('Export successful!');
    expect(backend.calls.find((c) => c.command === 'export_claimed_leads_csv')?.args.ruleIds).toEqual(['r2', 'r1']);
  });

  it.each<[string, (dialog: HTMLElement) => Promise<void>]>([
    ['Escape', async (dialog) => void fireEvent.keyDown(dialog, { key: 'Escape' })],
    ['the X', async (dialog) => void fireEvent.click(within(dialog).getByRole('button', { name: 'Close' }))],
    ['Cancel', async (dialog) => void fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }))],
    [
      'Close after an export',
      async (dialog) => {
        await waitFor(() => expect(unusable(button(/Save to Computer/))).toBe(false));
        fireEvent.click(button(/Save to Computer/));
        await within(dialog).findByText('Export successful!');
        // The footer's button, not the X.
        fireEvent.click(within(dialog).getAllByRole('button', { name: 'Close' }).find((b) => b.dataset.slot !== 'dialog-close')!);
      },
    ],
  ])('leaves "Enable USPS Presort" off at the next opening after closing by %s', async (_, closeBy) => {
    start([], {
      preview_presort: () => ({ total_pieces: 1 }),
      export_claimed_leads_with_presort: () => ({ file_path: '/home/u/leads.csv', total_leads: 1, bundle_count: 1, excluded_count: 0 }),
    });
    const presortBox = (dialog: HTMLElement) => within(dialog).getByRole('checkbox', { name: 'Enable USPS Presort' });
    let dialog = await openExport();
    fireEvent.click(presortBox(dialog));
    await within(dialog).findByText('Total pieces: 1');
    await closeBy(dialog);
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());

    // An export empties the selection, so the next opening selects again.
    if (screen.queryByRole('checkbox', { name: 'Select CV-0001', checked: true })) fireEvent.click(button(/Export CSV/));
    else await openExport();
    dialog = await screen.findByRole('dialog');
    expect(presortBox(dialog).getAttribute('aria-checked')).toBe('false');
    expect(within(dialog).queryByText(/Mail Class/)).toBeNull();
  });

  it.each([
    ['local', false, 'export_claimed_leads_csv', { file_path: '/home/u/leads.csv', count: 1 }, 'Exported 1 lead to: /home/u/leads.csv'],
    ['cloud', false, 'export_claimed_leads_cloud', { cloud_path: 'exports/a.csv', download_url: '', count: 1 }, 'Exported 1 lead to cloud storage'],
    ['local', true, 'export_claimed_leads_with_presort', { file_path: '/home/u/leads.csv', total_leads: 1, bundle_count: 1, excluded_count: 0 }, 'Exported 1 lead with USPS presort'],
    ['cloud', true, 'export_claimed_leads_cloud_with_presort', { cloud_path: 'exports/p.csv', total_leads: 1, bundle_count: 1, excluded_count: 0 }, 'Exported 1 lead with USPS presort to cloud storage'],
  ])('names one lead in the singular after a %s export (presort %s), and gives the focus to the table', async (where, presort, command, result, text) => {
    start([], { [command]: () => result, preview_presort: () => ({ total_pieces: 1 }) });
    const dialog = await openExport();
    if (presort) fireEvent.click(within(dialog).getByRole('checkbox', { name: 'Enable USPS Presort' }));
    const go = () => within(dialog).getByRole('button', { name: where === 'local' ? /Save to Computer/ : /Save to Cloud Storage/ }) as HTMLButtonElement;
    await waitFor(() => expect(unusable(go())).toBe(false));
    fireEvent.click(go());
    await within(dialog).findByText(text);
    // The export emptied the selection, so the button that opened the dialog is disabled.
    fireEvent.click(within(dialog).getAllByRole('button', { name: 'Close' }).at(-1)!);
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(button(/Export CSV/).disabled).toBe(true);
    await waitFor(() => expect(document.activeElement).toBe(screen.getByTestId('claimed-row-c1')));
  });
});
