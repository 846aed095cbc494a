// The export rule editor: a modal with the rule's identity, its conditions, its action, its
// fallback and a live tester that runs the rule on an editable sample lead after every change.
import { useEffect, useMemo, useState, type ReactNode } from 'react';
import {
  AlertCircleIcon,
  CalculatorIcon,
  CheckCircle2Icon,
  CopyIcon,
  FileCode2Icon,
  Loader2Icon,
  PlusIcon,
  SlidersHorizontalIcon,
  Trash2Icon,
  TypeIcon,
  ZapIcon,
} from 'lucide-react';
import { Badge } from '@/components/ui/badge';
import { Button } from '@/components/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogTitle } from '@/components/ui/dialog';
import { focusRing } from '@/components/ui/focus-ring';
import { Input } from '@/components/ui/input';
import { Label } from '@/components/ui/label';
import { Switch } from '@/components/ui/switch';
import { Tabs, TabsContent, TabsList, TabsTrigger } from '@/components/ui/tabs';
import { useCommands } from '@/lib/CommandsContext';
import { errorText } from '@/lib/errors';
import { cn } from '@/lib/utils';
import {
  EXPORT_RULE_FIELDS,
  NEAREST_TARGETS,
  OPERATIONS,
  OUTPUT_FORMATS,
  ROUNDING_MODES,
  RULE_OPERATORS,
  SAMPLE_TEST_LEADS,
  buildRuleRecord,
  formFromRule,
  newClause,
  newRuleForm,
  type ExportRule,
  type ExportRuleInput,
  type RuleClause,
  type RuleForm,
  type RuleTestResult,
} from './model';

type Props = {
  open: boolean;
  onClose: () => void;
  rule: ExportRule | null;
  onSave: (record: ExportRuleInput) => Promise<void>;
};

const selectClass = cn(focusRing, 'h-9 w-full rounded-md border border-input bg-background px-2 text-sm shadow-xs disabled:opacity-50');

function Menu({
  value,
  onChange,
  options,
  label,
  disabled,
  placeholder,
}: {
  value: string;
  onChange: (v: string) => void;
  options: { value: string; label: string }[];
  label: string;
  disabled?: boolean;
  placeholder?: string;
}) {
  return (
    <select aria-label={label} className={selectClass} value={value} disabled={disabled} onChange={(e) => onChange(e.target.value)}>
      {placeholder !== undefined && (
        <option value="" disabled>
          {placeholder}
        </option>
      )}
      {options.map((o) => (
        <option key={o.value} value={o.value}>
          {o.label}
        </option>
      ))}
    </select>
  );
}

const FIELD_OPTIONS = EXPORT_RULE_FIELDS.map((f) => ({ value: f.key, label: f.label }));
const NUMERIC_FIELD_OPTIONS = EXPORT_RULE_FIELDS.filter((f) => f.numeric).map((f) => ({ value: f.key, label: f.label }));
const OPERATOR_OPTIONS = RULE_OPERATORS.map((o) => ({ value: o.id, label: o.label }));

function Step({ badge, title, muted, right, children }: { badge: string; title: string; muted?: boolean; right?: ReactNode; children: ReactNode }) {
  return (
    <section className="space-y-3 rounded-lg border p-4">
      <div className="flex flex-wrap items-center justify-between gap-2">
        <div className="flex items-center gap-2">
          <span
            className={cn(
              'flex size-6 items-center justify-center rounded-full text-xs font-bold',
              muted ? 'bg-muted text-muted-foreground' : 'bg-primary text-primary-foreground',
            )}
          >
            {badge}
          </span>
          <h3 className="font-semibold">{title}</h3>
        </div>
        {right}
      </div>
      {children}
    </section>
  );
}

