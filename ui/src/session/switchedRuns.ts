// Runs of many calls (a claim in batches, an upload of files) against the organisation the page
// shows. When that is no longer the user's current organisation (switched in this page, in
// another tab or on another machine), each run stops before its next call and leaves a notice
// of what it did and did not do; the page reloads into the organisation now current once the
// runs ended, and shows the notices there. A claim cut by a restart or a quit of the application
// leaves a notice that waits for the back end to answer again, to read back its batch in flight.
// The notices are kept in the tab's session storage until Dismiss, so they outlive reloads and
// no other tab sees them; each belongs to the user whose run it tells of, and is shown to that
// user only.
import { useMemo, useSyncExternalStore } from 'react';
import { isSwitchedRefusal } from '@/lib/errors';
import { appStore } from '@/store/appStore';
import type { Tenant } from '@/types/records';
import { currentIdentity } from './userData';

export { isSwitchedRefusal };

const NOTICES_KEY = 'kv-run-notices';
// The longest the reload waits for the calls in flight to answer.
export const RUN_END_LIMIT_MS = 60_000;

// A claim cut by a restart or a quit of the application: what its answers told, and the leads
// of the batch whose answer was lost, read back once the back end answers again.
export type CutClaim = { tenant: string | null; organization: string; total: number; claimed: number; unanswered: number[] };
// A notice of a stopped run for the user (id) whose run it was, kept until Dismiss or until
// another user, or nobody, is signed in. A cut claim's notice gets its text once read back.
export type RunNotice = { id: string; user: string; text: string; cut?: CutClaim };

type Run = { ended: Promise<unknown>; report: () => string | null; user: string | null };
const running = new Set<Run>();
let leaving: Promise<void> | null = null;
// The user's current organisation as the back end has it (undefined: not known); the session
// sets it.
let currentOrganization: () => Promise<string | undefined> = async () => undefined;

export function setOrganizationCheck(check: () => Promise<string | undefined>): void {
  currentOrganization = check;
}

// After a switched refusal of a run begun in `organizationId`: true when the page is leaving or
// that organisation is no longer the user's current one, so that the run stops and tells what
// it left; false when it still is (the refusal is then a failure another try may cure).
export async function organizationLeft(organizationId: string | undefined): Promise<boolean> {
  if (leaving) return true;
  try {
    const current = await currentOrganization();
    return current !== undefined && current !== organizationId;
  } catch {
    return false;
  }
}

// True once the page is leaving its organisation: a run makes no further call.
export function isLeaving(): boolean {
  return leaving !== null;
}

// Follows `ended`, the promise of a run of `user`; `report` tells what the run did and left so
// far, for a run still going when the reload's wait ends.
export function trackRun<T>(ended: Promise<T>, report: () => string | null, user: string | null = null): Promise<T> {
  const run: Run = { ended, report, user };
  running.add(run);
  const forget = () => running.delete(run);
  ended.then(forget, forget);
  return ended;
}

const isCount = (n: unknown): n is number => Number.isInteger(n) && (n as number) >= 0;
const isCut = (c: unknown): c is CutClaim => {
  const cut = c as CutClaim | null;
  return (
    typeof cut === 'object' &&
    cut !== null &&
    (cut.tenant === null || typeof cut.tenant === 'string') &&
    typeof cut.organization === 'string' &&
    isCount(cut.total) &&
    isCount(cut.claimed) &&
    Array.isArray(cut.unanswered) &&
    cut.unanswered.every(Number.isInteger)
  );
};

// The tab's storage is the one place the notices live, so a reload drops none of them.
const listeners = new Set<() => void>();
let read: { raw: string | null; list: RunNotice[] } = { raw: null, list: [] };

function keptNotices(): RunNotice[] {
  let raw: string | null;
  try {
    raw = sessionStorage.getItem(NOTICES_KEY);
  } catch {
    return [];
  }
  if (raw === read.raw) return read.list;
  let list: RunNotice[] = [];
  try {
    const kept = JSON.parse(raw ?? '[]') as unknown;
    // A notice kept by an earlier version has no id: it gets one by its place.
    if (Array.isArray(kept))
      list = kept
        .map((n, i) => (n && typeof n === 'object' && typeof n.id !== 'string' ? { ...n, id: `kept-${i}` } : n))
        .filter(
          (n): n is RunNotice =>
            typeof n?.id === 'string' && typeof n?.user === 'string' && typeof n?.text === 'string' && (n.cut === undefined || isCut(n.cut)),
        );
  } catch {
    // Not a list of notices: none.
  }
  read = { raw, list };
  return list;
}

