import { ChevronRightIcon, DownloadIcon, InfoIcon, MailOpenIcon, XIcon } from 'lucide-react';
import { useEffect, useSyncExternalStore, type ReactNode } from 'react';
import { useCommands } from '@/lib/CommandsContext';
import { dismissRunNotice, hasCutClaimWaiting, settleCutClaims, useRunNotices, watchRunNotices } from '@/session/switchedRuns';
import { useAppStore } from '@/store/appStore';

function Banner({
  className,
  icon,
  children,
  action,
  onAction,
  onDismiss,
  handOn,
}: {
  className: string;
  icon: ReactNode;
  children: ReactNode;
  action?: string;
  onAction?: () => void;
  onDismiss: () => void;
  handOn: () => void;
}) {
  return (
    <div role="status" className={`flex items-center gap-3 px-4 py-2.5 text-sm text-white ${className}`}>
      <span className="flex size-8 shrink-0 items-center justify-center rounded-full bg-white/20">{icon}</span>
      <span className="min-w-0 flex-1 [overflow-wrap:anywhere]">{children}</span>
      {action && (
        <button
          type="button"
          onClick={onAction}
          className="inline-flex shrink-0 items-center gap-1 whitespace-nowrap rounded-md bg-white/20 px-3 py-1 text-xs font-medium hover:bg-white/30"
        >
          {action}
          <ChevronRightIcon className="size-3.5" />
        </button>
      )}
      <button
        type="button"
        aria-label="Dismiss"
        onClick={(event) => {
          // The banner leaves with its button: the focus it held goes on first.
          if (document.activeElement === event.currentTarget) handOn();
          onDismiss();
        }}
        className="shrink-0 rounded-full p-1 hover:bg-white/20"
      >
        <XIcon className="size-4" />
      </button>
    </div>
  );
}

function useOpenSettingsTab() {
  const setSettingsTab = useAppStore((s) => s.setSettingsTab);
  const setCurrentView = useAppStore((s) => s.setCurrentView);
  return (tab: string) => {
    setSettingsTab(tab);
    setCurrentView('settings');
  };
}

// `handOn` moves the focus out of a banner whose Dismiss is pressed while it holds it.
export function InviteBanner({ handOn }: { handOn: () => void }) {
  const invites = useAppStore((s) => s.pendingInvites);
  const dismissed = useAppStore((s) => s.inviteBannerDismissed);
  const dismiss = useAppStore((s) => s.dismissInviteBanner);
  const openTab = useOpenSettingsTab();
  if (dismissed || invites.length === 0) return null;
  return (
    <Banner
      className="bg-gradient-to-r from-blue-600 to-blue-500"
      icon={<MailOpenIcon className="size-4" />}
      action="View Invites"
      onAction={() => openTab('user')}
      onDismiss={dismiss}
      handOn={handOn}
    >
      {invites.length === 1 ? (
        <>
          You've been invited to join <strong>{invites[0].tenant_name}</strong>
        </>
      ) : (
        <>
          You have <strong>{invites.length} pending invitations</strong> to join organizations
        </>
      )}
    </Banner>
  );
}

export function UpdateBanner({ handOn }: { handOn: () => void }) {
  const available = useAppStore((s) => s.updateAvailable);
  const version = useAppStore((s) => s.updateVersion);
  const dismissed = useAppStore((s) => s.updateBannerDismissed);
  const dismiss = useAppStore((s) => s.dismissUpdateBanner);
  const openTab = useOpenSettingsTab();
  if (dismissed || !available) return null;
  return (
    <Banner
      className="bg-gradient-to-r from-purple-600 to-fuchsia-600"
      icon={<DownloadIcon className="size-4" />}
      action="Update Now"
      onAction={() => openTab('about')}
      onDismiss={dismiss}
      handOn={handOn}
    >
      A new version is available: <strong>v{version}</strong>
    </Banner>
  );
}

// How long a claim cut by a restart waits before it is read back again.
export const CUT_CLAIM_RETRY_MS = 2_000;

// A claim of this user cut by a restart or a quit is read back once the back end answers for
// the user again; until then every CUT_CLAIM_RETRY_MS.
function useSettledCutClaims(user: string | undefined, tenant: string | null) {
  const commands = useCommands();
  const waiting = useSyncExternalStore(watchRunNotices, () => user !== undefined && hasCutClaimWaiting(user));
  useEffect(() => {
    if (!user || !waiting) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const readClaimed = async () => {
      const ids = await commands.getClaimedLeadIds();
      return Array.isArray(ids) ? ids : [];
    };
    const attempt = () =>
      settleCutClaims(user, tenant, readClaimed).catch((error) => {
        console.info('[runs] A cut claim waits for the back end:', error);
        if (live) timer = setTimeout(attempt, CUT_CLAIM_RETRY_MS);
      });
    void attempt();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [commands, user, tenant, waiting]);
}

// What the runs of this tab's user stopped by a switch, a restart or a quit did and did not do;
// Dismiss ends a notice for good.
export function RunNoticeBanners({ handOn }: { handOn: () => void }) {
  const user = useAppStore((s) => s.user?.id);
  const tenant = useAppStore((s) => s.tenant?.id ?? null);
  useSettledCutClaims(user, tenant);
  return useRunNotices().map((notice) => (
    <Banner
      key={notice.id}
      className="bg-gradient-to-r from-amber-800 to-amber-700"
      icon={<InfoIcon className="size-4" />}
      onDismiss={() => dismissRunNotice(notice.id)}
      handOn={handOn}
    >
      {notice.text}
    </Banner>
  ));
}
