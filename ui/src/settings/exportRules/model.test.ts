import { describe, expect, it } from 'vitest';
import {
  CIVIL_FEE_TEMPLATE,
  buildRuleRecord,
  formFromRule,
  formatRuleAction,
  formatRuleConditions,
  newRuleForm,
  type ExportRule,
  type RuleAction,
} from './model';

const calc = (fields: Partial<Extract<RuleAction, { type: 'calculation' }>>): RuleAction => ({
  type: 'calculation',
  source_field: 'claim_amount',
  operation: 'multiply',
  operand: 0.2,
  output_format: 'currency',
  ...fields,
});

describe('rule summaries', () => {
  it('summarises conditions', () => {
    expect(formatRuleConditions(CIVIL_FEE_TEMPLATE.conditions)).toBe('county equals "Dauphin" AND case_type contains "Civil"');
    expect(formatRuleConditions({ logic: 'and', clauses: [] })).toBe('Always Apply');
    expect(formatRuleConditions({ logic: 'always', clauses: [{ field: 'a', operator: 'equals', value: 'x' }] })).toBe('Always Apply');
    expect(
      formatRuleConditions({
        logic: 'or',
        clauses: [
          { field: 'county', operator: 'is_not_one_of', value: 'York, Adams' },
          { field: 'zip', operator: 'is_empty', value: '' },
        ],
      }),
    ).toBe('county is not one of "York, Adams" OR zip is empty');
  });

  it('summarises actions with their bounds', () => {
    expect(formatRuleAction(calc({ min_clamp: 400, max_clamp: 1800 }))).toBe('claim_amount × 0.2 (min $400, max $1800) → currency');
    expect(formatRuleAction(calc({ max_clamp: 1800, min_clamp: null }))).toBe('claim_amount × 0.2 (max $1800) → currency');
    expect(formatRuleAction(calc({ operation: 'subtract', operand: 5 }))).toBe('claim_amount - 5 → currency');
    expect(formatRuleAction(calc({ operation: 'set', operand: 5 }))).toBe('claim_amount - 5 → currency');
    expect(formatRuleAction({ type: 'set_value', value: 'LVNV' })).toBe('Set "LVNV"');
    expect(formatRuleAction({ type: 'copy_field', source_field: 'county' })).toBe('Copy from county');
    expect(formatRuleAction({ type: 'template', template: '{county}' })).toBe('Template: "{county}"');
  });
});

describe('the editor record', () => {
  it('builds the default rule with the stand-ins for empty texts', () => {
    expect(buildRuleRecord(newRuleForm())).toEqual({
      name: 'Untitled Rule',
      target_column: 'Custom_Field',
      conditions: { logic: 'and', clauses: [{ field: 'county', operator: 'equals', value: 'Dauphin', case_sensitive: false }] },
      action: {
        type: 'calculation',
        source_field: 'claim_amount',
        operation: 'multiply',
        operand: 0.2,
        min_clamp: 400,
        max_clamp: 1800,
        round_decimals: 2,
        output_format: 'currency',
        input_is_cents: false,
      },
      fallback: { type: 'none' },
      enabled: true,
    });
  });

  it('converts the boxes as the form says', () => {
    const form = { ...newRuleForm(), operand: 'abc', decimals: '', minClamp: '', nearest: '50', rounding: 'up', logic: 'always' as const };
    const record = buildRuleRecord(form);
    expect(record.conditions.clauses).toEqual([]);
    expect(record.action).toMatchObject({ operand: 0, round_decimals: 2, round_to_nearest: 50, round_direction: 'up' });
    expect('min_clamp' in record.action).toBe(false);
  });

  it('loads a stored rule and keeps an empty fallback', () => {
    const rule: ExportRule = {
      ...CIVIL_FEE_TEMPLATE,
      id: 'r',
      tenant_id: 't',
      description: null,
      override_existing: false,
      sort_order: 0,
      created_at: '',
      updated_at: '',
      conditions: { logic: 'or', clauses: [] },
      action: calc({ round_decimals: null, min_clamp: null }),
      fallback: { type: 'empty' },
    };
    const form = formFromRule(rule);
    expect(form.clauses).toHaveLength(1);
    expect(form.decimals).toBe('2');
    expect(form.minClamp).toBe('');
    expect(form.nearest).toBe('none');
    expect(buildRuleRecord(form).fallback).toEqual({ type: 'empty' });
  });
});
