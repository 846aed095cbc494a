import { useQuery, useQueryClient } from '@tanstack/react-query';
import {
  Building2Icon,
  CheckIcon,
  ChevronUpIcon,
  LogOutIcon,
  MonitorIcon,
  MoonIcon,
  PlusIcon,
  SunIcon,
} from 'lucide-react';
import { useState } from 'react';
import { useTheme, type Theme } from '@/app/ThemeProvider';
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuLabel,
  DropdownMenuRadioGroup,
  DropdownMenuRadioItem,
  DropdownMenuSeparator,
  DropdownMenuSub,
  DropdownMenuSubContent,
  DropdownMenuSubTrigger,
  DropdownMenuTrigger,
} from '@/components/ui/dropdown-menu';
import { focusRing } from '@/components/ui/focus-ring';
import { Tooltip, TooltipContent, TooltipTrigger } from '@/components/ui/tooltip';
import { useCommands } from '@/lib/CommandsContext';
import { queryKeys } from '@/lib/queryKeys';
import { cn } from '@/lib/utils';
import { useAuth } from '@/session/AuthProvider';
import { useAppStore } from '@/store/appStore';
import type { UserTenant } from '@/types/records';
import { CreateOrganizationDialog } from './CreateOrganizationDialog';
import { userFullName, userInitials } from './navigation';
import { leaveForCurrentOrganization } from '@/session/switchedRuns';

const THEME_ICONS = { dark: MoonIcon, light: SunIcon, system: MonitorIcon } as const;

export function useUserTenants() {
  const commands = useCommands();
  return useQuery({
    queryKey: queryKeys.userTenants,
    queryFn: () =>
      commands.getUserTenants().catch((error: unknown): UserTenant[] => {
        console.error('Failed to load user tenants:', error);
        return [];
      }),
    staleTime: 0,
    retry: false,
  });
}

export function UserMenu({ expanded }: { expanded: boolean }) {
  const queryClient = useQueryClient();
  const { theme, setTheme } = useTheme();
  const { logout, switchTenant } = useAuth();
  const user = useAppStore((s) => s.user);
  const tenant = useAppStore((s) => s.tenant);
  const tenants = useUserTenants().data ?? [];
  const [creating, setCreating] = useState(false);
  const ThemeIcon = THEME_ICONS[theme as Theme] ?? SunIcon;
  const fullName = userFullName(user);
  const tenantName = tenant?.name ?? 'Demo Company';

  // The page's data of the last organisation is dropped before the reload, which waits for the
  // runs of that organisation to end and tell what they left.
  const switchTo = (tenantId: string) => {
    switchTenant(tenantId).then(
      () => leaveForCurrentOrganization(),
      (error) => console.error('Failed to switch tenant:', error),
    );
  };

  const button = (
    <button
      type="button"
      data-testid="user-menu-trigger"
      className={cn(
        focusRing,
        'flex w-full items-center gap-3 rounded-lg p-2 text-left transition-colors hover:bg-accent',
        !expanded && 'justify-center',
      )}
    >
      <span className="flex size-9 shrink-0 items-center justify-center rounded-full bg-blue-600 text-sm font-semibold text-white">
        {userInitials(user)}
      </span>
      {expanded && (
        <>
          <span className="min-w-0 flex-1">
            <span className="block truncate text-sm font-medium" title={fullName}>
              {fullName}
            </span>
            <span className="block truncate text-xs text-muted-foreground" title={tenantName}>
              {tenantName}
            </span>
          </span>
          <ChevronUpIcon className="size-4 shrink-0 text-muted-foreground" />
        </>
      )}
    </button>
  );

  return (
    <>
      <DropdownMenu>
        {expanded ? (
          <DropdownMenuTrigger asChild>{button}</DropdownMenuTrigger>
        ) : (
          <Tooltip>
            <TooltipTrigger asChild>
              <DropdownMenuTrigger asChild>{button}</DropdownMenuTrigger>
            </TooltipTrigger>
            <TooltipContent side="right">{fullName}</TooltipContent>
          </Tooltip>
        )}
        <DropdownMenuContent side="top" align="start" className="w-56">
          <DropdownMenuLabel>My Account</DropdownMenuLabel>
          <DropdownMenuSeparator />
          <DropdownMenuSub>
            <DropdownMenuSubTrigger>
              <ThemeIcon />
              Theme
            </DropdownMenuSubTrigger>
            <DropdownMenuSubContent>
              <DropdownMenuRadioGroup value={theme} onValueChange={(value) => setTheme(value as Theme)}>
                <DropdownMenuRadioItem value="light">Light</DropdownMenuRadioItem>
                <DropdownMenuRadioItem value="dark">Dark</DropdownMenuRadioItem>
                <DropdownMenuRadioItem value="system">System</DropdownMenuRadioItem>
              </DropdownMenuRadioGroup>
            </DropdownMenuSubContent>
          </DropdownMenuSub>
          <DropdownMenuSeparator />
          {tenants.length > 0 ? (
            <DropdownMenuSub>
              <DropdownMenuSubTrigger>
                <Building2Icon />
                Switch Organization
              </DropdownMenuSubTrigger>
              <DropdownMenuSubContent className="max-w-64">
                {tenants.map((t) => (
                  <DropdownMenuItem key={t.tenant_id} onSelect={() => switchTo(t.tenant_id)}>
                    <span className="min-w-0 truncate" title={t.tenant_name}>
                      {t.tenant_name}
                    </span>
                    {t.is_primary && <CheckIcon className="ml-auto" />}
                  </DropdownMenuItem>
                ))}
                <DropdownMenuSeparator />
                <DropdownMenuItem onSelect={() => setCreating(true)}>
                  <PlusIcon />
                  Create Organization
                </DropdownMenuItem>
              </DropdownMenuSubContent>
            </DropdownMenuSub>
          ) : (
            <DropdownMenuItem onSelect={() => setCreating(true)}>
              <PlusIcon />
              Create Organization
            </DropdownMenuItem>
          )}
          <DropdownMenuSeparator />
          <DropdownMenuItem variant="destructive" onSelect={() => void logout()}>
            <LogOutIcon />
            Log out
          </DropdownMenuItem>
        </DropdownMenuContent>
      </DropdownMenu>
      <CreateOrganizationDialog
        open={creating}
        onOpenChange={setCreating}
        onCreated={() => void queryClient.invalidateQueries({ queryKey: queryKeys.userTenants })}
      />
    </>
  );
}
