// Export-rule records as the front end builds and shows them: the field and operator menus,
// the sample leads of the tester, the two templates, the row summaries and the building of
// the editor's rule record from its form.
export type RuleClause = { field: string; operator: string; value?: string | null; case_sensitive?: boolean };
export type RuleConditionGroup = { logic: 'and' | 'or' | 'always'; clauses?: RuleClause[] };
export type RuleAction =
  | {
      type: 'calculation';
      source_field: string;
      operation: string;
      operand: number;
      min_clamp?: number | null;
      max_clamp?: number | null;
      round_decimals?: number | null;
      round_to_nearest?: number | null;
      round_direction?: string | null;
      output_format: string;
      input_is_cents?: boolean;
    }
  | { type: 'set_value'; value: string }
  | { type: 'copy_field'; source_field: string }
  | { type: 'template'; template: string };
export type RuleFallback =
  | { type: 'none' }
  | { type: 'empty' }
  | { type: 'default_value'; value: string }
  | { type: 'original_field'; field: string };

export type ExportRuleInput = {
  name: string;
  description?: string;
  target_column: string;
  conditions: RuleConditionGroup;
  action: RuleAction;
  fallback: RuleFallback;
  enabled: boolean;
};

export type ExportRule = Omit<ExportRuleInput, 'description'> & {
  id: string;
  tenant_id: string;
  description: string | null;
  override_existing: boolean;
  sort_order: number;
  created_at: string;
  updated_at: string;
};

export type RuleTestResult = { matched: boolean; output_value: string | null; explanation: string };

export const EXPORT_RULE_FIELDS: { key: string; label: string; numeric?: boolean }[] = [
  { key: 'county', label: 'County' },
  { key: 'case_type', label: 'Case Type' },
  { key: 'case_status', label: 'Case Status' },
  { key: 'filing_date', label: 'Filing Date' },
  { key: 'docket_number', label: 'Docket Number' },
  { key: 'court_office', label: 'Court Office' },
  { key: 'judge_name', label: 'Judge Name' },
  { key: 'primary_charge', label: 'Primary Charge' },
  { key: 'claim_amount', label: 'Claim Amount', numeric: true },
  { key: 'plaintiff_name', label: 'Plaintiff Name' },
  { key: 'defendant_name', label: 'Defendant Name' },
  { key: 'defendant_first_name', label: 'Defendant First Name' },
  { key: 'defendant_last_name', label: 'Defendant Last Name' },
  { key: 'street', label: 'Enriched Street' },
  { key: 'city', label: 'Enriched City' },
  { key: 'state', label: 'Enriched State' },
  { key: 'zip', label: 'Enriched Zip Code' },
  { key: 'phone', label: 'Phone' },
  { key: 'email', label: 'Email' },
  { key: 'validated_street', label: 'Validated Street' },
  { key: 'validated_city', label: 'Validated City' },
  { key: 'validated_state', label: 'Validated State' },
  { key: 'validated_zip', label: 'Validated Zip Code' },
  { key: 'address_deliverable', label: 'Address Deliverable (Yes/No)' },
  { key: 'arresting_agency', label: 'Arresting Agency' },
  { key: 'township', label: 'Township' },
  { key: 'enriched', label: 'Is Enriched (Yes/No)' },
  { key: 'validated', label: 'Is Validated (Yes/No)' },
];

const LIST_PLACEHOLDER = 'e.g., Dauphin, Allegheny, York';

