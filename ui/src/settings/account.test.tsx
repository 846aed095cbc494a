import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { appStore, useAppStore } from '@/store/appStore';
import { useUserTenants } from '@/shell/UserMenu';
import type { Invitation, InvitationWithDetails, Tenant, User, UserTenant } from '@/types/records';
import { Settings } from './Settings';
import { TeamSettings } from './TeamSettings';
import { TenantAccountSettings } from './TenantAccountSettings';
import { renderTab } from './testKit';
import { UserAccountSettings } from './UserAccountSettings';

const tenant: Tenant = { id: 't1', name: 'Lee & Partners', address: '1 Main St', usps_mailer_id: null };
const ann: User = { id: 'u1', email: 'ann@firm.example', first_name: 'Ann', last_name: 'Lee', role: 'admin' };

const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;
// A button whose work runs: it takes no press yet keeps the focus.
const busy = (el: HTMLElement) => el.getAttribute('aria-disabled') === 'true' && !(el as HTMLButtonElement).disabled;

function TenantTab() {
  return <TenantAccountSettings tenant={useAppStore((s) => s.tenant)} />;
}
// The organisation names as the user menu reads them.
function OrganisationList() {
  const tenants = useUserTenants().data;
  return tenants && <p data-testid="organisation-list">{tenants.map((t) => t.tenant_name).join(', ')}</p>;
}
function UserTab() {
  return <UserAccountSettings user={useAppStore((s) => s.user)} />;
}

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  appStore.setState({ user: ann, tenant, pendingInvites: [], settingsTab: null });
});
afterEach(() => vi.restoreAllMocks());

