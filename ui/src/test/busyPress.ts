// For the tests of busy controls: an answer the test holds back, and a press with Enter that
// checks the control keeps the focus while the answer is held and a second Enter sends nothing.
import { waitFor } from '@testing-library/react';
import type { UserEvent } from '@testing-library/user-event';
import { expect } from 'vitest';

// An answer for the scripted back end that waits until `release` is called.
export function heldAnswer(value: () => unknown) {
  let release = () => {};
  const answer = () =>
    new Promise((resolve, reject) => {
      release = () => {
        try {
          resolve(value());
        } catch (error) {
          reject(error);
        }
      };
    });
  return { answer, release: () => release() };
}

// Presses `control` with Enter, and again while its answer is held: it is busy, keeps the focus
// throughout, and `count()` of the command it sends stays 1.
export async function pressWhileHeld(user: UserEvent, control: HTMLElement, count: () => number) {
  control.focus();
  await user.keyboard('{Enter}');
  await waitFor(() => expect(count()).toBe(1));
  expect(document.activeElement).toBe(control);
  await user.keyboard('{Enter}');
  expect(document.activeElement).toBe(control);
  expect(count()).toBe(1);
}

// Whether a press on `el` does nothing: it is disabled, or busy.
export const unusable = (el: Element) => (el as HTMLButtonElement).disabled || el.getAttribute('aria-disabled') === 'true';
