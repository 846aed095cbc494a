// What one signed-in identity leaves behind for the next: the whole interface against a scripted
// back end whose answers depend on who is signed in, as the real one's do.
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Root } from '@/app/Root';
import type { Platform } from '@/lib/platform';
import { createQueryClient } from '@/lib/queryClient';
import { CUT_CLAIM_RETRY_MS } from '@/shell/Banners';
import { leaveCutClaim, leaveNotice, pageReload, resetSwitchedRuns, type CutClaim } from '@/session/switchedRuns';
import { appStore } from '@/store/appStore';
import { scriptedPlatform, type Answer } from '@/test/scriptedPlatform';
import type { UserWithTenant } from '@/types/records';

const ann: UserWithTenant = {
  user: { id: 'u-ann', email: 'ann@lee.example', first_name: 'Ann', last_name: 'Lee', role: 'admin' },
  tenant: { id: 't-lee', name: 'Lee & Partners' },
};
const bob: UserWithTenant = {
  user: { id: 'u-bob', email: 'bob@roe.example', first_name: 'Bob', last_name: 'Roe', role: 'member' },
  tenant: { id: 't-roe', name: 'Roe Legal' },
};
const annAtRoe: UserWithTenant = { ...ann, tenant: bob.tenant };

// Per tenant: claimed count, recent claims, storage on or off.
const TENANTS: Record<string, { claimed: number; claims: string[]; storage: boolean; ids: number[] }> = {
  't-lee': { claimed: 7, claims: ['CP-LEE-1', 'CP-LEE-2'], storage: true, ids: [1, 2, 3, 4, 5, 31, 32] },
  't-roe': { claimed: 0, claims: [], storage: false, ids: [] },
};

// A command's first answers are these refusals, its scripted answers after them.
function refusedFirst(refusals: Record<string, unknown[]>, answers: Record<string, Answer>): Record<string, Answer> {
  const out = { ...answers };
  for (const [command, left] of Object.entries(refusals)) {
    const answer = answers[command];
    out[command] = (args) => {
      if (left.length > 0) throw left.shift();
      return answer(args);
    };
  }
  return out;
}

const SWITCHED = 'The organization was switched while this request ran; please try again.';

function start(first: UserWithTenant | null, next: UserWithTenant, refusals: Record<string, unknown[]> = {}) {
  let current: UserWithTenant | null = first;
  // As the back end does, a tenant's figures are refused to a page that shows another tenant.
  const of = (scope?: string | null) => {
    if (current === null) throw 'Not authenticated';
    if (scope != null && scope !== current!.tenant.id) throw SWITCHED;
    return TENANTS[current!.tenant.id];
  };
  const backend = scriptedPlatform(refusedFirst(refusals, {
    get_backend_status: () => ({ status: 'ready', error: null }),
    auth_get_session: () => current,
    auth_login: () => (current = next),
    auth_logout: () => (current = null),
    switch_tenant: (args) => {
      current = { ...current!, tenant: args.tenantId === 't-roe' ? bob.tenant : ann.tenant };
      return current.tenant;
    },
    get_user_tenants: () => [
      { id: 'm1', user_id: 'u-ann', tenant_id: 't-lee', tenant_name: 'Lee & Partners', role: 'admin', is_primary: true },
      { id: 'm2', user_id: 'u-ann', tenant_id: 't-roe', tenant_name: 'Roe Legal', role: 'admin', is_primary: false },
    ],
    get_dashboard_stats: (_args, scope) => ({ total_claimed: of(scope).claimed, claimed_today: of(scope).claimed }),
    get_claimed_lead_ids: (_args, scope) => of(scope).ids,
    get_claimed_leads: (_args, scope) =>
      of(scope).claims.map((docket, i) => ({ id: `c${i}`, docket_number: docket, lead_id: i, claimed_at: '2026-12-01' })),
    // The back end's answer for a tenant with and without storage.
    storage_get_status: (_args, scope) => ({ enabled: of(scope).storage, provider: 'Kestrelvane', used_bytes: 0, used_formatted: '0 B' }),
  }));
  // The page's event stream, which the test ends and opens again.
  const watchers = new Set<(open: boolean) => void>();
  const platform: Platform = {
    ...backend.platform,
    watchStream(handler) {
      watchers.add(handler);
      return () => watchers.delete(handler);
    },
  };
  const stream = (open: boolean) => act(() => watchers.forEach((watch) => watch(open)));
  const queryClient = createQueryClient();
  render(<Root platform={platform} queryClient={queryClient} />);
  // The same user switched to `tenant` in another tab or on another machine.
  const switchElsewhere = (tenant: UserWithTenant['tenant']) => (current = { ...current!, tenant });
  // Another sign-in of the process (another window) replaced the session.
  const replaceSession = (who: UserWithTenant | null) => (current = who);
  return { backend, queryClient, switchElsewhere, replaceSession, stream };
}

