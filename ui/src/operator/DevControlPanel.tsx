// The operator console (view "dev"): users, tenants and invitations across all tenants. The
// selected user and tenant live here, so they survive switching tabs; the back end refuses
// every call of anyone but an operator account.
import { Building2Icon, MailIcon, UsersIcon } from 'lucide-react';
import { useState } from 'react';
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from '@/components/ui/card';
import { Tabs, TabsContent, TabsList, TabsTrigger } from '@/components/ui/tabs';
import { useCommands } from '@/lib/CommandsContext';
import { DevTenantDetailPanel, DevUserDetailPanel } from './DetailPanels';
import { DevInvitationsTab } from './DevInvitationsTab';
import { DevTenantsTab } from './DevTenantsTab';
import { DevUsersTab } from './DevUsersTab';
import type { AdminTenantSummary, AdminUser } from './types';

type Tab = 'users' | 'tenants' | 'invitations';

export function DevControlPanel() {
  const commands = useCommands();
  const [tab, setTab] = useState<Tab>('users');
  const [selectedUser, setSelectedUser] = useState<AdminUser | null>(null);
  const [selectedTenant, setSelectedTenant] = useState<AdminTenantSummary | null>(null);

  const openTenant = async (tenantId: string) => {
    setSelectedUser(null);
    setTab('tenants');
    try {
      setSelectedTenant(await commands.devGetTenant(tenantId));
    } catch (error) {
      console.error('Failed to get tenant:', error);
    }
  };
  const openUser = async (userId: string) => {
    setSelectedTenant(null);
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
          <Card className="flex-row gap-0 overflow-hidden py-0">
            <div className="min-w-0 flex-1 py-6">
              <CardHeader>
                <CardTitle>All Users</CardTitle>
                <CardDescription>View and manage users across all tenants. Click a row to see details.</CardDescription>
              </CardHeader>
              <CardContent className="pt-4">
                <DevUsersTab selectedUser={selectedUser} onSelect={setSelectedUser} />
              </CardContent>
            </div>
            {selectedUser && (
              <DevUserDetailPanel user={selectedUser} onClose={() => setSelectedUser(null)} onOpenTenant={(id) => void openTenant(id)} />
            )}
          </Card>
        </TabsContent>
        <TabsContent value="tenants" className="flex-1">
          <Card className="flex-row gap-0 overflow-hidden py-0">
            <div className="min-w-0 flex-1 py-6">
              <CardHeader>
                <CardTitle>All Tenants</CardTitle>
                <CardDescription>Click a row to see the tenant's details and members.</CardDescription>
              </CardHeader>
              <CardContent className="pt-4">
                <DevTenantsTab selectedTenant={selectedTenant} onSelect={setSelectedTenant} />
              </CardContent>
            </div>
            {selectedTenant && (
              <DevTenantDetailPanel tenant={selectedTenant} onClose={() => setSelectedTenant(null)} onOpenUser={(id) => void openUser(id)} />
            )}
          </Card>
        </TabsContent>
        <TabsContent value="invitations">
          <DevInvitationsTab />
        </TabsContent>
      </Tabs>
    </div>
  );
}
