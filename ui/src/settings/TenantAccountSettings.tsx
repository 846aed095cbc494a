// The Tenant Account tab: the organisation's name, address and USPS Mailer ID, edited in two
// dialogs. Each save answers the updated tenant, which replaces the store's tenant; saved
// details also refresh the user's list of organisations that the user menu shows.
import { useQueryClient } from '@tanstack/react-query';
import { MailIcon, UserIcon } from 'lucide-react';
import { useState, type ReactNode } from 'react';
import { Badge } from '@/components/ui/badge';
import { Button } from '@/components/ui/button';
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from '@/components/ui/card';
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from '@/components/ui/dialog';
import { Input } from '@/components/ui/input';
import { Label } from '@/components/ui/label';
import { useCommands } from '@/lib/CommandsContext';
import { errorText } from '@/lib/errors';
import { queryKeys } from '@/lib/queryKeys';
import { useAppStore } from '@/store/appStore';
import type { Tenant } from '@/types/records';
import { FormError, SaveFooter, TextField, useFieldText } from './formDialog';
import { TabHeading } from './parts';

const POSTALPRO_MAILER_ID = 'https://postalpro.usps.com/mailing/mailer-id';

// Digits only, at most nine of them.
export const mailerIdInput = (text: string) => text.replace(/\D/g, '').slice(0, 9);

function Shown({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="min-w-0 space-y-1">
      <div className="text-sm text-muted-foreground">{label}</div>
      <div className="font-medium [overflow-wrap:anywhere]">{children}</div>
    </div>
  );
}

function useTenantForms(tenant: Tenant | null) {
  const commands = useCommands();
  const queryClient = useQueryClient();
  const setTenant = useAppStore((s) => s.setTenant);
  const [orgName, setOrgName] = useFieldText(tenant?.name ?? '');
  const [orgAddress, setOrgAddress] = useFieldText(tenant?.address ?? '');
  const [mailerId, setMailerId] = useFieldText(tenant?.usps_mailer_id ?? '');
  const [editOrgOpen, setEditOrgOpen] = useState(false);
  const [mailerOpen, setMailerOpen] = useState(false);
  const [savingOrg, setSavingOrg] = useState(false);
  const [savingMailer, setSavingMailer] = useState(false);
  const [orgError, setOrgError] = useState<string | null>(null);
  const [mailerError, setMailerError] = useState<string | null>(null);

  const saveOrg = async () => {
    setSavingOrg(true);
    setOrgError(null);
    try {
      const address = orgAddress.trim();
      setTenant(await commands.updateTenantDetails(orgName.trim(), address === '' ? null : address));
      // The user menu's organisation list shows the new name.
      void queryClient.invalidateQueries({ queryKey: queryKeys.userTenants });
      setEditOrgOpen(false);
    } catch (error) {
      setOrgError(errorText(error));
    } finally {
      setSavingOrg(false);
    }
  };

  const saveMailer = async () => {
    setSavingMailer(true);
    setMailerError(null);
    const value = mailerId.trim();
    try {
      if (value !== '' && value.length !== 6 && value.length !== 9) {
        setMailerError('USPS Mailer ID must be 6 or 9 digits');
        return;
      }
      setTenant(await commands.updateTenantMailerId(value === '' ? null : value));
      setMailerOpen(false);
    } catch (error) {
      setMailerError(errorText(error));
    } finally {
      setSavingMailer(false);
    }
  };

  return {
    orgName,
    setOrgName,
    orgAddress,
    setOrgAddress,
    mailerId,
    setMailerId: (text: string) => setMailerId(mailerIdInput(text)),
    editOrgOpen,
    setEditOrgOpen,
    mailerOpen,
    setMailerOpen,
    savingOrg,
    savingMailer,
    orgError,
    mailerError,
    saveOrg,
    saveMailer,
  };
}

