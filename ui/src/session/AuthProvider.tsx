// The signed-in user in the interface: the session check at start, sign-in and sign-out, the
// organisation switch, the back end's session events and the idle sign-out. The session itself
// lives in the back end, shared by every page: a sign-in or sign-out in any page, the idle
// sign-out, an expiry, or a "Not authenticated" answer has the page read it again and show what
// it now is (the sign-in screen or that user's own shell). Whenever the signed-in user or
// tenant changes, the page's cached answers and user-bound store fields are dropped and the
// screens below mount afresh, so nothing of one identity is shown to the next. Every call is made for the organisation shown;
// once that is no longer the user's current one (a switch in another tab or on another machine),
// the page reloads into the one now current (session/switchedRuns.ts).
import { useQueryClient } from '@tanstack/react-query';
import {
  createContext,
  Fragment,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from 'react';
import { useCommands } from '@/lib/CommandsContext';
import { errorText } from '@/lib/errors';
import { appStore } from '@/store/appStore';
import type { Tenant, User, UserWithTenant } from '@/types/records';
import { endRunNoticesNotOf, leaveForCurrentOrganization, setOrganizationCheck } from './switchedRuns';
import { useIdleTimeout } from './useIdleTimeout';
import { clearUserData, identityOf } from './userData';

export type AuthContextValue = {
  user: User | null;
  tenant: Tenant | null;
  isLoading: boolean;
  isAuthenticated: boolean;
  login: () => Promise<void>;
  logout: () => Promise<void>;
  // Makes another organisation the current one; the caller reloads the page after it.
  switchTenant: (tenantId: string) => Promise<void>;
  error: string | null;
  showTimeoutWarning: boolean;
  timeoutRemainingSeconds: number;
  resetActivity: () => void;
};

const AuthContext = createContext<AuthContextValue | null>(null);

// The same user as `shown` ("user|tenant"), now in another organisation: switched elsewhere.
function movedAway(shown: string | null, answer: UserWithTenant | null): boolean {
  return (
    answer !== null && shown !== null && shown.startsWith(`${answer.user.id}|`) && identityOf(answer.user, answer.tenant) !== shown
  );
}

export function AuthProvider({ children }: { children: ReactNode }) {
  const commands = useCommands();
  const queryClient = useQueryClient();
  const [session, setSession] = useState<{ user: User | null; tenant: Tenant | null }>({ user: null, tenant: null });
  // The identity whose data the cache and the store may hold.
  const holder = useRef<string | null>(null);
  const [isLoading, setIsLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const live = useRef(true);
  const isAuthenticated = session.user !== null;

  // The store gets the records in the same step, so no screen draws with the last identity's.
  const show = useCallback(
    (user: User | null, tenant: Tenant | null) => {
      const identity = identityOf(user, tenant);
      if (identity !== holder.current) {
        holder.current = identity;
        clearUserData(queryClient);
        // A stopped run's notice is its user's: a sign-out or another user ends it.
        endRunNoticesNotOf(user?.id);
      }
      commands.scopeCalls(user ? (tenant?.id ?? null) : null);
      if (user) appStore.setState({ user, tenant });
      setSession({ user, tenant });
    },
    [commands, queryClient],
  );

  // A null answer signs the page out.
  const take = useCallback(
    (answer: UserWithTenant | null) => {
      if (!live.current) return;
      if (!answer) {
        if (holder.current !== null) show(null, null);
        return;
      }
      // The runs of the organisation shown end first and tell what they left.
      if (movedAway(holder.current, answer)) void leaveForCurrentOrganization();
      else show(answer.user, answer.tenant);
    },
    [show],
  );

  // A failure changes nothing: at start the user stays signed out, on a re-check the page keeps
  // what it shows.
  const readSession = useCallback(
    () =>
      commands.getSession().then(take, (e) => {
        console.error('Failed to check session:', e);
      }),
    [commands, take],
  );

  const readClock = useCallback(
    (input: boolean, ageMs: number) => commands.sessionClock(input, ageMs),
    [commands],
  );
  const idleSignOut = useCallback(async () => {
    console.info('[auth] Idle timeout reached — logging out');
    try {
      if (await commands.idleLogout()) {
        if (live.current) show(null, null);
      }
    } catch (e) {
      console.error('Idle sign-out failed:', e);
    }
  }, [commands, show]);
  const idle = useIdleTimeout(isAuthenticated, readClock, idleSignOut);
  const { resetActivity } = idle;

  useEffect(() => {
    live.current = true;
    readSession().finally(() => live.current && setIsLoading(false));
    // A background renewal re-reads the session without showing the loading screen, so the
    // current screen and whatever is being typed in it stay as they are.
    const offRefreshed = commands.onSessionRefreshed(() => {
      console.info('[auth] Session refreshed by background task');
      void readSession();
    });
    const offExpired = commands.onSessionExpired(() => {
      console.info('[auth] Session expired — forcing logout');
      show(null, null);
    });
    // A sign-in or sign-out in any page, or a refusal that says this page's session is gone.
    let reading = false;
    let again = false;
    const recheck = () => {
      if (reading) return void (again = true);
      reading = true;
      void readSession().finally(() => {
        reading = false;
        if (again && live.current) {
          again = false;
          recheck();
        }
      });
    };
    const offChanged = commands.onSessionChanged(recheck);
    // A change sent while the event stream was down reached no page: each opening reads again.
    const offStream = commands.onEventStream((open) => {
      if (open) recheck();
    });
    const offRefused = commands.onNotAuthenticated(() => {
      if (holder.current !== null) recheck();
    });
    // A call refused for the organisation shown: the session tells whether it is still current.
    let checking = false;
    const offSwitched = commands.onSwitchedRefusal(() => {
      if (checking) return;
      checking = true;
      commands
        .getSession()
        .then((answer) => {
          if (live.current && movedAway(holder.current, answer)) void leaveForCurrentOrganization();
        }, () => {})
        .finally(() => (checking = false));
    });
    setOrganizationCheck(async () => (await commands.getSession())?.tenant?.id);
    return () => {
      live.current = false;
      offRefreshed();
      offExpired();
      offChanged();
      offStream();
      offRefused();
      offSwitched();
    };
  }, [commands, readSession, show]);

  const login = useCallback(async () => {
    setIsLoading(true);
    setError(null);
    try {
      take(await commands.login());
      resetActivity();
    } catch (e) {
      if (live.current) setError(errorText(e));
      throw e;
    } finally {
      if (live.current) setIsLoading(false);
    }
  }, [commands, take, resetActivity]);

  const logout = useCallback(async () => {
    try {
      await commands.logout();
    } catch (e) {
      console.error('Logout failed:', e);
    }
    if (live.current) show(null, null);
  }, [commands, show]);

  const user = session.user;
  const switchTenant = useCallback(
    async (tenantId: string) => {
      const tenant = await commands.switchTenant(tenantId);
      if (live.current) show(user, tenant);
    },
    [commands, user, show],
  );

  const value = useMemo<AuthContextValue>(
    () => ({
      user: session.user,
      tenant: session.tenant,
      isLoading,
      isAuthenticated,
      login,
      logout,
      switchTenant,
      error,
      showTimeoutWarning: idle.showWarning,
      timeoutRemainingSeconds: idle.remainingSeconds,
      resetActivity,
    }),
    [session, isLoading, isAuthenticated, login, logout, switchTenant, error, idle.showWarning, idle.remainingSeconds, resetActivity],
  );

  return (
    <AuthContext.Provider value={value}>
      <Fragment key={identityOf(session.user, session.tenant) ?? ''}>{children}</Fragment>
    </AuthContext.Provider>
  );
}

export function useAuth(): AuthContextValue {
  const value = useContext(AuthContext);
  if (!value) throw new Error('useAuth must be used within an AuthProvider');
  return value;
}