describe('Tenant Account', () => {
  const updateMailer = (args: Record<string, unknown>) => ({ ...appStore.getState().tenant!, usps_mailer_id: args.uspsMailerId });

  it('keeps only the first nine digits typed or pasted into the Mailer ID', async () => {
    const user = userEvent.setup({ delay: null });
    renderTab(<TenantTab />, {});
    await user.click(button('Add Mailer ID'));
    await user.type(field('Mailer ID (6 or 9 digits)'), '12-34 56');
    expect(field('Mailer ID (6 or 9 digits)').value).toBe('123456');
    fireEvent.change(field('Mailer ID (6 or 9 digits)'), { target: { value: '123456789012' } });
    expect(field('Mailer ID (6 or 9 digits)').value).toBe('123456789');
  });

  it.each(['12345', '1234567', '12345678'])('refuses %s without calling the back end', async (typed) => {
    const user = userEvent.setup({ delay: null });
    const { count } = renderTab(<TenantTab />, { update_tenant_mailer_id: updateMailer });
    await user.click(button('Add Mailer ID'));
    await user.type(field('Mailer ID (6 or 9 digits)'), typed);
    await user.click(button('Save'));
    expect(screen.getByRole('alert').textContent).toBe('USPS Mailer ID must be 6 or 9 digits');
    expect(count('update_tenant_mailer_id')).toBe(0);
    expect(button('Save').disabled).toBe(false);
  });

  it('saves a nine-digit Mailer ID and clears it with an empty field', async () => {
    const user = userEvent.setup({ delay: null });
    const { argsOf } = renderTab(<TenantTab />, { update_tenant_mailer_id: updateMailer });
    await user.click(button('Add Mailer ID'));
    await user.type(field('Mailer ID (6 or 9 digits)'), '123456789');
    await user.click(button('Save'));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(screen.getByTestId('mailer-id').textContent).toBe('123456789');
    expect(screen.getByTestId('mailer-id').className).toContain('font-mono');
    expect(screen.getByText('Enabled')).toBeTruthy();

    await user.click(button('Edit Mailer ID'));
    await user.clear(field('Mailer ID (6 or 9 digits)'));
    await user.click(button('Save'));
    await screen.findByRole('button', { name: 'Add Mailer ID' });
    expect(screen.getByTestId('mailer-id').textContent).toBe('Not configured');
    expect(screen.getByText('Disabled')).toBeTruthy();
    expect(argsOf('update_tenant_mailer_id')).toEqual([{ uspsMailerId: '123456789' }, { uspsMailerId: null }]);
  });

  it('sends trimmed details with a blank address as null, and shows back-end refusals in the dialog', async () => {
    const user = userEvent.setup({ delay: null });
    let refuse = true;
    const { argsOf } = renderTab(<TenantTab />, {
      update_tenant_details: (args) => {
        if (refuse) throw 'Only admins can update organization details';
        return { ...tenant, name: args.name, address: args.address };
      },
    });
    await user.click(button('Edit Organization'));
    await user.clear(field('Company Name'));
    await user.type(field('Company Name'), '   ');
    expect(button('Save Changes').disabled).toBe(true);
    await user.type(field('Company Name'), ' Lee LLP ');
    await user.clear(field('Address (optional)'));
    await user.type(field('Address (optional)'), '  ');
    await user.click(button('Save Changes'));
    expect((await screen.findByRole('alert')).textContent).toBe('Only admins can update organization details');
    expect(appStore.getState().tenant).toBe(tenant);

    // Cancel keeps what was typed.
    await user.click(button('Cancel'));
    await user.click(button('Edit Organization'));
    expect(field('Company Name').value).toBe('    Lee LLP ');
    refuse = false;
    await user.click(button('Save Changes'));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(argsOf('update_tenant_details').at(-1)).toEqual({ name: 'Lee LLP', address: null });
    expect(appStore.getState().tenant?.name).toBe('Lee LLP');
    expect(screen.getByText('Not set')).toBeTruthy();
  });

  it("shows a saved name in the user menu's organisation list without a reload", async () => {
    const user = userEvent.setup({ delay: null });
    // The back end's row: the list answers the name last saved.
    let saved = tenant.name;
    const membership = (): UserTenant => ({
      id: 'ut1',
      user_id: ann.id,
      tenant_id: tenant.id,
      tenant_name: saved,
      role: 'admin',
      is_primary: true,
      joined_at: '2026-01-01T00:00:00Z',
    });
    renderTab(
      <>
        <TenantTab />
        <OrganisationList />
      </>,
      {
        get_user_tenants: () => [membership()],
        update_tenant_details: (args) => {
          saved = String(args.name);
          return { ...tenant, name: args.name, address: args.address };
        },
      },
    );
    const list = await screen.findByTestId('organisation-list');
    expect(list.textContent).toBe('Lee & Partners');
    await user.click(button('Edit Organization'));
    await user.clear(field('Company Name'));
    await user.type(field('Company Name'), 'Lee Global');
    await user.click(button('Save Changes'));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    await waitFor(() => expect(list.textContent).toBe('Lee Global'));
  });
});

