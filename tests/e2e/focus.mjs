// Where the keyboard focus is on a page, for the browser journeys: the focused element named by
// its aria-label, test id or text, or "the page itself" when nothing holds it.
import assert from 'node:assert/strict';

export function focusedName(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return 'the page itself';
    return el.getAttribute('aria-label') || el.getAttribute('data-testid') || el.textContent.trim();
  });
}

// Waits up to 5 s for the focus to be on the element named `want` (a text or a pattern).
export async function focusComesTo(page, want, what = 'the focus') {
  const matches = (name) => (want instanceof RegExp ? want.test(name) : name === want);
  const end = Date.now() + 5_000;
  let name = await focusedName(page);
  while (!matches(name) && Date.now() < end) {
    await page.waitForTimeout(100);
    name = await focusedName(page);
  }
  assert.ok(matches(name), `${what} is on "${name}", not on ${want}`);
}