export const RULE_OPERATORS: { id: string; label: string; value: boolean; caseToggle: boolean; placeholder?: string }[] = [
  { id: 'equals', label: 'Equals (=)', value: true, caseToggle: true },
  { id: 'not_equals', label: 'Not Equals (!=)', value: true, caseToggle: true },
  { id: 'is_one_of', label: 'Is One Of (comma-separated list)', value: true, caseToggle: true, placeholder: LIST_PLACEHOLDER },
  { id: 'is_not_one_of', label: 'Is Not One Of (comma-separated list)', value: true, caseToggle: true, placeholder: LIST_PLACEHOLDER },
  { id: 'contains', label: 'Contains', value: true, caseToggle: true },
  { id: 'starts_with', label: 'Starts With', value: true, caseToggle: true },
  { id: 'ends_with', label: 'Ends With', value: true, caseToggle: true },
  { id: 'greater_than', label: 'Greater Than (>)', value: true, caseToggle: false },
  { id: 'less_than', label: 'Less Than (<)', value: true, caseToggle: false },
  { id: 'is_empty', label: 'Is Empty / Blank', value: false, caseToggle: false },
  { id: 'is_not_empty', label: 'Is Not Empty', value: false, caseToggle: false },
  { id: 'regex_match', label: 'Regex Matches Pattern', value: true, caseToggle: true },
];

export const OPERATIONS = [
  { value: 'multiply', label: 'Multiply (×)' },
  { value: 'percentage', label: 'Percentage (%)' },
  { value: 'divide', label: 'Divide (÷)' },
  { value: 'add', label: 'Add (+)' },
  { value: 'subtract', label: 'Subtract (-)' },
];
export const OUTPUT_FORMATS = [
  { value: 'currency', label: 'Currency ($1,234.56)' },
  { value: 'decimal', label: 'Decimal (1234.56)' },
  { value: 'integer', label: 'Integer / Round (1235)' },
  { value: 'pennies', label: 'Pennies / Cents (123456)' },
];
export const ROUNDING_MODES = [
  { value: 'nearest', label: 'Round to Nearest (Standard)' },
  { value: 'up', label: 'Round UP / Ceil (Always Round Up)' },
  { value: 'down', label: 'Round DOWN / Floor (Always Round Down)' },
];
export const NEAREST_TARGETS = [
  { value: 'none', label: 'None (Standard Decimal Rounding)' },
  { value: '1', label: 'Nearest 1 (Whole Dollar)' },
  { value: '10', label: 'Nearest 10 ($10, $20, $30...)' },
  { value: '50', label: 'Nearest 50 ($50, $100, $150...)' },
  { value: '100', label: 'Nearest 100 ($100, $200, $300...)' },
];

export const SAMPLE_TEST_LEADS: { name: string; fields: Record<string, string> }[] = [
  {
    name: 'Civil Claim ($5,000 in Dauphin)',
    fields: {
      county: 'Dauphin',
      case_type: 'Civil Action',
      case_status: 'Active',
      claim_amount: '5000.00',
      plaintiff_name: 'Midland Credit Management',
      defendant_name: 'Tobin Ashgrove',
      court_office: 'MDJ-12-1-01',
    },
  },
  {
    name: 'LVNV Debt Collection',
    fields: {
      county: 'York',
      case_type: 'Civil Action',
      case_status: 'Active',
      claim_amount: '1250.50',
      plaintiff_name: 'LVNV FUNDING LLC',
      defendant_name: 'Mira Coldwell',
      court_office: 'MDJ-19-2-01',
    },
  },
  {
    name: 'Criminal Lead (DUI)',
    fields: {
      county: 'Lancaster',
      case_type: 'Criminal',
      case_status: 'Active',
      primary_charge: 'DUI: Gen Imp/Inc of Driving Safely - 1st Off',
      claim_amount: '0.00',
      plaintiff_name: 'Commonwealth of Pennsylvania',
      defendant_name: 'Everett Pelham',
    },
  },
];

export const CIVIL_FEE_TEMPLATE: ExportRuleInput = {
  name: 'Dauphin Civil Claim Fee (20% with min/max)',
  description: 'Multiplies Claim Amount by 20% with min $400 and max $1,800 for Dauphin County Civil Actions',
  target_column: 'Calculated_Fee',
  conditions: {
    logic: 'and',
    clauses: [
      { field: 'county', operator: 'equals', value: 'Dauphin', case_sensitive: false },
      { field: 'case_type', operator: 'contains', value: 'Civil', case_sensitive: false },
    ],
  },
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
};

