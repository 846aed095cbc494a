// Whether what a browser journey has open fits its box. `assertDialogFits` checks an open
// dialog at 1400 x 900 and at 1024 x 768: nothing in it scrolls or hides content sideways,
// every control lies inside the dialog's box and the scroll areas around it, the dialog lies
// inside the window, a cut text carries its whole text on hover, and Tab reaches only controls
// that can be seen. `assertScreenFits` checks a part of a screen the same way, which may stand
// taller than the window (it scrolls up and down) but not wider. The window gets its size and
// the focus its place back afterwards.
import assert from 'node:assert/strict';

export const LAYOUT_SIZES = [
  { width: 1400, height: 900 },
  { width: 1024, height: 768 },
];

// Runs in the page: what is cut inside `root` (scrolling sideways, controls outside their box,
// cut text without a title), each as a sentence. A `tall` root may reach past the window's
// bottom.
function problemsIn(root, tall = false) {
  const name = (el) =>
    (el.getAttribute('aria-label') || el.getAttribute('title') || el.textContent || el.dataset.slot || el.tagName)
      .trim()
      .replace(/\s+/g, ' ')
      .slice(0, 60);
  const where = (el) => el.dataset.slot || el.dataset.testid || el.tagName.toLowerCase();
  const shown = (el) => {
    if (el.closest('[aria-hidden=true]')) return false;
    const style = getComputedStyle(el);
    const r = el.getBoundingClientRect();
    // Visually hidden text for screen readers (1 px, clipped) is not shown.
    return style.visibility !== 'hidden' && style.opacity !== '0' && r.width > 1 && r.height > 1;
  };
  const clips = (el) => getComputedStyle(el).overflowX !== 'visible';
  const problems = [];
  const rootBox = root.getBoundingClientRect();
  if (rootBox.left < -0.5 || rootBox.right > innerWidth + 0.5 || (!tall && (rootBox.top < -0.5 || rootBox.bottom > innerHeight + 0.5)))
    problems.push(`the box stands at ${Math.round(rootBox.left)},${Math.round(rootBox.top)}-${Math.round(rootBox.right)},${Math.round(rootBox.bottom)} in a ${innerWidth} x ${innerHeight} window`);
  for (const el of [root, ...root.querySelectorAll('*')]) {
    // A text field scrolls its own text, as it should.
    if (!shown(el) || el.matches('input, textarea, select') || el.scrollWidth <= el.clientWidth + 1) continue;
    const style = getComputedStyle(el);
    if (style.textOverflow === 'ellipsis') {
      const text = el.textContent.trim();
      if (!el.closest('[title]')?.title.includes(text)) problems.push(`"${name(el)}" is cut without its whole text on hover`);
    } else if (el === root) problems.push(`the content is ${el.scrollWidth - el.clientWidth} px wider than the box`);
    else if (clips(el)) problems.push(`${where(el)} "${name(el)}" scrolls sideways by ${el.scrollWidth - el.clientWidth} px`);
    else if (el.matches('button, [role=button]')) problems.push(`button "${name(el)}" cuts its text`);
  }
  const controls =
    'button, input, select, textarea, a[href], [role=checkbox], [role=switch], [role=radio], [role=combobox], [role=tab], [tabindex]:not([tabindex="-1"])';
  for (const el of root.querySelectorAll(controls)) {
    if (!shown(el)) continue;
    const r = el.getBoundingClientRect();
    for (let box = el.parentElement; box; box = box === root ? null : box.parentElement) {
      if (box !== root && !clips(box)) continue;
      const b = box.getBoundingClientRect();
      const left = b.left + box.clientLeft;
      const right = left + box.clientWidth;
      if (r.left < left - 0.5 || r.right > right + 0.5) {
        problems.push(`control "${name(el)}" lies outside ${box === root ? 'the box' : where(box)} (${Math.round(r.left)}-${Math.round(r.right)} of ${Math.round(left)}-${Math.round(right)})`);
        break;
      }
    }
  }
  return problems;
}

