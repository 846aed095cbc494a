import { AlertTriangleIcon, CheckCircle2Icon, Loader2Icon, ShieldIcon, SparklesIcon } from 'lucide-react';
import type { ReactNode } from 'react';
import { Badge } from '@/components/ui/badge';
import { Button } from '@/components/ui/button';
import { Checkbox } from '@/components/ui/checkbox';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '@/components/ui/dialog';
import { Label } from '@/components/ui/label';
import { ProgressBar } from '@/components/ui/progress-bar';
import { plural } from '@/lib/format';
import { cn } from '@/lib/utils';
import type { EnrichDialogState, ValidateDialogState } from './useBulkDialogs';
import { liveFigures, type EventProgress } from './useEventProgress';

function Tile({ label, value, className }: { label: string; value: number; className?: string }) {
  return (
    <div className="rounded-md border p-2 text-center" data-testid="summary-tile">
      <div className={cn('text-lg font-semibold', className)}>{value}</div>
      <div className="text-xs text-muted-foreground">{label}</div>
    </div>
  );
}

function ErrorBody({ text, fallback }: { text: string | null; fallback: string }) {
  return (
    <div className="flex items-start gap-2 text-sm text-destructive" role="alert">
      <AlertTriangleIcon className="size-5 shrink-0" />
      <span>{text || fallback}</span>
    </div>
  );
}

const Spinner = () => <Loader2Icon className="animate-spin" />;

// The bar and the "N of M <unit>  P%" line of a running batch; the bar is named `label`.
function Progress({
  live,
  label,
  unit,
  barClassName,
}: {
  live: ReturnType<typeof liveFigures>;
  label: string;
  unit: string;
  barClassName: string;
}) {
  return (
    <>
      <ProgressBar
        label={label}
        value={live.completed}
        max={live.total}
        valueText={`${live.completed} of ${live.total} ${unit}`}
        fillClassName={barClassName}
      />
      <div className="flex justify-between">
        <span>
          {live.completed} of {live.total} {unit}
        </span>
        <span>{live.percent}%</span>
      </div>
    </>
  );
}

// The "complete" line and the tiles of the figures under it.
function Completed({ title, gridClassName, children }: { title: string; gridClassName: string; children: ReactNode }) {
  return (
    <div className="space-y-3 text-sm">
      <p className="flex items-center gap-2 font-medium text-success">
        <CheckCircle2Icon className="size-5" />
        {title}
      </p>
      <div className={cn('grid gap-2', gridClassName)}>{children}</div>
    </div>
  );
}

function BusyButton({ label }: { label: string }) {
  return (
    <Button disabled>
      <Spinner />
      {label}
    </Button>
  );
}