// Advances the clock, then lets chained callbacks (answers, effects, screens mounting after
// their first answer) run out.
const settle = async (ms = 0) => {
  await act(() => vi.advanceTimersByTimeAsync(ms));
  for (let i = 0; i < 10; i++) await act(() => vi.advanceTimersByTimeAsync(10));
};

const dashboard = () => {
  const total = within(screen.getByTestId('stat-Total Claimed')).getByTestId('stat-value').textContent;
  const claims = within(screen.getByTestId('recent-claims')).queryAllByText(/^CP-/).map((e) => e.textContent);
  const storageOff = within(screen.getByTestId('storage-card')).queryByText(/not yet activated/) !== null;
  return { total, claims, storageOff };
};

async function openUserMenu() {
  fireEvent.keyDown(screen.getByTestId('user-menu-trigger'), { key: 'Enter' });
  await settle();
}

// Ann's page with her choices made: leads selected, one open, a settings tab, the sidebar and
// the provider set by hand.
async function annSignedInWithChoices() {
  await settle();
  expect(dashboard()).toEqual({ total: '7', claims: ['CP-LEE-1', 'CP-LEE-2'], storageOff: false });
  const s = appStore.getState();
  s.selectAllLeads([11, 12]);
  s.setClaimedLeadIds([11]);
  s.setSelectedLead({ id: 11 } as never);
  s.setSettingsTab('team');
  s.dismissInviteBanner();
  s.setSidebarMode('expanded');
  s.setEnrichmentProvider('peopledata');
  await settle();
}

function expectNothingOfAnnButDeviceChoices() {
  const s = appStore.getState();
  expect(s.selectedLeadIds.size).toBe(0);
  expect(s.claimedLeadIds.size).toBe(0);
  expect(s.selectedLead).toBeNull();
  expect(s.settingsTab).toBeNull();
  expect(s.inviteBannerDismissed).toBe(false);
  expect(s.sidebarMode).toBe('expanded');
  expect(s.enrichmentProvider).toBe('peopledata');
}

