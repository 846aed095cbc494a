import { afterEach, describe, expect, it, vi } from 'vitest';
import { createAppStore, FILTER_KEY, PROVIDER_KEY } from './appStore';
import { defaultLeadFilter } from './defaults';

// A real Storage object of the page, emptied per test; `failing` makes every access throw.
function storage(entries: Record<string, string> = {}, failing = false): Storage {
  window.localStorage.clear();
  for (const [key, value] of Object.entries(entries)) window.localStorage.setItem(key, value);
  if (!failing) return window.localStorage;
  const boom = () => {
    throw new Error('storage unavailable');
  };
  return { getItem: boom, setItem: boom, removeItem: boom, clear: boom, key: boom, length: 0 } as Storage;
}

const march7 = () => new Date(2025, 2, 7, 23, 30);

afterEach(() => vi.restoreAllMocks());

describe('AppStore start values', () => {
  it('starts on the dashboard in icon mode with the default filter dated today', () => {
    const s = createAppStore({ storage: storage(), now: march7 }).getState();
    expect(s.currentView).toBe('dashboard');
    expect(s.sidebarMode).toBe('icons');
    expect(s.settingsTab).toBeNull();
    expect(s.enrichmentProvider).toBe('whitepages');
    expect(s.filter).toEqual(defaultLeadFilter('2025-03-07'));
    expect(s.filter.case_types).toEqual(['Criminal']);
    expect(s.filter.case_statuses).toEqual(['Active']);
  });

  it('lays a stored filter over the defaults and moves both filing dates to today', () => {
    const stored = { counties: ['Adams'], filing_date_from: '2024-01-01', filing_date_to: '2024-01-31', search_text: 'x' };
    const s = createAppStore({ storage: storage({ [FILTER_KEY]: JSON.stringify(stored) }), now: march7 }).getState();
    expect(s.filter.counties).toEqual(['Adams']);
    expect(s.filter.search_text).toBe('x');
    expect(s.filter.case_types).toEqual(['Criminal']);
    expect(s.filter.filing_date_from).toBe('2025-03-07');
    expect(s.filter.filing_date_to).toBe('2025-03-07');
  });

  const broken: { name: string; entries: Record<string, string>; failing: boolean }[] = [
    { name: 'not JSON', entries: { [FILTER_KEY]: '{oops' }, failing: false },
    { name: 'a JSON array', entries: { [FILTER_KEY]: '[1,2]' }, failing: false },
    { name: 'unreadable storage', entries: {}, failing: true },
  ];
  for (const c of broken) {
    it(`falls back to the default filter with a warning for ${c.name}`, () => {
      const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
      const s = createAppStore({ storage: storage(c.entries, c.failing), now: march7 }).getState();
      expect(s.filter).toEqual(defaultLeadFilter('2025-03-07'));
      expect(warn.mock.calls.some(([text]) => text === 'Failed to load filter from localStorage:')).toBe(true);
    });
  }

  const providers: [string | null, string][] = [
    ['peopledata', 'peopledata'],
    ['whitepages', 'whitepages'],
    ['PeopleData', 'whitepages'],
    ['', 'whitepages'],
    [null, 'whitepages'],
  ];
  for (const [stored, expected] of providers) {
    it(`reads the stored provider ${JSON.stringify(stored)} as ${expected}`, () => {
      const entries: Record<string, string> = stored === null ? {} : { [PROVIDER_KEY]: stored };
      expect(createAppStore({ storage: storage(entries) }).getState().enrichmentProvider).toBe(expected);
    });
  }
});

