// What the page holds for whoever is signed in: every cached answer (queries and mutations) and
// the store's user-bound fields. It belongs to one identity, a user in one tenant, and is dropped
// whenever that identity changes.
import type { QueryClient } from '@tanstack/react-query';
import type { StoreApi } from 'zustand';
import { appStore, type AppState } from '@/store/appStore';
import type { Tenant, User } from '@/types/records';

// "user id|tenant id", or null while nobody is signed in.
export function identityOf(user: User | null, tenant: Tenant | null): string | null {
  return user ? `${user.id}|${tenant?.id ?? ''}` : null;
}

// Who is signed in now, as the page's data is bound to it. A call that answers after this
// changed answered for the identity that asked: its answer and the calls that would follow it
// belong to that identity, not to the one signed in now.
export function currentIdentity(store: StoreApi<AppState> = appStore): string | null {
  const { user, tenant } = store.getState();
  return identityOf(user, tenant);
}

export function clearUserData(queryClient: QueryClient, store: StoreApi<AppState> = appStore): void {
  queryClient.clear();
  store.getState().clearUserState();
}
