// Where the keyboard focus is on a page, for the browser journeys: the focused element named by
// its aria-label, test id or text, or "the page itself" when nothing holds it; and the back end's
// answers held back while a screen is looked at.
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

// Presses `control` (a locator) with Enter while the back end's answer to `command` is held back
// for `holdMs`: while it is busy the focus stays on it, and once the answer is in, the focus is on
// `after` (a locator, or a name as focusComesTo takes it), or on the control itself without one.
export async function pressWhileBusy(page, control, command, { after, holdMs = 1_500 } = {}) {
  const pattern = `**/ipc/${command}`;
  const pressed = await control.elementHandle();
  const holdsFocus = () => pressed.evaluate((el) => el === document.activeElement);
  let whileBusy = null;
  let answered;
  const answer = new Promise((resolve) => (answered = resolve));
  await page.route(pattern, async (route) => {
    await new Promise((resolve) => setTimeout(resolve, holdMs));
    whileBusy = { holds: await holdsFocus(), name: await focusedName(page), busy: await pressed.getAttribute('aria-disabled') };
    await route.continue();
    answered();
  });
  try {
    await pressed.focus();
    await page.keyboard.press('Enter');
    const bound = setTimeout(() => answered(), 30_000);
    await answer;
    clearTimeout(bound);
  } finally {
    await page.unroute(pattern);
  }
  assert.ok(whileBusy, `no ${command} call came within 30 s of the press`);
  assert.ok(whileBusy.holds, `while ${command} ran, the focus was on "${whileBusy.name}"`);
  assert.equal(whileBusy.busy, 'true', `while ${command} ran, the control showed it was busy`);
  if (typeof after === 'string' || after instanceof RegExp) await focusComesTo(page, after, `after ${command} answered, the focus`);
  else if (after) {
    const target = await after.elementHandle({ timeout: 30_000 });
    await page
      .waitForFunction((el) => el === document.activeElement, target, { timeout: 5_000 })
      .catch(async () => assert.fail(`after ${command} answered, the focus is on "${await focusedName(page)}"`));
  } else {
    await page.waitForFunction((el) => !el.hasAttribute('aria-disabled'), pressed, { timeout: 30_000 });
    assert.ok(await holdsFocus(), `after ${command} answered, the focus is on "${await focusedName(page)}"`);
  }
}

// Holds the back end's answers to `command` back until `release()`, which resolves once the held
// calls went through and the hold is lifted.
export async function holdBack(page, command) {
  const pattern = `**/ipc/${command}`;
  let open;
  const gate = new Promise((resolve) => (open = resolve));
  const passing = [];
  await page.route(pattern, (route) => {
    const passed = gate.then(() => route.continue());
    passing.push(passed);
    return passed;
  });
  return {
    release: async () => {
      open();
      await Promise.all(passing);
      await page.unroute(pattern);
    },
  };
}