function ClauseRow({
  clause,
  index,
  logic,
  only,
  onChange,
  onRemove,
}: {
  clause: RuleClause;
  index: number;
  logic: string;
  only: boolean;
  onChange: (c: RuleClause) => void;
  onRemove: () => void;
}) {
  const op = RULE_OPERATORS.find((o) => o.id === clause.operator) ?? RULE_OPERATORS[0];
  return (
    <div className="flex flex-wrap items-center gap-2" data-testid="clause-row">
      <span className={cn('w-10 text-xs font-bold', index > 0 && 'text-primary')}>{index === 0 ? 'IF' : logic.toUpperCase()}</span>
      <div className="w-48">
        <Menu label="Field" value={clause.field} placeholder="Select Field" options={FIELD_OPTIONS} onChange={(field) => onChange({ ...clause, field })} />
      </div>
      <div className="w-64">
        <Menu label="Operator" value={clause.operator} options={OPERATOR_OPTIONS} onChange={(operator) => onChange({ ...clause, operator })} />
      </div>
      {op.value && (
        <Input
          aria-label="Value"
          className="w-56"
          placeholder={op.placeholder ?? 'Value to match...'}
          value={clause.value ?? ''}
          onChange={(e) => onChange({ ...clause, value: e.target.value })}
        />
      )}
      {op.caseToggle && (
        <Button
          size="sm"
          variant={clause.case_sensitive ? 'outline' : 'secondary'}
          title="Toggle Case Sensitivity"
          onClick={() => onChange({ ...clause, case_sensitive: !clause.case_sensitive })}
        >
          {clause.case_sensitive ? 'AA (Exact Case)' : 'aA (Any Case)'}
        </Button>
      )}
      <Button variant="ghost" size="icon-sm" aria-label="Remove Condition" disabled={only} onClick={onRemove}>
        <Trash2Icon />
      </Button>
    </div>
  );
}

function Field({ label, hint, children }: { label: ReactNode; hint?: ReactNode; children: ReactNode }) {
  return (
    <div className="space-y-1.5">
      <div className="flex items-center justify-between gap-2">
        <Label>{label}</Label>
        {hint}
      </div>
      {children}
    </div>
  );
}

