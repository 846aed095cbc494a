// How a screen's table and the side panel of its open row share the width. The table shows
// every column while they fit; otherwise, and while a row is open, it shows its compact set.
// The panel stands beside the table while that fits, and otherwise lies over the table.
// "Fits" is measured: an arrangement that needed sideways scrolling at some width is given up
// at that width and below, and tried again once the space grows past it.
import { useLayoutEffect, useState, type RefObject } from 'react';

export type PanelLayout = { panelOver: boolean; compact: boolean };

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

// `screen` holds the table; `reserved` is the width beside it taken by other regions (a
// sidebar), `panel` the width of the panel standing beside it.
export function usePanelLayout(
  screen: RefObject<HTMLElement | null>,
  { reserved, panel, rowOpen }: { reserved: number; panel: number; rowOpen: boolean },
): PanelLayout {
  const width = useElementWidth(screen) ?? 0;
  const space = width - reserved;
  const narrow = useGivenUp(screen, !rowOpen, space);
  const panelOver = useGivenUp(screen, rowOpen, space - panel);
  return { panelOver, compact: rowOpen || narrow };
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
