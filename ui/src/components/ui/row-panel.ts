// Table rows that open a side panel: a row takes the focus and opens on a click or Enter,
// Escape closes the open panel, and the focus goes back to the row that opened it.
import { useCallback, useEffect, useRef, type KeyboardEvent, type MouseEvent } from 'react';

export function typingIn(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target.isContentEditable;
}

export function useRowPanel(openKey: string | null, close: () => void) {
  const opener = useRef<HTMLElement | null>(null);
  const closeRef = useRef(close);
  closeRef.current = close;

  // Focus moves to the row before the panel goes, so it never falls back to the page.
  const closePanel = useCallback(() => {
    const key = opener.current?.dataset.panelRow;
    const row = opener.current?.isConnected
      ? opener.current
      : key !== undefined
        ? document.querySelector<HTMLElement>(`[data-panel-row="${CSS.escape(key)}"]`)
        : null;
    row?.focus();
    closeRef.current();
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
        open();
      },
      onKeyDown: (event: KeyboardEvent<HTMLElement>) => {
        if (event.key !== 'Enter' || event.target !== event.currentTarget) return;
        event.preventDefault();
        opener.current = event.currentTarget;
        open();
      },
    }),
    [],
  );

  return { rowProps, closePanel };
}

export type RowPanelProps = ReturnType<ReturnType<typeof useRowPanel>['rowProps']>;
