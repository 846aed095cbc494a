// The detail panels at the right edge of the console's cards: a user with a link to the
// user's tenant, and a tenant with its members (by membership), each linking to the user.
import { Building2Icon, ExternalLinkIcon, UserIcon, UsersIcon, XIcon } from 'lucide-react';
import { useEffect, useState, type ReactNode, type Ref } from 'react';
import { Button } from '@/components/ui/button';
import { Card, CardContent, CardHeader, CardTitle } from '@/components/ui/card';
import { useCommands } from '@/lib/CommandsContext';
import { DevDetailRow, Initial, RoleBadge, fullName, localCount, localDate, userInitial } from './parts';
import type { AdminTenantSummary, AdminUser } from './types';

// The panels' widths in pixels, as the layout beside the tables reckons with them.
export const USER_PANEL_WIDTH = 380;
export const TENANT_PANEL_WIDTH = 420;

// The panel takes the focus (tabIndex -1) once a row or a link opened it.
function Panel({ ref, width, icon, title, onClose, testId, children }: {
  ref?: Ref<HTMLElement>;
  width: number;
  icon: ReactNode;
  title: string;
  onClose: () => void;
  testId: string;
  children: ReactNode;
}) {
  return (
    <aside
      ref={ref}
      tabIndex={-1}
      aria-label={title}
      data-testid={testId}
      className="flex h-full shrink-0 flex-col border-l bg-background outline-none"
      style={{ width }}
    >
      <div className="flex items-center justify-between border-b p-4">
        <div className="flex items-center gap-2 font-semibold">
          {icon}
          {title}
        </div>
        <Button variant="ghost" size="icon-sm" aria-label="Close" onClick={onClose}>
          <XIcon />
        </Button>
      </div>
      <div className="flex-1 space-y-4 overflow-y-auto p-4">{children}</div>
    </aside>
  );
}

export function DevUserDetailPanel({ ref, user, onClose, onOpenTenant }: {
  ref?: Ref<HTMLElement>;
  user: AdminUser;
  onClose: () => void;
  onOpenTenant: (tenantId: string) => void;
}) {
  return (
    <Panel ref={ref} width={USER_PANEL_WIDTH} icon={<UserIcon className="size-4" />} title="User Details" onClose={onClose} testId="dev-user-detail">
      <Card>
        <CardHeader>
          <CardTitle className="flex items-center gap-2 text-sm">
            <UserIcon className="size-4" /> Profile
          </CardTitle>
        </CardHeader>
        <CardContent className="space-y-3">
          <div className="flex items-center gap-3">
            <Initial letter={userInitial(user)} />
            <div className="min-w-0">
              <div className="truncate font-medium" title={fullName(user) || undefined}>{fullName(user) || 'No name set'}</div>
              <div className="truncate text-sm text-muted-foreground" title={user.email}>{user.email}</div>
            </div>
          </div>
          <DevDetailRow label="User ID">
            <span className="font-mono text-xs">{user.id}</span>
          </DevDetailRow>
          <DevDetailRow label="Role">
            <RoleBadge role={user.role} />
          </DevDetailRow>
          <DevDetailRow label="Created">{localDate(user.created_at)}</DevDetailRow>
        </CardContent>
      </Card>
      <Card>
        <CardHeader>
          <CardTitle className="flex items-center gap-2 text-sm">
            <Building2Icon className="size-4" /> Organization
          </CardTitle>
        </CardHeader>
        <CardContent className="space-y-2">
          <button
            type="button"
            data-testid="dev-user-tenant-link"
            className="flex w-full items-center justify-between rounded-md border p-3 text-left hover:bg-muted"
            onClick={() => onOpenTenant(user.tenant_id)}
          >
            <div className="min-w-0">
              <div className="truncate font-medium" title={user.tenant_name ?? undefined}>{user.tenant_name ?? 'Unknown Tenant'}</div>
              <div className="truncate font-mono text-xs text-muted-foreground" title={user.tenant_id}>{user.tenant_id}</div>
            </div>
            <ExternalLinkIcon className="size-4 shrink-0 text-muted-foreground" />
          </button>
          <p className="text-xs text-muted-foreground">Click to view tenant details</p>
        </CardContent>
      </Card>
    </Panel>
  );
}

export function DevTenantDetailPanel({ ref, tenant, onClose, onOpenUser }: {
  ref?: Ref<HTMLElement>;
  tenant: AdminTenantSummary;
  onClose: () => void;
  onOpenUser: (userId: string) => void;
}) {
  const commands = useCommands();
  const [members, setMembers] = useState<AdminUser[]>([]);
  const [loading, setLoading] = useState(false);

  useEffect(() => {
    let current = true;
    setLoading(true);
    setMembers([]);
    commands
      .devGetTenantUsers(tenant.id)
      .then(
        (list) => current && setMembers(list),
        (error) => console.error('Failed to load tenant users:', error),
      )
      .finally(() => current && setLoading(false));
    return () => {
      current = false;
    };
  }, [commands, tenant.id]);

  return (
    <Panel ref={ref} width={TENANT_PANEL_WIDTH} icon={<Building2Icon className="size-4" />} title="Tenant Details" onClose={onClose} testId="dev-tenant-detail">
      <Card>
        <CardHeader>
          <CardTitle className="flex items-center gap-2 text-sm">
            <Building2Icon className="size-4" /> Organization Info
          </CardTitle>
        </CardHeader>
        <CardContent className="space-y-3">
          <div className="flex items-center gap-3">
            <div className="flex size-9 shrink-0 items-center justify-center rounded-md bg-primary/10 text-primary">
              <Building2Icon className="size-4" />
            </div>
            <div className="min-w-0">
              <div className="truncate font-medium" title={tenant.name}>{tenant.name}</div>
              <div className="truncate font-mono text-xs text-muted-foreground" title={tenant.id}>{tenant.id}</div>
            </div>
          </div>
          <DevDetailRow label="Created">{localDate(tenant.created_at)}</DevDetailRow>
          <DevDetailRow label="Claimed Leads">{localCount(tenant.claimed_leads_count)}</DevDetailRow>
        </CardContent>
      </Card>
      <Card>
        <CardHeader>
          <CardTitle className="flex items-center gap-2 text-sm">
            <UsersIcon className="size-4" /> Users ({members.length})
          </CardTitle>
        </CardHeader>
        <CardContent>
          {loading ? (
            <p className="text-sm text-muted-foreground">Loading users...</p>
          ) : members.length === 0 ? (
            <p className="text-sm italic text-muted-foreground">No users in this tenant</p>
          ) : (
            <ul className="max-h-[300px] space-y-1 overflow-y-auto">
              {members.map((m) => (
                <li key={m.id}>
                  <button
                    type="button"
                    data-testid="dev-tenant-member"
                    className="flex w-full items-center gap-3 rounded-md p-2 text-left hover:bg-muted"
                    onClick={() => onOpenUser(m.id)}
                  >
                    <Initial letter={userInitial(m)} />
                    <div className="min-w-0 flex-1">
                      <div className="truncate text-sm font-medium" title={fullName(m) || m.email}>{fullName(m) || m.email}</div>
                      <div className="truncate text-xs text-muted-foreground" title={m.email}>{m.email}</div>
                    </div>
                    <RoleBadge role={m.role} />
                  </button>
                </li>
              ))}
            </ul>
          )}
        </CardContent>
      </Card>
    </Panel>
  );
}
