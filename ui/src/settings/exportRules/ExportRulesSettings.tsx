// The "Export Rules" settings tab: counters, the ordered list of the organisation's rules with
// move, switch, duplicate, edit and delete, two ready-made templates, and the rule editor.
import {
  AlertCircleIcon,
  ArrowDownIcon,
  ArrowUpIcon,
  CalculatorIcon,
  ColumnsIcon,
  CopyIcon,
  FileCode2Icon,
  ListChecksIcon,
  PencilIcon,
  PlusIcon,
  SlidersHorizontalIcon,
  Trash2Icon,
  TypeIcon,
  type LucideIcon,
} from 'lucide-react';
import { useRef } from 'react';
import { Badge } from '@/components/ui/badge';
import { Button } from '@/components/ui/button';
import { Card, CardAction, CardContent, CardDescription, CardHeader, CardTitle } from '@/components/ui/card';
import { Dialog, DialogContent, DialogFooter, DialogHeader, DialogTitle } from '@/components/ui/dialog';
import { Switch } from '@/components/ui/switch';
import { focusHandOnTarget, useFocusHandOn } from '@/lib/focusHandOn';
import { cn } from '@/lib/utils';
import { ExportRuleEditor } from './ExportRuleEditor';
import {
  ACTION_KIND_LABELS,
  CIVIL_FEE_TEMPLATE,
  PLAINTIFF_SHORT_NAME_TEMPLATE,
  formatRuleAction,
  formatRuleConditions,
  type ExportRule,
} from './model';
import { useExportRules, type ExportRulesState } from './useExportRules';

const KIND_ICONS: Record<ExportRule['action']['type'], LucideIcon> = {
  calculation: CalculatorIcon,
  set_value: TypeIcon,
  copy_field: CopyIcon,
  template: FileCode2Icon,
};

function Counter({ label, value, className, icon: Icon }: { label: string; value: number; className?: string; icon: LucideIcon }) {
  return (
    <Card className="flex-row items-center justify-between px-5 py-4">
      <div>
        <div className="text-sm text-muted-foreground">{label}</div>
        <div className={cn('text-2xl font-bold', className)} data-testid={`counter-${label}`}>
          {value}
        </div>
      </div>
      <div className="flex size-10 items-center justify-center rounded-lg bg-muted">
        <Icon className="size-5" />
      </div>
    </Card>
  );
}

function RuleRow({ rule, index, state }: { rule: ExportRule; index: number; state: ExportRulesState }) {
  const KindIcon = KIND_ICONS[rule.action.type];
  const last = index === state.rules.length - 1;
  const next = state.rules[index + 1];
  // A switched-off rule stands on the muted surface at full strength (no fading), so its texts
  // keep 4.5:1; its chips take the page's surface to stand out from it.
  const chip = cn('max-w-full truncate rounded px-2 py-0.5 font-mono', rule.enabled ? 'bg-muted' : 'bg-background');
  return (
    <div
      className={cn('flex flex-wrap items-start gap-4 p-4', !rule.enabled && 'bg-muted')}
      data-testid="export-rule-row"
      data-rule-name={rule.name}
    >
      <div className="flex flex-col items-center">
        <Button
          variant="ghost"
          size="icon-sm"
          aria-label="Move up"
          data-focus-key={`up-${rule.id}`}
          data-focus-next={`down-${rule.id}`}
          disabled={index === 0}
          onClick={() => void state.move(index, -1)}
        >
          <ArrowUpIcon />
        </Button>
        <span className="text-xs font-semibold">#{index + 1}</span>
        <Button
          variant="ghost"
          size="icon-sm"
          aria-label="Move down"
          data-focus-key={`down-${rule.id}`}
          data-focus-next={`up-${rule.id}`}
          disabled={last}
          onClick={() => void state.move(index, 1)}
        >
          <ArrowDownIcon />
        </Button>
      </div>
      <div className="min-w-0 flex-1 space-y-1">
        <div className="flex flex-wrap items-center gap-2">
          <span className="truncate font-semibold" title={rule.name}>
            {rule.name}
          </span>
          <Badge variant="outline" className="max-w-full bg-primary/10 font-mono text-primary" title={rule.target_column}>
            <ColumnsIcon className="size-3" />
            <span className="truncate">{rule.target_column}</span>
          </Badge>
          <Badge variant="secondary">
            <KindIcon className="size-3" />
            {ACTION_KIND_LABELS[rule.action.type]}
          </Badge>
        </div>
        {rule.description && (
          <div className="truncate text-sm text-muted-foreground" title={rule.description}>
            {rule.description}
          </div>
        )}
        <div className="flex flex-wrap gap-2 text-xs">
          {[`IF: ${formatRuleConditions(rule.conditions)}`, `THEN: ${formatRuleAction(rule.action)}`].map((text) => (
            <span key={text} className={chip} title={text}>
              {text}
            </span>
          ))}
        </div>
      </div>
      <div className="flex items-center gap-2">
        <span className="hidden text-sm md:inline">Active:</span>
        <Switch aria-label={`Active ${rule.name}`} checked={rule.enabled} onCheckedChange={(on) => void state.toggle(rule, on)} />
        <Button variant="ghost" size="icon-sm" title="Duplicate Rule" aria-label="Duplicate Rule" onClick={() => void state.duplicate(rule)}>
          <CopyIcon />
        </Button>
        <Button variant="ghost" size="icon-sm" title="Edit Rule" aria-label="Edit Rule" onClick={() => state.openEditor(rule)}>
          <PencilIcon />
        </Button>
        <Button
          variant="ghost"
          size="icon-sm"
          className="text-destructive"
          title="Delete Rule"
          aria-label="Delete Rule"
          data-focus-key={`delete-${rule.id}`}
          data-focus-next={next ? `delete-${next.id}` : undefined}
          onClick={() => state.setPendingDelete(rule)}
        >
          <Trash2Icon />
        </Button>
      </div>
    </div>
  );
}

