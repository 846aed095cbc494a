// The operator console (view "dev"): users, tenants and invitations across all tenants. The
// selected user and tenant live here, so they survive switching tabs; the back end refuses
// every call of anyone but an operator account.
import { Building2Icon, MailIcon, UsersIcon } from 'lucide-react';
import { useRef, useState, type ReactNode } from 'react';
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from '@/components/ui/card';
import { usePanelLayout } from '@/components/ui/panel-layout';
import { useRowPanel } from '@/components/ui/row-panel';
import { Tabs, TabsContent, TabsList, TabsTrigger } from '@/components/ui/tabs';
import { useCommands } from '@/lib/CommandsContext';
import { DevTenantDetailPanel, DevUserDetailPanel, TENANT_PANEL_WIDTH, USER_PANEL_WIDTH } from './DetailPanels';
import { DevInvitationsTab } from './DevInvitationsTab';
import { DevTenantsTab } from './DevTenantsTab';
import { DevUsersTab } from './DevUsersTab';
import type { AdminTenantSummary, AdminUser } from './types';

type Tab = 'users' | 'tenants' | 'invitations';

// A directory's card: the table, and the open row's panel beside it while both fit, else over
// the table's right part; the table shows its compact columns while a row is open or it is cut.
function DirectoryCard({ title, description, panel, panelWidth, table }: {
  title: string;
  description: string;
  panel: ReactNode;
  panelWidth: number;
  table: (compact: boolean) => ReactNode;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const layout = usePanelLayout(ref, { reserved: 0, panel: panelWidth, rowOpen: panel !== null });
  return (
    <Card ref={ref} className="relative flex-row gap-0 overflow-hidden py-0">
      <div className="min-w-0 flex-1 py-6">
        <CardHeader>
          <CardTitle>{title}</CardTitle>
          <CardDescription>{description}</CardDescription>
        </CardHeader>
        <CardContent className="pt-4">{table(layout.compact)}</CardContent>
      </div>
      {panel !== null && layout.panelOver ? <div className="absolute inset-y-0 right-0 z-20 shadow-xl">{panel}</div> : panel}
    </Card>
  );
}

export function DevControlPanel() {
  const commands = useCommands();
  const [tab, setTab] = useState<Tab>('users');
  const [selectedUser, setSelectedUser] = useState<AdminUser | null>(null);
  const [selectedTenant, setSelectedTenant] = useState<AdminTenantSummary | null>(null);
  // Only the shown tab's panel holds the focus and closes on Escape.
  const userPanel = useRowPanel(tab === 'users' ? (selectedUser?.id ?? null) : null, () => setSelectedUser(null));
  const tenantPanel = useRowPanel(tab === 'tenants' ? (selectedTenant?.id ?? null) : null, () => setSelectedTenant(null));

  const openTenant = async (tenantId: string) => {
    setSelectedUser(null);
    tenantPanel.openedElsewhere();
    setTab('tenants');
    try {
      setSelectedTenant(await commands.devGetTenant(tenantId));
    } catch (error) {
      console.error('Failed to get tenant:', error);
    }
  };
  const openUser = async (userId: string) => {
    setSelectedTenant(null);
    userPanel.openedElsewhere();
    setTab('users');
    try {
      setSelectedUser(await commands.devGetUser(userId));
    } catch (error) {
      console.error('Failed to get user:', error);
    }
  };

  return (
    <div className="flex h-full flex-col gap-6 p-6" data-testid="screen-dev-control-panel">
      <div>
        <h1 className="text-2xl font-bold tracking-tight">Dev Control Panel</h1>
        <p className="text-sm text-muted-foreground">Manage users, tenants and invitations across the whole system.</p>
      </div>
      <Tabs value={tab} onValueChange={(v) => setTab(v as Tab)} className="flex-1">
        <TabsList>
          <TabsTrigger value="users">
            <UsersIcon /> Users
          </TabsTrigger>
          <TabsTrigger value="tenants">
            <Building2Icon /> Tenants
          </TabsTrigger>
          <TabsTrigger value="invitations">
            <MailIcon /> Invitations
          </TabsTrigger>
        </TabsList>
        <TabsContent value="users" className="flex-1">
          <DirectoryCard
            title="All Users"
            description="View and manage users across all tenants. Click a row to see details."
            panelWidth={USER_PANEL_WIDTH}
            panel={
              selectedUser && (
                <DevUserDetailPanel
                  ref={userPanel.panelRef}
                  user={selectedUser}
                  onClose={userPanel.closePanel}
                  onOpenTenant={(id) => void openTenant(id)}
                />
              )
            }
            table={(compact) => (
              <DevUsersTab
                selectedUser={selectedUser}
                onSelect={setSelectedUser}
                opener={(user) => userPanel.rowProps(user.id, () => setSelectedUser(user))}
                compact={compact}
              />
            )}
          />
        </TabsContent>
        <TabsContent value="tenants" className="flex-1">
          <DirectoryCard
            title="All Tenants"
            description="Click a row to see the tenant's details and members."
            panelWidth={TENANT_PANEL_WIDTH}
            panel={
              selectedTenant && (
                <DevTenantDetailPanel
                  ref={tenantPanel.panelRef}
                  tenant={selectedTenant}
                  onClose={tenantPanel.closePanel}
                  onOpenUser={(id) => void openUser(id)}
                />
              )
            }
            table={(compact) => (
              <DevTenantsTab
                selectedTenant={selectedTenant}
                onSelect={setSelectedTenant}
                opener={(tenant) => tenantPanel.rowProps(tenant.id, () => setSelectedTenant(tenant))}
                compact={compact}
              />
            )}
          />
        </TabsContent>
        <TabsContent value="invitations">
          <DevInvitationsTab />
        </TabsContent>
      </Tabs>
    </div>
  );
}
