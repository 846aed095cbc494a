// Runs of many calls (a claim in batches, an upload of files) against the organisation the page
// shows. When that is no longer the user's current organisation (switched in this page, in
// another tab or on another machine), each run stops before its next call and leaves a notice
// of what it did and did not do; the page reloads into the organisation now current once the
// runs ended, and shows the notices there. The notices are kept in the tab's session storage, so
// they outlive the reload and no other tab sees them; each belongs to the user whose run it
// tells of, and is shown to that user only.
import { isSwitchedRefusal } from '@/lib/errors';
import { appStore } from '@/store/appStore';
import type { Tenant } from '@/types/records';
import { currentIdentity } from './userData';

export { isSwitchedRefusal };

const NOTICES_KEY = 'kv-run-notices';
// The longest the reload waits for the calls in flight to answer.
export const RUN_END_LIMIT_MS = 60_000;

// A notice of a stopped run, for the user (id) whose run it was.
export type RunNotice = { user: string; text: string };
// One read at load, with its place in the list read.
type LoadedNotice = RunNotice & { id: number };

type Run = { ended: Promise<unknown>; report: () => string | null; user: string | null };
const running = new Set<Run>();
let leaving: Promise<void> | null = null;
// The notices left before this page was loaded (read once), less those ended since.
let loadNotices: LoadedNotice[] | null = null;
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

function keptNotices(): RunNotice[] {
  const kept = JSON.parse(sessionStorage.getItem(NOTICES_KEY) ?? '[]') as unknown;
  if (!Array.isArray(kept)) return [];
  return kept.filter((n): n is RunNotice => typeof n?.user === 'string' && typeof n?.text === 'string');
}

function keepNotices(list: RunNotice[]): void {
  if (list.length > 0) sessionStorage.setItem(NOTICES_KEY, JSON.stringify(list));
  else sessionStorage.removeItem(NOTICES_KEY);
}

// Keeps `text` over the reload for `user`; a notice of nobody is not kept.
export function leaveNotice(text: string, user: string | null): void {
  if (!user) return;
  try {
    keepNotices([...keptNotices(), { user, text }]);
  } catch (error) {
    console.error('Could not keep a notice over the reload:', text, error);
  }
}

function noticesAtLoad(): LoadedNotice[] {
  if (loadNotices) return loadNotices;
  try {
    loadNotices = keptNotices().map((n, id) => ({ ...n, id }));
    sessionStorage.removeItem(NOTICES_KEY);
  } catch {
    loadNotices = [];
  }
  return loadNotices;
}

// The notices left before this page was loaded for `user`, less those ended since.
export function runNoticesOf(user: string | undefined): LoadedNotice[] {
  return noticesAtLoad().filter((n) => n.user === user);
}

// Dismiss ends a notice for good.
export function dismissRunNotice(notice: RunNotice): void {
  loadNotices = noticesAtLoad().filter((n) => n !== notice);
}

// Whenever another user (or nobody) is signed in: every notice not of `user` ends, those read
// at load and those kept for the next one.
export function endRunNoticesNotOf(user: string | undefined): void {
  loadNotices = noticesAtLoad().filter((n) => n.user === user);
  try {
    keepNotices(keptNotices().filter((n) => n.user === user));
  } catch {
    // Nothing kept, or no storage: nothing to end.
  }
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

// For tests: forgets the runs, the leaving and the notices read at load.
export function resetSwitchedRuns(): void {
  pageReload.run = () => window.location.reload();
  running.clear();
  leaving = null;
  loadNotices = null;
  currentOrganization = async () => undefined;
}

function names(list: string[]): string {
  const shown = list.slice(0, 10).join(', ');
  return list.length > 10 ? `${shown} and ${list.length - 10} more` : shown;
}

export function claimStoppedText(claimed: number, total: number, organization: string, unknown = 0): string {
  const lead = (n: number) => `${n} ${n === 1 ? 'lead' : 'leads'}`;
  const notClaimed = total - claimed - unknown;
  const parts = [`${claimed} of ${lead(total)} claimed in ${organization}`];
  if (unknown > 0) parts.push(`${lead(unknown)} not known (the answer did not come before the reload)`);
  if (notClaimed > 0) parts.push(`${lead(notClaimed)} not claimed`);
  return `The claim stopped when the organization was switched: ${parts.join('; ')}.`;
}

export function uploadStoppedText(uploaded: string[], notUploaded: string[], organization: string, unknown: string[] = []): string {
  const total = uploaded.length + notUploaded.length + unknown.length;
  const file = (n: number) => `${n} ${n === 1 ? 'file' : 'files'}`;
  const parts = [`${uploaded.length} of ${file(total)} uploaded to ${organization}${uploaded.length ? ` (${names(uploaded)})` : ''}`];
  if (unknown.length) parts.push(`not known (the answer did not come before the reload): ${names(unknown)}`);
  if (notUploaded.length) parts.push(`not uploaded: ${names(notUploaded)}`);
  return `The upload stopped when the organization was switched: ${parts.join('; ')}.`;
}
