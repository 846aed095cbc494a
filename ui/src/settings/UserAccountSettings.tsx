// The User Account tab: answers the store's pending invitations and edits the signed-in
// user's first and last name. Answered invitations leave the store; a saved profile replaces
// the store's user.
import { Building2Icon, CheckCircle2Icon, MailOpenIcon, XCircleIcon } from 'lucide-react';
import { useRef, useState } from 'react';
import { Badge } from '@/components/ui/badge';
import { Button } from '@/components/ui/button';
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from '@/components/ui/card';
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from '@/components/ui/dialog';
import { useCommands } from '@/lib/CommandsContext';
import { errorText } from '@/lib/errors';
import { useFocusHandOn } from '@/lib/focusHandOn';
import { formatDate } from '@/lib/format';
import { useAppStore } from '@/store/appStore';
import type { InvitationWithDetails, User } from '@/types/records';
import { FormError, SaveFooter, TextField, useFieldText } from './formDialog';
import { Spinner, TabHeading } from './parts';

const capitalized = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);
const initials = (first: string | null | undefined, last: string | null | undefined) =>
  `${(first ?? '').charAt(0)}${(last ?? '').charAt(0)}`.toUpperCase();

function PendingInvitations() {
  const commands = useCommands();
  const invites = useAppStore((s) => s.pendingInvites);
  const removePendingInvite = useAppStore((s) => s.removePendingInvite);
  // Invitations whose answer is running; each row waits only for its own.
  const [busy, setBusy] = useState<ReadonlySet<string>>(new Set());
  const mark = (id: string, on: boolean) =>
    setBusy((prev) => {
      const next = new Set(prev);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });

  const answer = async (invite: InvitationWithDetails, accept: boolean) => {
    mark(invite.id, true);
    try {
      await (accept ? commands.acceptOrgInvitation(invite.id) : commands.declineOrgInvitation(invite.id));
      removePendingInvite(invite.id);
    } catch (error) {
      console.error(accept ? 'Failed to accept invitation:' : 'Failed to decline invitation:', errorText(error));
    } finally {
      mark(invite.id, false);
    }
  };

  if (invites.length === 0) return null;
  return (
    <Card className="border-blue-200 bg-blue-50/50 dark:border-blue-900 dark:bg-blue-950/20">
      <CardHeader>
        <CardTitle className="flex items-center gap-2">
          <MailOpenIcon className="size-4 text-link" />
          Pending Invitations
        </CardTitle>
        <CardDescription>You've been invited to join other organizations</CardDescription>
      </CardHeader>
      <CardContent className="space-y-3">
        {invites.map((invite) => {
          const running = busy.has(invite.id);
          return (
            <div key={invite.id} className="flex items-center justify-between gap-4 rounded-lg border bg-background p-3" data-testid="invitation-row">
              <div className="flex min-w-0 items-start gap-3">
                <Building2Icon className="mt-0.5 size-4 shrink-0 text-muted-foreground" />
                <div className="min-w-0">
                  <div className="flex items-center gap-2">
                    <span className="min-w-0 truncate font-medium" title={invite.tenant_name}>
                      {invite.tenant_name}
                    </span>
                    <Badge variant="secondary">{capitalized(invite.role)}</Badge>
                  </div>
                  <div className="text-sm text-muted-foreground [overflow-wrap:anywhere]">
                    Invited by {invite.inviter_name ?? ''} · {formatDate(invite.created_at)}
                  </div>
                  <div className="text-xs text-muted-foreground">Expires {formatDate(invite.expires_at)}</div>
                </div>
              </div>
              <div className="flex shrink-0 gap-2">
                <Button variant="outline" size="sm" aria-label="Decline" busy={running} onClick={() => void answer(invite, false)}>
                  {running ? <Spinner /> : <><XCircleIcon />Decline</>}
                </Button>
                <Button size="sm" aria-label="Accept" busy={running} onClick={() => void answer(invite, true)}>
                  {running ? <Spinner /> : <><CheckCircle2Icon />Accept</>}
                </Button>
              </div>
            </div>
          );
        })}
      </CardContent>
    </Card>
  );
}

