// The query cache and the defaults every query and mutation uses unless it sets its own.
import { QueryClient } from '@tanstack/react-query';
import { errorText } from './errors';

export const FIVE_MINUTES_MS = 300_000;
export const QUERY_RETRIES = 3;

// Waits of 1 s, 2 s, 4 s, ... between retries, never more than 30 s.
export function retryDelay(attempt: number): number {
  return Math.min(1000 * 2 ** attempt, 30_000);
}

// Failures another try may cure: the back end out of reach or overloaded, its database or
// store failing or busy, a timeout, an answer refused because the user switched organization
// while it ran (the next try answers for the organization switched to). Any other rejection
// ("Storage not enabled", "Not authenticated", a refused argument) is the back end's answer and
// stays the same on every try.
const TRANSIENT = [
  /^The organization was switched while this request ran\b/,
  /^Cannot reach the back end\b/,
  /^The back end answered (5\d\d|429)\b/,
  /^Database error\b/,
  /^Storage error\b/,
  /storage service is busy/i,
  /timed? ?out/i,
];

export function isTransientFailure(error: unknown): boolean {
  const text = errorText(error);
  return TRANSIENT.some((pattern) => pattern.test(text));
}

export function shouldRetry(failureCount: number, error: unknown): boolean {
  return failureCount < QUERY_RETRIES && isTransientFailure(error);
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
        retry: shouldRetry,
        retryDelay,
        networkMode: 'online',
      },
      mutations: { retry: false, networkMode: 'online' },
    },
  });
}