export function TenantAccountSettings({ tenant }: { tenant: Tenant | null }) {
  const f = useTenantForms(tenant);
  const mid = tenant?.usps_mailer_id ?? null;
  return (
    <div className="max-w-2xl space-y-6">
      <TabHeading title="Tenant Account" description="Manage your organization's account and settings" />

      <Card>
        <CardHeader>
          <CardTitle>Organization</CardTitle>
          <CardDescription>Your company information</CardDescription>
        </CardHeader>
        <CardContent className="space-y-4">
          <div className="grid grid-cols-[minmax(0,1fr)_minmax(0,1fr)] gap-4">
            <Shown label="Company Name">{tenant?.name ?? 'Demo Company'}</Shown>
            <Shown label="Address">{tenant?.address || 'Not set'}</Shown>
          </div>
          <Button variant="outline" onClick={() => f.setEditOrgOpen(true)}>
            Edit Organization
          </Button>
        </CardContent>
      </Card>

      <Dialog open={f.editOrgOpen} onOpenChange={f.setEditOrgOpen}>
        <DialogContent>
          <DialogHeader>
            <DialogTitle>Edit Organization</DialogTitle>
            <DialogDescription>Update your company information</DialogDescription>
          </DialogHeader>
          <div className="space-y-4">
            <TextField id="org-name" label="Company Name" placeholder="Enter company name" value={f.orgName} onChange={f.setOrgName} />
            <TextField
              id="org-address"
              label="Address (optional)"
              placeholder="Enter company address"
              value={f.orgAddress}
              onChange={f.setOrgAddress}
            />
            <FormError text={f.orgError} />
          </div>
          <SaveFooter
            saving={f.savingOrg}
            disabled={f.orgName.trim() === ''}
            label="Save Changes"
            onCancel={() => f.setEditOrgOpen(false)}
            onSave={() => void f.saveOrg()}
          />
        </DialogContent>
      </Dialog>

      <Card>
        <CardHeader>
          <CardTitle className="flex items-center gap-2">
            <MailIcon className="size-4" />
            USPS Mailing Settings
          </CardTitle>
          <CardDescription>Configure settings for USPS presorted mail exports</CardDescription>
        </CardHeader>
        <CardContent className="space-y-4">
          <div className="grid grid-cols-2 gap-4">
            <Shown label="USPS Mailer ID">
              {mid ? (
                <span className="font-mono" data-testid="mailer-id">
                  {mid}
                </span>
              ) : (
                <span className="italic text-muted-foreground" data-testid="mailer-id">
                  Not configured
                </span>
              )}
            </Shown>
            <Shown label="IMB Barcodes">
              {mid ? <Badge variant="active">Enabled</Badge> : <Badge variant="secondary">Disabled</Badge>}
            </Shown>
          </div>
          <p className="text-sm text-muted-foreground">
            A USPS Mailer ID is required to generate Intelligent Mail Barcodes (IMB) for presorted mail exports. You can
            obtain a Mailer ID by registering at{' '}
            <a href={POSTALPRO_MAILER_ID} target="_blank" rel="noreferrer" className="text-primary underline">
              USPS PostalPro
            </a>
            .
          </p>
          <Button variant="outline" onClick={() => f.setMailerOpen(true)}>
            {mid ? 'Edit Mailer ID' : 'Add Mailer ID'}
          </Button>
        </CardContent>
      </Card>

      <Dialog open={f.mailerOpen} onOpenChange={f.setMailerOpen}>
        <DialogContent>
          <DialogHeader>
            <DialogTitle>USPS Mailer ID</DialogTitle>
            <DialogDescription>
              Enter your USPS Mailer ID (MID) to enable Intelligent Mail Barcode generation in presorted exports.
            </DialogDescription>
          </DialogHeader>
          <div className="space-y-2">
            <Label htmlFor="mailer-id">Mailer ID (6 or 9 digits)</Label>
            <Input
              id="mailer-id"
              className="font-mono"
              inputMode="numeric"
              maxLength={9}
              placeholder="e.g., 123456 or 123456789"
              value={f.mailerId}
              onChange={(e) => f.setMailerId(e.target.value)}
            />
            <p className="text-xs text-muted-foreground">
              6-digit MIDs are typically for high-volume mailers. 9-digit MIDs are more common.
            </p>
            <FormError text={f.mailerError} />
          </div>
          <SaveFooter saving={f.savingMailer} label="Save" onCancel={() => f.setMailerOpen(false)} onSave={() => void f.saveMailer()} />
        </DialogContent>
      </Dialog>

      <Card>
        <CardHeader>
          <CardTitle>Team Members</CardTitle>
          <CardDescription>Manage users in your organization</CardDescription>
        </CardHeader>
        <CardContent className="flex flex-col items-center py-6 text-muted-foreground">
          <UserIcon className="mb-2 size-8 opacity-40" />
          <p className="text-sm">Team management coming soon</p>
        </CardContent>
      </Card>

      <Card className="border-red-300 dark:border-red-900">
        <CardHeader>
          <CardTitle className="text-destructive">Danger Zone</CardTitle>
          <CardDescription>Irreversible actions for your organization</CardDescription>
        </CardHeader>
        <CardContent className="flex items-center justify-between gap-4">
          <div>
            <div className="text-sm font-medium">Clear All Claimed Leads</div>
            <div className="text-sm text-muted-foreground">Remove all claimed lead history</div>
          </div>
          {/* No back-end operation clears an organisation's claims yet. */}
          <Button variant="destructive" size="sm" disabled>
            Clear History
          </Button>
        </CardContent>
      </Card>
    </div>
  );
}