function ProfileCard({ user }: { user: User | null }) {
  const commands = useCommands();
  const setUser = useAppStore((s) => s.setUser);
  const [open, setOpen] = useState(false);
  const [firstName, setFirstName] = useFieldText(user?.first_name ?? '');
  const [lastName, setLastName] = useFieldText(user?.last_name ?? '');
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const save = async () => {
    setSaving(true);
    setError(null);
    try {
      setUser(await commands.updateUserProfile(firstName.trim(), lastName.trim()));
      setOpen(false);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const name = user ? `${user.first_name ?? ''} ${user.last_name ?? ''}` : 'Demo User';
  const email = user?.email ?? 'demo@example.com';
  return (
    <Card>
      <CardHeader>
        <CardTitle>Profile</CardTitle>
        <CardDescription>Your personal information</CardDescription>
      </CardHeader>
      <CardContent className="space-y-4">
        <div className="flex items-center gap-4">
          <div className="flex size-16 shrink-0 items-center justify-center rounded-full bg-primary text-xl font-semibold text-primary-foreground">
            {user ? initials(user.first_name, user.last_name) : 'DU'}
          </div>
          <div className="min-w-0 space-y-1">
            <div className="truncate text-lg font-medium" data-testid="profile-name" title={name}>
              {name}
            </div>
            <div className="truncate text-sm text-muted-foreground" title={email}>
              {email}
            </div>
            <Badge variant="secondary">{capitalized(user?.role ?? 'admin')}</Badge>
          </div>
        </div>
        <Button variant="outline" onClick={() => setOpen(true)}>
          Edit Profile
        </Button>
      </CardContent>
      <Dialog open={open} onOpenChange={setOpen}>
        <DialogContent>
          <DialogHeader>
            <DialogTitle>Edit Profile</DialogTitle>
            <DialogDescription>Update your personal information</DialogDescription>
          </DialogHeader>
          <div className="space-y-4">
            <TextField
              id="profile-first-name"
              label="First Name"
              placeholder="Enter your first name"
              value={firstName}
              onChange={setFirstName}
            />
            <TextField id="profile-last-name" label="Last Name" placeholder="Enter your last name" value={lastName} onChange={setLastName} />
            <FormError text={error} />
          </div>
          <SaveFooter
            saving={saving}
            disabled={firstName.trim() === '' || lastName.trim() === ''}
            label="Save Changes"
            onCancel={() => setOpen(false)}
            onSave={() => void save()}
          />
        </DialogContent>
      </Dialog>
    </Card>
  );
}

export function UserAccountSettings({ user }: { user: User | null }) {
  // An answered invitation leaves with its buttons; the tab then holds the focus.
  const tab = useRef<HTMLDivElement>(null);
  useFocusHandOn(() => tab.current);
  return (
    <div ref={tab} role="group" aria-label="User Account" tabIndex={-1} className="max-w-2xl space-y-6 outline-none">
      <TabHeading title="User Account" description="Manage your personal account settings" />
      <PendingInvitations />
      <ProfileCard user={user} />
      <Card>
        <CardHeader>
          <CardTitle>Security</CardTitle>
          <CardDescription>Manage your account security</CardDescription>
        </CardHeader>
        <CardContent className="space-y-4">
          <div className="flex items-center justify-between">
            <div>
              <div className="text-sm font-medium">Password</div>
              <div className="text-sm text-muted-foreground">Last changed: Never</div>
            </div>
            <Button variant="outline" size="sm" disabled>
              Change Password
            </Button>
          </div>
          <div className="flex items-center justify-between">
            <div>
              <div className="text-sm font-medium">Two-Factor Authentication</div>
              <div className="text-sm text-muted-foreground">Add an extra layer of security</div>
            </div>
            <Badge variant="secondary">Coming Soon</Badge>
          </div>
        </CardContent>
      </Card>
      <Card>
        <CardHeader>
          <CardTitle>Notifications</CardTitle>
          <CardDescription>How you receive updates</CardDescription>
        </CardHeader>
        <CardContent>
          <p className="text-center text-sm text-muted-foreground">Notification preferences coming soon</p>
        </CardContent>
      </Card>
    </div>
  );
}
