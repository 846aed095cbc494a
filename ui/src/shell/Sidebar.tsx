import { PanelLeftCloseIcon, PanelLeftOpenIcon, ScaleIcon } from 'lucide-react';
import type { ReactNode } from 'react';
import { focusRing } from '@/components/ui/focus-ring';
import { Tooltip, TooltipContent, TooltipTrigger } from '@/components/ui/tooltip';
import { cn } from '@/lib/utils';
import { useIsOperator } from '@/session/useIsOperator';
import { appStore, useAppStore } from '@/store/appStore';
import { NAV_ITEMS, type NavItem } from './navigation';
import { UserMenu } from './UserMenu';

const WIDTH = { expanded: 'w-64', icons: 'w-16', hidden: 'w-0 border-r-0' } as const;

function WithTooltip({ show, label, children }: { show: boolean; label: string; children: ReactNode }) {
  if (!show) return <>{children}</>;
  return (
    <Tooltip>
      <TooltipTrigger asChild>{children}</TooltipTrigger>
      <TooltipContent side="right">{label}</TooltipContent>
    </Tooltip>
  );
}

function SettingsBadge({ compact }: { compact: boolean }) {
  const invites = useAppStore((s) => s.pendingInvites.length);
  const update = useAppStore((s) => s.updateAvailable);
  if (invites === 0 && !update) return null;
  return (
    <span
      data-testid="settings-badge"
      className={cn(
        'flex items-center justify-center rounded-full font-semibold text-white',
        update ? 'bg-purple-600' : 'bg-blue-600',
        compact ? 'absolute -right-1 -top-1 size-4 text-[10px]' : 'ml-auto h-5 min-w-5 px-1.5 text-xs',
      )}
    >
      {invites > 0 ? invites : '!'}
    </span>
  );
}

function NavButton({ item, expanded, current }: { item: NavItem; expanded: boolean; current: boolean }) {
  const setCurrentView = useAppStore((s) => s.setCurrentView);
  const dev = item.operatorOnly === true;
  const Icon = item.icon;
  // Collapsed, the name also reads the invitation count the badge shows.
  const invites = useAppStore((s) => (item.view === 'settings' ? s.pendingInvites.length : 0));
  const name = invites > 0 ? `${item.label}, ${invites} ${invites === 1 ? 'invitation' : 'invitations'}` : item.label;
  return (
    <WithTooltip show={!expanded} label={item.label}>
      <button
        type="button"
        aria-label={expanded ? undefined : name}
        aria-current={current ? 'page' : undefined}
        onClick={() => setCurrentView(item.view)}
        className={cn(
          focusRing,
          'relative flex w-full items-center gap-3 rounded-lg px-3 py-2 text-sm font-medium transition-colors',
          !expanded && 'justify-center px-0',
          dev
            ? current
              ? 'bg-purple-600 text-white'
              : 'text-purple-600 hover:bg-purple-50 dark:text-purple-400 dark:hover:bg-purple-950/40'
            : current
              ? 'bg-blue-600 text-white'
              : 'text-muted-foreground hover:bg-accent hover:text-accent-foreground',
        )}
      >
        <span className={cn('relative flex', dev && !current && 'rounded-md bg-purple-100 p-1 dark:bg-purple-900/40')}>
          <Icon className="size-5" />
          {item.view === 'settings' && !expanded && <SettingsBadge compact />}
        </span>
        {expanded && <span className="truncate">{item.label}</span>}
        {item.view === 'settings' && expanded && <SettingsBadge compact={false} />}
      </button>
    </WithTooltip>
  );
}

export function Sidebar() {
  const mode = useAppStore((s) => s.sidebarMode);
  const currentView = useAppStore((s) => s.currentView);
  const setSidebarMode = useAppStore((s) => s.setSidebarMode);
  const operator = useIsOperator();
  const expanded = mode === 'expanded';
  const items = NAV_ITEMS.filter((item) => !item.operatorOnly || operator);

  return (
    <>
      <aside
        data-testid="sidebar"
        data-mode={mode}
        className={cn(
          'flex h-full shrink-0 flex-col overflow-hidden border-r bg-card transition-[width] duration-300',
          WIDTH[mode],
        )}
      >
        <div className={cn('flex h-full flex-col', mode === 'hidden' && 'invisible')}>
          <div className={cn('flex items-center gap-3 border-b p-4', !expanded && 'justify-center px-2')}>
            <span className="flex size-9 shrink-0 items-center justify-center rounded-lg bg-blue-600">
              <ScaleIcon className="size-5 text-white" aria-hidden />
            </span>
            {expanded && (
              <div className="min-w-0">
                <div className="truncate font-bold">Kestrelvane</div>
                <div className="truncate text-xs text-muted-foreground">Lead Browser</div>
              </div>
            )}
          </div>
          <nav className="flex-1 space-y-1 overflow-y-auto p-2">
            {items.map((item) => (
              <NavButton key={item.view} item={item} expanded={expanded} current={currentView === item.view} />
            ))}
          </nav>
          <div className="space-y-1 border-t p-2">
            {expanded ? (
              <button
                type="button"
                onClick={() => setSidebarMode('icons')}
                className={cn(focusRing, 'flex w-full items-center gap-3 rounded-lg px-3 py-2 text-sm text-muted-foreground hover:bg-accent')}
              >
                <PanelLeftCloseIcon className="size-5" />
                Collapse
              </button>
            ) : (
              <>
                <WithTooltip show label="Expand sidebar">
                  <button
                    type="button"
                    aria-label="Expand sidebar"
                    onClick={() => setSidebarMode('expanded')}
                    className={cn(focusRing, 'flex w-full justify-center rounded-lg py-2 text-muted-foreground hover:bg-accent')}
                  >
                    <PanelLeftOpenIcon className="size-5" />
                  </button>
                </WithTooltip>
                <WithTooltip show label="Hide sidebar">
                  <button
                    type="button"
                    aria-label="Hide sidebar"
                    onClick={() => setSidebarMode('hidden')}
                    className={cn(focusRing, 'flex w-full justify-center rounded-lg py-2 text-muted-foreground hover:bg-accent')}
                  >
                    <PanelLeftCloseIcon className="size-5" />
                  </button>
                </WithTooltip>
              </>
            )}
          </div>
          <div className="border-t p-2">
            <UserMenu expanded={expanded} />
          </div>
        </div>
      </aside>
      {mode === 'hidden' && (
        <WithTooltip show label="Expand sidebar">
          <button
            type="button"
            aria-label="Expand sidebar"
            onClick={() => appStore.getState().cycleSidebarMode()}
            className={cn(
              focusRing,
              'fixed left-0 top-1/2 z-40 -translate-y-1/2 rounded-r-lg border border-l-0 bg-card p-1.5 text-muted-foreground shadow-md hover:bg-accent',
            )}
          >
            <PanelLeftOpenIcon className="size-4" />
          </button>
        </WithTooltip>
      )}
    </>
  );
}
