// Query-cache keys shared between screens. A screen reads under these keys and invalidates
// them after its changes; the first element names the family.
import type { QueryClient } from '@tanstack/react-query';

export const queryKeys = {
  operatorAccess: (email: string | null | undefined) => ['operator-access', email ?? null] as const,
  userTenants: ['user-tenants'] as const,
  claimedLeads: ['claimed-leads'] as const,
  claimedLeadsCount: ['claimed-leads-count'] as const,
  claimedLeadIds: ['claimed-lead-ids'] as const,
  claimedLeadDetails: ['claimed-lead-details'] as const,
  dashboardStats: ['dashboard-stats'] as const,
  savedSearches: ['saved-searches'] as const,
  exportRules: ['export-rules'] as const,
  // The storage status of every screen (Dashboard, Cloud Storage, settings, export dialog).
  storageStatus: ['storage-status'] as const,
  storageFiles: ['storage-files'] as const,
  // AI letters
  aiPrompts: ['ai', 'prompts'] as const,
  aiPlaceholders: (caseType: string | null) => ['ai', 'placeholders', caseType ?? 'Criminal'] as const,
  aiHistoryOf: (tenantId: string) => ['ai', 'history', tenantId] as const,
  aiHistory: (tenantId: string, limit: number, offset: number) => ['ai', 'history', tenantId, limit, offset] as const,
};

// What a change of claimed leads moves (a claim, an export, enrichment, validation, a mark, a
// note): every claimed-lead page, the count under each filter (a key of its own), the claimed
// ids, the details of a lead and the dashboard's figures. Every such change refreshes them here.
export function refreshClaimedLeads(client: QueryClient) {
  for (const queryKey of [
    queryKeys.claimedLeads,
    queryKeys.claimedLeadsCount,
    queryKeys.claimedLeadIds,
    queryKeys.claimedLeadDetails,
    queryKeys.dashboardStats,
  ])
    void client.invalidateQueries({ queryKey });
}
