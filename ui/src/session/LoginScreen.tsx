import { FileTextIcon, LogInIcon } from 'lucide-react';
import { useSyncExternalStore } from 'react';
import type { MouseEvent } from 'react';
import { openBrowserTab, openUrlInBrowserTab, webUrl } from '@/app/externalLinks';
import { useCommands } from '@/lib/CommandsContext';
import { useAuth } from './AuthProvider';

// The provider's address while a sign-in waits and neither the system opener nor a tab of this
// browser could show it. Kept outside the screen: the loading screen replaces it meanwhile.
let pageLink: string | null = null;
const linkWatchers = new Set<() => void>();
function setPageLink(link: string | null) {
  pageLink = link;
  for (const watcher of linkWatchers) watcher();
}
const watchPageLink = (watcher: () => void) => {
  linkWatchers.add(watcher);
  return () => linkWatchers.delete(watcher);
};

// The sign-in page's address as a link, shown while a --serve sign-in waits for it to be used.
export function SignInPageLink() {
  const link = useSyncExternalStore(watchPageLink, () => pageLink);
  if (!link) return null;
  // The link's own click opens the tab: the page's link handling would hand it to the system
  // opener, which just failed.
  const open = (event: MouseEvent<HTMLAnchorElement>) => {
    event.preventDefault();
    openUrlInBrowserTab(link);
  };
  return (
    <div
      role="status"
      data-testid="sign-in-page-link"
      className="max-w-md rounded-lg border border-amber-800 bg-amber-950/60 p-3 text-sm text-amber-200"
    >
      The sign-in page could not be opened in a browser. Open it here:{' '}
      <a
        href={link}
        target="_blank"
        rel="noopener noreferrer"
        onClick={open}
        className="break-all font-medium text-blue-300 underline hover:text-blue-200"
      >
        {link}
      </a>
    </div>
  );
}

export function LoginScreen() {
  const { login, error } = useAuth();
  const commands = useCommands();
  // A failed sign-in shows its text in the error box; nothing else to do with it here.
  // In --serve mode the back end also tells this page the provider's address: when the system
  // opener could not show it, this page opens it in the tab it reserved on the click (the only
  // moment a browser lets a page open one), or shows it as a link when the browser gave no tab;
  // otherwise that tab closes again. The desktop window is never told, so nothing changes there.
  const signIn = () => {
    setPageLink(null);
    const tab = openBrowserTab();
    const off = commands.onSignInPage(({ url, openerError }) => {
      if (!openerError) {
        tab?.close();
        return;
      }
      const address = webUrl(url);
      if (!address) return;
      console.warn(`The sign-in page could not be opened by the system (${openerError}); opening it here`);
      if (tab && !tab.closed) tab.location.href = address;
      else setPageLink(address);
    });
    login()
      .catch(() => {})
      .finally(() => {
        off();
        setPageLink(null);
        // Still blank (no address came): close it. A tab showing the provider is left alone
        // (reading its address then throws, as it is another origin).
        try {
          if (tab && !tab.closed && tab.location.href === 'about:blank') tab.close();
        } catch {
          /* the provider's page */
        }
      });
  };
  return (
    <div className="flex h-screen w-screen items-center justify-center bg-slate-950 p-6">
      <div
        data-testid="login-screen"
        className="w-full max-w-md rounded-2xl border border-slate-800 bg-slate-900 p-8 text-slate-100 shadow-2xl"
      >
        <div className="mb-8 flex flex-col items-center text-center">
          <div className="mb-4 flex h-16 w-16 items-center justify-center rounded-full bg-blue-600">
            <FileTextIcon className="h-8 w-8 text-white" aria-hidden />
          </div>
          <h1 className="text-3xl font-bold">Kestrelvane</h1>
          <p className="mt-2 text-sm text-slate-400">Court lead management system</p>
        </div>
        {error && (
          <div role="alert" className="mb-4 rounded-lg border border-red-800 bg-red-950/60 p-3 text-sm text-red-300">
            {error}
          </div>
        )}
        <button
          type="button"
          onClick={signIn}
          className="flex w-full items-center justify-center gap-2 rounded-lg bg-blue-600 px-4 py-3 font-medium text-white transition-colors hover:bg-blue-700 focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-blue-400"
        >
          <LogInIcon className="h-5 w-5" aria-hidden />
          Sign in
        </button>
        <p className="mt-4 text-center text-sm text-slate-400">
          Don't have an account?{' '}
          <button type="button" onClick={signIn} className="font-medium text-blue-400 hover:text-blue-300 hover:underline">
            Sign up
          </button>
        </p>
        <div className="mt-6 border-t border-slate-800 pt-4 text-center text-xs text-slate-400">
          By signing in, you agree to our Terms of Service and Privacy Policy
        </div>
      </div>
    </div>
  );
}