export const PLAINTIFF_SHORT_NAME_TEMPLATE: ExportRuleInput = {
  name: 'LVNV Plaintiff Short Name',
  description: 'Extracts LVNV short code when plaintiff name contains LVNV',
  target_column: 'Plaintiff_Short_Name',
  conditions: {
    logic: 'and',
    clauses: [{ field: 'plaintiff_name', operator: 'contains', value: 'LVNV', case_sensitive: false }],
  },
  action: { type: 'set_value', value: 'LVNV' },
  fallback: { type: 'original_field', field: 'plaintiff_name' },
  enabled: true,
};

export function formatRuleConditions(conditions: RuleConditionGroup | undefined): string {
  const clauses = conditions?.clauses ?? [];
  if (!conditions || conditions.logic === 'always' || clauses.length === 0) return 'Always Apply';
  const joiner = ` ${conditions.logic.toUpperCase()} `;
  return clauses
    .map((c) => {
      const op = c.operator.replace(/_/g, ' ');
      return c.value ? `${c.field} ${op} "${c.value}"` : `${c.field} ${op}`;
    })
    .join(joiner);
}

const SYMBOLS: Record<string, string> = { multiply: '×', percentage: '%', divide: '÷', add: '+' };

const isSet = (v: number | null | undefined): v is number => v !== undefined && v !== null;

export function formatRuleAction(action: RuleAction): string {
  switch (action.type) {
    case 'calculation': {
      const min = isSet(action.min_clamp) ? action.min_clamp : null;
      const max = isSet(action.max_clamp) ? action.max_clamp : null;
      let bounds = '';
      if (min !== null && max !== null) bounds = ` (min $${min}, max $${max})`;
      else if (min !== null) bounds = ` (min $${min})`;
      else if (max !== null) bounds = ` (max $${max})`;
      const symbol = SYMBOLS[action.operation] ?? '-';
      return `${action.source_field} ${symbol} ${action.operand}${bounds} → ${action.output_format}`;
    }
    case 'set_value':
      return `Set "${action.value}"`;
    case 'copy_field':
      return `Copy from ${action.source_field}`;
    case 'template':
      return `Template: "${action.template}"`;
  }
}

export const ACTION_KIND_LABELS: Record<RuleAction['type'], string> = {
  calculation: 'Calculation',
  set_value: 'Constant',
  copy_field: 'Field Copy',
  template: 'Template',
};

// The editor's form: every numeric box holds text.
export type RuleForm = {
  name: string;
  description: string;
  targetColumn: string;
  active: boolean;
  logic: RuleConditionGroup['logic'];
  clauses: RuleClause[];
  actionType: RuleAction['type'];
  sourceField: string;
  operation: string;
  operand: string;
  minClamp: string;
  maxClamp: string;
  decimals: string;
  nearest: string;
  rounding: string;
  outputFormat: string;
  inputIsCents: boolean;
  setValue: string;
  copyField: string;
  template: string;
  fallbackType: RuleFallback['type'];
  defaultValue: string;
  originalField: string;
};

export const newClause = (): RuleClause => ({ field: 'county', operator: 'equals', value: '', case_sensitive: false });

export function newRuleForm(): RuleForm {
  return {
    name: '',
    description: '',
    targetColumn: '',
    active: true,
    logic: 'and',
    clauses: [{ field: 'county', operator: 'equals', value: 'Dauphin', case_sensitive: false }],
    actionType: 'calculation',
    sourceField: 'claim_amount',
    operation: 'multiply',
    operand: '0.2',
    minClamp: '400',
    maxClamp: '1800',
    decimals: '2',
    nearest: 'none',
    rounding: 'nearest',
    outputFormat: 'currency',
    inputIsCents: false,
    setValue: 'LVNV',
    copyField: 'case_type',
    template: '{county} - {case_type}',
    fallbackType: 'none',
    defaultValue: '',
    originalField: 'claim_amount',
  };
}