export function ExportRulesSettings() {
  const state = useExportRules();
  const { rules, loading, error, counters, pendingDelete } = state;
  // An arrow that moves its rule to the top or the bottom is disabled there: the focus goes to
  // the rule's other arrow. A deleted rule's Delete hands it to the next rule's, else to Add
  // Export Rule, whether the rule leaves before or after its dialog gave the focus back.
  const tab = useRef<HTMLDivElement>(null);
  useFocusHandOn(() => tab.current);
  const handOn = (lost: HTMLElement | null) => (tab.current && lost ? focusHandOnTarget(tab.current, lost) : null);

  return (
    <div ref={tab} className="max-w-5xl space-y-6">
      <div className="flex flex-wrap items-start justify-between gap-4 rounded-xl bg-gradient-to-r from-primary/10 to-primary/5 p-6">
        <div className="max-w-2xl space-y-2">
          <div className="flex items-center gap-2">
            <h2 className="text-xl font-semibold">Export Calculation &amp; Transform Rules</h2>
            <Badge>Live Engine</Badge>
          </div>
          <p className="text-sm text-muted-foreground">
            Configure custom headers, fee calculations, and conditional data transformations that execute automatically when
            exporting claimed leads to CSV, Cloud Storage, or Webhooks.
          </p>
        </div>
        <Button data-focus-home onClick={() => state.openEditor(null)}>
          <PlusIcon />
          Add Export Rule
        </Button>
      </div>

      <div className="grid gap-4 md:grid-cols-3">
        <Counter label="Total Rules" value={counters.total} icon={ListChecksIcon} />
        <Counter label="Active on Export" value={counters.active} className="text-success" icon={SlidersHorizontalIcon} />
        <Counter label="Custom Export Headers" value={counters.headers} className="text-primary" icon={ColumnsIcon} />
      </div>

      {error && (
        <div role="alert" className="flex items-center gap-2 rounded-md border border-red-200 bg-red-50 p-3 text-sm text-red-700 dark:border-red-900 dark:bg-red-950/40 dark:text-red-200">
          <AlertCircleIcon className="size-4 shrink-0" />
          {error}
        </div>
      )}

      <Card>
        <CardHeader>
          <CardTitle>Configured Export Rules</CardTitle>
          <CardDescription>
            Rules are evaluated in top-to-bottom priority order. The first rule that matches a lead produces the value for that column.
          </CardDescription>
          <CardAction className="flex items-center gap-2">
            <span className="hidden text-sm text-muted-foreground md:inline">Templates:</span>
            <Button variant="outline" size="sm" className="border-dashed" onClick={() => void state.create(CIVIL_FEE_TEMPLATE)}>
              Civil 20% Fee
            </Button>
            <Button variant="outline" size="sm" className="border-dashed" onClick={() => void state.create(PLAINTIFF_SHORT_NAME_TEMPLATE)}>
              LVNV Matcher
            </Button>
          </CardAction>
        </CardHeader>
        <CardContent className="p-0">
          {loading ? (
            <div className="py-10 text-center text-sm text-muted-foreground">Loading export rules...</div>
          ) : rules.length === 0 ? (
            <div className="flex flex-col items-center gap-3 px-6 py-10 text-center">
              <div className="flex size-12 items-center justify-center rounded-lg bg-muted">
                <SlidersHorizontalIcon className="size-6" />
              </div>
              <div className="font-semibold">No Export Rules Created Yet</div>
              <p className="max-w-md text-sm text-muted-foreground">
                Export rules let you calculate values on each lead (e.g. Multiply Claim Amount by 20% with min $400 / max $1,800) or
                tag custom headers dynamically.
              </p>
              <div className="flex gap-2">
                <Button onClick={() => state.openEditor(null)}>Create First Rule</Button>
                <Button variant="outline" onClick={() => void state.create(CIVIL_FEE_TEMPLATE)}>
                  Load Civil Claim Template
                </Button>
              </div>
            </div>
          ) : (
            <div className="divide-y">
              {rules.map((rule, i) => (
                <RuleRow key={rule.id} rule={rule} index={i} state={state} />
              ))}
            </div>
          )}
        </CardContent>
      </Card>

      <Dialog open={pendingDelete !== null} onOpenChange={(o) => !o && !state.deleting && state.setPendingDelete(null)}>
        <DialogContent aria-describedby={undefined} focusAfterClose={handOn}>
          <DialogHeader>
            <DialogTitle className="flex items-center gap-2 text-destructive">
              <AlertCircleIcon className="size-5" />
              Delete Export Rule
            </DialogTitle>
          </DialogHeader>
          {pendingDelete && (
            <p className="text-sm">
              Are you sure you want to delete <strong>"{pendingDelete.name}"</strong>? Leads exported in future runs will no longer
              produce the custom column <code>{pendingDelete.target_column}</code> from this rule.
            </p>
          )}
          <DialogFooter>
            <Button variant="ghost" busy={state.deleting} onClick={() => state.setPendingDelete(null)}>
              Cancel
            </Button>
            <Button variant="destructive" busy={state.deleting} onClick={() => void state.confirmDelete()}>
              {state.deleting ? 'Deleting...' : 'Delete Rule'}
            </Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>

      {state.editorOpen && (
        <ExportRuleEditor open rule={state.editing} onClose={state.closeEditor} onSave={state.save} />
      )}
    </div>
  );
}
