import type { SyntheticEvent } from 'react';

// A busy control keeps the focus: it is marked aria-disabled rather than disabled (a disabled
// control drops the focus to the page), looks like a disabled one and ignores presses.
export const busyLook = 'aria-disabled:pointer-events-none aria-disabled:opacity-50';

// The props a busy control takes in place of its own `onClick`: a press is cancelled, so a
// submit button sends no form and a switch does not turn.
export const busyProps = {
  'aria-disabled': true,
  onClick: (event: SyntheticEvent) => event.preventDefault(),
} as const;
