// Renders claimed-lead screens on a scripted back end, with made-up claimed leads.
import { QueryClientProvider } from '@tanstack/react-query';
import { configure, render } from '@testing-library/react';
import type { ReactElement } from 'react';
import { createCommands } from '@/lib/commands';
import { CommandsProvider } from '@/lib/CommandsContext';
import { createQueryClient } from '@/lib/queryClient';
import { scriptedPlatform, type Answer } from '@/test/scriptedPlatform';
import { ClaimedEventsProvider } from './api';
import type { ClaimedLeadWithLead } from './types';

// A busy machine can take a while to mount a whole screen.
configure({ asyncUtilTimeout: 4000 });
export const SLOW = { timeout: 20_000 };

export function claimedLead(n: number, fields: Partial<ClaimedLeadWithLead> = {}): ClaimedLeadWithLead {
  return {
    id: `c${n}`,
    lead_id: 1000 + n,
    docket_number: `CV-${String(n).padStart(4, '0')}`,
    claimed_at: '2024-03-04T15:07:00Z',
    notes: null,
    enriched: false,
    exported: false,
    validated: false,
    lead: {
      id: 1000 + n,
      docket_number: `CV-${String(n).padStart(4, '0')}`,
      county: 'Dauphin',
      court_office: 'MDJ 12-1-01',
      filing_date: '2024-03-04',
      defendant_first_name: `Dee${n}`,
      defendant_last_name: 'Fendant',
    },
    ...fields,
  };
}

export function renderWithBackend(ui: ReactElement, answers: Record<string, Answer>) {
  const backend = scriptedPlatform(answers);
  const queryClient = createQueryClient();
  queryClient.setDefaultOptions({ queries: { ...queryClient.getDefaultOptions().queries, retry: false } });
  render(
    <QueryClientProvider client={queryClient}>
      <CommandsProvider commands={createCommands(backend.platform)}>
        <ClaimedEventsProvider listen={backend.platform.listen}>{ui}</ClaimedEventsProvider>
      </CommandsProvider>
    </QueryClientProvider>,
  );
  return { ...backend, queryClient };
}
