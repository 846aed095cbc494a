// The claim dialog: confirmation, progress while the batches run, and the outcome. It can be
// closed in every phase but the running one; after a claim the focus goes to `focusAfterClaim`,
// since the button that opened it is disabled once the selection is gone.
import { AlertCircleIcon, CheckCircle2Icon, SquareCheckBigIcon } from 'lucide-react';
import type { ReactNode } from 'react';
import { Button } from '@/components/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '@/components/ui/dialog';
import { ProgressBar } from '@/components/ui/progress-bar';
import { plural } from '@/lib/format';
import { claimPercentage, type ClaimState } from './useClaimFlow';

function IconCircle({ tone, children }: { tone: string; children: ReactNode }) {
  return <div className={`mx-auto flex size-12 items-center justify-center rounded-full ${tone}`}>{children}</div>;
}

export function ClaimLeadsDialog({
  state,
  selectedCount,
  onClose,
  onClaim,
  focusAfterClaim,
}: {
  state: ClaimState;
  selectedCount: number;
  onClose: () => void;
  onClaim: () => void;
  focusAfterClaim: () => HTMLElement | null | undefined;
}) {
  const claiming = state.status === 'claiming';
  const percentage = claimPercentage(state.progress);
  const blockWhileClaiming = (event: Event) => {
    if (claiming) event.preventDefault();
  };

  return (
    <Dialog open={state.open} onOpenChange={(open) => !open && onClose()}>
      <DialogContent
        showCloseButton={!claiming}
        onEscapeKeyDown={blockWhileClaiming}
        onPointerDownOutside={blockWhileClaiming}
        onInteractOutside={blockWhileClaiming}
        focusAfterClose={focusAfterClaim}
        data-testid="claim-dialog"
      >
        {state.status === 'confirming' && (
          <>
            <DialogHeader>
              <IconCircle tone="bg-blue-100 text-blue-600 dark:bg-blue-950 dark:text-blue-300">
                <SquareCheckBigIcon className="size-6" />
              </IconCircle>
              <DialogTitle>Claim Leads</DialogTitle>
              <DialogDescription>{plural(selectedCount, 'lead')} selected</DialogDescription>
            </DialogHeader>
            <p className="text-sm text-muted-foreground">
              {selectedCount === 1
                ? 'Are you sure you want to claim this lead? Once claimed, this lead will be marked as yours. You can export it later from the Claimed Leads view.'
                : `Are you sure you want to claim these ${selectedCount} leads? Once claimed, these leads will be marked as yours. You can export them later from the Claimed Leads view.`}
            </p>
            <DialogFooter>
              <Button variant="secondary" onClick={onClose}>
                Cancel
              </Button>
              <Button onClick={onClaim}>
                <SquareCheckBigIcon />
                Claim Leads
              </Button>
            </DialogFooter>
          </>
        )}

        {claiming && (
          <div className="space-y-3 text-center">
            <IconCircle tone="bg-blue-100 text-blue-600 dark:bg-blue-950 dark:text-blue-300">
              <SquareCheckBigIcon className="size-6" />
            </IconCircle>
            <DialogTitle>Claiming Leads</DialogTitle>
            <DialogDescription>
              {state.progress.current} of {plural(state.progress.total, 'lead')} claimed
            </DialogDescription>
            <ProgressBar
              label="Leads claimed"
              value={state.progress.current}
              max={state.progress.total}
              valueText={`${state.progress.current} of ${plural(state.progress.total, 'lead')} claimed`}
              fillClassName="bg-blue-600 duration-300"
            />
            <p className="text-sm text-muted-foreground">{percentage}%</p>
          </div>
        )}

        {state.status === 'success' && (
          <>
            <div className="space-y-2 text-center">
              <IconCircle tone="bg-green-100 text-green-600 dark:bg-green-950 dark:text-green-300">
                <CheckCircle2Icon className="size-6" />
              </IconCircle>
              <DialogTitle>Leads Claimed!</DialogTitle>
              <DialogDescription>Successfully claimed {plural(state.result ?? 0, 'lead')}</DialogDescription>
              <p className="text-sm text-muted-foreground">View and export your claimed leads from the Claimed Leads page.</p>
            </div>
            <DialogFooter>
              <Button onClick={onClose}>Done</Button>
            </DialogFooter>
          </>
        )}

        {state.status === 'stopped' && (
          <>
            <div className="space-y-2 text-center">
              <IconCircle tone="bg-amber-100 text-amber-700 dark:bg-amber-950 dark:text-amber-300">
                <AlertCircleIcon className="size-6" />
              </IconCircle>
              <DialogTitle>Claim Stopped</DialogTitle>
              <DialogDescription className="[overflow-wrap:anywhere]">{state.error}</DialogDescription>
              {state.readBack && (
                <p className="text-sm text-muted-foreground">
                  The leads not known are read back once the application answers again, and shown in a notice.
                </p>
              )}
            </div>
            <DialogFooter>
              <Button onClick={onClose}>Close</Button>
            </DialogFooter>
          </>
        )}

        {state.status === 'error' && (
          <>
            <div className="space-y-2 text-center">
              <IconCircle tone="bg-red-100 text-red-600 dark:bg-red-950 dark:text-red-300">
                <AlertCircleIcon className="size-6" />
              </IconCircle>
              <DialogTitle>Claim Failed</DialogTitle>
              <DialogDescription className="text-destructive">{state.error}</DialogDescription>
            </div>
            <DialogFooter>
              <Button variant="secondary" onClick={onClose}>
                Close
              </Button>
              <Button onClick={onClaim}>Try Again</Button>
            </DialogFooter>
          </>
        )}
      </DialogContent>
    </Dialog>
  );
}
