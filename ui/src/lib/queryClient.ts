// The query cache and the defaults every query and mutation uses unless it sets its own.
import { QueryClient } from '@tanstack/react-query';

export const FIVE_MINUTES_MS = 300_000;

// Waits of 1 s, 2 s, 4 s, ... between retries, never more than 30 s.
export function retryDelay(attempt: number): number {
  return Math.min(1000 * 2 ** attempt, 30_000);
}

export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        staleTime: FIVE_MINUTES_MS,
        gcTime: FIVE_MINUTES_MS,
        refetchOnWindowFocus: false,
        refetchOnMount: true,
        refetchOnReconnect: true,
        retry: 3,
        retryDelay,
        networkMode: 'online',
      },
      mutations: { retry: false, networkMode: 'online' },
    },
  });
}
