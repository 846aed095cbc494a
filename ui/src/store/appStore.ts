// The one global UI store: who is signed in, which screen shows, the sidebar mode, the lead
// filter and selections, invitations, update notices and the enrichment provider. The filter
// and the provider persist in local storage; storage failures are console warnings only.
// Fields that belong to the signed-in user go back to their start values with
// `clearUserState`; the sidebar, filter, provider and update notice are the device's.
import { createStore, useStore, type StoreApi } from 'zustand';
import type { EnrichmentProvider, InvitationWithDetails, Lead, Tenant, User } from '@/types/records';
import { dateKey, defaultLeadFilter, type StoreFilter } from './defaults';

export type ViewId =
  | 'dashboard'
  | 'explorer'
  | 'claimed'
  | 'storage'
  | 'analytics'
  | 'letter-generator'
  | 'settings'
  | 'dev';

export type SidebarMode = 'expanded' | 'icons' | 'hidden';

export const FILTER_KEY = 'kestrelvane-filter';
export const PROVIDER_KEY = 'kestrelvane-enrichment-provider';

export type AppState = {
  user: User | null;
  tenant: Tenant | null;
  currentView: ViewId | string;
  settingsTab: string | null;
  sidebarMode: SidebarMode;
  filter: StoreFilter;
  selectedLeadIds: ReadonlySet<number>;
  selectedLead: Lead | null;
  claimedLeadIds: ReadonlySet<number>;
  pendingInvites: InvitationWithDetails[];
  inviteBannerDismissed: boolean;
  updateAvailable: boolean;
  updateVersion: string | null;
  updateBannerDismissed: boolean;
  enrichmentProvider: EnrichmentProvider;

  setUser: (user: User | null) => void;
  setTenant: (tenant: Tenant | null) => void;
  setCurrentView: (view: ViewId | string) => void;
  setSettingsTab: (tab: string | null) => void;
  setSidebarMode: (mode: SidebarMode) => void;
  cycleSidebarMode: () => void;
  setFilter: (filter: StoreFilter) => void;
  updateFilter: (fields: Partial<StoreFilter>) => void;
  resetFilter: () => void;
  toggleLeadSelection: (leadId: number) => void;
  selectAllLeads: (leadIds: number[]) => void;
  clearSelection: () => void;
  setSelectedLead: (lead: Lead | null) => void;
  setClaimedLeadIds: (leadIds: number[]) => void;
  addClaimedLeadIds: (leadIds: number[]) => void;
  setPendingInvites: (invites: InvitationWithDetails[]) => void;
  removePendingInvite: (id: string) => void;
  dismissInviteBanner: () => void;
  setUpdateAvailable: (available: boolean, version?: string | null) => void;
  dismissUpdateBanner: () => void;
  setEnrichmentProvider: (provider: EnrichmentProvider) => void;
  clearUserState: () => void;
};

type UserState = Pick<
  AppState,
  | 'user'
  | 'tenant'
  | 'currentView'
  | 'settingsTab'
  | 'selectedLeadIds'
  | 'selectedLead'
  | 'claimedLeadIds'
  | 'pendingInvites'
  | 'inviteBannerDismissed'
>;

// Fresh sets on every call, so no two states share one.
const userStart = (): UserState => ({
  user: null,
  tenant: null,
  currentView: 'dashboard',
  settingsTab: null,
  selectedLeadIds: new Set(),
  selectedLead: null,
  claimedLeadIds: new Set(),
  pendingInvites: [],
  inviteBannerDismissed: false,
});

const NEXT_MODE: Record<SidebarMode, SidebarMode> = { expanded: 'icons', icons: 'hidden', hidden: 'expanded' };

type Options = { storage?: Storage | null; now?: () => Date };

function browserStorage(): Storage | null {
  try {
    return typeof window === 'undefined' ? null : window.localStorage;
  } catch {
    return null;
  }
}

