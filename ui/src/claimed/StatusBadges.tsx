import { AlertTriangleIcon, CheckIcon, DownloadIcon, ShieldIcon } from 'lucide-react';
import type { ReactNode } from 'react';
import { Badge } from '@/components/ui/badge';
import { Tooltip, TooltipContent, TooltipTrigger } from '@/components/ui/tooltip';
import { cn } from '@/lib/utils';
import type { ClaimedLeadWithLead } from './types';

type Mark = { key: string; className: string; icon: ReactNode; tip: ReactNode; label?: string };

// The state badges of a claimed lead, in their fixed order.
export function statusMarks(row: ClaimedLeadWithLead): Mark[] {
  const lead = row.lead;
  const marks: Mark[] = [];
  if (row.enriched) {
    const street = typeof lead?.defendant_street === 'string' && lead.defendant_street.trim() !== '';
    marks.push(
      street
        ? { key: 'enriched', className: 'bg-green-100 text-green-800 border-transparent', icon: <CheckIcon />, tip: 'Enriched - Address found' }
        : { key: 'enriched', className: 'bg-amber-100 text-amber-800 border-transparent', icon: <AlertTriangleIcon />, tip: 'Enriched - Address not found' },
    );
  }
  if (row.validated) {
    if (lead?.defendant_address_deliverability_status === 'suspect') {
      marks.push({
        key: 'validated',
        label: 'Suspect Address',
        className: 'border-amber-500 text-warning',
        icon: <ShieldIcon />,
        tip: (
          <>
            <div className="font-medium">Suspect Address</div>
            <div>May have deliverability issues.</div>
          </>
        ),
      });
    } else if (lead?.defendant_address_deliverable === false) {
      marks.push({ key: 'validated', className: 'border-red-500 text-destructive', icon: <ShieldIcon />, tip: 'CASS validated - Undeliverable' });
    } else {
      marks.push({ key: 'validated', className: 'border-green-500 text-success', icon: <ShieldIcon />, tip: 'CASS-Certified™ validated' });
    }
  }
  if (row.exported) {
    marks.push({ key: 'exported', className: 'border-blue-500 text-link', icon: <DownloadIcon />, tip: 'Exported to CSV' });
  }
  return marks;
}

export function StatusBadges({ row }: { row: ClaimedLeadWithLead }) {
  return (
    <div className="flex justify-end gap-1">
      {statusMarks(row).map((mark) => (
        <Tooltip key={mark.key}>
          <TooltipTrigger asChild>
            <Badge variant="outline" data-mark={mark.key} className={cn('px-1.5', mark.className)}>
              {mark.icon}
              <span className="sr-only">{mark.label ?? (typeof mark.tip === 'string' ? mark.tip : undefined)}</span>
            </Badge>
          </TooltipTrigger>
          <TooltipContent>{mark.tip}</TooltipContent>
        </Tooltip>
      ))}
    </div>
  );
}
