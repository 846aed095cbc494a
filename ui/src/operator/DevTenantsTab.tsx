// The "Tenants" tab: every tenant with its member and claimed-lead counts, 20 a page, with
// search, the edit and create dialogs, and a click, Enter or Space on a row opening the tenant.
import { useId, useRef, useState } from 'react';
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from '@/components/ui/dialog';
import { Input } from '@/components/ui/input';
import { Label } from '@/components/ui/label';
import type { RowPanelProps } from '@/components/ui/row-panel';
import { Table, TableBody, TableCell, TableCutCell, TableHead, TableHeader, TableRow } from '@/components/ui/table';
import { useCommands } from '@/lib/CommandsContext';
import { errorText } from '@/lib/errors';
import { DialogButtons } from './DevUsersTab';
import { DirectoryFooter, DirectoryRows, DirectoryToolbar, localCount, localDate } from './parts';
import type { AdminTenantSummary } from './types';
import { useDirectory } from './useDirectory';

const COLUMNS = 5;
// Name, users and the edit button; the other figures are in the tenant's panel.
const COMPACT_COLUMNS = 3;

type Props = {
  selectedTenant: AdminTenantSummary | null;
  onSelect: (tenant: AdminTenantSummary) => void;
  // A row's click, Enter and Space open it (see useRowPanel).
  opener: (tenant: AdminTenantSummary) => RowPanelProps;
  compact?: boolean;
};

export function DevTenantsTab({ selectedTenant, onSelect, opener, compact = false }: Props) {
  const columns = compact ? COMPACT_COLUMNS : COLUMNS;
  const commands = useCommands();
  const directory = useDirectory<AdminTenantSummary>(
    (limit, offset, search) => commands.devListTenants(limit, offset, search).then((l) => ({ rows: l.tenants, total: l.total })),
    'Failed to load tenants:',
  );
  const [saving, setSaving] = useState(false);
  const [editing, setEditing] = useState<AdminTenantSummary | null>(null);
  const [creating, setCreating] = useState(false);
  const [name, setName] = useState('');
  // The back end's refusal of the rename, shown in the dialog, which stays open with the name.
  const [editError, setEditError] = useState<string | null>(null);
  const editErrorId = useId();
  const editField = useRef<HTMLInputElement>(null);

  const openEdit = (tenant: AdminTenantSummary) => {
    setName(tenant.name);
    setEditError(null);
    setEditing(tenant);
  };
  const openCreate = () => {
    setName('');
    setCreating(true);
  };

  const saveEdit = async () => {
    if (!editing) return;
    setSaving(true);
    setEditError(null);
    try {
      // The name goes as typed: a blank one is the back end's to refuse.
      await commands.devUpdateTenant(editing.id, name);
      const edited = editing.id;
      setEditing(null);
      directory.refresh();
      if (selectedTenant?.id === edited) onSelect(await commands.devGetTenant(edited));
    } catch (error) {
      console.error('Failed to update tenant:', error);
      setEditError(errorText(error));
      editField.current?.focus();
    } finally {
      setSaving(false);
    }
  };

  const saveCreate = async () => {
    setSaving(true);
    try {
      await commands.devCreateTenant(name);
      setCreating(false);
      directory.refresh();
    } catch (error) {
      console.error('Failed to create tenant:', error);
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="space-y-3">
      <DirectoryToolbar directory={directory} placeholder="Search by name..." addLabel="Add Tenant" onAdd={openCreate} />
      <Table>
        <TableHeader>
          <TableRow>
            <TableHead>Name</TableHead>
            <TableHead>Users</TableHead>
            {!compact && <TableHead>Claimed Leads</TableHead>}
            {!compact && <TableHead>Created</TableHead>}
            <TableHead>Actions</TableHead>
          </TableRow>
        </TableHeader>
        <TableBody>
          <DirectoryRows
            directory={directory}
            columns={columns}
            emptyText="No tenants found"
            testId="dev-tenant-row"
            selectedId={selectedTenant?.id}
            opener={opener}
            cells={(tenant) => (
              <>
                <TableCutCell className="max-w-[240px] font-medium" value={tenant.name} />
                <TableCell>{tenant.user_count}</TableCell>
                {!compact && <TableCell>{localCount(tenant.claimed_leads_count)}</TableCell>}
                {!compact && <TableCell>{localDate(tenant.created_at)}</TableCell>}
              </>
            )}
            editLabel={(tenant) => `Edit ${tenant.name}`}
            onEdit={openEdit}
          />
        </TableBody>
      </Table>
      <DirectoryFooter directory={directory} />

      <Dialog open={editing !== null} onOpenChange={(open) => !open && setEditing(null)}>
        <DialogContent>
          <DialogHeader>
            <DialogTitle>Edit Tenant</DialogTitle>
            <DialogDescription>Rename the organization.</DialogDescription>
          </DialogHeader>
          <div className="space-y-2">
            <Label htmlFor="dev-edit-tenant-name">Name</Label>
            <Input
              ref={editField}
              id="dev-edit-tenant-name"
              value={name}
              aria-invalid={editError !== null || undefined}
              aria-describedby={editError !== null ? editErrorId : undefined}
              onChange={(e) => setName(e.target.value)}
            />
            {editError !== null && (
              <p id={editErrorId} role="alert" className="text-sm text-destructive [overflow-wrap:anywhere]">
                {editError}
              </p>
            )}
          </div>
          <DialogButtons saving={saving} label="Save Changes" busyLabel="Saving..." onCancel={() => setEditing(null)} onSave={saveEdit} />
        </DialogContent>
      </Dialog>

      <Dialog open={creating} onOpenChange={setCreating}>
        <DialogContent>
          <DialogHeader>
            <DialogTitle>Create Tenant</DialogTitle>
            <DialogDescription>Add a new tenant organization.</DialogDescription>
          </DialogHeader>
          <div className="space-y-2">
            <Label htmlFor="dev-create-tenant-name">Name *</Label>
            <Input id="dev-create-tenant-name" placeholder="Organization name" value={name} onChange={(e) => setName(e.target.value)} />
          </div>
          <DialogButtons
            saving={saving}
            disabled={name === ''}
            label="Create Tenant"
            busyLabel="Creating..."
            onCancel={() => setCreating(false)}
            onSave={saveCreate}
          />
        </DialogContent>
      </Dialog>
    </div>
  );
}
