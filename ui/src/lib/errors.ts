// Turns a rejection into the text a screen shows: an error object's message, else the value as text.
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  if (error === null || error === undefined) return String(error);
  if (typeof error === 'object') {
    try {
      return JSON.stringify(error);
    } catch {
      return String(error);
    }
  }
  return String(error);
}

// The back end's refusal of a call made for an organisation that is no longer the user's current
// one, or overtaken by the user's switch while it ran: nothing of it was done.
export function isSwitchedRefusal(error: unknown): boolean {
  return errorText(error).startsWith('The organization was switched while this request ran');
}

// A call cut by a restart or a quit of the application: the back end out of reach (what the
// call did is not known), or refusing it as it stops (nothing of it was done).
export function isCutByExit(error: unknown): boolean {
  return /^Cannot reach the back end\b/.test(errorText(error)) || isStoppingRefusal(error);
}

export function isStoppingRefusal(error: unknown): boolean {
  return errorText(error).startsWith('The application is stopping');
}

// The back end's refusal of a call made without a session (signed out, expired or replaced).
export function isNotAuthenticated(error: unknown): boolean {
  return errorText(error) === 'Not authenticated';
}

// A call that never reached a back end, or reached no command (the process is gone or going).
export function isUnreachable(error: unknown): boolean {
  const text = errorText(error);
  return text.startsWith('Cannot reach the back end') || text.startsWith('The back end answered');
}
