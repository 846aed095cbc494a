// Hands the keyboard focus on when the control holding it goes away, instead of letting it
// fall to the page body. Runs on the page's main thread only.
import { useEffect, useLayoutEffect, useRef } from 'react';

const CONTROLS = [
  'button:not([disabled])',
  'a[href]',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
].join(', ');

const shown = (el: Element) => !el.closest('[aria-hidden="true"], [inert]');

// Whether `el` is a control a keyboard user reaches with Tab.
export const isControl = (el: Element) => el.matches(CONTROLS) && shown(el);

// Whether `el` can take the focus now: not disabled, not hidden.
const takesFocus = (el: Element) => !el.matches(':disabled') && shown(el);

// Where the focus goes when `lost`, which held it inside `root`, has gone or was disabled: the
// first element its `data-focus-next` names by `data-focus-key` (a list of keys split by spaces)
// that can take the focus, else the resting place of `root` (an element marked
// `data-focus-home`, or `root` itself when it has a tabindex), else the first control shown in
// `root`. Null when `root` offers none of them yet.
export function focusHandOnTarget(root: HTMLElement, lost: Element): HTMLElement | null {
  const keys = (lost.getAttribute('data-focus-next') ?? '').split(' ').filter(Boolean);
  for (const key of keys) {
    const named = root.querySelector<HTMLElement>(`[data-focus-key="${CSS.escape(key)}"]`);
    if (named && takesFocus(named)) return named;
  }
  const home = root.querySelector<HTMLElement>('[data-focus-home]') ?? (root.hasAttribute('tabindex') ? root : null);
  if (home && takesFocus(home)) return home;
  return firstControl(root);
}

// The first control shown in `root`, or null.
export function firstControl(root: HTMLElement): HTMLElement | null {
  return [...root.querySelectorAll<HTMLElement>(CONTROLS)].find(shown) ?? null;
}

// Watches `root` until the returned stop is called: when the element that holds the focus
// inside it (from the moment of the call on) leaves the page, or is disabled, while the focus is
// on the body or still on it, the focus goes to `focusHandOnTarget`; when there is none yet, the
// first change in `root` that brings one hands it on. An element moved within `root`, which
// drops the focus on the way, gets it back. Focus taken outside `root` ends the wait for that
// element. `onHandOn` hears each element the focus was handed to.
export function watchFocusHandOn(root: HTMLElement, onHandOn?: (target: HTMLElement) => void): () => void {
  const active = document.activeElement;
  let held: Element | null = active && active !== document.body && root.contains(active) ? active : null;
  const onFocusIn = (event: FocusEvent) => {
    held = event.target as Element;
  };
  // A removal, a move or a disabling blurs to nothing and keeps the wait.
  const onFocusOut = (event: FocusEvent) => {
    const to = event.relatedTarget;
    if (to instanceof Node && !root.contains(to)) held = null;
  };
  const give = (target: HTMLElement) => {
    target.focus({ preventScroll: true });
    if (document.activeElement === target) onHandOn?.(target);
  };
  const place = (changes: MutationRecord[]) => {
    const active = document.activeElement;
    const resting = active === null || active === document.body;
    if (!held || !root.isConnected) return;
    if (held.isConnected && takesFocus(held)) {
      const lost = held;
      const moved = changes.some((change) => [...change.removedNodes].some((node) => node.contains(lost)));
      if (resting && moved && lost instanceof HTMLElement) give(lost);
      return;
    }
    if (!resting && active !== held) return;
    const target = focusHandOnTarget(root, held);
    if (target) give(target);
  };
  const observer = new MutationObserver(place);
  observer.observe(root, { childList: true, subtree: true, attributes: true, attributeFilter: ['disabled'] });
  root.addEventListener('focusin', onFocusIn);
  root.addEventListener('focusout', onFocusOut);
  return () => {
    observer.disconnect();
    root.removeEventListener('focusin', onFocusIn);
    root.removeEventListener('focusout', onFocusOut);
  };
}

// `watchFocusHandOn` over the element `root` gives, while `active`; `onHandOn` may change
// between renders without restarting the watch.
export function useFocusHandOn(
  root: () => HTMLElement | null,
  active = true,
  onHandOn?: (target: HTMLElement) => void,
) {
  const rootRef = useRef(root);
  const heard = useRef(onHandOn);
  useLayoutEffect(() => {
    rootRef.current = root;
    heard.current = onHandOn;
  });
  useEffect(() => {
    const element = active ? rootRef.current() : null;
    if (!element) return;
    return watchFocusHandOn(element, (target) => heard.current?.(target));
  }, [active]);
}