beforeEach(() => {
  vi.useFakeTimers();
  for (const method of ['error', 'info', 'debug', 'warn'] as const) vi.spyOn(console, method).mockImplementation(() => {});
  appStore.setState({ currentView: 'dashboard', sidebarMode: 'icons', enrichmentProvider: 'whitepages' });
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('a new identity sees only its own data', () => {
  const signOuts: [string, (backend: ReturnType<typeof scriptedPlatform>) => Promise<void>][] = [
    [
      'Log out',
      async () => {
        await openUserMenu();
        fireEvent.click(screen.getByRole('menuitem', { name: 'Log out' }));
      },
    ],
    ['session expiry', async (backend) => void (await backend.emit('auth:session-expired'))],
  ];
  it.each(signOuts)('after %s, the next user of another organisation gets their own figures', async (_how, signOut) => {
    const { backend, queryClient } = start(ann, bob);
    await annSignedInWithChoices();
    await signOut(backend);
    await settle();
    expect(screen.getByTestId('login-screen')).toBeTruthy();
    expect(queryClient.getQueryCache().getAll()).toEqual([]);
    expect(appStore.getState().user).toBeNull();
    expect(appStore.getState().tenant).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Sign in' }));
    await settle();
    expect(appStore.getState().tenant?.id).toBe('t-roe');
    expect(dashboard()).toEqual({ total: '0', claims: [], storageOff: true });
    expectNothingOfAnnButDeviceChoices();
    // Storage off is asked once, not again and again.
    await settle(30_000);
    expect(backend.count('storage_get_status')).toBe(2);
  });

  it('drops the last organisation on a switch, before the page reloads', async () => {
    const { backend } = start(ann, bob);
    await annSignedInWithChoices();
    await openUserMenu();
    fireEvent.keyDown(screen.getByRole('menuitem', { name: 'Switch Organization' }), { key: 'ArrowRight' });
    await settle();
    fireEvent.click(screen.getByRole('menuitem', { name: 'Roe Legal' }));
    await settle();
    expect(backend.calls.find((c) => c.command === 'switch_tenant')?.args).toEqual({ tenantId: 't-roe' });
    expect(appStore.getState().tenant).toEqual(annAtRoe.tenant);
    expect(appStore.getState().user).toEqual(ann.user);
    expect(dashboard()).toEqual({ total: '0', claims: [], storageOff: true });
    expectNothingOfAnnButDeviceChoices();
  });

  it('keeps the cache and the choices when the back end renews the same session', async () => {
    const { backend, queryClient } = start(ann, bob);
    await annSignedInWithChoices();
    const cached = queryClient.getQueryCache().getAll().length;
    backend.emit('auth:session-refreshed');
    await settle();
    expect(backend.count('get_dashboard_stats')).toBe(1);
    expect(queryClient.getQueryCache().getAll().length).toBe(cached);
    expect([...appStore.getState().selectedLeadIds]).toEqual([11, 12]);
    expect(appStore.getState().settingsTab).toBe('team');
  });
});

describe('a refused answer on a signed-in page', () => {
  // The dashboard's first ask is refused; how often it is asked, and the total it then shows.
  const cases: [string, string, { asked: number; total: string }][] = [
    [
      "overtaken by the user's own switch, it is asked again",
      'The organization was switched while this request ran; please try again.',
      { asked: 2, total: '7' },
    ],
    ['as not signed in, it is not asked again', 'Not authenticated', { asked: 1, total: '0' }],
  ];
  it.each(cases)('%s, and the user stays signed in', async (_what, refusal, expected) => {
    const { backend } = start(ann, bob, { get_dashboard_stats: [refusal] });
    await settle();
    // Time for the retries a transient failure gets.
    await settle(10_000);
    expect(backend.count('get_dashboard_stats')).toBe(expected.asked);
    expect(dashboard().total).toBe(expected.total);
    expect(screen.queryByTestId('login-screen')).toBeNull();
    expect(appStore.getState().user).toEqual(ann.user);
    expect(screen.queryByText(/sign in/i)).toBeNull();
  });
});

describe('a page follows the session of the back end', () => {
  // What happened elsewhere (another tab, or the back end), how the page hears of it, and who
  // is then signed in.
  const changes: [string, UserWithTenant | null, (kit: ReturnType<typeof start>) => Promise<void> | void][] = [
    ['a sign-out in another page', null, ({ backend }) => void backend.emit('auth:session-changed')],
    ["another user's sign-in in another page", bob, ({ backend }) => void backend.emit('auth:session-changed')],
    ['a sign-out whose event was missed, then a "Not authenticated" answer', null, ({ queryClient }) => void queryClient.invalidateQueries()],
    // The event was sent while the stream was between connections, so only its reopening tells.
    ['a sign-out while the event stream was down', null, async ({ stream }) => (await stream(false), await stream(true))],
    ["another user's sign-in while the event stream was down", bob, async ({ stream }) => (await stream(false), await stream(true))],
  ];
  it.each(changes)('after %s, shows the sign-in screen or that user\'s own figures', async (_what, next, tell) => {
    const kit = start(ann, bob);
    await settle();
    expect(dashboard().total).toBe('7');
    kit.replaceSession(next);
    await tell(kit);
    await settle();
    expect(appStore.getState().user?.id ?? null).toBe(next?.user.id ?? null);
    if (next) expect(dashboard()).toEqual({ total: '0', claims: [], storageOff: true });
    else expect(screen.getByTestId('login-screen')).toBeTruthy();
    expect(screen.queryByText('Lee & Partners')).toBeNull();
    expect(kit.queryClient.getQueryCache().getAll().some((q) => JSON.stringify(q.state.data ?? null).includes('CP-LEE'))).toBe(false);
  });
});

describe('a page whose organisation was switched elsewhere', () => {
  const triggers: [string, (kit: ReturnType<typeof start>) => Promise<void> | void][] = [
    ['a call refused for the organisation shown', ({ queryClient }) => void queryClient.invalidateQueries()],
    ['a renewal that reads the session', ({ backend }) => void backend.emit('auth:session-refreshed')],
  ];
  it.each(triggers)('after %s, reloads into the organisation now current', async (_how, trigger) => {
    const reload = vi.fn();
    pageReload.run = reload;
    const kit = start(ann, bob);
    await settle();
    expect(dashboard().total).toBe('7');
    // Every call after the session was read stated the organisation shown.
    const stated = kit.backend.calls.map((c, i) => [c.command, kit.backend.scopes[i]]);
    expect(stated.filter(([command]) => command === 'get_dashboard_stats')).toEqual([['get_dashboard_stats', 't-lee']]);
    expect(stated.filter(([command]) => command === 'auth_get_session')).toEqual([['auth_get_session', null]]);

    kit.switchElsewhere(bob.tenant);
    await trigger(kit);
    await settle();
    expect(reload).toHaveBeenCalledTimes(1);
    // Nothing of the organisation switched to is drawn as the first one's before the reload.
    expect(appStore.getState().tenant?.id).toBe('t-lee');
    expect(screen.queryByText('Roe Legal')).toBeNull();
  });
});

describe("a stopped run's notice is its user's", () => {
  const CLAIM = 'The claim stopped when the organization was switched: 5 of 25 leads claimed in Lee & Partners; 20 leads not claimed.';
  const UPLOAD =
    'The upload stopped when the organization was switched: 1 of 3 files uploaded to Lee & Partners (lk-one.txt); not uploaded: lk-two.txt, lk-three.txt.';
  const BOBS = 'The claim stopped when the organization was switched: 0 of 5 leads claimed in Roe Legal; 5 leads not claimed.';
  const banner = (text: string) => screen.queryByText(text)?.closest('[role=status]') ?? null;
  const shown = () => [CLAIM, UPLOAD, BOBS].filter((text) => banner(text) !== null);
  // What the page before the reload left: Ann's two runs, and one of Bob's earlier in the tab.
  const leftBeforeTheReload = () => {
    leaveNotice(CLAIM, ann.user.id);
    leaveNotice(UPLOAD, ann.user.id);
    leaveNotice(BOBS, bob.user.id);
  };
  const dismiss = (text: string) => fireEvent.click(within(banner(text) as HTMLElement).getByRole('button', { name: 'Dismiss' }));
  const logOut = async () => {
    await openUserMenu();
    fireEvent.click(screen.getByRole('menuitem', { name: 'Log out' }));
    await settle();
    expect(screen.getByTestId('login-screen')).toBeTruthy();
  };
  const signIn = async () => {
    fireEvent.click(screen.getByRole('button', { name: 'Sign in' }));
    await settle();
  };
  // The tab loads again: the page's state is gone, the tab's session storage stays.
  const reload = async (who: UserWithTenant) => {
    cleanup();
    resetSwitchedRuns();
    start(who, bob);
    await settle();
  };

  it('the same user sees each notice over every reload until Dismiss, and no other user\'s', async () => {
    leftBeforeTheReload();
    start(annAtRoe, bob);
    await settle();
    expect(shown()).toEqual([CLAIM, UPLOAD]);
    await reload(annAtRoe);
    expect(shown()).toEqual([CLAIM, UPLOAD]);
    await reload(annAtRoe);
    expect(shown()).toEqual([CLAIM, UPLOAD]);
    dismiss(CLAIM);
    await settle();
    expect(shown()).toEqual([UPLOAD]);
    await reload(annAtRoe);
    expect(shown()).toEqual([UPLOAD]);
  });

  it('a notice the page before an update kept without an id is shown until Dismiss', async () => {
    sessionStorage.setItem('kv-run-notices', JSON.stringify([{ user: ann.user.id, text: CLAIM }]));
    start(annAtRoe, bob);
    await settle();
    expect(shown()).toEqual([CLAIM]);
    dismiss(CLAIM);
    await settle();
    await reload(annAtRoe);
    expect(shown()).toEqual([]);
  });

  it('Dismiss ends a notice for good, the other stays', async () => {
    pageReload.run = vi.fn();
    leftBeforeTheReload();
    start(annAtRoe, bob);
    await settle();
    dismiss(CLAIM);
    await settle();
    expect(shown()).toEqual([UPLOAD]);
    // The screens mount afresh for the organisation switched to in this page, before its reload.
    await openUserMenu();
    fireEvent.keyDown(screen.getByRole('menuitem', { name: 'Switch Organization' }), { key: 'ArrowRight' });
    await settle();
    fireEvent.click(screen.getByRole('menuitem', { name: 'Lee & Partners' }));
    await settle();
    expect(appStore.getState().tenant?.id).toBe('t-lee');
    expect(shown()).toEqual([UPLOAD]);
    dismiss(UPLOAD);
    await settle();
    expect(shown()).toEqual([]);
    await reload(annAtRoe);
    expect(shown()).toEqual([]);
  });

  // Who is signed in on the page after Ann saw her notices (or before she did), how, and the
  // notices that user then sees: a sign-out ends them all.
  const nextUsers: [string, UserWithTenant | null, (kit: ReturnType<typeof start>) => Promise<void>, string[]][] = [
    ['Ann, after she logged out', annAtRoe, async () => (await logOut(), await signIn()), []],
    ['Ann, after her session expired', annAtRoe, async ({ backend }) => (await backend.emit('auth:session-expired'), await signIn()), []],
    ['Bob, after Ann logged out', annAtRoe, async () => (await logOut(), await signIn()), []],
    [
      'Bob, whose sign-in in another window replaced the session',
      annAtRoe,
      async (kit) => {
        kit.replaceSession(bob);
        await kit.backend.emit('auth:session-refreshed');
      },
      [],
    ],
    ['Bob, on the page loaded without a session', null, signIn, [BOBS]],
  ];
  it.each(nextUsers)('%s: Ann\'s notices are ended, none comes back after a reload', async (what, first, next, expected) => {
    leftBeforeTheReload();
    const who = what.startsWith('Bob') ? bob : annAtRoe;
    const kit = start(first, who);
    await settle();
    if (first) expect(shown()).toEqual([CLAIM, UPLOAD]);
    await next(kit);
    await settle();
    expect(appStore.getState().user?.id).toBe(who.user.id);
    expect(shown()).toEqual(expected);
    const kept = JSON.parse(sessionStorage.getItem('kv-run-notices') ?? '[]') as { text: string }[];
    expect(kept.map((n) => n.text)).toEqual(expected);
    await reload(annAtRoe);
    expect(shown()).toEqual([]);
  });
});

// A claim cut by a restart or a quit left what its answers told and its batch in flight; the
// batch is read back once the back end answers for the claim's user again.
describe("a cut claim's notice", () => {
  const UNREACHABLE = 'Cannot reach the back end: Failed to fetch';
  const inFlight = (claimed: number, total: number, unanswered: number[]): CutClaim => ({
    tenant: 't-lee',
    organization: 'Lee & Partners',
    total,
    claimed,
    unanswered,
  });
  const banner = () => screen.queryByText(/^The claim stopped when the application restarted/)?.textContent ?? null;
  const signIn = async () => {
    fireEvent.click(screen.getByRole('button', { name: 'Sign in' }));
    await settle();
  };
  // Each case: the cut, who the page shows first (null: the sign-in after the restart), what
  // happens, who is then signed in, and the notice shown.
  const cases: [string, CutClaim, UserWithTenant | null, Record<string, unknown[]>, (kit: ReturnType<typeof start>) => Promise<void>, UserWithTenant, string | null][] = [
    [
      'its batch was written: Ann signs in after the restart',
      inFlight(0, 25, [1, 2, 3, 4, 5]),
      null,
      {},
      signIn,
      ann,
      'The claim stopped when the application restarted: 5 of 25 leads claimed in Lee & Partners; 20 leads not claimed.',
    ],
    [
      'its batch was not written',
      inFlight(5, 12, [6, 7, 8, 9, 10]),
      null,
      {},
      signIn,
      ann,
      'The claim stopped when the application restarted: 5 of 12 leads claimed in Lee & Partners; 7 leads not claimed.',
    ],
    [
      'the sign-in screen in the same page first, then Ann',
      inFlight(0, 25, [1, 2, 3, 4, 5]),
      ann,
      { get_claimed_lead_ids: ['Not authenticated'] },
      async ({ backend }) => {
        expect(banner()).toBeNull();
        await backend.emit('auth:session-expired');
        await settle();
        expect(screen.getByTestId('login-screen')).toBeTruthy();
        await signIn();
      },
      ann,
      'The claim stopped when the application restarted: 5 of 25 leads claimed in Lee & Partners; 20 leads not claimed.',
    ],
    [
      'the back end answers on the third try',
      inFlight(0, 25, [1, 2, 3, 4, 5]),
      ann,
      { get_claimed_lead_ids: [UNREACHABLE, UNREACHABLE] },
      async () => {
        expect(banner()).toBeNull();
        await settle(CUT_CLAIM_RETRY_MS);
        expect(banner()).toBeNull();
        await settle(CUT_CLAIM_RETRY_MS);
      },
      ann,
      'The claim stopped when the application restarted: 5 of 25 leads claimed in Lee & Partners; 20 leads not claimed.',
    ],
    [
      'Ann signs in to another organization',
      inFlight(0, 25, [1, 2, 3, 4, 5]),
      null,
      {},
      signIn,
      annAtRoe,
      'The claim stopped when the application restarted: 0 of 25 leads claimed in Lee & Partners; 5 leads not known (the answer was lost in the restart); 20 leads not claimed.',
    ],
    ['Bob signs in', inFlight(0, 25, [1, 2, 3, 4, 5]), null, {}, signIn, bob, null],
  ];
  it.each(cases)('%s', async (_what, cut, first, refusals, next, who, expected) => {
    leaveCutClaim(cut, ann.user.id);
    const kit = start(first, who, refusals);
    await settle();
    await next(kit);
    await settle();
    expect(appStore.getState().user?.id).toBe(who.user.id);
    expect(banner()).toBe(expected);
    // Kept over a reload, until Dismiss.
    cleanup();
    resetSwitchedRuns();
    start(who, bob);
    await settle();
    expect(banner()).toBe(expected);
    if (expected === null) return;
    fireEvent.click(within(screen.getByText(expected).closest('[role=status]') as HTMLElement).getByRole('button', { name: 'Dismiss' }));
    await settle();
    expect(banner()).toBeNull();
    expect(sessionStorage.getItem('kv-run-notices')).toBeNull();
  });
});
