// The signed-in user in the interface: the session check at start, sign-in and sign-out, the
// back end's session events and the idle sign-out. The session itself lives in the back end.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useCommands } from '@/lib/CommandsContext';
import { errorText } from '@/lib/errors';
import type { Tenant, User, UserWithTenant } from '@/types/records';
import { useIdleTimeout } from './useIdleTimeout';

export type AuthContextValue = {
  user: User | null;
  tenant: Tenant | null;
  isLoading: boolean;
  isAuthenticated: boolean;
  login: () => Promise<void>;
  logout: () => Promise<void>;
  error: string | null;
  showTimeoutWarning: boolean;
  timeoutRemainingSeconds: number;
  resetActivity: () => void;
};

const AuthContext = createContext<AuthContextValue | null>(null);

export function AuthProvider({ children }: { children: ReactNode }) {
  const commands = useCommands();
  const [session, setSession] = useState<{ user: User | null; tenant: Tenant | null }>({ user: null, tenant: null });
  const [isLoading, setIsLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const live = useRef(true);
  const isAuthenticated = session.user !== null;
  const idle = useIdleTimeout(isAuthenticated);
  const { resetActivity } = idle;

  const take = (answer: UserWithTenant | null) => {
    if (live.current && answer) setSession({ user: answer.user, tenant: answer.tenant });
  };

  // A null answer or a failure changes nothing: at start the user stays signed out, on a
  // re-check the user stays signed in.
  const readSession = useCallback(
    () =>
      commands.getSession().then(take, (e) => {
        console.error('Failed to check session:', e);
      }),
    [commands],
  );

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
      setSession({ user: null, tenant: null });
    });
    return () => {
      live.current = false;
      offRefreshed();
      offExpired();
    };
  }, [commands, readSession]);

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
  }, [commands, resetActivity]);

  const logout = useCallback(async () => {
    try {
      await commands.logout();
    } catch (e) {
      console.error('Logout failed:', e);
    }
    if (live.current) setSession({ user: null, tenant: null });
  }, [commands]);

  useEffect(() => {
    if (!idle.shouldLogout) return;
    console.info('[auth] Idle timeout reached — logging out');
    void logout();
  }, [idle.shouldLogout, logout]);

  const value = useMemo<AuthContextValue>(
    () => ({
      user: session.user,
      tenant: session.tenant,
      isLoading,
      isAuthenticated,
      login,
      logout,
      error,
      showTimeoutWarning: idle.showWarning,
      timeoutRemainingSeconds: idle.remainingSeconds,
      resetActivity,
    }),
    [session, isLoading, isAuthenticated, login, logout, error, idle.showWarning, idle.remainingSeconds, resetActivity],
  );

  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthContextValue {
  const value = useContext(AuthContext);
  if (!value) throw new Error('useAuth must be used within an AuthProvider');
  return value;
}
