// The Analytics screen: catalogue-wide figures and charts for one filing-date range, fed by one
// dashboard bundle; cards whose settings the bundle does not cover ask on their own.
import { format, parseISO } from 'date-fns';
import { ClockIcon, RefreshCwIcon, RotateCcwIcon } from 'lucide-react';
import { DateRangePicker } from '@/components/filters/DateRangePicker';
import { Button } from '@/components/ui/button';
import { cn } from '@/lib/utils';
import { CaseTypeChart, TopCountiesChart, TopCourtsChart } from './DistributionCharts';
import { FilingHeatmap } from './FilingHeatmap';
import { FilingsOverTimeChart } from './FilingsOverTimeChart';
import { useDashboardBundle, useRefreshBundle } from './hooks';
import { SummaryCards } from './SummaryCards';
import { TopChargesChart } from './TopChargesChart';
import { TopPlaintiffsChart } from './TopPlaintiffsChart';
import { useAnalyticsFilters } from './useAnalyticsFilters';

const day = (text: string | null) => (text ? parseISO(text) : undefined);

export function Analytics() {
  const { filters, setDateRange, resetFilters, hasActiveFilters } = useAnalyticsFilters();
  const bundle = useDashboardBundle(filters);
  const refresh = useRefreshBundle(filters);
  const loading = bundle.isLoading;
  const error = bundle.error;
  const b = bundle.data;
  const busy = bundle.isFetching || refresh.isPending;
  const range = filters.date_from || filters.date_to ? { from: day(filters.date_from), to: day(filters.date_to) } : undefined;

  return (
    <div className="flex flex-col gap-6 p-6" data-testid="screen-analytics">
      <div className="flex items-start justify-between gap-4">
        <div>
          <h1 className="text-2xl font-bold tracking-tight">Analytics</h1>
          <p className="text-sm text-muted-foreground">Analyze case filings, trends, and statistics across your data.</p>
        </div>
        <div className="flex flex-col items-end gap-1">
          <Button variant="outline" onClick={() => refresh.mutate()} busy={busy}>
            <RefreshCwIcon className={cn(busy && 'animate-spin')} />
            Refresh Data
          </Button>
          {b?.generated_at && (
            <span className="flex items-center gap-1 text-[11px] text-muted-foreground" data-testid="last-updated">
              <ClockIcon className="size-3" />
              {`Last updated: ${format(parseISO(b.generated_at), 'MMM d, h:mm a')}`}
            </span>
          )}
        </div>
      </div>
      <SummaryCards summary={b?.summary} loading={loading} error={error} />
      <div className="flex flex-wrap items-center gap-2">
        <DateRangePicker label="Date Range" value={range} onChange={(r) => setDateRange(r?.from, r?.to)} />
        {hasActiveFilters && (
          <Button variant="outline" size="sm" onClick={resetFilters}>
            <RotateCcwIcon />
            Reset Filters
          </Button>
        )}
      </div>
      <FilingHeatmap filters={filters} data={b?.by_county} loading={loading} error={error} />
      <div className="grid grid-cols-1 gap-6 lg:grid-cols-2">
        <FilingsOverTimeChart filters={filters} data={b?.over_time} caseTypes={b?.by_type} loading={loading} error={error} />
        <CaseTypeChart data={b?.by_type} loading={loading} error={error} />
      </div>
      <div className="grid grid-cols-1 gap-6 lg:grid-cols-2">
        <TopCountiesChart data={b?.by_county} loading={loading} error={error} />
        <TopCourtsChart data={b?.by_court} loading={loading} error={error} />
      </div>
      <div className="grid grid-cols-1 gap-6 lg:grid-cols-2">
        <TopChargesChart filters={filters} data={b?.top_charges} loading={loading} error={error} />
        <TopPlaintiffsChart filters={filters} data={b?.top_plaintiffs} loading={loading} error={error} />
      </div>
    </div>
  );
}
