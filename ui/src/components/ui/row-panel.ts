// Table rows that open a side panel: a row takes the focus and opens on a click, Enter or Space,
// the focus moves into the panel, Escape closes it, and the focus goes back to the row that opened it.
import { useCallback, useEffect, useRef, type KeyboardEvent, type MouseEvent } from 'react';

export function typingIn(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target.isContentEditable;
}

export function useRowPanel(openKey: string | null, close: () => void) {
  const opener = useRef<HTMLElement | null>(null);
  const panel = useRef<HTMLElement | null>(null);
  // Opened from outside the table (a link in another panel) rather than by a row.
  const elsewhere = useRef(false);
  const openKeyRef = useRef(openKey);
  openKeyRef.current = openKey;
  const closeRef = useRef(close);
  closeRef.current = close;

  // Focus goes to the panel once a row opened it; when the panel is drawn anew (another
  // layout), it follows, unless the user has moved the focus elsewhere meanwhile.
  const focusPanel = useCallback(() => {
    const element = panel.current;
    const active = document.activeElement;
    if (!element || !(opener.current || elsewhere.current) || element.contains(active)) return;
    if (active === null || active === document.body || active === opener.current) element.focus({ preventScroll: true });
  }, []);

  // The panel's ref; the panel takes tabIndex -1 so it can hold the focus.
  const panelRef = useCallback(
    (element: HTMLElement | null) => {
      panel.current = element;
      focusPanel();
    },
    [focusPanel],
  );

  useEffect(() => {
    if (openKey !== null) focusPanel();
  }, [openKey, focusPanel]);

  // Focus moves to the row before the panel goes, so it never falls back to the page.
  const closePanel = useCallback(() => {
    const key = opener.current?.dataset.panelRow ?? (elsewhere.current ? (openKeyRef.current ?? undefined) : undefined);
    const row = opener.current?.isConnected
      ? opener.current
      : key !== undefined
        ? document.querySelector<HTMLElement>(`[data-panel-row="${CSS.escape(key)}"]`)
        : null;
    row?.focus();
    opener.current = null;
    elsewhere.current = false;
    closeRef.current();
  }, []);

  // Marks the next panel as opened from outside the table: it takes the focus as well, and
  // gives it to its row, when the table shows one, once it closes.
  const openedElsewhere = useCallback(() => {
    opener.current = null;
    elsewhere.current = true;
  }, []);

  useEffect(() => {
    if (openKey === null) return;
    // A dialog, menu or popup that handles Escape marks it handled; a text field keeps it.
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key !== 'Escape' || event.defaultPrevented || typingIn(event.target)) return;
      closePanel();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [openKey, closePanel]);

  const rowProps = useCallback(
    (key: string, open: () => void) => ({
      tabIndex: 0,
      'data-panel-row': key,
      onClick: (event: MouseEvent<HTMLElement>) => {
        opener.current = event.currentTarget;
        elsewhere.current = false;
        open();
      },
      onKeyDown: (event: KeyboardEvent<HTMLElement>) => {
        if ((event.key !== 'Enter' && event.key !== ' ') || event.target !== event.currentTarget) return;
        event.preventDefault();
        opener.current = event.currentTarget;
        elsewhere.current = false;
        open();
      },
    }),
    [],
  );

  return { rowProps, closePanel, panelRef, openedElsewhere };
}

export type RowPanelProps = ReturnType<ReturnType<typeof useRowPanel>['rowProps']>;

// The first row of the table in `screen`, or the table while it has none: where the focus goes
// once the control that opened a dialog over the table is disabled or gone.
export function firstRowOrTable(screen: HTMLElement | null): HTMLElement | null {
  const table = screen?.querySelector<HTMLElement>('[data-slot=table]') ?? null;
  return table?.querySelector<HTMLElement>('[data-panel-row]') ?? table;
}
