// Typed access to what the Lead Explorer calls (the shared command wrappers with this
// screen's record types) and the query keys that only this screen uses.
import { useMemo } from 'react';
import { useCommands } from '@/lib/CommandsContext';
import type { LeadFilter } from '@/types/records';
import type { CalendarEvent, ContextualOptions, DocketEntry, FilterOptions, LeadCharge, LeadPage, SavedSearch } from './types';

export const explorerKeys = {
  filterOptions: ['filter-options'] as const,
  contextualOptions: (sevenFieldText: string) => ['contextual-filter-options', sevenFieldText] as const,
  leads: (filterText: string, page: number, pageSize: number) => ['leads', filterText, page, pageSize] as const,
  leadCharges: (leadId: number) => ['lead-charges', leadId] as const,
  leadEvents: (leadId: number) => ['lead-events', leadId] as const,
  docketEntries: (leadId: number) => ['docket-entries', leadId] as const,
};

// A list answer that is not a list is read as an empty one, so a screen never breaks on it.
const asList = <T,>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);

export function useExplorerApi() {
  const commands = useCommands();
  return useMemo(
    () => ({
      getLeads: async (filter: LeadFilter, page: number, pageSize: number): Promise<LeadPage> => {
        const answer = (await commands.getLeads(filter, page, pageSize)) as Partial<LeadPage> | null;
        return { leads: asList(answer?.leads), total: typeof answer?.total === 'number' ? answer.total : 0 };
      },
      getLeadIdsFiltered: async (filter: LeadFilter) => asList<number>(await commands.getLeadIdsFiltered(filter)),
      getFilterOptions: async (): Promise<FilterOptions> => commands.getFilterOptions(),
      getContextualOptions: async (filter: LeadFilter): Promise<ContextualOptions> => commands.getContextualFilterOptions(filter),
      getClaimedLeadIds: async () => asList<number>(await commands.getClaimedLeadIds()),
      claimLeads: (leadIds: number[]) => commands.claimLeads(leadIds),
      getLeadCharges: async (leadId: number) => asList<LeadCharge>(await commands.getLeadCharges(leadId)),
      getLeadEvents: async (leadId: number) => asList<CalendarEvent>(await commands.getLeadEvents(leadId)),
      getDocketEntries: async (leadId: number) => asList<DocketEntry>(await commands.getDocketEntries(leadId)),
      getSavedSearches: async () => asList<SavedSearch>(await commands.getSavedSearches()),
      createSavedSearch: (name: string, filters: LeadFilter, description?: string) =>
        commands.createSavedSearch(name, filters, description),
      deleteSavedSearch: (searchId: string) => commands.deleteSavedSearch(searchId),
      openUrl: (url: string) => commands.openUrl(url),
    }),
    [commands],
  );
}

export type ExplorerApi = ReturnType<typeof useExplorerApi>;
