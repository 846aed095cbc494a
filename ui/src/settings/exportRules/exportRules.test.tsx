import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { renderTab } from '../testKit';
import { ExportRulesSettings } from './ExportRulesSettings';
import { CIVIL_FEE_TEMPLATE, type ExportRule, type ExportRuleInput } from './model';
import { storedRule as stored } from './testRules';

function start(initial: ExportRule[], extra: Parameters<typeof renderTab>[1] = {}) {
  let rules = initial;
  return renderTab(<ExportRulesSettings />, {
    get_export_rules: () => rules,
    create_export_rule: (args) => {
      rules = [...rules, stored(args.rule as ExportRuleInput, `r${rules.length + 1}`, rules.length)];
      return rules[rules.length - 1];
    },
    toggle_export_rule: (args) => {
      rules = rules.map((r) => (r.id === args.ruleId ? { ...r, enabled: args.enabled as boolean } : r));
      return rules.find((r) => r.id === args.ruleId);
    },
    reorder_export_rules: () => null,
    ...extra,
  });
}

const rowNames = () => screen.queryAllByTestId('export-rule-row').map((r) => r.dataset.ruleName);

describe('Export Rules tab', () => {
  it('creates the civil template from the empty state and counts it', async () => {
    const backend = start([]);
    await userEvent.click(await screen.findByRole('button', { name: 'Load Civil Claim Template' }));
    await waitFor(() => expect(rowNames()).toEqual([CIVIL_FEE_TEMPLATE.name]));
    expect(backend.argsOf('create_export_rule')[0]).toEqual({ rule: CIVIL_FEE_TEMPLATE });
    expect(screen.getByText('#1')).toBeTruthy();
    expect(screen.getByTestId('counter-Custom Export Headers').textContent).toBe('1');
  });

  // The editor tests the rule at each change; an older test answering after a newer one does
  // not replace what the sample shows.
  it('shows the test of the rule as it stands when an older test answers last', async () => {
    const held: ((answer: unknown) => void)[] = [];
    start([stored({ ...CIVIL_FEE_TEMPLATE, name: 'A' }, 'a', 0)], {
      test_export_rule: () => new Promise((resolve) => held.push(resolve)),
    });
    await userEvent.click(await screen.findByRole('button', { name: 'Edit Rule' }));
    await waitFor(() => expect(held.length).toBeGreaterThan(0));
    const before = held.length;
    fireEvent.change(screen.getByLabelText('Operand'), { target: { value: '0.5' } });
    await waitFor(() => expect(held.length).toBe(before + 1));
    await act(async () => held[before]({ matched: true, output_value: 'for 0.5', explanation: 'now' }));
    await waitFor(() => expect(screen.getByTestId('rule-output').textContent).toBe('for 0.5'));
    await act(async () => held.slice(0, before).forEach((answer) => answer({ matched: true, output_value: 'for 0.2', explanation: 'old' })));
    expect(screen.getByTestId('rule-output').textContent).toBe('for 0.5');
  });

  it('moves a rule at once and restores the stored order when the reorder fails', async () => {
    const a = stored({ ...CIVIL_FEE_TEMPLATE, name: 'A' }, 'a', 0);
    const b = stored({ ...CIVIL_FEE_TEMPLATE, name: 'B', enabled: false }, 'b', 1);
    const backend = start([a, b], { reorder_export_rules: () => Promise.reject('Database error: down') });
    await screen.findByText('A');
    expect(screen.getByTestId('counter-Active on Export').textContent).toBe('1');
    expect(screen.getByTestId('counter-Custom Export Headers').textContent).toBe('1');
    const rows = screen.getAllByTestId('export-rule-row');
    expect((within(rows[0]).getByRole('button', { name: 'Move up' }) as HTMLButtonElement).disabled).toBe(true);
    await userEvent.click(within(rows[1]).getByRole('button', { name: 'Move up' }));
    expect(backend.argsOf('reorder_export_rules')[0]).toEqual({ ruleIds: ['b', 'a'] });
    await screen.findByText('Database error: down');
    await waitFor(() => expect(rowNames()).toEqual(['A', 'B']));
  });

  // Keyboard only: the moved rule's arrow that can still act holds the focus, and a further
  // Enter moves that rule again.
  it.each([
    { name: 'B', press: 'Move up', order: ['B', 'A', 'C'], focus: 'Move down', then: ['A', 'B', 'C'] },
    { name: 'B', press: 'Move down', order: ['A', 'C', 'B'], focus: 'Move up', then: ['A', 'B', 'C'] },
  ])('$press on $name hands the focus to its $focus', async ({ name, press, order, focus, then }) => {
    const user = userEvent.setup({ delay: null });
    start(['A', 'B', 'C'].map((n, i) => stored({ ...CIVIL_FEE_TEMPLATE, name: n }, n.toLowerCase(), i)));
    await screen.findByText('C');
    const arrow = (rule: string, label: string) =>
      within(screen.getAllByTestId('export-rule-row').find((row) => row.dataset.ruleName === rule)!).getByRole('button', { name: label });
    arrow(name, press).focus();
    await user.keyboard('{Enter}');
    expect(rowNames()).toEqual(order);
    await waitFor(() => expect(document.activeElement).toBe(arrow(name, focus)));
    await user.keyboard('{Enter}');
    expect(rowNames()).toEqual(then);
  });

  // Keyboard only: Delete confirmed with Enter hands the focus to the next rule's Delete, else
  // to Add Export Rule, whether the list is read again before or after the dialog gives the
  // focus back; Cancel gives it back to the rule's Delete.
  it.each([
    { rules: ['A', 'B', 'C'], name: 'B', focus: 'C', reload: 'before the focus is back' },
    { rules: ['A', 'B', 'C'], name: 'B', focus: 'C', reload: 'after the focus is back' },
    { rules: ['A', 'B', 'C'], name: 'C', focus: null, reload: 'before the focus is back' },
    { rules: ['A', 'B', 'C'], name: 'C', focus: null, reload: 'after the focus is back' },
    { rules: ['A'], name: 'A', focus: null, reload: 'before the focus is back' },
    { rules: ['A'], name: 'A', focus: null, reload: 'after the focus is back' },
  ])('deleting $name of $rules, read again $reload, hands the focus on', async ({ rules, name, focus, reload }) => {
    const user = userEvent.setup({ delay: null });
    let kept = rules.map((n, i) => stored({ ...CIVIL_FEE_TEMPLATE, name: n }, n.toLowerCase(), i));
    let held: Promise<void> | null = null;
    let release = () => {};
    start([], {
      get_export_rules: async () => {
        const answer = kept;
        if (held) await held;
        return answer;
      },
      delete_export_rule: (args) => {
        kept = kept.filter((r) => r.id !== args.ruleId);
        if (reload === 'after the focus is back') held = new Promise((resolve) => (release = resolve));
        return null;
      },
    });
    await screen.findByText(rules[rules.length - 1]);
    const deleteOf = (rule: string) =>
      within(screen.getAllByTestId('export-rule-row').find((row) => row.dataset.ruleName === rule)!).getByRole('button', {
        name: 'Delete Rule',
      });
    deleteOf(name).focus();
    await user.keyboard('{Enter}');
    const dialog = await screen.findByRole('dialog');
    await waitFor(() => expect(document.activeElement).toBe(within(dialog).getByRole('button', { name: 'Cancel' })));
    await user.keyboard('{Enter}');
    await waitFor(() => expect(document.activeElement).toBe(deleteOf(name)));

    await user.keyboard('{Enter}');
    await screen.findByRole('dialog');
    await user.keyboard('{Tab}{Enter}');
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    if (reload === 'after the focus is back') {
      await waitFor(() => expect(document.activeElement).toBe(deleteOf(name)));
      release();
    }
    await waitFor(() => expect(rowNames()).toEqual(rules.filter((n) => n !== name)));
    const want = focus ? deleteOf(focus) : screen.getByRole('button', { name: 'Add Export Rule' });
    await waitFor(() => expect(document.activeElement).toBe(want));
  }, 20_000);
});