export function EnrichDialog({
  state,
  count,
  enrichment,
  validation,
  focusAfterClose,
}: {
  state: EnrichDialogState;
  count: number;
  enrichment: EventProgress;
  validation: EventProgress;
  focusAfterClose: () => HTMLElement | null;
}) {
  const { phase, counters, cass } = state;
  const n = state.runCount ?? count;
  const enrichLive = liveFigures(enrichment.progress, counters.current, counters.total, counters.successful);
  const cassLive = liveFigures(validation.progress, cass.current, cass.total, cass.deliverable);
  return (
    <Dialog open={state.open} onOpenChange={state.setOpen}>
      <DialogContent focusAfterClose={focusAfterClose}>
        <DialogHeader>
          <DialogTitle className="flex items-center gap-2">
            <SparklesIcon className="size-5" />
            Enrich Selected Leads
          </DialogTitle>
          <DialogDescription>
            Enrich {plural(n, 'selected lead')} with contact information. Already-enriched leads will be skipped
            automatically.
          </DialogDescription>
        </DialogHeader>
        {phase === 'confirming' && (
          <div className="space-y-3 text-sm">
            <p>This will attempt to find current contact information (phone, email, address) for your selected leads.</p>
            <div className="rounded-md border border-green-300 bg-green-50 p-3 dark:bg-green-950/30">
              <Label className="cursor-pointer">
                <Checkbox checked={state.alsoValidate} onCheckedChange={(v) => state.setAlsoValidate(v === true)} />
                Also CASS-Certify addresses after enrichment
              </Label>
              <p className="mt-1 pl-6 text-xs text-muted-foreground">
                Validate addresses for deliverability immediately after enrichment
              </p>
            </div>
          </div>
        )}
        {phase === 'enriching' && (
          <div className="space-y-2 text-sm">
            <p className="flex items-center gap-2">
              <Spinner />
              Enriching leads{enrichment.rateLimited ? ' (rate limited, retrying...)' : '...'}
            </p>
            <Progress live={enrichLive} label="Leads processed" unit="leads processed" barClassName="bg-purple-600" />
            {enrichLive.completed > 0 && (
              <p className="flex gap-3 text-xs">
                <span className="text-success">{enrichLive.successful} successful</span>
                <span className="text-destructive">{enrichLive.failed} failed</span>
                {enrichLive.skipped > 0 && <span className="text-muted-foreground">{enrichLive.skipped} skipped</span>}
                {enrichLive.retried > 0 && <span className="text-warning">{enrichLive.retried} retried</span>}
              </p>
            )}
          </div>
        )}
        {phase === 'validating' && (
          <div className="space-y-2 text-sm">
            <p className="flex items-center gap-2 text-success">
              <CheckCircle2Icon className="size-4" />
              Enrichment complete! Now validating addresses{validation.rateLimited ? ' (rate limited, retrying...)' : '...'}
            </p>
            <p className="flex items-center gap-2">
              <ShieldIcon className="size-4" />
              CASS-Certifying addresses...
            </p>
            <Progress live={cassLive} label="Addresses processed" unit="addresses" barClassName="bg-green-600" />
            {cassLive.completed > 0 && (
              <p className="flex gap-3 text-xs">
                <span className="text-success">{cassLive.successful} deliverable</span>
                <span className="text-destructive">{cassLive.failed + cass.undeliverable} undeliverable</span>
              </p>
            )}
          </div>
        )}
        {phase === 'success' && (
          <Completed
            title={state.alsoValidate ? 'Enrichment & validation complete!' : 'Enrichment complete!'}
            gridClassName="grid-cols-3"
          >
            <Tile label="Total" value={counters.total} />
            <Tile label="Successful" value={counters.successful} className="text-success" />
            <Tile label="Failed" value={counters.failed} className="text-destructive" />
          </Completed>
        )}
        {phase === 'error' && <ErrorBody text={state.error} fallback="Enrichment failed" />}
        <DialogFooter>
          {phase === 'confirming' && (
            <>
              <Button variant="outline" onClick={state.close}>
                Cancel
              </Button>
              <Button onClick={() => void state.start()}>
                <SparklesIcon />
                Enrich Leads
              </Button>
            </>
          )}
          {phase === 'enriching' && (
            <BusyButton label="Enriching..." />
          )}
          {phase === 'validating' && (
            <BusyButton label="Validating..." />
          )}
          {(phase === 'success' || phase === 'error') && <Button onClick={state.close}>Close</Button>}
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

export function ValidateDialog({
  state,
  count,
  validation,
  focusAfterClose,
}: {
  state: ValidateDialogState;
  count: number;
  validation: EventProgress;
  focusAfterClose: () => HTMLElement | null;
}) {
  const { phase, counters } = state;
  const n = state.runCount ?? count;
  const live = liveFigures(validation.progress, counters.current, counters.total, counters.deliverable);
  return (
    <Dialog open={state.open} onOpenChange={state.setOpen}>
      <DialogContent focusAfterClose={focusAfterClose}>
        <DialogHeader>
          <DialogTitle className="flex items-center gap-2">
            <ShieldIcon className="size-5" />
            Validate Addresses
            <Badge variant="outline">CASS-Certified™</Badge>
          </DialogTitle>
          <DialogDescription>
            Validate {plural(n, 'selected lead')}. Non-enriched and already-validated leads will be handled
            automatically.
          </DialogDescription>
        </DialogHeader>
        {phase === 'confirming' && (
          <div className="space-y-3 text-sm">
            <p>CASS-Certified™ validation ensures addresses meet USPS postal standards for maximum deliverability.</p>
            <div className="rounded-md border border-green-300 bg-green-50 p-3 dark:bg-green-950/30">
              <p className="font-medium">What you get:</p>
              <p>• Standardized USPS format address</p>
              <p>• Full ZIP+4 code for precise delivery</p>
              <p>• Deliverability status (deliverable/undeliverable)</p>
            </div>
            <div className="rounded-md border border-amber-300 bg-amber-50 p-3 dark:bg-amber-950/30">
              <p className="font-medium">Note</p>
              <p>Only enriched leads can be validated.</p>
            </div>
          </div>
        )}
        {phase === 'validating' && (
          <div className="space-y-2 text-sm">
            <p className="flex items-center gap-2">
              <Spinner />
              Validating addresses...
            </p>
            <Progress live={live} label="Addresses processed" unit="addresses processed" barClassName="bg-green-600" />
            {live.completed > 0 && (
              <p className="flex gap-3 text-xs">
                <span className="text-success">{live.successful} deliverable</span>
                {counters.suspect > 0 && <span className="text-warning">{counters.suspect} suspect</span>}
                <span className="text-destructive">{live.failed + counters.undeliverable} undeliverable</span>
                {counters.failed > 0 && <span className="text-muted-foreground">{counters.failed} failed</span>}
              </p>
            )}
          </div>
        )}
        {phase === 'success' && (
          <Completed title="Validation complete!" gridClassName="grid-cols-5">
            <Tile label="Total" value={counters.total} />
            <Tile label="Deliverable" value={counters.deliverable} className="text-success" />
            <Tile label="Suspect" value={counters.suspect} className="text-warning" />
            <Tile label="Undeliverable" value={counters.undeliverable} className="text-destructive" />
            <Tile label="Failed" value={counters.failed} className="text-muted-foreground" />
          </Completed>
        )}
        {phase === 'error' && <ErrorBody text={state.error} fallback="Validation failed" />}
        <DialogFooter>
          {phase === 'confirming' && (
            <>
              <Button variant="outline" onClick={state.close}>
                Cancel
              </Button>
              <Button variant="success" onClick={() => void state.start()}>
                <ShieldIcon />
                Validate Addresses
              </Button>
            </>
          )}
          {phase === 'validating' && (
            <BusyButton label="Validating..." />
          )}
          {(phase === 'success' || phase === 'error') && <Button onClick={state.close}>Close</Button>}
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
