// Picks what the window shows below the gate: the loading screen, the sign-in screen, or the
// shell with the current view's screen (and the idle warning over it).
import { useEffect } from 'react';
import { screenFor } from '@/screens/views';
import { AppShell } from '@/shell/AppShell';
import { useAuth } from '@/session/AuthProvider';
import { LoginScreen } from '@/session/LoginScreen';
import { SessionExpiringDialog } from '@/session/SessionExpiringDialog';
import { useAppStore } from '@/store/appStore';
import { LoadingScreen } from './LoadingScreen';
import { ScreenErrorBoundary } from './ScreenErrorBoundary';

export function AppRoot() {
  const auth = useAuth();
  const setUser = useAppStore((s) => s.setUser);
  const setTenant = useAppStore((s) => s.setTenant);
  const setCurrentView = useAppStore((s) => s.setCurrentView);
  const currentView = useAppStore((s) => s.currentView);

  // Null values are not copied: after a sign-out the store keeps the last records.
  useEffect(() => {
    if (auth.user) setUser(auth.user);
  }, [auth.user, setUser]);
  useEffect(() => {
    if (auth.tenant) setTenant(auth.tenant);
  }, [auth.tenant, setTenant]);

  if (auth.isLoading) return <LoadingScreen />;
  if (!auth.isAuthenticated) return <LoginScreen />;
  const Screen = screenFor(currentView);
  return (
    <>
      <AppShell>
        <ScreenErrorBoundary key={currentView} onBack={() => setCurrentView('dashboard')}>
          <Screen />
        </ScreenErrorBoundary>
      </AppShell>
      {auth.showTimeoutWarning && (
        <SessionExpiringDialog
          remainingSeconds={auth.timeoutRemainingSeconds}
          onStaySignedIn={auth.resetActivity}
          onSignOut={() => void auth.logout()}
        />
      )}
    </>
  );
}