describe('AppStore operations', () => {
  it('cycles the sidebar expanded -> icons -> hidden -> expanded', () => {
    const store = createAppStore({ storage: storage() });
    const seen = [store.getState().sidebarMode];
    for (let i = 0; i < 4; i++) {
      store.getState().cycleSidebarMode();
      seen.push(store.getState().sidebarMode);
    }
    expect(seen).toEqual(['icons', 'hidden', 'expanded', 'icons', 'hidden']);
  });

  it('persists every filter change and resets to the start day defaults', () => {
    const st = storage();
    const store = createAppStore({ storage: st, now: march7 });
    store.getState().updateFilter({ counties: ['Bucks'] });
    expect(JSON.parse(st.getItem(FILTER_KEY)!).counties).toEqual(['Bucks']);
    expect(store.getState().filter.case_types).toEqual(['Criminal']);

    const replaced = { ...defaultLeadFilter('2025-01-01'), townships: ['Lower Merion'] };
    store.getState().setFilter(replaced);
    expect(JSON.parse(st.getItem(FILTER_KEY)!)).toEqual(replaced);

    store.getState().resetFilter();
    expect(store.getState().filter).toEqual(defaultLeadFilter('2025-03-07'));
    expect(JSON.parse(st.getItem(FILTER_KEY)!)).toEqual(defaultLeadFilter('2025-03-07'));
  });

  it('keeps working in memory when storage writes fail', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const store = createAppStore({ storage: storage({}, true) });
    store.getState().updateFilter({ counties: ['Erie'] });
    store.getState().setEnrichmentProvider('peopledata');
    expect(store.getState().filter.counties).toEqual(['Erie']);
    expect(store.getState().enrichmentProvider).toBe('peopledata');
    const texts = warn.mock.calls.map(([text]) => text);
    expect(texts).toContain('Failed to save filter to localStorage:');
    expect(texts).toContain('Failed to save enrichment provider to localStorage:');
  });

  it('replaces selection sets instead of changing them in place', () => {
    const store = createAppStore({ storage: storage() });
    const before = store.getState().selectedLeadIds;
    store.getState().toggleLeadSelection(7);
    store.getState().toggleLeadSelection(9);
    const withTwo = store.getState().selectedLeadIds;
    expect(before.size).toBe(0);
    expect([...withTwo]).toEqual([7, 9]);
    store.getState().toggleLeadSelection(7);
    expect([...store.getState().selectedLeadIds]).toEqual([9]);
    expect([...withTwo]).toEqual([7, 9]);

    store.getState().selectAllLeads([1, 2, 3]);
    expect([...store.getState().selectedLeadIds]).toEqual([1, 2, 3]);
    store.getState().clearSelection();
    expect(store.getState().selectedLeadIds.size).toBe(0);

    store.getState().setClaimedLeadIds([4]);
    store.getState().addClaimedLeadIds([4, 5]);
    expect([...store.getState().claimedLeadIds]).toEqual([4, 5]);
  });

  it('brings a dismissed update banner back when an update is reported again', () => {
    const store = createAppStore({ storage: storage() });
    store.getState().setUpdateAvailable(true, '1.18.0');
    store.getState().dismissUpdateBanner();
    expect(store.getState().updateBannerDismissed).toBe(true);
    store.getState().setUpdateAvailable(true, '1.18.0');
    expect(store.getState()).toMatchObject({ updateAvailable: true, updateVersion: '1.18.0', updateBannerDismissed: false });
    store.getState().setUpdateAvailable(false);
    expect(store.getState().updateVersion).toBeNull();
  });

  it('drops one pending invitation by id', () => {
    const store = createAppStore({ storage: storage() });
    const invite = (id: string) => ({ id, tenant_name: id, role: 'member', inviter_name: null, created_at: '', expires_at: '' });
    store.getState().setPendingInvites([invite('a'), invite('b')]);
    store.getState().removePendingInvite('a');
    expect(store.getState().pendingInvites.map((i) => i.id)).toEqual(['b']);
  });
});

describe('AppStore user-bound state', () => {
  it('clears what belongs to the signed-in user and keeps what belongs to the device', () => {
    const st = storage();
    const store = createAppStore({ storage: st, now: march7 });
    const s = store.getState();
    s.setUser({ id: 'u1', email: 'ann@firm.example', first_name: 'Ann', last_name: 'Lee', role: 'admin' });
    s.setTenant({ id: 't1', name: 'Firm' });
    s.setCurrentView('storage');
    s.setSettingsTab('team');
    s.selectAllLeads([1, 2]);
    s.setSelectedLead({ id: 1 } as never);
    s.setClaimedLeadIds([3]);
    s.setPendingInvites([{ id: 'i1', tenant_name: 'Other', role: 'member', inviter_name: null, created_at: '', expires_at: '' }]);
    s.dismissInviteBanner();
    s.setSidebarMode('hidden');
    s.updateFilter({ counties: ['Erie'] });
    s.setEnrichmentProvider('peopledata');
    s.setUpdateAvailable(true, '2.0.0');

    store.getState().clearUserState();
    expect(store.getState()).toMatchObject({
      user: null,
      tenant: null,
      currentView: 'dashboard',
      settingsTab: null,
      selectedLead: null,
      pendingInvites: [],
      inviteBannerDismissed: false,
      sidebarMode: 'hidden',
      enrichmentProvider: 'peopledata',
      updateAvailable: true,
      updateVersion: '2.0.0',
    });
    expect(store.getState().selectedLeadIds.size).toBe(0);
    expect(store.getState().claimedLeadIds.size).toBe(0);
    expect(store.getState().filter.counties).toEqual(['Erie']);
    expect(JSON.parse(st.getItem(FILTER_KEY)!).counties).toEqual(['Erie']);
  });
});
