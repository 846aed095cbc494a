// A back end in the test: each command answers from a table (a missing one is rejected the way
// the host rejects it), and the test emits events.
import { act } from '@testing-library/react';
import type { Platform } from '@/lib/platform';

// `scope`: the scope the page set for its calls when this one was made.
export type Answer = (args: Record<string, unknown>, scope?: string | null) => unknown;

export function scriptedPlatform(answers: Record<string, Answer>) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const handlers = new Map<string, Set<(payload: unknown) => void>>();
  // The scope each call carried, as the page set it last.
  let scoped: string | null = null;
  const scopes: (string | null)[] = [];
  const platform: Platform = {
    scope(value) {
      scoped = value;
    },
    invoke<T>(command: string, args: Record<string, unknown> = {}) {
      calls.push({ command, args });
      scopes.push(scoped);
      const answer = answers[command];
      if (!answer) return Promise.reject(`Command ${command} not found`);
      try {
        return Promise.resolve(answer(args, scoped) as T);
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen<T>(event: string, handler: (payload: T) => void) {
      const set = handlers.get(event) ?? new Set();
      handlers.set(event, set);
      const h = handler as (payload: unknown) => void;
      set.add(h);
      return () => set.delete(h);
    },
  };
  const emit = (event: string, payload: unknown = null) => act(() => handlers.get(event)?.forEach((h) => h(payload)));
  const count = (command: string) => calls.filter((c) => c.command === command).length;
  return { platform, calls, scopes, emit, count };
}
