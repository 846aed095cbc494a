// The "Users" tab: every user of every tenant, 20 a page, with search, the edit and create
// dialogs, and a click, Enter or Space on a row opening the user's detail panel.
import { useState } from 'react';
import { Button } from '@/components/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '@/components/ui/dialog';
import { Input } from '@/components/ui/input';
import { Label } from '@/components/ui/label';
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from '@/components/ui/select';
import type { RowPanelProps } from '@/components/ui/row-panel';
import { Table, TableBody, TableCell, TableCutCell, TableHead, TableHeader, TableRow } from '@/components/ui/table';
import { useCommands } from '@/lib/CommandsContext';
import { DirectoryFooter, DirectoryRows, DirectoryToolbar, localDate, RoleBadge, fullName } from './parts';
import type { AdminTenantSummary, AdminUser } from './types';
import { useDirectory } from './useDirectory';

const COLUMNS = 6;
// Email, name and the edit button; role, tenant and date are in the user's panel.
const COMPACT_COLUMNS = 3;

export function RoleSelect({ id, value, onChange }: { id: string; value: string; onChange: (role: string) => void }) {
  return (
    <Select value={value} onValueChange={onChange}>
      <SelectTrigger id={id} className="w-full">
        <SelectValue />
      </SelectTrigger>
      <SelectContent>
        <SelectItem value="member">Member</SelectItem>
        <SelectItem value="admin">Admin</SelectItem>
      </SelectContent>
    </Select>
  );
}

export function DialogButtons({ saving, disabled, label, busyLabel, onCancel, onSave }: {
  saving: boolean;
  disabled?: boolean;
  label: string;
  busyLabel: string;
  onCancel: () => void;
  onSave: () => void;
}) {
  return (
    <DialogFooter>
      <Button variant="outline" onClick={onCancel}>
        Cancel
      </Button>
      <Button disabled={disabled} busy={saving} onClick={onSave}>
        {saving ? busyLabel : label}
      </Button>
    </DialogFooter>
  );
}

type Props = {
  selectedUser: AdminUser | null;
  onSelect: (user: AdminUser) => void;
  // A row's click, Enter and Space open it (see useRowPanel).
  opener: (user: AdminUser) => RowPanelProps;
  compact?: boolean;
};

