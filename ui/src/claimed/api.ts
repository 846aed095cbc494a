// Typed access to what the Claimed Leads screen calls: the shared command wrappers with this
// screen's record types, plus the progress events the shared module has no listener for.
// Runs on the UI thread like every command call.
import { createContext, createElement, useContext, useMemo, type ReactNode } from 'react';
import type { ClaimedLeadQuery } from '@/lib/commands';
import { useCommands } from '@/lib/CommandsContext';
import { webPlatform, type Platform, type Unlisten } from '@/lib/platform';
import type { EnrichmentProvider, StorageStatus } from '@/types/records';
import type {
  ClaimedLeadDetails,
  ClaimedLeadWithLead,
  EnrichLeadResult,
  EnrichmentBatchResult,
  ExportProgress,
  ExportRuleSummary,
  OutreachFlag,
  PresortStatistics,
  PresortSummary,
  ProgressPayload,
  ValidateAddressResult,
  ValidationBatchResult,
} from './types';

type Listen = Platform['listen'];

// The event source of the screen; tests hand in the scripted platform's.
const ListenContext = createContext<Listen>(webPlatform.listen);

export function ClaimedEventsProvider({ listen, children }: { listen: Listen; children: ReactNode }) {
  return createElement(ListenContext.Provider, { value: listen }, children);
}

export type SaveDialogOptions = { defaultPath: string; title: string; filters: { name: string; extensions: string[] }[] };

export function useClaimedApi() {
  const commands = useCommands();
  const listen = useContext(ListenContext);
  return useMemo(() => {
    const on =
      <T,>(event: string) =>
      (handler: (payload: T) => void): Unlisten =>
        listen<T>(event, handler);
    return {
      getPage: (query: ClaimedLeadQuery & { limit: number; offset: number }) =>
        commands.getClaimedLeads(query) as Promise<ClaimedLeadWithLead[]>,
      getCount: (query: ClaimedLeadQuery) => commands.getClaimedLeadsCount(query),
      getIdsFiltered: (query: ClaimedLeadQuery) => commands.getClaimedLeadIdsFiltered(query),
      getDetails: (id: string) => commands.getClaimedLeadDetails(id) as Promise<ClaimedLeadDetails>,
      // An empty note is sent as null, which removes it.
      saveNotes: (id: string, notes: string) =>
        commands.updateClaimedLeadNotes(id, notes === '' ? null : notes),
      setFlag: (flag: OutreachFlag, id: string, value: boolean) => commands.setClaimedLeadFlag(flag, id, value),
      enrichLead: (id: string, provider: EnrichmentProvider) =>
        commands.enrichLead(id, provider) as Promise<EnrichLeadResult>,
      validateAddress: (id: string) => commands.validateAddress(id) as Promise<ValidateAddressResult>,
      enrichParallel: (ids: string[], provider: EnrichmentProvider) =>
        commands.enrichLeadsParallel(ids, provider) as Promise<EnrichmentBatchResult>,
      validateParallel: (ids: string[]) => commands.validateAddressesParallel(ids) as Promise<ValidationBatchResult>,
      getExportRules: () => commands.getExportRules() as Promise<ExportRuleSummary[]>,
      getStorageStatus: (): Promise<StorageStatus> => commands.storageGetStatus(),
      previewPresort: (ids: string[], mailClass: string, excludeNonDeliverable: boolean) =>
        commands.previewPresort(ids, { mailClass, excludeNonDeliverable }) as Promise<PresortStatistics>,
      exportCsv: (ids: string[], filePath: string, ruleIds: string[]) =>
        commands.exportClaimedLeadsCsv(ids, filePath, ruleIds) as Promise<{ file_path: string; count: number }>,
      exportCloud: (ids: string[], ruleIds: string[]) =>
        commands.exportClaimedLeadsCloud(ids, ruleIds) as Promise<{ cloud_path: string; count: number }>,
      exportWithPresort: (ids: string[], filePath: string, mailClass: string, excludeNonDeliverable: boolean, ruleIds: string[]) =>
        commands.exportWithPresort(ids, filePath, { mailClass, excludeNonDeliverable }, ruleIds) as Promise<PresortAnswer & { file_path: string }>,
      exportCloudWithPresort: (ids: string[], mailClass: string, excludeNonDeliverable: boolean, ruleIds: string[]) =>
        commands.exportCloudWithPresort(ids, { mailClass, excludeNonDeliverable }, ruleIds) as Promise<PresortAnswer & { cloud_path: string }>,
      // The chosen path, or null when the user cancels.
      saveFileDialog: (options: SaveDialogOptions) => commands.saveFileDialog(options),
      onProgress: (prefix: ProgressPrefix) => on<ProgressPayload>(`${prefix}:progress`),
      onComplete: (prefix: ProgressPrefix) => on<unknown>(`${prefix}:complete`),
      onError: (prefix: ProgressPrefix) => on<unknown>(`${prefix}:error`),
      onRateLimited: (prefix: ProgressPrefix) => on<unknown>(`${prefix}:rate-limited`),
      onExportProgress: on<ExportProgress>('export:progress'),
    };
  }, [commands, listen]);
}

export type ProgressPrefix = 'enrichment' | 'validation';
type PresortAnswer = {
  total_leads: number;
  bundle_count: number;
  excluded_count: number;
  statistics?: PresortSummary;
};
export type ClaimedApi = ReturnType<typeof useClaimedApi>;
