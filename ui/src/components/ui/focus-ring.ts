// A solid focus ring with at least 3:1 against the page in both themes; the kit's own ring is a
// faint grey.
export const focusRing =
  'outline-none focus-visible:ring-2 focus-visible:ring-blue-600 focus-visible:ring-offset-1 focus-visible:ring-offset-background dark:focus-visible:ring-blue-400';

// The same for table rows, whose box takes an outline but no ring.
export const rowFocusRing =
  'focus-visible:outline-2 focus-visible:-outline-offset-2 focus-visible:outline-blue-600 dark:focus-visible:outline-blue-400';
