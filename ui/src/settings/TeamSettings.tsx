// The Team tab: invite people by e-mail and role, cancel pending invitations and list the
// organisation's members. Data lives in the tab's own state and is reloaded after each change;
// a reload keeps the tab on screen. After sending, the focus is in the e-mail field; after a
// cancel, in the invitations list (the field once none is left).
import { AlertCircleIcon, CheckCircle2Icon, ClockIcon, MailIcon, ShieldIcon, Trash2Icon, UserPlusIcon, UsersIcon } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { Badge, type BadgeVariant } from '@/components/ui/badge';
import { Button } from '@/components/ui/button';
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from '@/components/ui/card';
import { rowFocusRing } from '@/components/ui/focus-ring';
import { Input } from '@/components/ui/input';
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from '@/components/ui/select';
import { useCommands } from '@/lib/CommandsContext';
import { errorText } from '@/lib/errors';
import { formatDate, plural } from '@/lib/format';
import { cn } from '@/lib/utils';
import type { Invitation, User } from '@/types/records';
import { Spinner, TabHeading } from './parts';

const ROLE_BADGES: Record<string, BadgeVariant> = { admin: 'default', member: 'secondary', viewer: 'outline' };
export const roleBadge = (role: string): BadgeVariant => ROLE_BADGES[role] ?? 'outline';


function useTeam() {
  const commands = useCommands();
  const [members, setMembers] = useState<User[]>([]);
  const [invitations, setInvitations] = useState<Invitation[]>([]);
  const [loading, setLoading] = useState(true);
  const [inviteEmail, setInviteEmail] = useState('');
  const [inviteRole, setInviteRole] = useState('member');
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [success, setSuccess] = useState<string | null>(null);
  // Where the focus goes once a change's reload is drawn (the Send button is disabled and a
  // cancelled row's button gone by then).
  const emailField = useRef<HTMLInputElement>(null);
  const invitationList = useRef<HTMLDivElement>(null);
  const [focusAfter, setFocusAfter] = useState<'list' | 'field' | null>(null);

  // Only the first load shows the spinner in the tab's place; a reload keeps the fields.
  const load = useCallback(async () => {
    setError(null);
    try {
      const [m, i] = await Promise.all([commands.getTeamMembers(), commands.getPendingInvitations()]);
      setMembers(m);
      setInvitations(i);
    } catch (e) {
      setError(`Failed to load team data: ${errorText(e)}`);
    } finally {
      setLoading(false);
    }
  }, [commands]);

  useEffect(() => {
    void load();
  }, [load]);

  const invite = async () => {
    const typed = inviteEmail;
    if (typed.trim() === '' || sending) return;
    setSending(true);
    setError(null);
    setSuccess(null);
    try {
      await commands.sendInvitation(typed.trim(), inviteRole);
      setSuccess(`Invitation sent to ${typed}`);
      setInviteEmail('');
      await load();
    } catch (e) {
      setError(`Failed to send invitation: ${errorText(e)}`);
    } finally {
      setFocusAfter('field');
      setSending(false);
    }
  };

  const cancel = async (invitationId: string) => {
    try {
      await commands.cancelInvitation(invitationId);
      await load();
      setFocusAfter('list');
    } catch (e) {
      setError(`Failed to cancel invitation: ${errorText(e)}`);
    }
  };

  useEffect(() => {
    if (focusAfter === null) return;
    setFocusAfter(null);
    (focusAfter === 'list' && invitationList.current ? invitationList.current : emailField.current)?.focus();
  }, [focusAfter]);

  return { emailField, invitationList, members, invitations, loading, inviteEmail, setInviteEmail, inviteRole, setInviteRole, sending, error, success, invite, cancel };
}

const fullName = (user: User) => `${user.first_name ?? ''} ${user.last_name ?? ''}`;

function Avatar({ user }: { user: User }) {
  const [broken, setBroken] = useState(false);
  if (user.avatar_url && !broken)
    return <img src={user.avatar_url} alt={fullName(user)} className="size-10 shrink-0 rounded-full object-cover" onError={() => setBroken(true)} />;
  return (
    <div className="flex size-10 shrink-0 items-center justify-center rounded-full bg-muted text-sm font-medium" data-testid="member-initials">
      {`${(user.first_name ?? '').charAt(0)}${(user.last_name ?? '').charAt(0)}`}
    </div>
  );
}

