// The frame around every screen once someone is signed in: the sidebar, the update and
// invitation banners, and the current screen. Fetches pending invitations and checks for
// updates in the background; every failure here is a console line only.
import { useEffect, useRef, type ReactNode } from 'react';
import { rowFocusRing } from '@/components/ui/focus-ring';
import { useCommands } from '@/lib/CommandsContext';
import { firstControl } from '@/lib/focusHandOn';
import { cn } from '@/lib/utils';
import { useAppStore } from '@/store/appStore';
import { InviteBanner, RunNoticeBanners, UpdateBanner } from './Banners';
import { NAV_ITEMS } from './navigation';
import { Sidebar } from './Sidebar';

export const FIRST_UPDATE_CHECK_MS = 3_000;
export const UPDATE_CHECK_EVERY_MS = 600_000;

function usePendingInvites() {
  const commands = useCommands();
  const email = useAppStore((s) => s.user?.email ?? null);
  const setPendingInvites = useAppStore((s) => s.setPendingInvites);
  useEffect(() => {
    if (!email) return;
    let live = true;
    commands.getMyPendingInvitations().then(
      (invites) => live && setPendingInvites(Array.isArray(invites) ? invites : []),
      (error) => console.error('Failed to load pending invitations:', error),
    );
    return () => {
      live = false;
    };
  }, [commands, email, setPendingInvites]);
}

function useUpdateCheck() {
  const commands = useCommands();
  const setUpdateAvailable = useAppStore((s) => s.setUpdateAvailable);
  useEffect(() => {
    let live = true;
    const check = () =>
      commands.checkForUpdate().then(
        (update) => {
          if (live && update) setUpdateAvailable(true, update.version);
        },
        (error) => console.debug('Update check failed:', error),
      );
    const first = setTimeout(check, FIRST_UPDATE_CHECK_MS);
    const every = setInterval(check, UPDATE_CHECK_EVERY_MS);
    return () => {
      live = false;
      clearTimeout(first);
      clearInterval(every);
    };
  }, [commands, setUpdateAvailable]);
}

export function AppShell({ children }: { children: ReactNode }) {
  usePendingInvites();
  useUpdateCheck();
  const view = useAppStore((s) => s.currentView);
  const label = NAV_ITEMS.find((item) => item.view === view)?.label ?? 'Content';
  const main = useRef<HTMLElement>(null);
  // A dismissed banner hands the focus to the screen's first control, else to the screen itself.
  const toMain = () => {
    const screen = main.current;
    (screen && (firstControl(screen) ?? screen))?.focus();
  };
  return (
    <div data-testid="app-shell" className="flex h-screen w-screen overflow-hidden bg-background text-foreground">
      <Sidebar />
      <div className="flex min-w-0 flex-1 flex-col overflow-hidden">
        <RunNoticeBanners handOn={toMain} />
        <UpdateBanner handOn={toMain} />
        <InviteBanner handOn={toMain} />
        {/* The scroll container takes the focus, so a screen without controls scrolls by keyboard. */}
        <main ref={main} tabIndex={0} aria-label={label} className={cn(rowFocusRing, 'flex-1 overflow-y-auto')}>
          {children}
        </main>
      </div>
    </div>
  );
}
