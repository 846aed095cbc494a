// Runs of many calls (a claim in batches, an upload of files) against the organisation the page
// shows. When that is no longer the user's current organisation (switched in this page, in
// another tab or on another machine), each run stops before its next call and leaves a notice
// of what it did and did not do; the page reloads into the organisation now current once the
// runs ended, and shows the notices there. The notices are kept in the tab's session storage, so
// they outlive the reload and no other tab sees them.
import { isSwitchedRefusal } from '@/lib/errors';

export { isSwitchedRefusal };

const NOTICES_KEY = 'kv-run-notices';
// The longest the reload waits for the calls in flight to answer.
export const RUN_END_LIMIT_MS = 60_000;

type Run = { ended: Promise<unknown>; report: () => string | null };
const running = new Set<Run>();
let leaving: Promise<void> | null = null;
let loadNotices: string[] | null = null;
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

// Follows `ended`, the promise of a run; `report` tells what the run did and left so far, for a
// run still going when the reload's wait ends.
export function trackRun<T>(ended: Promise<T>, report: () => string | null): Promise<T> {
  const run: Run = { ended, report };
  running.add(run);
  const forget = () => running.delete(run);
  ended.then(forget, forget);
  return ended;
}

export function leaveNotice(text: string): void {
  try {
    const kept = JSON.parse(sessionStorage.getItem(NOTICES_KEY) ?? '[]') as unknown;
    const list = Array.isArray(kept) ? kept.filter((t): t is string => typeof t === 'string') : [];
    sessionStorage.setItem(NOTICES_KEY, JSON.stringify([...list, text]));
  } catch (error) {
    console.error('Could not keep a notice over the reload:', text, error);
  }
}

// The notices left before this page was loaded, read once: later calls give the same list.
export function noticesAtLoad(): string[] {
  if (loadNotices) return loadNotices;
  try {
    const kept = JSON.parse(sessionStorage.getItem(NOTICES_KEY) ?? '[]') as unknown;
    sessionStorage.removeItem(NOTICES_KEY);
    loadNotices = Array.isArray(kept) ? kept.filter((t): t is string => typeof t === 'string') : [];
  } catch {
    loadNotices = [];
  }
  return loadNotices;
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
      if (text) leaveNotice(text);
    }
    pageReload.run();
  })();
  return leaving;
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