describe('User Account', () => {
  const invite = (id: string, tenant_name: string): InvitationWithDetails => ({
    id,
    tenant_name,
    role: 'member',
    inviter_name: 'Bo Ray',
    created_at: '2025-03-04T12:00:00+00:00',
    expires_at: '2025-03-11T12:00:00+00:00',
  });

  it('shows no invitation card without pending invitations', () => {
    renderTab(<UserTab />, {});
    expect(screen.queryByText('Pending Invitations')).toBeNull();
    expect(screen.getByTestId('profile-name').textContent).toBe('Ann Lee');
  });

  it('makes only the answered row busy while it runs, and keeps a row whose answer failed', async () => {
    const user = userEvent.setup({ delay: null });
    appStore.setState({ pendingInvites: [invite('i1', 'Alpha Law'), invite('i2', 'Beta Law')] });
    let release = () => {};
    const { argsOf } = renderTab(<UserTab />, {
      accept_org_invitation: () => new Promise((resolve) => (release = () => resolve(true))),
      decline_org_invitation: () => {
        throw 'This invitation is not for you';
      },
    });
    const [alpha, beta] = screen.getAllByTestId('invitation-row').map((r) => within(r));
    expect(alpha.getByText('Invited by Bo Ray · Mar 4, 2025')).toBeTruthy();
    await user.click(alpha.getByRole('button', { name: 'Accept' }));
    expect(busy(alpha.getByRole('button', { name: 'Decline' }))).toBe(true);
    expect(busy(beta.getByRole('button', { name: 'Decline' }))).toBe(false);

    await user.click(beta.getByRole('button', { name: 'Decline' }));
    expect(console.error).toHaveBeenCalledWith('Failed to decline invitation:', 'This invitation is not for you');
    // The row comes back once the failed answer's render has run.
    await waitFor(() => expect(busy(beta.getByRole('button', { name: 'Decline' }))).toBe(false));

    release();
    await waitFor(() => expect(screen.getAllByTestId('invitation-row')).toHaveLength(1));
    expect(screen.getByText('Beta Law')).toBeTruthy();
    expect(appStore.getState().pendingInvites.map((i) => i.id)).toEqual(['i2']);
    expect(argsOf('accept_org_invitation')).toEqual([{ invitationId: 'i1' }]);
  });

  // Accept pressed with Enter keeps the focus while its answer runs and ignores a second Enter;
  // once the invitation leaves with its row the tab holds the focus, after a refusal Accept does.
  const answers: { name: string; answer: 'accepted' | 'refused'; focus: () => HTMLElement; rows: number }[] = [
    { name: 'an accepted invitation', answer: 'accepted', focus: () => screen.getByRole('group', { name: 'User Account' }), rows: 1 },
    { name: 'a refused acceptance', answer: 'refused', focus: () => screen.getAllByRole('button', { name: 'Accept' })[0], rows: 2 },
  ];
  for (const c of answers) {
    it(`keeps the keyboard focus through Accept for ${c.name}`, async () => {
      const user = userEvent.setup({ delay: null });
      appStore.setState({ pendingInvites: [invite('i1', 'Alpha Law'), invite('i2', 'Beta Law')] });
      let release = () => {};
      const { argsOf } = renderTab(<UserTab />, {
        accept_org_invitation: () =>
          new Promise((resolve, reject) => (release = () => (c.answer === 'accepted' ? resolve(true) : reject('Invitation has expired')))),
      });
      const accept = within(screen.getAllByTestId('invitation-row')[0]).getByRole('button', { name: 'Accept' });
      accept.focus();
      await user.keyboard('{Enter}');
      expect(document.activeElement).toBe(accept);
      expect(busy(accept)).toBe(true);
      await user.keyboard('{Enter}');
      release();
      await waitFor(() => expect(screen.getAllByTestId('invitation-row')).toHaveLength(c.rows));
      await waitFor(() => expect(document.activeElement).toBe(c.focus()));
      expect(argsOf('accept_org_invitation')).toEqual([{ invitationId: 'i1' }]);
    });
  }

  it('saves trimmed names into the store and shows refusals in the dialog', async () => {
    const user = userEvent.setup({ delay: null });
    let refuse = true;
    const { argsOf } = renderTab(<UserTab />, {
      update_user_profile: (args) => {
        if (refuse) throw 'Name cannot exceed 100 characters';
        return { ...ann, first_name: args.firstName, last_name: args.lastName };
      },
    });
    await user.click(button('Edit Profile'));
    await user.clear(field('Last Name'));
    await user.type(field('Last Name'), '  ');
    expect(button('Save Changes').disabled).toBe(true);
    await user.type(field('Last Name'), 'Lee-Park ');
    await user.clear(field('First Name'));
    await user.type(field('First Name'), '  Ann Marie');
    await user.click(button('Save Changes'));
    expect((await screen.findByRole('alert')).textContent).toBe('Name cannot exceed 100 characters');
    refuse = false;
    await user.click(button('Save Changes'));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(argsOf('update_user_profile').at(-1)).toEqual({ firstName: 'Ann Marie', lastName: 'Lee-Park' });
    expect(screen.getByTestId('profile-name').textContent).toBe('Ann Marie Lee-Park');
    expect(appStore.getState().user?.last_name).toBe('Lee-Park');
  });
});

