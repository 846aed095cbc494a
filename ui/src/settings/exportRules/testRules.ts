import type { ExportRule, ExportRuleInput } from './model';

// A rule as the back end stores it, for tests that script the rule commands.
export const storedRule = (input: ExportRuleInput, id: string, order: number): ExportRule => ({
  ...input,
  id,
  tenant_id: 't',
  description: input.description ?? null,
  override_existing: false,
  sort_order: order,
  created_at: '',
  updated_at: '',
});
