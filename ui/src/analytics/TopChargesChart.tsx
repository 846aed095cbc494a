// Most Common Charges: the bundle's ten, or its own request for another length or case types.
import { FilterIcon, ScaleIcon } from 'lucide-react';
import { useMemo, useState } from 'react';
import { Bar, BarChart, CartesianGrid, ResponsiveContainer, Tooltip, XAxis, YAxis } from 'recharts';
import { Button } from '@/components/ui/button';
import { Popover, PopoverContent, PopoverTrigger } from '@/components/ui/popover';
import { cn } from '@/lib/utils';
import { CaseTypeChecks, ChartCard, ChartTooltip, lineTick, TopNSelect } from './charts';
import { CHART_COLORS, formatAxisValue, truncateLabel } from './format';
import { readSetting, useTopCharges, writeSetting } from './hooks';
import type { AnalyticsFilterRequest, ChartDataPoint } from './types';

const KEY = 'kestrelvane-analytics-top-charges';
export const CHARGE_CASE_TYPES = ['Criminal', 'Traffic', 'Non-Traffic'];
type Settings = { limit: number; selectedCaseTypes: string[] };
const DEFAULTS: Settings = { limit: 10, selectedCaseTypes: [] };
const HEIGHT = 400;

export function chargesRequestFilter(filters: AnalyticsFilterRequest, selected: string[]): AnalyticsFilterRequest {
  return { ...filters, case_types: selected.length > 0 ? selected : [...CHARGE_CASE_TYPES] };
}

export function TopChargesChart({
  filters,
  data,
  loading,
  error,
}: {
  filters: AnalyticsFilterRequest;
  data: ChartDataPoint[] | undefined;
  loading: boolean;
  error: unknown;
}) {
  const [settings, setSettingsState] = useState<Settings>(() => readSetting(KEY, DEFAULTS, 'top charges'));
  const setSettings = (next: Settings) => {
    setSettingsState(next);
    writeSetting(KEY, next, 'top charges');
  };
  const { limit, selectedCaseTypes } = settings;
  const fromBundle = limit === 10 && selectedCaseTypes.length === 0;
  const own = useTopCharges(chargesRequestFilter(filters, selectedCaseTypes), limit, !fromBundle && !loading);
  const points = fromBundle ? data : own.data;
  const isLoading = fromBundle ? loading : own.isLoading;
  const failure = fromBundle ? error : own.error;
  const rows = useMemo(() => (points ?? []).map((p) => ({ ...p, display: truncateLabel(p.label, 30) })), [points]);
  const n = selectedCaseTypes.length;

  const chart = (
    <ResponsiveContainer width="100%" height="100%">
      <BarChart data={rows} layout="vertical" margin={{ top: 10, right: 30, left: 10, bottom: 10 }}>
        <CartesianGrid strokeDasharray="3 3" horizontal={false} />
        <XAxis type="number" tickFormatter={formatAxisValue} allowDecimals={false} />
        <YAxis type="category" dataKey="display" width={180} interval={0} tick={lineTick(30, 11)} />
        <Tooltip cursor={{ fill: 'rgba(128, 128, 128, 0.2)' }} content={<ChartTooltip />} />
        <Bar dataKey="value" fill={CHART_COLORS.categorical[2]} radius={[0, 4, 4, 0]} isAnimationActive={false} />
      </BarChart>
    </ResponsiveContainer>
  );

  const action = (
    <>
      <TopNSelect
        value={limit}
        choices={[10, 15, 20, 25]}
        onChange={(next) => setSettings({ ...settings, limit: next })}
        label="Charges shown"
      />
      <Popover>
        <PopoverTrigger asChild>
          <Button size="sm" variant="outline" className={cn(n > 0 && 'border-primary')}>
            <FilterIcon />
            <span className="hidden sm:inline">{n === 0 ? 'Case Types' : n === 1 ? `${n} Type` : `${n} Types`}</span>
          </Button>
        </PopoverTrigger>
        <PopoverContent align="end" className="w-64">
          <CaseTypeChecks
            caption="Filter by Case Type"
            captionClassName="text-sm font-medium"
            types={CHARGE_CASE_TYPES}
            selected={selectedCaseTypes}
            onChange={(next) => setSettings({ ...settings, selectedCaseTypes: next })}
            idPrefix="charge-case-type"
          />
        </PopoverContent>
      </Popover>
    </>
  );

  return (
    <ChartCard
      title="Most Common Charges"
      loading={isLoading}
      error={failure}
      empty={rows.length === 0}
      emptyText="No charge data available"
      emptyHint="Try selecting Criminal or Traffic case types"
      emptyIcon={ScaleIcon}
      height={HEIGHT}
      action={action}
      testId="chart-top-charges"
    >
      {chart}
    </ChartCard>
  );
}