const text = (v: number | null | undefined, empty: string) => (isSet(v) ? String(v) : empty);

export function formFromRule(rule: ExportRule): RuleForm {
  const form = newRuleForm();
  form.name = rule.name;
  form.description = rule.description ?? '';
  form.targetColumn = rule.target_column;
  form.active = rule.enabled;
  form.logic = rule.conditions.logic;
  const clauses = rule.conditions.clauses ?? [];
  form.clauses = clauses.length
    ? clauses.map((c) => ({ field: c.field, operator: c.operator, value: c.value ?? '', case_sensitive: c.case_sensitive ?? false }))
    : [newClause()];
  const a = rule.action;
  form.actionType = a.type;
  if (a.type === 'calculation') {
    form.sourceField = a.source_field;
    form.operation = a.operation;
    form.operand = String(a.operand);
    form.minClamp = text(a.min_clamp, '');
    form.maxClamp = text(a.max_clamp, '');
    form.decimals = text(a.round_decimals, '2');
    form.nearest = text(a.round_to_nearest, 'none');
    form.rounding = a.round_direction ?? 'nearest';
    form.outputFormat = a.output_format;
    form.inputIsCents = a.input_is_cents ?? false;
  } else if (a.type === 'set_value') form.setValue = a.value;
  else if (a.type === 'copy_field') form.copyField = a.source_field;
  else form.template = a.template;
  const f = rule.fallback;
  form.fallbackType = f.type;
  if (f.type === 'default_value') form.defaultValue = f.value;
  if (f.type === 'original_field') form.originalField = f.field;
  return form;
}

function numberOr(textValue: string, fallback: number): number {
  const n = parseFloat(textValue);
  return Number.isNaN(n) ? fallback : n;
}

function buildAction(f: RuleForm): RuleAction {
  switch (f.actionType) {
    case 'calculation': {
      const action: RuleAction = {
        type: 'calculation',
        source_field: f.sourceField,
        operation: f.operation,
        operand: numberOr(f.operand, 0),
        output_format: f.outputFormat,
        input_is_cents: f.inputIsCents,
      };
      if (f.minClamp.trim() !== '') action.min_clamp = numberOr(f.minClamp, 0);
      if (f.maxClamp.trim() !== '') action.max_clamp = numberOr(f.maxClamp, 0);
      action.round_decimals = f.decimals.trim() === '' ? 2 : parseInt(f.decimals, 10);
      if (Number.isNaN(action.round_decimals)) action.round_decimals = 2;
      if (f.nearest !== 'none') {
        action.round_to_nearest = numberOr(f.nearest, 1);
        action.round_direction = f.rounding;
      }
      return action;
    }
    case 'set_value':
      return { type: 'set_value', value: f.setValue };
    case 'copy_field':
      return { type: 'copy_field', source_field: f.copyField };
    case 'template':
      return { type: 'template', template: f.template };
  }
}

function buildFallback(f: RuleForm): RuleFallback {
  switch (f.fallbackType) {
    case 'default_value':
      return { type: 'default_value', value: f.defaultValue };
    case 'original_field':
      return { type: 'original_field', field: f.originalField };
    case 'empty':
      return { type: 'empty' };
    default:
      return { type: 'none' };
  }
}

export function buildRuleRecord(f: RuleForm): ExportRuleInput {
  const record: ExportRuleInput = {
    name: f.name.trim() || 'Untitled Rule',
    target_column: f.targetColumn.trim() || 'Custom_Field',
    conditions: {
      logic: f.logic,
      clauses: f.logic === 'always' ? [] : f.clauses.map((c) => ({ field: c.field, operator: c.operator, value: c.value ?? '', case_sensitive: c.case_sensitive ?? false })),
    },
    action: buildAction(f),
    fallback: buildFallback(f),
    enabled: f.active,
  };
  const description = f.description.trim();
  if (description) record.description = description;
  return record;
}
