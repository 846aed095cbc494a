import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createQueryClient } from '@/lib/queryClient';
import { appStore } from '@/store/appStore';
import { scriptedPlatform, type Answer } from '@/test/scriptedPlatform';
import type { UserWithTenant } from '@/types/records';
import { Root } from './Root';

const member: UserWithTenant = {
  user: { id: 'u1', email: 'ann@firm.example', first_name: 'Ann', last_name: 'Lee', role: 'member' },
  tenant: { id: 't1', name: 'Lee & Partners' },
};
const admin: UserWithTenant = { ...member, user: { ...member.user, role: 'admin' } };

const ready: Answer = () => ({ status: 'ready', error: null });

function start(answers: Record<string, Answer>) {
  const backend = scriptedPlatform({ get_backend_status: ready, ...answers });
  const queryClient = createQueryClient();
  // No retries in tests: a rejected query shows its state at once.
  queryClient.setDefaultOptions({ queries: { ...queryClient.getDefaultOptions().queries, retry: false } });
  render(<Root platform={backend.platform} queryClient={queryClient} />);
  return backend;
}

// Advances the clock, then lets chained callbacks (answers, effects, cache notices) run out.
const settle = async (ms = 0) => {
  await act(() => vi.advanceTimersByTimeAsync(ms));
  for (let i = 0; i < 5; i++) await act(() => vi.advanceTimersByTimeAsync(0));
};

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'info').mockImplementation(() => {});
  vi.spyOn(console, 'debug').mockImplementation(() => {});
  appStore.setState({ currentView: 'dashboard', settingsTab: null, sidebarMode: 'icons', pendingInvites: [], updateAvailable: false });
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('sign-in screen', () => {
  it('shows after the gate when the session command is missing, with an empty error box', async () => {
    const backend = start({});
    await settle();
    expect(screen.getByTestId('login-screen')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(backend.calls[0].command).toBe('get_backend_status');
    expect(backend.count('auth_get_session')).toBe(1);
  });

  it('shows the back end text of a failed sign-in, and the next sign-in clears it', async () => {
    let attempt = 0;
    start({
      auth_get_session: () => null,
      auth_login: () => {
        attempt += 1;
        if (attempt === 1) throw 'Login cancelled — window was closed';
        return member;
      },
    });
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Sign in' }));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('Login cancelled — window was closed');
    fireEvent.click(screen.getByRole('button', { name: 'Sign up' }));
    await settle();
    expect(screen.getByTestId('app-shell')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('signed in', () => {
  it('shows a screen that fails to draw as its error inside the shell, with a way back', async () => {
    start({
      auth_get_session: () => member,
      storage_get_status: () => ({ enabled: true }),
      storage_list_files: () => [{ name: null, path: '/x', type: 'file' }, { name: 'b', path: '/b', type: 'file' }],
    });
    await settle();
    appStore.getState().setCurrentView('storage');
    for (let i = 0; i < 5; i++) await settle(10);
    const shell = screen.getByTestId('app-shell');
    const alert = within(shell).getByRole('alert');
    expect(within(alert).getByText('This screen could not be shown')).toBeTruthy();
    expect(within(alert).getByText(/^Something went wrong while this screen was loading\./)).toBeTruthy();
    // The error's own text only under a folded "Details".
    const details = alert.querySelector('details')!;
    expect(details.open).toBe(false);
    expect(within(details).getByText('Details').tagName).toBe('SUMMARY');
    expect(details.textContent).toMatch(/Cannot read properties of null/);
    expect(alert.textContent!.replace(details.textContent!, '')).not.toMatch(/Cannot read properties/);
    expect(within(shell).getByTestId('sidebar')).toBeTruthy();

    fireEvent.click(within(alert).getByRole('button', { name: 'Back to Dashboard' }));
    await settle();
    expect(appStore.getState().currentView).toBe('dashboard');
    expect(within(shell).queryByText('This screen could not be shown')).toBeNull();
  });

  it('keeps the screen and what is typed in it when the back end renews the session', async () => {
    const backend = start({ auth_get_session: () => member });
    await settle();
    appStore.getState().setCurrentView('settings');
    await settle();
    const field = document.createElement('input');
    screen.getByTestId('app-shell').querySelector('main')!.appendChild(field);
    field.value = 'half-typed';
    backend.emit('auth:session-refreshed');
    await settle();
    expect(backend.count('auth_get_session')).toBe(2);
    expect(screen.queryByText('Loading...')).toBeNull();
    expect(field.isConnected).toBe(true);
    expect(field.value).toBe('half-typed');
  });

  it('returns to the sign-in screen at once on session expiry, without calling logout', async () => {
    const backend = start({ auth_get_session: () => member, auth_logout: () => null });
    await settle();
    expect(screen.getByTestId('app-shell')).toBeTruthy();
    backend.emit('auth:session-expired');
    await settle();
    expect(screen.getByTestId('login-screen')).toBeTruthy();
    expect(backend.count('auth_logout')).toBe(0);
  });

  // The back end's idle clock of the session, which all of its pages share: input reported by
  // this page or, with `otherPage()`, by another one; the idle sign-out only past `limitMs`.
  function sessionClock(limitMs = 600_000) {
    let last = Date.now();
    let signedIn = true;
    const answers: Record<string, Answer> = {
      auth_session_clock: (args) => {
        if (args.input && signedIn) last = Date.now();
        return { launch: 'launch-1', idleMs: signedIn ? Date.now() - last : null, limitMs };
      },
      auth_idle_logout: () => {
        if (!signedIn || Date.now() - last < limitMs) return false;
        signedIn = false;
        return true;
      },
    };
    return { answers, otherPage: () => (last = Date.now()) };
  }
  const signedOutByIdle = (backend: ReturnType<typeof start>) =>
    backend.calls.filter((c) => c.command === 'auth_idle_logout').length;

  it('warns from 540 s idle, counts down to 1 second, and signs out once at 600 s', async () => {
    const clock = sessionClock();
    const backend = start({ auth_get_session: () => member, auth_logout: () => null, ...clock.answers });
    await settle();
    await settle(539_000);
    expect(screen.queryByText('Session Expiring')).toBeNull();
    await settle(1_000);
    const dialog = screen.getByRole('alertdialog');
    expect(dialog.textContent).toContain("You'll be signed out in 60 seconds.");
    expect(document.activeElement?.textContent).toBe('Stay Signed In');

    // A key press is activity and restarts the ten minutes; pointer movement is not.
    await settle(500);
    fireEvent.keyDown(window, { key: 'a' });
    await settle(500);
    expect(screen.queryByRole('alertdialog')).toBeNull();
    await settle(540_000);
    expect(screen.getByRole('alertdialog').textContent).toContain("You'll be signed out in 60 seconds.");
    fireEvent.mouseMove(window);
    await settle(59_000);
    expect(screen.getByRole('alertdialog').textContent).toContain("You'll be signed out in 1 second.");
    await settle(1_000);
    expect(screen.getByTestId('login-screen')).toBeTruthy();
    expect(signedOutByIdle(backend)).toBe(1);
    expect(backend.count('auth_logout')).toBe(0);
    await settle(700_000);
    expect(signedOutByIdle(backend)).toBe(1);
  });

  it("counts another page's input: no warning while it has input, the sign-out once none has", async () => {
    const clock = sessionClock();
    const backend = start({ auth_get_session: () => member, ...clock.answers });
    await settle();
    // This page untouched for 15 minutes, the other one used every 5.
    for (let minute = 0; minute < 15; minute += 5) {
      await settle(300_000);
      clock.otherPage();
    }
    await settle(1_000);
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(screen.getByTestId('app-shell')).toBeTruthy();
    expect(signedOutByIdle(backend)).toBe(0);
    // The warning shows from 540 s after the other page's last input, and leaves when it has input.
    await settle(539_000);
    expect(screen.getByRole('alertdialog').textContent).toContain("You'll be signed out in 60 seconds.");
    clock.otherPage();
    await settle(1_000);
    expect(screen.queryByRole('alertdialog')).toBeNull();
    await settle(600_000);
    expect(screen.getByTestId('login-screen')).toBeTruthy();
    expect(signedOutByIdle(backend)).toBe(1);
  });

  it("follows the back end's idle limit", async () => {
    const clock = sessionClock(20_000);
    start({ auth_get_session: () => member, ...clock.answers });
    await settle();
    await settle(17_000);
    expect(screen.queryByRole('alertdialog')).toBeNull();
    await settle(1_000);
    expect(screen.getByRole('alertdialog').textContent).toContain("You'll be signed out in 2 seconds.");
    await settle(2_000);
    expect(screen.getByTestId('login-screen')).toBeTruthy();
  });

  it('signs out locally when logout fails', async () => {
    start({
      auth_get_session: () => member,
      auth_logout: () => {
        throw 'provider unreachable';
      },
    });
    await settle();
    expect(screen.getByTestId('app-shell')).toBeTruthy();
    fireEvent.keyDown(screen.getByTestId('user-menu-trigger'), { key: 'Enter' });
    await settle();
    fireEvent.click(screen.getByRole('menuitem', { name: 'Log out' }));
    await settle();
    expect(screen.getByTestId('login-screen')).toBeTruthy();
  });
});

describe('shell and settings', () => {
  const tabNames = () =>
    within(screen.getByRole('navigation', { name: 'Settings tabs' }))
      .getAllByRole('button')
      .map((b) => b.textContent);

  it.each([
    ['member', member, ['General', 'Export Rules', 'User Account', 'About']],
    ['admin', admin, ['General', 'Export Rules', 'Integrations', 'Team', 'Tenant Account', 'User Account', 'About']],
  ])('shows a %s the settings tabs of the role', async (_role, session, tabs) => {
    start({ auth_get_session: () => session });
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    await settle();
    expect(tabNames()).toEqual(tabs);
    expect(screen.getByText('Configure application preferences')).toBeTruthy();
    // dev_check_access is missing: not an operator, so neither the card nor the nav item.
    expect(screen.queryByTestId('enrichment-settings')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Dev Tools' })).toBeNull();
  });

  it('shows operator items when the back end says so, and badges for invitations and updates', async () => {
    const invite = { id: 'i1', tenant_name: 'Other Firm', role: 'member', inviter_name: null, created_at: '', expires_at: '' };
    const invite2 = { ...invite, id: 'i2' };
    const invite3 = { ...invite, id: 'i3' };
    start({
      auth_get_session: () => member,
      dev_check_access: () => true,
      get_my_pending_invitations: () => [invite, invite2, invite3],
      'plugin:updater|check': () => ({ version: '1.18.0' }),
    });
    await settle();
    expect(screen.getByRole('button', { name: 'Dev Tools' })).toBeTruthy();
    expect(screen.getByText(/3 pending invitations/)).toBeTruthy();
    expect(screen.getByTestId('settings-badge').textContent).toBe('3');
    await settle(3_000);
    expect(screen.getByText('v1.18.0')).toBeTruthy();
    expect(screen.getByTestId('settings-badge').className).toContain('bg-purple-600');

    fireEvent.click(screen.getByRole('button', { name: /Update Now/ }));
    await settle();
    expect(screen.getByRole('button', { name: /About/ }).getAttribute('aria-current')).toBe('page');
    expect(appStore.getState().settingsTab).toBeNull();
    expect(screen.getByRole('button', { name: /User Account/ }).textContent).toBe('User Account3');
    fireEvent.click(screen.getByRole('button', { name: /General/ }));
    await settle();
    expect(screen.getByTestId('enrichment-settings')).toBeTruthy();
  });

  it('hands the focus of the invitation banner Dismiss pressed with Enter to the first control of the screen', async () => {
    vi.useRealTimers();
    const user = userEvent.setup({ delay: null });
    const invite = { id: 'i1', tenant_name: 'Other Firm', role: 'member', inviter_name: null, created_at: '', expires_at: '' };
    start({ auth_get_session: () => member, get_my_pending_invitations: () => [invite] });
    const banner = (await screen.findByText(/invited to join/)).closest('[role="status"]') as HTMLElement;
    const main = screen.getByRole('main');
    // The screen has drawn its controls.
    await within(main).findAllByRole('button');
    within(banner).getByRole('button', { name: 'Dismiss' }).focus();
    await user.keyboard('{Enter}');
    await waitFor(() => expect(banner.isConnected).toBe(false));
    expect(main.contains(document.activeElement) && document.activeElement !== main).toBe(true);
    // No control of the screen comes before it.
    await user.tab({ shift: true });
    expect(document.activeElement).toBe(main);
  });

  it('shows the Dashboard for an unknown view id', async () => {
    start({ auth_get_session: () => member });
    await settle();
    appStore.getState().setCurrentView('nowhere');
    await settle();
    expect(screen.getByTestId('screen-dashboard')).toBeTruthy();
  });
});