export function TeamSettings() {
  const t = useTeam();
  if (t.loading)
    return (
      <div className="flex h-64 items-center justify-center" data-testid="team-loading">
        <Spinner className="size-6" />
      </div>
    );

  return (
    <div className="max-w-3xl space-y-6">
      <TabHeading title="Team" description="Manage your organization's team members and invitations" />
      {t.error && (
        <div role="alert" className="flex items-center gap-2 rounded-lg bg-red-50 p-3 text-sm text-red-800 dark:bg-red-950/40 dark:text-red-200">
          <AlertCircleIcon className="size-4 shrink-0" />
          <span className="min-w-0 [overflow-wrap:anywhere]">{t.error}</span>
        </div>
      )}
      {t.success && (
        <div role="status" className="flex items-center gap-2 rounded-lg bg-green-50 p-3 text-sm text-green-800 dark:bg-green-950/40 dark:text-green-200">
          <CheckCircle2Icon className="size-4 shrink-0" />
          <span className="min-w-0 [overflow-wrap:anywhere]">{t.success}</span>
        </div>
      )}

      <Card>
        <CardHeader>
          <CardTitle className="flex items-center gap-2">
            <UserPlusIcon className="size-4" />
            Invite Team Member
          </CardTitle>
          <CardDescription>Send an invitation to add a new member to your organization</CardDescription>
        </CardHeader>
        <CardContent className="space-y-3">
          <div className="flex gap-2">
            <Input
              ref={t.emailField}
              type="email"
              placeholder="Email address"
              value={t.inviteEmail}
              onChange={(e) => t.setInviteEmail(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') void t.invite();
              }}
            />
            <Select value={t.inviteRole} onValueChange={t.setInviteRole}>
              <SelectTrigger className="w-[120px]" aria-label="Role">
                <SelectValue />
              </SelectTrigger>
              <SelectContent>
                <SelectItem value="admin">Admin</SelectItem>
                <SelectItem value="member">Member</SelectItem>
                <SelectItem value="viewer">Viewer</SelectItem>
              </SelectContent>
            </Select>
            <Button
              aria-label="Send Invite"
              disabled={t.inviteEmail.trim() === ''}
              busy={t.sending}
              onClick={() => void t.invite()}
            >
              {t.sending ? (
                <Spinner />
              ) : (
                <>
                  <MailIcon />
                  Send Invite
                </>
              )}
            </Button>
          </div>
          <p className="text-xs text-muted-foreground">
            <strong>Admin:</strong> Full access to manage team and settings • <strong>Member:</strong> Can claim and export
            leads • <strong>Viewer:</strong> Read-only access
          </p>
        </CardContent>
      </Card>

      {t.invitations.length > 0 && (
        <Card>
          <CardHeader>
            <CardTitle className="flex items-center gap-2">
              <ClockIcon className="size-4" />
              Pending Invitations
            </CardTitle>
            <CardDescription>{plural(t.invitations.length, 'pending invitation')}</CardDescription>
          </CardHeader>
          <CardContent
            ref={t.invitationList}
            tabIndex={-1}
            role="group"
            aria-label="Pending invitations"
            className={cn('space-y-3', rowFocusRing)}
          >
            {t.invitations.map((inv) => (
              <div key={inv.id} className="flex items-center justify-between gap-4" data-testid="pending-invitation">
                <div className="flex min-w-0 items-center gap-3">
                  <div className="flex size-10 shrink-0 items-center justify-center rounded-full bg-amber-100 text-amber-700 dark:bg-amber-950 dark:text-amber-300">
                    <MailIcon className="size-4" />
                  </div>
                  <div className="min-w-0">
                    <div className="truncate font-medium" title={inv.email}>
                      {inv.email}
                    </div>
                    <div className="text-xs text-muted-foreground">Expires {formatDate(inv.expires_at)}</div>
                  </div>
                </div>
                <div className="flex shrink-0 items-center gap-2">
                  <Badge variant={roleBadge(inv.role)}>{inv.role}</Badge>
                  <Button variant="ghost" size="icon-sm" aria-label={`Cancel invitation of ${inv.email}`} onClick={() => void t.cancel(inv.id)}>
                    <Trash2Icon />
                  </Button>
                </div>
              </div>
            ))}
          </CardContent>
        </Card>
      )}

      <Card>
        <CardHeader>
          <CardTitle className="flex items-center gap-2">
            <UsersIcon className="size-4" />
            Team Members
          </CardTitle>
          <CardDescription>{plural(t.members.length, 'member')} in your organization</CardDescription>
        </CardHeader>
        <CardContent className="space-y-3">
          {t.members.map((m) => (
            <div key={m.id} className="flex items-center justify-between gap-4" data-testid="team-member">
              <div className="flex min-w-0 items-center gap-3">
                <Avatar user={m} />
                <div className="min-w-0">
                  <div className="truncate font-medium" title={fullName(m)}>
                    {fullName(m)}
                  </div>
                  <div className="truncate text-sm text-muted-foreground" title={m.email ?? undefined}>
                    {m.email}
                  </div>
                </div>
              </div>
              <Badge variant={roleBadge(m.role)}>
                {m.role === 'admin' && <ShieldIcon />}
                {m.role}
              </Badge>
            </div>
          ))}
        </CardContent>
      </Card>
    </div>
  );
}
