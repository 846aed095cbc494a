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

export function clearUserData(queryClient: QueryClient, store: StoreApi<AppState> = appStore): void {
  queryClient.clear();
  store.getState().clearUserState();
}