// Runs in the page: whether the focused element lies inside `root` and is seen whole within
// every box that clips it, and whether any of them was scrolled sideways to show it. On an
// `open` root (a part of a screen) the round ends when the focus leaves it.
function focusProblem(root, open = false) {
  const el = document.activeElement;
  if (open && (!el || !root.contains(el))) return { done: true };
  if (!el || el === document.body) return { done: false, problem: 'the focus fell to the page' };
  if (!root.contains(el)) return { done: false, problem: 'the focus left the box' };
  const label = (el.getAttribute('aria-label') || el.textContent || el.tagName).trim().replace(/\s+/g, ' ').slice(0, 60);
  const r = el.getBoundingClientRect();
  const first = window.__kvFirstFocused;
  window.__kvFirstFocused ??= el;
  if (first === el) return { done: true };
  for (let box = el.parentElement; box; box = box === root ? null : box.parentElement) {
    const style = getComputedStyle(box);
    if (box !== root && style.overflowX === 'visible' && style.overflowY === 'visible') continue;
    if (box.scrollLeft !== 0) return { done: false, problem: `Tab scrolled a box sideways to show "${label}"` };
    const b = box.getBoundingClientRect();
    const left = b.left + box.clientLeft;
    const top = b.top + box.clientTop;
    // A focused region taller than the box (a tab's panel) is seen from its top.
    const bottom = r.height > box.clientHeight ? r.top + 1 : r.bottom;
    if (r.left < left - 0.5 || r.right > left + box.clientWidth + 0.5 || r.top < top - 0.5 || bottom > top + box.clientHeight + 0.5)
      return { done: false, problem: `the focused "${label}" is not seen whole` };
  }
  if (r.left < 0 || r.top < 0 || r.right > innerWidth || (r.height <= innerHeight && r.bottom > innerHeight))
    return { done: false, problem: `the focused "${label}" lies outside the window` };
  return { done: false };
}

const settled = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));

// What is cut in `locator` (a dialog, a screen's region; `tall` when it may reach past the
// window's bottom) as the window is now.
export async function layoutProblems(locator, { tall = false } = {}) {
  await settled(locator.page());
  return locator.evaluate(problemsIn, tall);
}

// Tabs once round the dialog (at most 80 steps), or with `open` through a part of a screen
// from its first control until the focus leaves it (at most 120); the problems met on the way.
async function tabRound(page, dialog, open = false) {
  const first = await dialog.evaluate((root, open) => {
    window.__kvFocusBefore = document.activeElement;
    window.__kvFirstFocused = undefined;
    if (!open) return false;
    const control = [...root.querySelectorAll('button, input, select, textarea, a[href], [tabindex]')].find(
      (el) => el.tabIndex >= 0 && !el.disabled && el.getClientRects().length > 0,
    );
    control?.focus();
    return Boolean(control);
  }, open);
  const problems = [];
  if (first) {
    const { problem } = await dialog.evaluate(focusProblem, true);
    if (problem) problems.push(problem);
  }
  for (let step = 0; step < (open ? 120 : 80) && problems.length === 0; step++) {
    await page.keyboard.press('Tab');
    const { done, problem } = await dialog.evaluate(focusProblem, open);
    if (problem) problems.push(problem);
    if (done || problem) break;
  }
  await page.evaluate(() => {
    const before = window.__kvFocusBefore;
    if (before?.isConnected) before.focus();
    window.__kvFocusBefore = window.__kvFirstFocused = undefined;
  });
  return problems;
}

// Asserts `box` (a locator) fits at each size of LAYOUT_SIZES; a `screen` part may stand taller
// than the window. `what` names it in the failure.
async function assertFits(box, what, screen) {
  const page = box.page();
  await box.waitFor();
  const size = page.viewportSize();
  const problems = [];
  try {
    for (const { width, height } of LAYOUT_SIZES) {
      await page.setViewportSize({ width, height });
      const seen = [...(await layoutProblems(box, { tall: screen })), ...(await tabRound(page, box, screen))];
      problems.push(...seen.map((problem) => `at ${width} x ${height}: ${problem}`));
    }
  } finally {
    if (size) await page.setViewportSize(size);
    await settled(page);
  }
  assert.deepEqual(problems, [], `${what} does not fit its box`);
}

// Asserts the open dialog `dialog` (a locator) fits at each size of LAYOUT_SIZES.
export const assertDialogFits = (dialog, what) => assertFits(dialog, what, false);

// Asserts a part of a screen (a locator, e.g. the app's main area) fits at each size of
// LAYOUT_SIZES: nothing in it is wider than the window or scrolls sideways.
export const assertScreenFits = (region, what) => assertFits(region, what, true);
