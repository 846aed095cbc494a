// The data hooks of the AI Letter Generator: templates and placeholders (never stale), the
// tenant's recent generations (30 s) and the generation itself, which reloads the history.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useCommands } from '@/lib/CommandsContext';
import { queryKeys } from '@/lib/queryKeys';
import { useAppStore } from '@/store/appStore';
import type { GenerateLetterRequest } from './types';

export function useTenantId(): string {
  return useAppStore((s) => s.tenant?.id ?? '');
}

export function useDefaultPrompts() {
  const commands = useCommands();
  return useQuery({ queryKey: queryKeys.aiPrompts, queryFn: commands.aiGetDefaultPrompts, staleTime: Infinity });
}

export function usePlaceholders(caseType?: string | null) {
  const commands = useCommands();
  return useQuery({
    queryKey: queryKeys.aiPlaceholders(caseType ?? null),
    queryFn: () => commands.aiGetPlaceholders(caseType ?? null),
    staleTime: Infinity,
  });
}

export function useGenerationHistory(limit = 50, offset = 0) {
  const commands = useCommands();
  const tenantId = useTenantId();
  return useQuery({
    queryKey: queryKeys.aiHistory(tenantId, limit, offset),
    queryFn: () => commands.aiGetHistory(tenantId, limit, offset),
    staleTime: 30_000,
    enabled: tenantId !== '',
  });
}

export function useGenerateLetter() {
  const commands = useCommands();
  const tenantId = useTenantId();
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: (request: { prompt: string; case_type?: string | null; template_id?: string | null }) =>
      commands.aiGenerateLetter(tenantId, {
        prompt: request.prompt,
        case_type: request.case_type ?? null,
        template_id: request.template_id ?? null,
      } satisfies GenerateLetterRequest),
    onSuccess: () => queryClient.invalidateQueries({ queryKey: queryKeys.aiHistoryOf(tenantId) }),
  });
}
