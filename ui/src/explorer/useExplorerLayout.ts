// How the explorer's regions share the screen's width. The table shows every column while they
// fit; otherwise, and while a lead is open, it leaves out Plaintiff, County and Status. The
// detail panel stands beside the table while that fits, and otherwise lies over the table.
// "Fits" is measured: an arrangement that needed sideways scrolling at some width is given up
// at that width and below, and tried again once the space grows past it.
import { useLayoutEffect, useState, type RefObject } from 'react';

// The sidebar (w-72) and the panel (w-[360px]).
const SIDEBAR = 288;
const PANEL = 360;

export type ExplorerLayout = { panelOver: boolean; compact: boolean };

const overflows = (box: Element | null | undefined) => !!box && box.scrollWidth > box.clientWidth + 1;

// Whether the arrangement being tried at `width` has been given up there.
function useGivenUp(screen: RefObject<HTMLElement | null>, trying: boolean, width: number): boolean {
  const [overflowAt, setOverflowAt] = useState<number | null>(null);
  const givenUp = overflowAt !== null && width <= overflowAt;
  // After every render, as rows, columns or widths change what the table needs.
  useLayoutEffect(() => {
    if (!trying || givenUp || width <= 0) return;
    if (overflows(screen.current?.querySelector('[data-slot=table-container]'))) setOverflowAt(width);
  });
  return trying && givenUp;
}

export function useExplorerLayout(screen: RefObject<HTMLElement | null>, sidebarShown: boolean, leadOpen: boolean): ExplorerLayout {
  const width = useElementWidth(screen) ?? 0;
  const space = width - (sidebarShown ? SIDEBAR : 0);
  const narrow = useGivenUp(screen, !leadOpen, space);
  const panelOver = useGivenUp(screen, leadOpen, space - PANEL);
  return { panelOver, compact: leadOpen || narrow };
}

export function useElementWidth(ref: RefObject<HTMLElement | null>): number | null {
  const [width, setWidth] = useState<number | null>(null);
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return;
    setWidth(element.getBoundingClientRect().width);
    const observer = new ResizeObserver(([entry]) => setWidth(entry.contentRect.width));
    observer.observe(element);
    return () => observer.disconnect();
  }, [ref]);
  return width;
}
