import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import type { ReactElement } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { Button } from './button';
import { Switch } from './switch';

// Each control, rendered busy or not; `pressed` hears what a press would do.
const controls: { name: string; role: 'button' | 'switch'; label: string; render: (busy: boolean, pressed: () => void) => ReactElement }[] = [
  {
    name: 'a button',
    role: 'button',
    label: 'Save',
    render: (busy, pressed) => (
      <Button busy={busy} onClick={pressed}>
        Save
      </Button>
    ),
  },
  {
    name: 'a submit button',
    role: 'button',
    label: 'Create',
    render: (busy, pressed) => (
      <form
        onSubmit={(event) => {
          event.preventDefault();
          pressed();
        }}
      >
        <input aria-label="Name" defaultValue="Acme" />
        <Button type="submit" busy={busy}>
          Create
        </Button>
      </form>
    ),
  },
  {
    name: 'a switch',
    role: 'switch',
    label: 'Mailed',
    render: (busy, pressed) => <Switch aria-label="Mailed" busy={busy} onCheckedChange={pressed} />,
  },
];

describe('a busy control', () => {
  for (const c of controls) {
    it(`keeps the focus and ignores click, Enter and Space while busy: ${c.name}`, async () => {
      const user = userEvent.setup();
      const pressed = vi.fn();
      const view = render(c.render(false, pressed));
      const control = () => screen.getByRole(c.role, { name: c.label });
      control().focus();
      view.rerender(c.render(true, pressed));
      expect(document.activeElement).toBe(control());
      expect(control().getAttribute('aria-disabled')).toBe('true');

      await user.click(control());
      await user.keyboard('{Enter}');
      await user.keyboard(' ');
      expect(document.activeElement).toBe(control());
      expect(pressed).not.toHaveBeenCalled();

      view.rerender(c.render(false, pressed));
      expect(document.activeElement).toBe(control());
      expect(control().getAttribute('aria-disabled')).toBeNull();
      await user.keyboard('{Enter}');
      expect(pressed).toHaveBeenCalledTimes(1);
    });
  }

  it('sends no form on Enter in its field while its submit button is busy', async () => {
    const user = userEvent.setup();
    const pressed = vi.fn();
    const view = render(controls[1].render(true, pressed));
    await user.click(screen.getByRole('textbox', { name: 'Name' }));
    await user.keyboard('{Enter}');
    expect(pressed).not.toHaveBeenCalled();
    view.rerender(controls[1].render(false, pressed));
    await user.keyboard('{Enter}');
    expect(pressed).toHaveBeenCalledTimes(1);
  });
});
