import { FileTextIcon, LogInIcon } from 'lucide-react';
import { useCommands } from '@/lib/CommandsContext';
import { useAuth } from './AuthProvider';

export function LoginScreen() {
  const { login, error } = useAuth();
  const commands = useCommands();
  // A failed sign-in shows its text in the error box; nothing else to do with it here.
  // In --serve mode the back end also tells this page the provider's address: when the system
  // opener could not show it, this page opens it in the tab it reserved on the click (the only
  // moment a browser lets a page open one); otherwise that tab closes again. The desktop window
  // opens no tab, so there `tab` is null and nothing changes.
  const signIn = () => {
    const tab = window.open('', '_blank');
    if (tab) tab.opener = null;
    const off = commands.onSignInPage(({ url, openerError }) => {
      if (!openerError) {
        tab?.close();
        return;
      }
      console.warn(`The sign-in page could not be opened by the system (${openerError}); opening it here`);
      if (tab && !tab.closed) tab.location.href = url;
      else window.location.assign(url);
    });
    login()
      .catch(() => {})
      .finally(() => {
        off();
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
        <div className="mt-6 border-t border-slate-800 pt-4 text-center text-xs text-slate-500">
          By signing in, you agree to our Terms of Service and Privacy Policy
        </div>
      </div>
    </div>
  );
}
