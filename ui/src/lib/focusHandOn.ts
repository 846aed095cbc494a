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

// Where the focus goes when `lost`, which held it inside `root`, has gone: the element its
// `data-focus-next` names by `data-focus-key`, else the resting place of `root` (an element
// marked `data-focus-home`, or `root` itself when it has a tabindex), else the first control
// shown in `root`. Null when `root` offers none of them yet.
export function focusHandOnTarget(root: HTMLElement, lost: Element): HTMLElement | null {
  const key = lost.getAttribute('data-focus-next');
  const named = key ? root.querySelector<HTMLElement>(`[data-focus-key="${CSS.escape(key)}"]`) : null;
  if (named && shown(named)) return named;
  const home = root.querySelector<HTMLElement>('[data-focus-home]') ?? (root.hasAttribute('tabindex') ? root : null);
  if (home && shown(home)) return home;
  return [...root.querySelectorAll<HTMLElement>(CONTROLS)].find(shown) ?? null;
}

// Watches `root` until the returned stop is called: when the element that holds the focus
// inside it (from the moment of the call on) leaves the page while the focus is on the body,
// the focus goes to `focusHandOnTarget`; when there is none yet, the first change in `root`
// that brings one hands it on. Focus taken outside `root` ends the wait for that element.
// `onHandOn` hears each element the focus was handed to.
export function watchFocusHandOn(root: HTMLElement, onHandOn?: (target: HTMLElement) => void): () => void {
  const active = document.activeElement;
  let held: Element | null = active && active !== document.body && root.contains(active) ? active : null;
  const onFocusIn = (event: FocusEvent) => {
    held = event.target as Element;
  };
  // A removal blurs to nothing and keeps the wait.
  const onFocusOut = (event: FocusEvent) => {
    const to = event.relatedTarget;
    if (to instanceof Node && !root.contains(to)) held = null;
  };
  const place = () => {
    const active = document.activeElement;
    if (!held || held.isConnected || !root.isConnected || (active !== null && active !== document.body)) return;
    const target = focusHandOnTarget(root, held);
    if (!target) return;
    target.focus({ preventScroll: true });
    if (document.activeElement === target) onHandOn?.(target);
  };
  const observer = new MutationObserver(place);
  observer.observe(root, { childList: true, subtree: true });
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
