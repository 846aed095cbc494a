// What jsdom lacks and the headless components expect of a browser.
import { cleanup } from '@testing-library/react';
import { afterEach, beforeEach } from 'vitest';
import { resetSwitchedRuns } from '@/session/switchedRuns';

afterEach(() => cleanup());
// Each test starts on a page just loaded, with no notices left by an earlier one.
beforeEach(() => {
  resetSwitchedRuns();
  sessionStorage.clear();
});

class NoResizeObserver {
  observe() {}
  unobserve() {}
  disconnect() {}
}
globalThis.ResizeObserver ??= NoResizeObserver as unknown as typeof ResizeObserver;
Element.prototype.scrollIntoView ??= function scrollIntoView() {};
Element.prototype.hasPointerCapture ??= () => false;
Element.prototype.releasePointerCapture ??= () => {};
window.matchMedia ??= (query: string) =>
  ({
    matches: false,
    media: query,
    onchange: null,
    addEventListener() {},
    removeEventListener() {},
    addListener() {},
    removeListener() {},
    dispatchEvent: () => false,
  }) as MediaQueryList;
// CSS.escape for attribute values in selectors (quotes and backslashes).
globalThis.CSS ??= {} as typeof CSS;
CSS.escape ??= (value: string) => value.replace(/["\\]/g, '\\$&');
// A browser moves the focus to the body when the control holding it becomes disabled; jsdom
// leaves it there (and ignores blur() on a disabled control, so the blur runs with it enabled).
new MutationObserver(() => {
  const held = document.activeElement;
  if (!(held instanceof HTMLElement) || !held.hasAttribute('disabled')) return;
  held.removeAttribute('disabled');
  held.blur();
  held.setAttribute('disabled', '');
}).observe(document, { subtree: true, attributes: true, attributeFilter: ['disabled'] });
