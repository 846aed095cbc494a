import {
  AlertTriangleIcon,
  CheckCircle2Icon,
  CloudIcon,
  Grid3x3Icon,
  Loader2Icon,
  MonitorIcon,
  ShieldIcon,
  UserIcon,
} from 'lucide-react';
import { Badge } from '@/components/ui/badge';
import { Button } from '@/components/ui/button';
import { Checkbox } from '@/components/ui/checkbox';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '@/components/ui/dialog';
import { Label } from '@/components/ui/label';
import { plural } from '@/lib/format';
import { cn } from '@/lib/utils';
import type { ExportResult, PresortSummary } from './types';
import type { ExportDialogState, MailClass } from './useExportDialog';

const ACTION_BADGES: Record<string, string> = { calculation: 'Calculation', set_value: 'Fixed' };

function PresortSummaryBox({ statistics, bundles, excluded }: { statistics?: PresortSummary; bundles: number; excluded: number }) {
  const rows: [string, number | undefined][] = [
    ['5-Digit bundles:', statistics?.five_digit_bundles],
    ['3-Digit bundles:', statistics?.three_digit_bundles],
    ['AADC bundles:', statistics?.aadc_bundles],
    ['Mixed bundles:', statistics?.mixed_bundles],
  ];
  return (
    <div className="rounded-md border border-blue-300 bg-blue-50 p-3 text-sm dark:bg-blue-950/30">
      <p className="mb-1 flex items-center gap-2 font-medium">
        <Grid3x3Icon className="size-4" />
        Presort Summary
      </p>
      {rows.map(([label, value]) => (
        <div key={label} className="flex justify-between">
          <span>{label}</span>
          <span>{value ?? 0}</span>
        </div>
      ))}
      <hr className="my-1" />
      <p>Total bundles: {bundles}</p>
      {excluded > 0 && <p className="text-amber-600">Excluded: {excluded}</p>}
    </div>
  );
}

function BarcodeTip() {
  return (
    <div className="rounded-md border border-amber-300 bg-amber-50 p-3 text-xs dark:bg-amber-950/30">
      <strong>💡 IMB Barcode Tip:</strong> The IMB_Barcode column contains digit codes. To display as a scannable barcode in
      Word mail merge, apply a USPS Intelligent Mail Barcode font (e.g., "USPSIMBCompact" or "IDAutomation IMB") to the
      barcode field.
    </div>
  );
}

function SuccessBody({ result }: { result: ExportResult | null }) {
  if (!result) return null;
  const small = (text: string) => <p className="break-all text-xs text-muted-foreground">{text}</p>;
  switch (result.kind) {
    case 'cloud-presort':
      return (
        <>
          <p>Exported {plural(result.total_leads, 'lead')} with USPS presort to cloud storage</p>
          {small(result.cloud_path)}
          <PresortSummaryBox statistics={result.statistics} bundles={result.bundle_count} excluded={result.excluded_count} />
          <BarcodeTip />
        </>
      );
    case 'cloud':
      return (
        <>
          <p>Exported {plural(result.count, 'lead')} to cloud storage</p>
          {small(result.cloud_path)}
        </>
      );
    case 'local-presort':
      return (
        <>
          <p>Exported {plural(result.total_leads, 'lead')} with USPS presort</p>
          <PresortSummaryBox statistics={result.statistics} bundles={result.bundle_count} excluded={result.excluded_count} />
          <BarcodeTip />
          {small(result.file_path)}
        </>
      );
    case 'local':
      return (
        <p className="break-all">
          Exported {plural(result.count, 'lead')} to: {result.file_path}
        </p>
      );
  }
}