function keepNotices(list: RunNotice[]): void {
  if (list.length > 0) sessionStorage.setItem(NOTICES_KEY, JSON.stringify(list));
  else sessionStorage.removeItem(NOTICES_KEY);
  for (const listener of listeners) listener();
}

let lastId = 0;
const newId = () => `${Date.now().toString(36)}-${(lastId += 1)}-${Math.random().toString(36).slice(2, 8)}`;

function addNotice(notice: Omit<RunNotice, 'id'>): void {
  try {
    keepNotices([...keptNotices(), { ...notice, id: newId() }]);
  } catch (error) {
    console.error('Could not keep a notice over the reload:', notice.text, error);
  }
}

// Keeps `text` for `user` until Dismiss; a notice of nobody is not kept.
export function leaveNotice(text: string, user: string | null): void {
  if (user) addNotice({ user, text });
}

// Keeps the notice of `user`'s claim cut by a restart or a quit, to be read back
// (settleCutClaims) once the back end answers again.
export function leaveCutClaim(cut: CutClaim, user: string | null): void {
  if (user) addNotice({ user, text: '', cut });
}

// Calls `listener` whenever the notices change; gives the function that stops it.
export function watchRunNotices(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// The notices to show: every kept one with its text. Whose they are is decided when the
// signed-in user changes (endRunNoticesNotOf), so the tab keeps only its user's.
export function useRunNotices(): RunNotice[] {
  const list = useSyncExternalStore(watchRunNotices, keptNotices);
  return useMemo(() => list.filter((n) => !n.cut || n.text !== ''), [list]);
}

// True while a cut claim of `user` waits to be read back.
export function hasCutClaimWaiting(user: string): boolean {
  return keptNotices().some((n) => n.user === user && n.cut !== undefined && n.text === '');
}

// Dismiss ends a notice for good.
export function dismissRunNotice(id: string): void {
  try {
    keepNotices(keptNotices().filter((n) => n.id !== id));
  } catch {
    // No storage: nothing kept.
  }
}

// Whenever another user (or nobody) is signed in, every notice not of `user` ends. This is the
// one place that makes a notice its user's. A cut claim still waiting for the back end outlasts
// the sign-in screen that follows its restart, until another user signs in.
export function endRunNoticesNotOf(user: string | undefined): void {
  try {
    const kept = keptNotices();
    const left = kept.filter((n) => n.user === user || (user === undefined && n.cut && n.text === ''));
    if (left.length !== kept.length) keepNotices(left);
  } catch {
    // Nothing kept, or no storage: nothing to end.
  }
}

// Gives the cut claims of `user` their text. `readClaimed` reads the claimed lead ids of the
// organisation `tenant` the page shows for `user` (it fails while the back end does not answer
// for that session, and the notices then wait for the next try). Those of another organisation
// say their batch in flight is not known.
export async function settleCutClaims(user: string, tenant: string | null, readClaimed: () => Promise<number[]>): Promise<void> {
  const waiting = keptNotices().filter((n) => n.user === user && n.cut && n.text === '');
  if (waiting.length === 0) return;
  const claimedNow = new Set(await readClaimed());
  const texts = new Map<string, string>();
  for (const { id, cut } of waiting) {
    const { organization, total, claimed, unanswered } = cut!;
    const known = cut!.tenant === tenant;
    const found = known ? unanswered.filter((lead) => claimedNow.has(lead)).length : 0;
    texts.set(id, claimStoppedText(claimed + found, total, organization, known ? 0 : unanswered.length, 'restart'));
  }
  keepNotices(keptNotices().map((n) => (texts.has(n.id) && n.text === '' ? { ...n, text: texts.get(n.id)! } : n)));
}

// How the page reloads (tests replace it).
export const pageReload = { run: () => window.location.reload() };

// Stops every run before its next call, waits for the calls in flight (at most `limitMs`),
// then reloads. A run still going then leaves its report as it stands. Once only.
export function leaveForCurrentOrganization(limitMs = RUN_END_LIMIT_MS): Promise<void> {
  if (leaving) return leaving;
  leaving = (async () => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const limit = new Promise<void>((resolve) => (timer = setTimeout(resolve, limitMs)));
    await Promise.race([Promise.allSettled([...running].map((r) => r.ended)), limit]);
    clearTimeout(timer);
    for (const run of running) {
      const text = run.report();
      if (text) leaveNotice(text, run.user);
    }
    pageReload.run();
  })();
  return leaving;
}