export function ExportRuleEditor({ open, onClose, rule, onSave }: Props) {
  const commands = useCommands();
  const [form, setForm] = useState<RuleForm>(() => (rule ? formFromRule(rule) : newRuleForm()));
  const [sample, setSample] = useState<Record<string, string>>(() => ({ ...SAMPLE_TEST_LEADS[0].fields }));
  const [result, setResult] = useState<RuleTestResult | null>(null);
  const [testing, setTesting] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    setForm(rule ? formFromRule(rule) : newRuleForm());
    setResult(null);
    setError(null);
  }, [open, rule]);

  const update = (fields: Partial<RuleForm>) => setForm((f) => ({ ...f, ...fields }));

  // Everything but the name, description, target column and active switch reruns the test.
  const testKey = useMemo(() => {
    const { name: _n, description: _d, targetColumn: _t, active: _a, ...rest } = form;
    return JSON.stringify([rest, sample]);
  }, [form, sample]);

  useEffect(() => {
    if (!open) return;
    const record = buildRuleRecord(form);
    // Only the answer for the rule as it stands is shown: an older test may answer last.
    let current = true;
    setTesting(true);
    commands
      .testExportRule(record, sample)
      .then((r) => current && setResult(r))
      .catch((e) => current && setResult({ matched: false, output_value: '', explanation: `Test Error: ${errorText(e)}` }))
      .finally(() => current && setTesting(false));
    return () => {
      current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [testKey, open, commands]);

  const save = async () => {
    if (!form.name.trim()) return setError('Please provide a name for this rule');
    if (!form.targetColumn.trim()) return setError('Please provide a target column header for this rule');
    setSaving(true);
    setError(null);
    try {
      await onSave(buildRuleRecord(form));
      onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const setClause = (i: number, c: RuleClause) => update({ clauses: form.clauses.map((x, j) => (j === i ? c : x)) });
  const output = result === null ? '...' : result.output_value ? result.output_value : '<Empty / Blank>';
  const decimalsDisabled = form.outputFormat === 'pennies' || form.outputFormat === 'integer';

  return (
    <Dialog open={open} onOpenChange={(o) => !o && onClose()}>
      <DialogContent className="flex max-h-[92vh] w-[94vw] max-w-[94vw] flex-col gap-0 p-0 sm:max-w-[94vw]">
        <div className="flex items-start justify-between gap-4 border-b p-5 pr-12">
          <div className="flex items-center gap-3">
            <div className="flex size-10 items-center justify-center rounded-lg bg-primary/10 text-primary">
              <SlidersHorizontalIcon className="size-5" />
            </div>
            <div>
              <DialogTitle>{rule ? 'Edit Export Rule' : 'New Export Rule'}</DialogTitle>
              <DialogDescription>Define conditional calculations and transformations applied to exported leads.</DialogDescription>
            </div>
          </div>
          <label className="flex items-center gap-2 text-sm font-medium">
            Rule Active:
            <Switch aria-label="Rule Active" checked={form.active} onCheckedChange={(active) => update({ active })} />
          </label>
        </div>
        {error && (
          <div role="alert" className="mx-5 mt-4 flex items-center gap-2 rounded-md border border-red-200 bg-red-50 p-3 text-sm text-red-700 dark:border-red-900 dark:bg-red-950/40 dark:text-red-200">
            <AlertCircleIcon className="size-4 shrink-0" />
            {error}
          </div>
        )}
        <div className="flex-1 space-y-4 overflow-y-auto p-5">
          <div className="grid gap-4 md:grid-cols-2">
            <Field label={<>Rule Name <span className="text-primary">*</span></>}>
              <Input
                aria-label="Rule Name"
                placeholder="e.g., Civil Claim Fee (20% with min/max)"
                value={form.name}
                onChange={(e) => update({ name: e.target.value })}
              />
            </Field>
            <Field
              label={<>Target Column Header <span className="text-primary">*</span></>}
              hint={<span className="text-xs lowercase text-muted-foreground">Appears as CSV column header</span>}
            >
              <Input
                aria-label="Target Column Header"
                className="font-mono"
                placeholder="e.g., Fee_Amount, Plaintiff_Short_Name"
                value={form.targetColumn}
                onChange={(e) => update({ targetColumn: e.target.value })}
              />
            </Field>
            <div className="md:col-span-2">
              <Field label="Description (Optional)">
                <Input
                  aria-label="Description"
                  placeholder="e.g., Multiplies claim amount by 0.2 for Dauphin County civil actions with min 400 and max 1800"
                  value={form.description}
                  onChange={(e) => update({ description: e.target.value })}
                />
              </Field>
            </div>
          </div>

          <Step
            badge="1"
            title="When Lead Matches Condition"
            right={
              <label className="flex items-center gap-2 text-sm">
                Condition Mode:
                <div className="w-64">
                  <Menu
                    label="Condition Mode"
                    value={form.logic}
                    onChange={(logic) => update({ logic: logic as RuleForm['logic'] })}
                    options={[
                      { value: 'always', label: 'Always Apply (No Condition)' },
                      { value: 'and', label: 'Match ALL Conditions (AND)' },
                      { value: 'or', label: 'Match ANY Condition (OR)' },
                    ]}
                  />
                </div>
              </label>
            }
          >
            {form.logic !== 'always' && (
              <div className="space-y-2 rounded-md bg-muted/40 p-3">
                {form.clauses.map((c, i) => (
                  <ClauseRow
                    key={i}
                    clause={c}
                    index={i}
                    logic={form.logic}
                    only={form.clauses.length === 1}
                    onChange={(next) => setClause(i, next)}
                    onRemove={() => update({ clauses: form.clauses.filter((_, j) => j !== i) })}
                  />
                ))}
                <Button variant="outline" size="sm" className="border-dashed" onClick={() => update({ clauses: [...form.clauses, newClause()] })}>
                  <PlusIcon />
                  Add Condition Clause
                </Button>
              </div>
            )}
          </Step>

          <Step badge="2" title="Calculate or Produce Value">
            <Tabs value={form.actionType} onValueChange={(v) => update({ actionType: v as RuleForm['actionType'] })}>
              <TabsList>
                <TabsTrigger value="calculation">
                  <CalculatorIcon /> Math Calculation
                </TabsTrigger>
                <TabsTrigger value="set_value">
                  <TypeIcon /> Set Fixed Value
                </TabsTrigger>
                <TabsTrigger value="copy_field">
                  <CopyIcon /> Copy Field
                </TabsTrigger>
                <TabsTrigger value="template">
                  <FileCode2Icon /> Template String
                </TabsTrigger>
              </TabsList>
              <TabsContent value="calculation" className="space-y-4 pt-3">
                <div className="grid gap-3 md:grid-cols-3">
                  <Field label="Source Number Field">
                    <Menu label="Source Number Field" value={form.sourceField} options={NUMERIC_FIELD_OPTIONS} onChange={(sourceField) => update({ sourceField })} />
                  </Field>
                  <Field label="Operation">
                    <Menu label="Operation" value={form.operation} options={OPERATIONS} onChange={(operation) => update({ operation })} />
                  </Field>
                  <Field
                    label={
                      <>
                        Operand{' '}
                        {form.operation === 'multiply' && <span className="text-muted-foreground">(e.g., 0.2 for 20%)</span>}
                        {form.operation === 'percentage' && <span className="text-muted-foreground">(e.g., 20)</span>}
                      </>
                    }
                  >
                    <Input aria-label="Operand" type="number" step="any" placeholder="0.2" value={form.operand} onChange={(e) => update({ operand: e.target.value })} />
                  </Field>
                </div>
                <div className="grid gap-3 md:grid-cols-4">
                  <Field label="Min Clamp (Floor)" hint={<span className="text-xs text-muted-foreground">Optional</span>}>
                    <Input aria-label="Min Clamp" type="number" step="any" placeholder="e.g., 400" value={form.minClamp} onChange={(e) => update({ minClamp: e.target.value })} />
                  </Field>
                  <Field label="Max Clamp (Cap)" hint={<span className="text-xs text-muted-foreground">Optional</span>}>
                    <Input aria-label="Max Clamp" type="number" step="any" placeholder="e.g., 1800" value={form.maxClamp} onChange={(e) => update({ maxClamp: e.target.value })} />
                  </Field>
                  <Field label="Output Format">
                    <Menu label="Output Format" value={form.outputFormat} options={OUTPUT_FORMATS} onChange={(outputFormat) => update({ outputFormat })} />
                  </Field>
                  <Field label="Decimal Places">
                    <Input
                      aria-label="Decimal Places"
                      type="number"
                      min={0}
                      max={6}
                      disabled={decimalsDisabled}
                      value={form.decimals}
                      onChange={(e) => update({ decimals: e.target.value })}
                    />
                  </Field>
                </div>
                <div className="grid gap-3 border-t pt-3 md:grid-cols-2">
                  <Field label="Nearest Unit Rounding Mode">
                    <Menu label="Nearest Unit Rounding Mode" value={form.rounding} options={ROUNDING_MODES} onChange={(rounding) => update({ rounding })} />
                  </Field>
                  <Field label="Nearest Unit Target">
                    <Menu label="Nearest Unit Target" value={form.nearest} options={NEAREST_TARGETS} onChange={(nearest) => update({ nearest })} />
                  </Field>
                </div>
                <label className="flex items-center gap-2 text-sm">
                  <Switch aria-label="Input in cents" checked={form.inputIsCents} onCheckedChange={(inputIsCents) => update({ inputIsCents })} />
                  Input field is stored in raw cents / pennies (automatically divides by 100 before calculation)
                </label>
              </TabsContent>
              <TabsContent value="set_value" className="space-y-2 pt-3">
                <Field label="Fixed Value to Output">
                  <Input aria-label="Fixed Value to Output" placeholder="e.g., LVNV, High Priority, Tier 1" value={form.setValue} onChange={(e) => update({ setValue: e.target.value })} />
                </Field>
                <p className="text-xs text-muted-foreground">Outputs this constant string value for every lead that matches the conditions.</p>
              </TabsContent>
              <TabsContent value="copy_field" className="space-y-2 pt-3">
                <Field label="Source Field to Duplicate">
                  <Menu label="Source Field to Duplicate" value={form.copyField} options={FIELD_OPTIONS} onChange={(copyField) => update({ copyField })} />
                </Field>
                <p className="text-xs text-muted-foreground">Copies the exact value from the selected field into your target column.</p>
              </TabsContent>
              <TabsContent value="template" className="space-y-2 pt-3">
                <Field label="Template String with Placeholders">
                  <Input
                    aria-label="Template String with Placeholders"
                    className="font-mono"
                    placeholder="e.g., {county} - {case_type} ({court_office})"
                    value={form.template}
                    onChange={(e) => update({ template: e.target.value })}
                  />
                </Field>
                <p className="text-xs text-muted-foreground">
                  Insert lead values dynamically using brackets like <code>{'{county}'}</code>, <code>{'{plaintiff_name}'}</code>,{' '}
                  <code>{'{claim_amount}'}</code>.
                </p>
              </TabsContent>
            </Tabs>
          </Step>

          <Step badge="3" title="Otherwise (Fallback when conditions do NOT match)" muted>
            <div className="flex flex-wrap gap-3">
              <div className="w-72">
                <select
                  aria-label="Fallback"
                  className={selectClass}
                  value={form.fallbackType}
                  onChange={(e) => update({ fallbackType: e.target.value as RuleForm['fallbackType'] })}
                >
                  <option value="none">Leave Blank / Empty Cell</option>
                  <option value="default_value">Set Default Constant Value</option>
                  <option value="original_field">Keep Original Field Value</option>
                  {form.fallbackType === 'empty' && <option value="empty">Empty</option>}
                </select>
              </div>
              {form.fallbackType === 'default_value' && (
                <Input
                  aria-label="Default value"
                  className="w-72"
                  placeholder="Default value (e.g. 0.00, Other, None)"
                  value={form.defaultValue}
                  onChange={(e) => update({ defaultValue: e.target.value })}
                />
              )}
              {form.fallbackType === 'original_field' && (
                <div className="w-72">
                  <Menu label="Original field" value={form.originalField} options={FIELD_OPTIONS} onChange={(originalField) => update({ originalField })} />
                </div>
              )}
            </div>
          </Step>

          <section className="space-y-3 rounded-lg border p-4" data-testid="rule-tester">
            <div className="flex flex-wrap items-center justify-between gap-2">
              <h3 className="flex items-center gap-2 font-semibold">
                <ZapIcon className="size-4 text-success" />
                Live Rule Tester
              </h3>
              <div className="flex flex-wrap items-center gap-2 text-sm">
                Load Preset:
                {SAMPLE_TEST_LEADS.map((p) => (
                  <Button key={p.name} size="sm" variant="outline" onClick={() => setSample({ ...p.fields })}>
                    {p.name}
                  </Button>
                ))}
              </div>
            </div>
            <div className="grid gap-4 md:grid-cols-2">
              <div className="space-y-2">
                <h4 className="text-sm font-medium">Sample Test Lead Fields</h4>
                <div className="grid max-h-64 grid-cols-2 gap-2 overflow-y-auto">
                  {Object.entries(sample).map(([key, value]) => (
                    <div key={key} className="space-y-1">
                      <div className="font-mono text-xs text-muted-foreground">{key}</div>
                      <Input aria-label={`Sample ${key}`} value={value} onChange={(e) => setSample((s) => ({ ...s, [key]: e.target.value }))} />
                    </div>
                  ))}
                </div>
              </div>
              <div className="space-y-3 rounded-md bg-muted/40 p-4">
                <div className="flex items-center gap-2 text-sm">
                  Evaluation Result:
                  {testing ? (
                    <Badge variant="secondary">
                      <Loader2Icon className="size-3 animate-spin" /> Evaluating...
                    </Badge>
                  ) : result === null ? (
                    <Badge variant="outline">Ready</Badge>
                  ) : result.matched ? (
                    <Badge variant="active">
                      <CheckCircle2Icon className="size-3" /> Matched Condition
                    </Badge>
                  ) : (
                    <Badge variant="inactive">
                      <AlertCircleIcon className="size-3" /> Fallback Applied
                    </Badge>
                  )}
                </div>
                <div className="text-center">
                  <div className="text-xs text-muted-foreground">Target Column: {form.targetColumn || 'Custom_Field'}</div>
                  <div className="truncate font-mono text-2xl text-primary" data-testid="rule-output" title={output}>
                    {output}
                  </div>
                </div>
                <p className="text-xs italic text-muted-foreground" data-testid="rule-explanation">
                  {result?.explanation ?? 'Adjust rules or sample values to see instant evaluation results.'}
                </p>
              </div>
            </div>
          </section>
        </div>
        <div className="flex items-center justify-between border-t p-4">
          <Button variant="ghost" busy={saving} onClick={onClose}>
            Cancel
          </Button>
          <Button busy={saving} onClick={() => void save()}>
            {saving ? 'Saving...' : rule ? 'Update Rule' : 'Create Rule'}
          </Button>
        </div>
      </DialogContent>
    </Dialog>
  );
}