export function DevUsersTab({ selectedUser, onSelect, opener, compact = false }: Props) {
  const columns = compact ? COMPACT_COLUMNS : COLUMNS;
  const commands = useCommands();
  const [tenants, setTenants] = useState<AdminTenantSummary[]>([]);
  const loadTenants = () =>
    commands.devListTenants(1000, 0).then(
      (list) => setTenants(list.tenants),
      (error) => console.error('Failed to load tenants:', error),
    );
  const directory = useDirectory<AdminUser>(
    (limit, offset, search) => commands.devListUsers(limit, offset, search).then((l) => ({ rows: l.users, total: l.total })),
    'Failed to load users:',
    () => void loadTenants(),
  );

  const [saving, setSaving] = useState(false);
  const [editing, setEditing] = useState<AdminUser | null>(null);
  const [creating, setCreating] = useState(false);
  const [email, setEmail] = useState('');
  const [firstName, setFirstName] = useState('');
  const [lastName, setLastName] = useState('');
  const [role, setRole] = useState('member');
  const [tenantId, setTenantId] = useState('');

  const openEdit = (user: AdminUser) => {
    setFirstName(user.first_name);
    setLastName(user.last_name);
    setRole(user.role);
    setEditing(user);
  };
  const openCreate = () => {
    setEmail('');
    setFirstName('');
    setLastName('');
    setRole('member');
    setTenantId(tenants[0]?.id ?? '');
    setCreating(true);
  };

  const saveEdit = async () => {
    if (!editing) return;
    setSaving(true);
    try {
      await commands.devUpdateUser({ user_id: editing.id, first_name: firstName, last_name: lastName, role });
      const edited = editing.id;
      setEditing(null);
      directory.refresh();
      if (selectedUser?.id === edited) onSelect(await commands.devGetUser(edited));
    } catch (error) {
      console.error('Failed to update user:', error);
    } finally {
      setSaving(false);
    }
  };

  const saveCreate = async () => {
    setSaving(true);
    try {
      await commands.devCreateUser({ email, first_name: firstName, last_name: lastName, role, tenant_id: tenantId });
      setCreating(false);
      directory.refresh();
    } catch (error) {
      console.error('Failed to create user:', error);
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="space-y-3">
      <DirectoryToolbar directory={directory} placeholder="Search by email or name..." addLabel="Add User" onAdd={openCreate} />
      <Table>
        <TableHeader>
          <TableRow>
            <TableHead>Email</TableHead>
            <TableHead>Name</TableHead>
            {!compact && <TableHead>Role</TableHead>}
            {!compact && <TableHead>Tenant</TableHead>}
            {!compact && <TableHead>Created</TableHead>}
            <TableHead>Actions</TableHead>
          </TableRow>
        </TableHeader>
        <TableBody>
          <DirectoryRows
            directory={directory}
            columns={columns}
            emptyText="No users found"
            testId="dev-user-row"
            selectedId={selectedUser?.id}
            opener={opener}
            cells={(user) => (
              <>
                <TableCutCell className="max-w-[240px] font-mono text-xs" value={user.email} />
                <TableCutCell value={`${user.first_name} ${user.last_name}`} />
                {!compact && (
                  <TableCell>
                    <RoleBadge role={user.role} />
                  </TableCell>
                )}
                {!compact && <TableCutCell value={user.tenant_name ?? user.tenant_id} />}
                {!compact && <TableCell>{localDate(user.created_at)}</TableCell>}
              </>
            )}
            editLabel={(user) => `Edit ${fullName(user) || user.email}`}
            onEdit={openEdit}
          />
        </TableBody>
      </Table>
      <DirectoryFooter directory={directory} />

      <Dialog open={editing !== null} onOpenChange={(open) => !open && setEditing(null)}>
        <DialogContent>
          <DialogHeader>
            <DialogTitle>Edit User</DialogTitle>
            <DialogDescription>Update user details. Email cannot be changed.</DialogDescription>
          </DialogHeader>
          <div className="space-y-4">
            <div className="space-y-2">
              <Label htmlFor="dev-edit-email">Email</Label>
              <Input id="dev-edit-email" value={editing?.email ?? ''} disabled />
            </div>
            <NameFields first={firstName} last={lastName} onFirst={setFirstName} onLast={setLastName} prefix="dev-edit" />
            <div className="space-y-2">
              <Label htmlFor="dev-edit-role">Role</Label>
              <RoleSelect id="dev-edit-role" value={role} onChange={setRole} />
            </div>
          </div>
          <DialogButtons saving={saving} label="Save Changes" busyLabel="Saving..." onCancel={() => setEditing(null)} onSave={saveEdit} />
        </DialogContent>
      </Dialog>

      <Dialog open={creating} onOpenChange={setCreating}>
        <DialogContent>
          <DialogHeader>
            <DialogTitle>Create User</DialogTitle>
            <DialogDescription>Add a new user to the system.</DialogDescription>
          </DialogHeader>
          <div className="space-y-4">
            <div className="space-y-2">
              <Label htmlFor="dev-create-email">Email *</Label>
              <Input id="dev-create-email" type="email" placeholder="user@example.com" value={email} onChange={(e) => setEmail(e.target.value)} />
            </div>
            <NameFields first={firstName} last={lastName} onFirst={setFirstName} onLast={setLastName} prefix="dev-create" />
            <div className="space-y-2">
              <Label htmlFor="dev-create-tenant">Tenant *</Label>
              <Select value={tenantId} onValueChange={setTenantId}>
                <SelectTrigger id="dev-create-tenant" className="w-full">
                  <SelectValue placeholder="Select tenant" />
                </SelectTrigger>
                <SelectContent>
                  {tenants.map((t) => (
                    <SelectItem key={t.id} value={t.id}>
                      {t.name}
                    </SelectItem>
                  ))}
                </SelectContent>
              </Select>
            </div>
            <div className="space-y-2">
              <Label htmlFor="dev-create-role">Role</Label>
              <RoleSelect id="dev-create-role" value={role} onChange={setRole} />
            </div>
          </div>
          <DialogButtons
            saving={saving}
            disabled={email === '' || tenantId === ''}
            label="Create User"
            busyLabel="Creating..."
            onCancel={() => setCreating(false)}
            onSave={saveCreate}
          />
        </DialogContent>
      </Dialog>
    </div>
  );
}

function NameFields({ first, last, onFirst, onLast, prefix }: {
  first: string;
  last: string;
  onFirst: (v: string) => void;
  onLast: (v: string) => void;
  prefix: string;
}) {
  return (
    <div className="grid grid-cols-2 gap-4">
      <div className="space-y-2">
        <Label htmlFor={`${prefix}-first`}>First Name</Label>
        <Input id={`${prefix}-first`} value={first} onChange={(e) => onFirst(e.target.value)} />
      </div>
      <div className="space-y-2">
        <Label htmlFor={`${prefix}-last`}>Last Name</Label>
        <Input id={`${prefix}-last`} value={last} onChange={(e) => onLast(e.target.value)} />
      </div>
    </div>
  );
}
