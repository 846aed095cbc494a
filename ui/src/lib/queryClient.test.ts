import { QueryObserver } from '@tanstack/react-query';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createQueryClient } from './queryClient';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('query retries', () => {
  // How often a query that always fails with this rejection is asked before its error shows.
  const cases: [string, unknown, number][] = [
    ['an answer of the back end', 'Storage not enabled', 1],
    ['not signed in', 'Not authenticated', 1],
    ['an answer overtaken by the user\'s own switch', 'The organization was switched while this request ran; please try again.', 4],
    ['a refused argument', 'Invalid path: ../x', 1],
    ['a client error status', 'The back end answered 401: bad token', 1],
    ['a database outage', 'Database error: connection refused', 4],
    ['a store fault', 'Storage error: service error', 4],
    ['a busy store', 'The storage service is busy; please try again.', 4],
    ['a busy store (older text)', 'Storage error: the storage service is busy; please try again', 4],
    ['a listing refused as busy', 'Storage list error [path=/documents]: the storage service is busy; please try again', 4],
    ['a back end out of reach', 'Cannot reach the back end: Failed to fetch', 4],
    ['an overloaded host', 'The back end answered 503', 4],
    ['a timeout', new Error('request has timed out'), 4],
  ];
  it.each(cases)('asks %s the right number of times', async (_what, rejection, calls) => {
    const client = createQueryClient();
    const queryFn = vi.fn(() => Promise.reject(rejection));
    const observer = new QueryObserver(client, { queryKey: ['q'], queryFn });
    const seen: string[] = [];
    const off = observer.subscribe((result) => seen.push(result.status));
    await vi.advanceTimersByTimeAsync(60_000);
    off();
    expect(queryFn).toHaveBeenCalledTimes(calls);
    expect(seen.at(-1)).toBe('error');
  });
});
