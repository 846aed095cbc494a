import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { AppRoot } from '@/app/AppRoot';
import { installExternalLinks } from '@/app/externalLinks';
import { createCommands } from '@/lib/commands';
import { CommandsProvider } from '@/lib/CommandsContext';
import { scriptedPlatform } from '@/test/scriptedPlatform';
import { AuthProvider } from './AuthProvider';

const PROVIDER = 'https://idp.example/authorize?client_id=kv&state=s1';

// A reserved tab as the browser gives it: blank until the page points it somewhere.
function blankTab() {
  return { closed: false, opener: {} as unknown, location: { href: 'about:blank' }, close: vi.fn() };
}

// The app below its gate with a back end whose sign-in waits until the test ends it; the
// page's link handling is installed as in the built page.
async function startSignIn(tab: ReturnType<typeof blankTab> | null) {
  let finish: (value: unknown) => void = () => {};
  const backend = scriptedPlatform({
    auth_get_session: () => null,
    auth_login: () => new Promise((resolve) => (finish = resolve)),
    open_url: () => null,
  });
  const open = vi.spyOn(window, 'open').mockImplementation(() => tab as unknown as Window);
  const uninstall = installExternalLinks((url) => backend.platform.invoke('open_url', { url }));
  const view = render(
    <QueryClientProvider client={new QueryClient()}>
      <CommandsProvider commands={createCommands(backend.platform)}>
        <AuthProvider>
          <AppRoot />
        </AuthProvider>
      </CommandsProvider>
    </QueryClientProvider>,
  );
  fireEvent.click(await screen.findByRole('button', { name: 'Sign in' }));
  await screen.findByText('Loading...');
  return {
    backend,
    open,
    finish: () => act(async () => finish(null)),
    done: () => {
      view.unmount();
      uninstall();
      open.mockRestore();
    },
  };
}

afterEach(() => vi.restoreAllMocks());

describe('--serve sign-in page', () => {
  it('points the tab reserved on the click at the provider when the system opener failed', async () => {
    const tab = blankTab();
    const run = await startSignIn(tab);
    expect(run.open).toHaveBeenCalledWith('', '_blank');
    expect(tab.opener).toBeNull();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    run.backend.emit('auth:sign-in-page', { url: PROVIDER, openerError: 'xdg-open ended with status 3' });
    expect(tab.location.href).toBe(PROVIDER);
    expect(screen.queryByTestId('sign-in-page-link')).toBeNull();
    await run.finish();
    expect(tab.close).not.toHaveBeenCalled();
    run.done();
  });

  it('closes the reserved tab when the system opener showed the page', async () => {
    const tab = blankTab();
    const run = await startSignIn(tab);
    run.backend.emit('auth:sign-in-page', { url: PROVIDER, openerError: null });
    expect(tab.close).toHaveBeenCalled();
    expect(tab.location.href).toBe('about:blank');
    run.done();
  });

  it('shows the address as a link when the browser gave no tab, and its click opens a tab', async () => {
    const run = await startSignIn(null);
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    run.backend.emit('auth:sign-in-page', { url: PROVIDER, openerError: 'no browser' });
    const link = screen.getByRole('link', { name: PROVIDER });
    expect(screen.getByTestId('sign-in-page-link').textContent).toContain('The sign-in page could not be opened in a browser.');
    fireEvent.click(link);
    expect(run.open).toHaveBeenLastCalledWith(PROVIDER, '_blank', 'noopener,noreferrer');
    expect(run.backend.count('open_url')).toBe(0);
    await run.finish();
    expect(screen.queryByTestId('sign-in-page-link')).toBeNull();
    run.done();
  });

  it('ignores an address that is not a web address', async () => {
    const tab = blankTab();
    const run = await startSignIn(tab);
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    run.backend.emit('auth:sign-in-page', { url: 'javascript:alert(1)', openerError: 'failed' });
    expect(tab.location.href).toBe('about:blank');
    await run.finish();
    expect(tab.close).toHaveBeenCalled();
    run.done();
  });
});