function loadFilter(storage: Storage | null, fallback: StoreFilter, today: string): StoreFilter {
  try {
    const text = storage?.getItem(FILTER_KEY);
    if (text === null || text === undefined) return fallback;
    const stored: unknown = JSON.parse(text);
    if (typeof stored !== 'object' || stored === null || Array.isArray(stored)) throw new Error('not an object');
    return { ...fallback, ...(stored as Partial<StoreFilter>), filing_date_from: today, filing_date_to: today };
  } catch (error) {
    console.warn('Failed to load filter from localStorage:', error);
    return fallback;
  }
}

function loadProvider(storage: Storage | null): EnrichmentProvider {
  try {
    const value = storage?.getItem(PROVIDER_KEY);
    return value === 'peopledata' || value === 'whitepages' ? value : 'whitepages';
  } catch (error) {
    console.warn('Failed to load enrichment provider from localStorage:', error);
    return 'whitepages';
  }
}

function save(storage: Storage | null, key: string, value: string, warning: string) {
  try {
    storage?.setItem(key, value);
  } catch (error) {
    console.warn(warning, error);
  }
}

export function createAppStore({ storage = browserStorage(), now = () => new Date() }: Options = {}): StoreApi<AppState> {
  // The default filter's dates are fixed when the store is made.
  const today = dateKey(now());
  const defaults = defaultLeadFilter(today);
  const saveFilter = (filter: StoreFilter) =>
    save(storage, FILTER_KEY, JSON.stringify(filter), 'Failed to save filter to localStorage:');

  return createStore<AppState>()((set, get) => ({
    ...userStart(),
    sidebarMode: 'icons',
    filter: loadFilter(storage, defaults, today),
    updateAvailable: false,
    updateVersion: null,
    updateBannerDismissed: false,
    enrichmentProvider: loadProvider(storage),

    setUser: (user) => set({ user }),
    setTenant: (tenant) => set({ tenant }),
    setCurrentView: (currentView) => set({ currentView }),
    setSettingsTab: (settingsTab) => set({ settingsTab }),
    setSidebarMode: (sidebarMode) => set({ sidebarMode }),
    cycleSidebarMode: () => set({ sidebarMode: NEXT_MODE[get().sidebarMode] }),
    setFilter: (filter) => {
      saveFilter(filter);
      set({ filter });
    },
    updateFilter: (fields) => {
      const filter = { ...get().filter, ...fields };
      saveFilter(filter);
      set({ filter });
    },
    resetFilter: () => {
      const filter = defaultLeadFilter(today);
      saveFilter(filter);
      set({ filter });
    },
    toggleLeadSelection: (leadId) => {
      const next = new Set(get().selectedLeadIds);
      if (!next.delete(leadId)) next.add(leadId);
      set({ selectedLeadIds: next });
    },
    selectAllLeads: (leadIds) => set({ selectedLeadIds: new Set(leadIds) }),
    clearSelection: () => set({ selectedLeadIds: new Set() }),
    setSelectedLead: (selectedLead) => set({ selectedLead }),
    setClaimedLeadIds: (leadIds) => set({ claimedLeadIds: new Set(leadIds) }),
    addClaimedLeadIds: (leadIds) => set({ claimedLeadIds: new Set([...get().claimedLeadIds, ...leadIds]) }),
    setPendingInvites: (pendingInvites) => set({ pendingInvites }),
    removePendingInvite: (id) => set({ pendingInvites: get().pendingInvites.filter((i) => i.id !== id) }),
    dismissInviteBanner: () => set({ inviteBannerDismissed: true }),
    setUpdateAvailable: (updateAvailable, version = null) =>
      set({ updateAvailable, updateVersion: version ?? null, updateBannerDismissed: false }),
    dismissUpdateBanner: () => set({ updateBannerDismissed: true }),
    setEnrichmentProvider: (enrichmentProvider) => {
      save(storage, PROVIDER_KEY, enrichmentProvider, 'Failed to save enrichment provider to localStorage:');
      set({ enrichmentProvider });
    },
    clearUserState: () => set(userStart()),
  }));
}

// The page's store; components and code outside the tree share it.
export const appStore = createAppStore();

export function useAppStore<T>(selector: (state: AppState) => T): T {
  return useStore(appStore, selector);
}
