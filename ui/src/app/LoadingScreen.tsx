import { SignInPageLink } from '@/session/LoginScreen';

export function LoadingScreen() {
  return (
    <div className="flex h-screen w-screen flex-col items-center justify-center gap-4 bg-slate-950 text-slate-100">
      <div role="status" aria-label="Loading" className="h-10 w-10 animate-spin rounded-full border-4 border-slate-700 border-t-sky-400" />
      <p className="text-sm text-slate-300">Loading...</p>
      <SignInPageLink />
    </div>
  );
}
