// Renders the Lead Explorer on a scripted back end with a fresh query cache and a reset UI
// store; shared by the screen's tests.
import { QueryClientProvider } from '@tanstack/react-query';
import { configure, render } from '@testing-library/react';
import { vi } from 'vitest';
import { createCommands } from '@/lib/commands';
import { CommandsProvider } from '@/lib/CommandsContext';
import { createQueryClient } from '@/lib/queryClient';
import { appStore } from '@/store/appStore';
import { dateKey, defaultLeadFilter } from '@/store/defaults';
import { scriptedPlatform, type Answer } from '@/test/scriptedPlatform';
import type { LeadFilter } from '@/types/records';
import { LeadExplorer } from './LeadExplorer';
import type { LeadRecord } from './types';

// The whole screen renders in every test; leave room for a busy machine.
configure({ asyncUtilTimeout: 5_000 });
vi.setConfig({ testTimeout: 30_000 });

export const today = () => dateKey(new Date());

export function resetStore() {
  window.localStorage.clear();
  appStore.setState({
    filter: defaultLeadFilter(today()),
    selectedLeadIds: new Set(),
    selectedLead: null,
    claimedLeadIds: new Set(),
  });
}

export function makeLead(id: number, fields: Partial<LeadRecord> = {}): LeadRecord {
  return {
    id,
    docket_number: `CR-${String(id).padStart(4, '0')}`,
    county: 'Adams',
    court_office: 'MDJ-01',
    case_type: 'Criminal',
    case_status: 'Active',
    filing_date: '2025-03-07',
    ...fields,
  };
}

// A catalogue that pages like the back end and honours the excluded ids.
export function catalogue(leads: LeadRecord[]): Answer {
  return (args) => {
    const filter = (args.filter ?? {}) as LeadFilter;
    const excluded = new Set(filter.exclude_lead_ids ?? []);
    const matching = leads.filter((lead) => !excluded.has(lead.id));
    const offset = Number(args.offset ?? 0);
    const limit = Number(args.limit ?? 50);
    return { leads: matching.slice(offset, offset + limit), total: matching.length, limit, offset };
  };
}

export const baseAnswers: Record<string, Answer> = {
  get_filter_options: () => ({
    counties: ['Adams', 'Berks'],
    case_types: ['Civil', 'Criminal', 'Landlord Tenant', 'Non-Traffic', 'Traffic'],
    case_statuses: ['Active', 'Closed'],
    courts: ['MDJ-01'],
    charge_grades: ['F1', 'M2'],
  }),
  get_contextual_filter_options: () => ({ statutes: [], arresting_agencies: [], townships: [] }),
  get_claimed_lead_ids: () => [],
  get_saved_searches: () => [],
  get_leads: catalogue([]),
};

export function renderExplorer(answers: Record<string, Answer>) {
  const backend = scriptedPlatform({ ...baseAnswers, ...answers });
  const queryClient = createQueryClient();
  queryClient.setDefaultOptions({ queries: { ...queryClient.getDefaultOptions().queries, retry: false } });
  const view = render(
    <QueryClientProvider client={queryClient}>
      <CommandsProvider commands={createCommands(backend.platform)}>
        <LeadExplorer />
      </CommandsProvider>
    </QueryClientProvider>,
  );
  const argsOf = (command: string) => backend.calls.filter((c) => c.command === command).map((c) => c.args);
  return { ...backend, view, queryClient, argsOf };
}