export function ExportDialog({
  state,
  count,
  pageUnvalidated,
  focusAfterClose,
}: {
  state: ExportDialogState;
  count: number;
  pageUnvalidated: number;
  focusAfterClose: () => HTMLElement | null;
}) {
  const { phase, cass, progress, preview } = state;
  const n = state.runCount ?? count;
  const validatingNow = state.validateFirst && cass.total > 0 && cass.current < cass.total;
  const exportText = validatingNow
    ? 'Preparing export...'
    : progress.total > 0
      ? progress.message
      : `Exporting leads${state.destination === 'cloud' ? ' to cloud storage' : ''}...`;
  return (
    <Dialog open={state.open} onOpenChange={state.setOpen}>
      <DialogContent className="max-h-[90vh] overflow-y-auto" focusAfterClose={focusAfterClose}>
        <DialogHeader>
          <DialogTitle>Export Claimed Leads</DialogTitle>
          <DialogDescription>
            Export {n} selected lead{n === 1 ? '' : 's'} to CSV
          </DialogDescription>
        </DialogHeader>

        {phase === 'confirming' && (
          <div className="space-y-3 text-sm">
            <p>This will export your selected claimed leads to a CSV file.</p>
            {pageUnvalidated > 0 && (
              <div className="rounded-md border border-green-300 bg-green-50 p-3 dark:bg-green-950/30">
                <Label className="cursor-pointer">
                  <Checkbox checked={state.validateFirst} onCheckedChange={(v) => state.setValidateFirst(v === true)} />
                  CASS-Certify addresses before export
                </Label>
                <p className="mt-1 pl-6 text-xs text-muted-foreground">
                  Validate {pageUnvalidated} enriched address{pageUnvalidated === 1 ? '' : 'es'} for deliverability (ZIP+4
                  included)
                </p>
              </div>
            )}
            {state.rulesLoading ? (
              <p className="flex items-center gap-2 text-muted-foreground" data-testid="export-rules-loading">
                <Loader2Icon className="size-4 animate-spin" />
                Loading export rules...
              </p>
            ) : state.rules.length > 0 && (
              <div className="rounded-md border">
                <div
                  className="flex cursor-pointer items-start gap-2 p-3"
                  onClick={() => state.setApplyRules(!state.applyRules)}
                  data-testid="apply-rules-row"
                >
                  <Checkbox
                    checked={state.applyRules}
                    aria-label="Apply Export Rules"
                    onClick={(e) => e.stopPropagation()}
                    onCheckedChange={(v) => state.setApplyRules(v === true)}
                  />
                  <div>
                    <p className="font-medium">
                      Apply Export Rules ({state.appliedRuleCount} of {state.rules.length} active)
                    </p>
                    <p className="text-xs text-muted-foreground">Execute custom headers, fee calculators, and value transformations</p>
                  </div>
                </div>
                {state.applyRules && (
                  <div className="border-t p-3">
                    <div className="mb-2 flex items-center justify-between text-xs">
                      <span className="font-medium">Active Rules for this Export</span>
                      <span className="flex gap-1">
                        <button type="button" className="text-primary hover:underline" onClick={state.selectAllRules}>
                          Select All
                        </button>
                        •
                        <button type="button" className="text-primary hover:underline" onClick={state.selectNoRules}>
                          None
                        </button>
                      </span>
                    </div>
                    <div className="max-h-48 space-y-1 overflow-y-auto">
                      {state.rules.map((rule) => (
                        <div
                          key={rule.id}
                          className="flex cursor-pointer items-center gap-2 rounded px-1 py-1 hover:bg-muted"
                          onClick={() => state.toggleRule(rule.id)}
                        >
                          <Checkbox
                            aria-label={rule.name}
                            checked={state.selectedRules.has(rule.id)}
                            onClick={(e) => e.stopPropagation()}
                            onCheckedChange={() => state.toggleRule(rule.id)}
                          />
                          <span className="min-w-0 flex-1 truncate" title={rule.name}>
                            {rule.name}
                          </span>
                          <span className="min-w-0 max-w-1/2 truncate text-xs text-muted-foreground" title={`Column: ${rule.target_column}`}>
                            Column: {rule.target_column}
                          </span>
                          <Badge variant="outline">{ACTION_BADGES[rule.action?.type ?? ''] ?? 'Transform'}</Badge>
                        </div>
                      ))}
                    </div>
                  </div>
                )}
              </div>
            )}
            <div className="rounded-md border">
              <div className="flex cursor-pointer items-start gap-2 p-3" onClick={() => state.setPresort(!state.presort)}>
                <Checkbox
                  checked={state.presort}
                  aria-label="Enable USPS Presort"
                  onClick={(e) => e.stopPropagation()}
                  onCheckedChange={(v) => state.setPresort(v === true)}
                />
                <div>
                  <p className="flex items-center gap-1 font-medium">
                    <Grid3x3Icon className="size-4" />
                    Enable USPS Presort
                  </p>
                  <p className="text-xs text-muted-foreground">Sort mail for bulk rate discounts (up to 40% savings)</p>
                </div>
              </div>
              {state.presort && (
                <div className="space-y-2 border-t p-3">
                  <div className="flex flex-wrap items-center gap-3">
                    <span>Mail Class:</span>
                    {(
                      [
                        ['first-class', 'First-Class (500 min)'],
                        ['marketing', 'Marketing (200 min)'],
                      ] as [MailClass, string][]
                    ).map(([value, label]) => (
                      <label key={value} className="flex items-center gap-1">
                        <input
                          type="radio"
                          name="mail-class"
                          value={value}
                          checked={state.mailClass === value}
                          onChange={() => state.setMailClass(value)}
                        />
                        {label}
                      </label>
                    ))}
                  </div>
                  <Label className="cursor-pointer">
                    <Checkbox
                      checked={state.excludeNonDeliverable}
                      onCheckedChange={(v) => state.setExcludeNonDeliverable(v === true)}
                    />
                    Exclude non-deliverable addresses
                  </Label>
                  {state.previewLoading ? (
                    <p className="flex items-center gap-2 text-muted-foreground">
                      <Loader2Icon className="size-4 animate-spin" />
                      Loading presort preview...
                    </p>
                  ) : (
                    preview && (
                      <div className="space-y-1 text-xs">
                        {preview.meets_minimum === false && (preview.warnings?.length ?? 0) > 0 && (
                          <p className="flex items-center gap-1 text-amber-700 dark:text-amber-400">
                            <AlertTriangleIcon className="size-3.5" />
                            {preview.warnings?.[0]}
                          </p>
                        )}
                        <div className="grid grid-cols-2 gap-1">
                          <span>5-Digit: {preview.five_digit_count ?? 0}</span>
                          <span>3-Digit: {preview.three_digit_count ?? 0}</span>
                          <span>AADC: {preview.aadc_count ?? 0}</span>
                          <span>Mixed: {preview.mixed_count ?? 0}</span>
                        </div>
                        <p className="flex gap-3">
                          <span>Total pieces: {preview.total_pieces ?? 0}</span>
                          {(preview.estimated_savings_percent ?? 0) > 0 && (
                            <span className="text-green-700 dark:text-green-400">~{Math.round(preview.estimated_savings_percent ?? 0)}% savings</span>
                          )}
                          {(preview.excluded_count ?? 0) > 0 && (
                            <span className="text-amber-700 dark:text-amber-400">Excluded: {preview.excluded_count}</span>
                          )}
                        </p>
                      </div>
                    )
                  )}
                </div>
              )}
            </div>
            <p className="font-medium">Choose export destination:</p>
            <div className="grid gap-2">
              <Button
                variant="outline"
                className="h-auto justify-start py-3"
                busy={state.busy || state.rulesLoading}
                onClick={() => void state.exportLocal()}
              >
                <MonitorIcon className="size-5" />
                <span className="text-left">
                  <span className="block">Save to Computer</span>
                  <span className="block text-xs font-normal text-muted-foreground">Download CSV file to your local machine</span>
                </span>
              </Button>
              <Button
                variant="outline"
                className="h-auto justify-start py-3"
                disabled={!state.cloudUsable}
                busy={state.busy || state.rulesLoading}
                onClick={() => void state.exportCloud()}
              >
                <CloudIcon className="size-5" />
                <span className="text-left">
                  <span className="block">Save to Cloud Storage</span>
                  <span className="block whitespace-normal text-xs font-normal text-muted-foreground">
                    {state.cloudUsable
                      ? 'Export to your Kestrelvane cloud storage'
                      : 'Enable cloud storage in Settings to use this option'}
                  </span>
                </span>
              </Button>
            </div>
          </div>
        )}

        {phase === 'exporting' && (
          <div className="space-y-3 text-sm">
            {validatingNow && (
              <div className="space-y-1">
                <p className="flex items-center gap-2">
                  <ShieldIcon className="size-4" />
                  Validating addresses...
                </p>
                <div className="h-2 w-full overflow-hidden rounded-full bg-muted">
                  <div className="h-full bg-green-600" style={{ width: `${(cass.current / cass.total) * 100}%` }} />
                </div>
                <p className="flex gap-3 text-xs">
                  <span>
                    {cass.current} of {cass.total}
                  </span>
                  <span className="text-green-600">{cass.deliverable} deliverable</span>
                  <span className="text-destructive">{cass.undeliverable} undeliverable</span>
                </p>
              </div>
            )}
            <p className="flex items-center gap-2">
              <Loader2Icon className="size-4 animate-spin" />
              {exportText}
            </p>
            {progress.total > 0 && (
              <div className="space-y-1">
                <div className="h-2 w-full overflow-hidden rounded-full bg-muted">
                  <div className="h-full bg-blue-600" style={{ width: `${(progress.current / progress.total) * 100}%` }} />
                </div>
                <p className="flex justify-between text-xs uppercase text-muted-foreground">
                  <span className="flex items-center gap-1">
                    {progress.step === 'gender' && <UserIcon className="size-3" />}
                    {progress.step}
                  </span>
                  <span>
                    {progress.current} / {progress.total}
                  </span>
                </p>
              </div>
            )}
          </div>
        )}

        {phase === 'success' && (
          <div className="space-y-2 text-sm">
            <p className="flex items-center gap-2 font-medium text-success">
              <CheckCircle2Icon className="size-5" />
              Export successful!
            </p>
            <SuccessBody result={state.result} />
          </div>
        )}

        {phase === 'error' && (
          <div className={cn('flex items-start gap-2 text-sm text-destructive')} role="alert">
            <AlertTriangleIcon className="size-5 shrink-0" />
            <span className="min-w-0">{state.error || 'Export failed'}</span>
          </div>
        )}

        <DialogFooter>
          {phase === 'confirming' && (
            <Button variant="outline" onClick={state.close}>
              Cancel
            </Button>
          )}
          {phase === 'exporting' && (
            <Button disabled>
              <Loader2Icon className="animate-spin" />
              Exporting...
            </Button>
          )}
          {(phase === 'success' || phase === 'error') && <Button onClick={state.close}>Close</Button>}
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
