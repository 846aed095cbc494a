// The "Invitations" tab: places an invitation into any tenant on behalf of that organisation;
// the back end's refusal is shown as it comes.
import { MailIcon, SendIcon } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { Button } from '@/components/ui/button';
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from '@/components/ui/card';
import { Input } from '@/components/ui/input';
import { Label } from '@/components/ui/label';
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from '@/components/ui/select';
import { useCommands } from '@/lib/CommandsContext';
import { errorText } from '@/lib/errors';
import { MessageBox, Spinner, type Message } from '@/settings/parts';
import { RoleSelect } from './DevUsersTab';
import type { AdminTenantSummary } from './types';

const ROLE_HINTS: Record<string, string> = {
  member: 'Members can view and claim leads.',
  admin: 'Admins can manage team members and organization settings.',
};

export function DevInvitationsTab() {
  const commands = useCommands();
  const [tenants, setTenants] = useState<AdminTenantSummary[]>([]);
  const [loadingTenants, setLoadingTenants] = useState(true);
  const [tenantId, setTenantId] = useState('');
  const [email, setEmail] = useState('');
  const [role, setRole] = useState('member');
  const [sending, setSending] = useState(false);
  const [message, setMessage] = useState<Message | null>(null);
  // The button is disabled while it sends; the focus then goes to the e-mail field.
  const emailField = useRef<HTMLInputElement>(null);

  useEffect(() => {
    commands
      .devListTenants(1000, 0)
      .then(
        (list) => setTenants(list.tenants),
        (error) => console.error('Failed to load tenants:', error),
      )
      .finally(() => setLoadingTenants(false));
  }, [commands]);

  const label = (t: AdminTenantSummary) => `${t.name} (${t.user_count} users)`;
  const chosen = tenants.find((t) => t.id === tenantId);

  const send = async () => {
    setSending(true);
    setMessage(null);
    try {
      const result = await commands.devSendInvitation(tenantId, email.trim(), role);
      setMessage({ success: true, text: `Invitation sent to ${result.invitation.email} for ${result.tenant_name}` });
      setEmail('');
    } catch (error) {
      setMessage({ success: false, text: errorText(error) });
    } finally {
      setSending(false);
      emailField.current?.focus();
    }
  };

  return (
    <div className="grid gap-6 lg:grid-cols-2">
      <Card>
        <CardHeader>
          <CardTitle className="flex items-center gap-2">
            <SendIcon className="size-4" /> Send Invitation
          </CardTitle>
          <CardDescription>
            Send an invitation to join a tenant on behalf of that organization. The invitation will be created and the user
            will see it when they log in.
          </CardDescription>
        </CardHeader>
        <CardContent className="space-y-4">
          <div className="space-y-2">
            <Label htmlFor="dev-invite-tenant">Select Tenant</Label>
            <Select value={tenantId} onValueChange={setTenantId} disabled={loadingTenants}>
              <SelectTrigger id="dev-invite-tenant" className="w-full" title={chosen && label(chosen)}>
                <SelectValue placeholder={loadingTenants ? 'Loading tenants...' : 'Select a tenant'} />
              </SelectTrigger>
              <SelectContent>
                {tenants.map((t) => (
                  <SelectItem key={t.id} value={t.id}>
                    {label(t)}
                  </SelectItem>
                ))}
              </SelectContent>
            </Select>
          </div>
          <div className="space-y-2">
            <Label htmlFor="dev-invite-email">Email Address</Label>
            <Input ref={emailField} id="dev-invite-email" type="email" placeholder="user@example.com" value={email} onChange={(e) => setEmail(e.target.value)} />
          </div>
          <div className="space-y-2">
            <Label htmlFor="dev-invite-role">Role</Label>
            <RoleSelect id="dev-invite-role" value={role} onChange={setRole} />
            <p className="text-xs text-muted-foreground">{ROLE_HINTS[role]}</p>
          </div>
          <MessageBox message={message} />
          <Button className="w-full" disabled={tenantId === '' || email.trim() === ''} busy={sending} onClick={send}>
            {sending ? <Spinner /> : <MailIcon />}
            {sending ? 'Sending...' : 'Send Invitation'}
          </Button>
        </CardContent>
      </Card>
      <Card>
        <CardHeader>
          <CardTitle>How It Works</CardTitle>
        </CardHeader>
        <CardContent className="space-y-2 text-sm text-muted-foreground">
          <p>• The invitation will be created in the database with a 7-day expiration.</p>
          <p>• When the invited user logs in, they will see a notification banner.</p>
          <p>• They can accept or decline the invitation from their Settings → User Account.</p>
          <p>• No email is sent - the user must log in to see the pending invitation.</p>
        </CardContent>
      </Card>
    </div>
  );
}