// Where a run was begun: the identity signed in ("user|tenant") and the organisation shown.
export type RunOrigin = { identity: string | null; tenant: Tenant | null };
export const runOrigin = (): RunOrigin => ({ identity: currentIdentity(), tenant: appStore.getState().tenant });

// How a run ended: every step made; stopped by a sign-out or a switch (after a switch of its
// user's organisation, with its notice left); or ended by a failure.
export type RunEnd = 'done' | 'stopped' | { failed: unknown };

// Makes `steps` steps one after another (a step makes one call and throws its failure) for the
// identity and organisation of `origin`. Before each, the run stops when another identity is
// signed in or the page is leaving. A failure goes to `failed` first (true: go on with the
// next step); a refusal for an organisation the user is no longer in stops the run, since
// nothing of that call was done. A run stopped by a switch of its user's organisation, or still
// going when the reload's wait ends, leaves `report()` as a notice for its user.
export function runSteps({
  origin,
  steps,
  step,
  failed,
  report,
}: {
  origin: RunOrigin;
  steps: number;
  step: (index: number) => Promise<void>;
  failed: (error: unknown, index: number) => boolean;
  report: () => string;
}): Promise<RunEnd> {
  const user = origin.identity?.split('|')[0] ?? null;
  const stopped = (): RunEnd => {
    leaveNotice(report(), user);
    return 'stopped';
  };
  const run = async (): Promise<RunEnd> => {
    for (let i = 0; i < steps; i++) {
      // After a sign-out or a switch, the steps left would act for the identity signed in now.
      if (currentIdentity() !== origin.identity || isLeaving()) {
        if (origin.identity?.startsWith(`${appStore.getState().user?.id}|`) || isLeaving()) return stopped();
        return 'stopped';
      }
      try {
        await step(i);
      } catch (error) {
        const goOn = failed(error, i);
        if (isSwitchedRefusal(error) && (await organizationLeft(origin.tenant?.id))) return stopped();
        if (!goOn) return { failed: error };
      }
    }
    return 'done';
  };
  return trackRun(run(), report, user);
}

// For tests: forgets the runs, the leaving and the watchers (a page loaded anew).
export function resetSwitchedRuns(): void {
  pageReload.run = () => window.location.reload();
  running.clear();
  leaving = null;
  listeners.clear();
  currentOrganization = async () => undefined;
}

function names(list: string[]): string {
  const shown = list.slice(0, 10).join(', ');
  return list.length > 10 ? `${shown} and ${list.length - 10} more` : shown;
}

// Why a run stopped, and why a lead's outcome is not known.
const STOPS = {
  switch: { when: 'the organization was switched', unknown: 'the answer did not come before the reload' },
  restart: { when: 'the application restarted', unknown: 'the answer was lost in the restart' },
};

export function claimStoppedText(
  claimed: number,
  total: number,
  organization: string,
  unknown = 0,
  stop: keyof typeof STOPS = 'switch',
): string {
  const lead = (n: number) => `${n} ${n === 1 ? 'lead' : 'leads'}`;
  const notClaimed = total - claimed - unknown;
  const parts = [`${claimed} of ${lead(total)} claimed in ${organization}`];
  if (unknown > 0) parts.push(`${lead(unknown)} not known (${STOPS[stop].unknown})`);
  if (notClaimed > 0) parts.push(`${lead(notClaimed)} not claimed`);
  return `The claim stopped when ${STOPS[stop].when}: ${parts.join('; ')}.`;
}

export function uploadStoppedText(uploaded: string[], notUploaded: string[], organization: string, unknown: string[] = []): string {
  const total = uploaded.length + notUploaded.length + unknown.length;
  const file = (n: number) => `${n} ${n === 1 ? 'file' : 'files'}`;
  const parts = [`${uploaded.length} of ${file(total)} uploaded to ${organization}${uploaded.length ? ` (${names(uploaded)})` : ''}`];
  if (unknown.length) parts.push(`not known (the answer did not come before the reload): ${names(unknown)}`);
  if (notUploaded.length) parts.push(`not uploaded: ${names(notUploaded)}`);
  return `The upload stopped when the organization was switched: ${parts.join('; ')}.`;
}
