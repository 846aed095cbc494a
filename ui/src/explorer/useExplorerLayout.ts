// How the explorer's regions share the screen's width: whether the detail panel fits beside the
// table or lies over it, and whether the table leaves out its Plaintiff, County and Status
// columns. Widths are those of the sidebar (w-72) and the panel (w-[360px]).
import { useLayoutEffect, useState, type RefObject } from 'react';

const SIDEBAR = 288;
const PANEL = 360;
// The narrowest table that shows every column, and the narrowest that shows the six others.
export const FULL_TABLE_MIN = 820;
export const COMPACT_TABLE_MIN = 480;

export type ExplorerLayout = { panelOver: boolean; compact: boolean };

export function explorerLayout(width: number | null, sidebarShown: boolean, leadOpen: boolean): ExplorerLayout {
  // Unmeasured (no layout engine): the wide arrangement.
  if (!width) return { panelOver: false, compact: leadOpen };
  const space = width - (sidebarShown ? SIDEBAR : 0);
  const panelOver = leadOpen && space - PANEL < COMPACT_TABLE_MIN;
  const table = leadOpen && !panelOver ? space - PANEL : space;
  return { panelOver, compact: leadOpen || table < FULL_TABLE_MIN };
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