describe('a session renewal while a dialog is half-typed', () => {
  it.each([
    ['Edit Organization', 'Company Name', ' LLP', () => ({ tenant: { ...tenant } }), () => ({ tenant: { ...tenant, name: 'Renamed' } }), 'Renamed'],
    ['Add Mailer ID', 'Mailer ID (6 or 9 digits)', '1234', () => ({ tenant: { ...tenant } }), () => ({ tenant: { ...tenant, usps_mailer_id: '654321' } }), '654321'],
    ['Edit Profile', 'First Name', 'ie', () => ({ user: { ...ann } }), () => ({ user: { ...ann, first_name: 'Annabel' } }), 'Annabel'],
  ])('%s keeps the typed text for equal values and resets when they change', async (opener, label, typed, renewed, changed, reset) => {
    const user = userEvent.setup({ delay: null });
    renderTab(opener === 'Edit Profile' ? <UserTab /> : <TenantTab />, {});
    await user.click(button(opener));
    const before = field(label).value;
    await user.type(field(label), typed);
    act(() => appStore.setState(renewed()));
    expect(field(label).value).toBe(before + typed);
    act(() => appStore.setState(changed()));
    expect(field(label).value).toBe(reset);
  });
});

describe('Team', () => {
  const bo: User = { id: 'u2', email: 'bo@firm.example', first_name: 'Bo', last_name: 'Ray', role: 'auditor', avatar_url: 'data:image/png;base64,AA==' };
  const pending = (email: string, role = 'member'): Invitation => ({ id: `i-${email}`, email, role, expires_at: '2024-03-04T12:00:00+00:00' });

  it('lists members with role badges and avatars, and pending invitations with their expiry', async () => {
    renderTab(<TeamSettings />, { get_team_members: () => [ann, bo], get_pending_invitations: () => [pending('cy@firm.example')] });
    await screen.findByText('2 members in your organization');
    expect(screen.getByText('1 pending invitation')).toBeTruthy();
    expect(screen.getByText('Expires Mar 4, 2024')).toBeTruthy();
    const [annRow, boRow] = screen.getAllByTestId('team-member').map((r) => within(r));
    expect(annRow.getByText('admin').getAttribute('data-variant')).toBe('default');
    expect(annRow.getByTestId('member-initials').textContent).toBe('AL');
    expect(boRow.getByText('auditor').getAttribute('data-variant')).toBe('outline');
    expect(boRow.getByRole('img', { name: 'Bo Ray' })).toBeTruthy();
  });

  it('shows a failed load with an empty member card and no pending card', async () => {
    renderTab(<TeamSettings />, { get_team_members: () => [ann], get_pending_invitations: () => Promise.reject('Not authenticated') });
    expect((await screen.findByRole('alert')).textContent).toBe('Failed to load team data: Not authenticated');
    expect(screen.getByText('0 members in your organization')).toBeTruthy();
    expect(screen.queryByText('Pending Invitations')).toBeNull();
  });

  it('sends the trimmed e-mail with the chosen role, then reloads and keeps the role', async () => {
    const user = userEvent.setup({ delay: null });
    const invited: Invitation[] = [];
    const { argsOf } = renderTab(<TeamSettings />, {
      get_team_members: () => [ann],
      get_pending_invitations: () => [...invited],
      send_invitation: (args) => {
        invited.push(pending(String(args.email), String(args.role)));
        return invited.at(-1);
      },
    });
    const email = (await screen.findByPlaceholderText('Email address')) as HTMLInputElement;
    await user.type(email, '   {Enter}');
    expect(button('Send Invite').disabled).toBe(true);
    expect(argsOf('send_invitation')).toEqual([]);

    await user.click(screen.getByRole('combobox', { name: 'Role' }));
    await user.click(await screen.findByRole('option', { name: 'Viewer' }));
    await user.type(email, 'cy@firm.example {Enter}');
    // An e-mail box's value carries no surrounding blanks, so the text matches what was sent.
    expect((await screen.findByRole('status')).textContent).toBe('Invitation sent to cy@firm.example');
    expect(argsOf('send_invitation')).toEqual([{ email: 'cy@firm.example', role: 'viewer' }]);
    const row = within(await screen.findByTestId('pending-invitation'));
    expect(row.getByText('viewer').getAttribute('data-variant')).toBe('outline');
    expect((screen.getByPlaceholderText('Email address') as HTMLInputElement).value).toBe('');
    expect(screen.getByRole('combobox', { name: 'Role' }).textContent).toBe('Viewer');
  });

  it.each([
    { how: 'Enter in the e-mail field', pending: [], act: 'enter', focus: 'Email address', left: 1 },
    { how: 'the Send Invite button', pending: [], act: 'click', focus: 'Email address', left: 1 },
    { how: 'a failed send', pending: [], act: 'refused', focus: 'Email address', left: 0 },
    { how: 'cancelling one of two', pending: ['cy@firm.example', 'di@firm.example'], act: 'cancel', focus: 'Pending invitations', left: 1 },
    { how: 'cancelling the last', pending: ['cy@firm.example'], act: 'cancel', focus: 'Email address', left: 0 },
  ])('keeps the focus in the tab after $how', async ({ pending: emails, act: action, focus, left }) => {
    const user = userEvent.setup({ delay: null });
    let invited = emails.map((e) => pending(e));
    renderTab(<TeamSettings />, {
      get_team_members: () => [ann],
      // A reload that takes a moment, as over the real connection.
      get_pending_invitations: () => new Promise((resolve) => setTimeout(() => resolve([...invited]), 50)),
      send_invitation: (args) => {
        if (action === 'refused') throw 'An invitation for ev@firm.example is already pending';
        invited.push(pending(String(args.email)));
        return invited.at(-1);
      },
      cancel_invitation: (args) => {
        invited = invited.filter((i) => i.id !== args.invitationId);
        return null;
      },
    });
    const email = (await screen.findByPlaceholderText('Email address')) as HTMLInputElement;
    if (action === 'cancel') {
      await user.click(screen.getByRole('button', { name: 'Cancel invitation of cy@firm.example' }));
    } else {
      await user.type(email, `ev@firm.example${action === 'click' ? '' : '{Enter}'}`);
      if (action === 'click') await user.click(button('Send Invite'));
    }
    await waitFor(() => expect(screen.queryAllByTestId('pending-invitation').length).toBe(left));
    await screen.findByText('1 member in your organization');
    const named = (el: Element | null) => el?.getAttribute('aria-label') ?? el?.getAttribute('placeholder');
    await waitFor(() => expect(named(document.activeElement)).toBe(focus));
  });

  it('keeps the row and shows the error when cancelling fails', async () => {
    const user = userEvent.setup({ delay: null });
    const { count } = renderTab(<TeamSettings />, {
      get_team_members: () => [ann],
      get_pending_invitations: () => [pending('cy@firm.example')],
      cancel_invitation: () => {
        throw 'Only admins can cancel invitations';
      },
    });
    await user.click(await screen.findByRole('button', { name: 'Cancel invitation of cy@firm.example' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Failed to cancel invitation: Only admins can cancel invitations');
    expect(screen.getByTestId('pending-invitation')).toBeTruthy();
    expect(count('get_pending_invitations')).toBe(1);
  });
});

describe('Settings frame', () => {
  it.each([
    { role: 'member', shows: 'Configure application preferences', calls: 0 },
    { role: 'admin', shows: "Manage your organization's team members and invitations", calls: 1 },
  ])('opens a requested Team tab only for an admin ($role)', async ({ role, shows, calls }) => {
    appStore.setState({ user: { ...ann, role }, settingsTab: 'team' });
    const { count } = renderTab(<Settings />, { get_team_members: () => [ann], get_pending_invitations: () => [] });
    expect(await screen.findByText(shows)).toBeTruthy();
    expect(count('get_team_members')).toBe(calls);
  });
});
