// Filings Over Time: the bundle's weekly series by case type, or its own request for another
// granularity or without the split; a popover picks the case types drawn.
import { CalendarIcon, FilterIcon } from 'lucide-react';
import { useMemo, useState } from 'react';
import { Area, AreaChart, CartesianGrid, ResponsiveContainer, Tooltip, XAxis, YAxis } from 'recharts';
import { Button } from '@/components/ui/button';
import { Checkbox } from '@/components/ui/checkbox';
import { Popover, PopoverContent, PopoverTrigger } from '@/components/ui/popover';
import { cn } from '@/lib/utils';
import { CaseTypeChecks, ChartCard, ChartTooltip } from './charts';
import { buildOverTimeSeries, caseTypeColor, CHART_COLORS, formatAxisValue } from './format';
import { readSetting, useCaseTypes, useFilingsOverTimeV2, writeSetting } from './hooks';
import type { AnalyticsFilterRequest, ChartDataPoint, Granularity, TimeSeriesPointV2 } from './types';

const KEY = 'kestrelvane-analytics-filings-over-time';
type Settings = { granularity: Granularity; showByCaseType: boolean; selectedCaseTypes: string[] };
const DEFAULTS: Settings = { granularity: 'week', showByCaseType: true, selectedCaseTypes: [] };
const HEIGHT = 350;
const GRANULARITIES: { value: Granularity; text: string }[] = [
  { value: 'day', text: 'Daily' },
  { value: 'week', text: 'Weekly' },
  { value: 'month', text: 'Monthly' },
];

const gradientId = (name: string) => `fot-${name.replace(/[^A-Za-z0-9]/g, '_')}`;

export function FilingsOverTimeChart({
  filters,
  data,
  caseTypes,
  loading,
  error,
}: {
  filters: AnalyticsFilterRequest;
  data: TimeSeriesPointV2[] | undefined;
  caseTypes: ChartDataPoint[] | undefined;
  loading: boolean;
  error: unknown;
}) {
  const [settings, setSettingsState] = useState<Settings>(() => readSetting(KEY, DEFAULTS, 'filings'));
  const setSettings = (next: Settings) => {
    setSettingsState(next);
    writeSetting(KEY, next, 'filings');
  };
  const { granularity, showByCaseType, selectedCaseTypes } = settings;
  const fromBundle = granularity === 'week' && showByCaseType;
  const own = useFilingsOverTimeV2(filters, granularity, showByCaseType, !fromBundle && !loading);
  const listed = caseTypes && caseTypes.length > 0 ? caseTypes.map((p) => p.label).sort() : undefined;
  const fetched = useCaseTypes(filters, !listed && !fromBundle && !loading);
  const allTypes = listed ?? fetched.data ?? [];

  const points = fromBundle ? data : own.data;
  const isLoading = fromBundle ? loading : own.isLoading;
  const failure = fromBundle ? error : own.error;
  const { rows, series } = useMemo(
    () =>
      buildOverTimeSeries(points, granularity, showByCaseType, selectedCaseTypes, { from: filters.date_from, to: filters.date_to }),
    [points, granularity, showByCaseType, selectedCaseTypes, filters.date_from, filters.date_to],
  );
  const drawn = showByCaseType ? series.filter((t) => selectedCaseTypes.length === 0 || selectedCaseTypes.includes(t)) : ['Total'];

  const chart = (
    <>
      <div className="min-h-0 flex-1">
        <ResponsiveContainer width="100%" height="100%">
          <AreaChart data={rows} margin={{ top: 10, right: 30, left: 0, bottom: 30 }}>
            <defs>
              {drawn.map((name) => {
                const color = name === 'Total' ? CHART_COLORS.primary[0] : caseTypeColor(name);
                return (
                  <linearGradient key={name} id={gradientId(name)} x1="0" y1="0" x2="0" y2="1">
                    <stop offset="5%" stopColor={color} stopOpacity={0.4} />
                    <stop offset="95%" stopColor={color} stopOpacity={0.05} />
                  </linearGradient>
                );
              })}
            </defs>
            <CartesianGrid strokeDasharray="3 3" vertical={false} />
            <XAxis dataKey="date" angle={-45} textAnchor="end" height={60} tick={{ fontSize: 11 }} interval="preserveStartEnd" />
            <YAxis tickFormatter={formatAxisValue} allowDecimals={false} />
            <Tooltip cursor={{ stroke: 'rgba(128, 128, 128, 0.5)', strokeDasharray: '3 3' }} content={<ChartTooltip />} />
            {drawn.map((name) => {
              const color = name === 'Total' ? CHART_COLORS.primary[0] : caseTypeColor(name);
              return (
                <Area
                  key={name}
                  type="monotone"
                  dataKey={name}
                  name={name}
                  stackId={showByCaseType ? 'types' : undefined}
                  stroke={color}
                  strokeWidth={2}
                  fill={`url(#${gradientId(name)})`}
                  dot={false}
                  isAnimationActive={false}
                />
              );
            })}
          </AreaChart>
        </ResponsiveContainer>
      </div>
      {showByCaseType && series.length > 1 && (
        <div className="flex flex-wrap justify-center gap-3 text-xs" data-testid="over-time-legend">
          {drawn.map((name) => (
            <span key={name} className="flex items-center gap-1">
              <span className="size-2.5 rounded-sm" style={{ background: caseTypeColor(name) }} />
              {name}
            </span>
          ))}
        </div>
      )}
    </>
  );

  const action = (
    <>
      <div className="flex rounded-md border">
        {GRANULARITIES.map((g) => (
          <Button
            key={g.value}
            size="sm"
            variant={granularity === g.value ? 'default' : 'ghost'}
            onClick={() => setSettings({ ...settings, granularity: g.value })}
          >
            {g.text}
          </Button>
        ))}
      </div>
      <Popover>
        <PopoverTrigger asChild>
          <Button size="sm" variant="outline" className={cn(showByCaseType && 'border-primary')}>
            <FilterIcon />
            <span className="hidden sm:inline">Case Types</span>
          </Button>
        </PopoverTrigger>
        <PopoverContent align="end" className="w-64">
          <label className="flex items-center justify-between text-sm">
            Show by Case Type
            <Checkbox
              checked={showByCaseType}
              onCheckedChange={(v) => setSettings({ ...settings, showByCaseType: v === true })}
            />
          </label>
          {showByCaseType && allTypes.length > 0 && (
            <>
              <div className="my-2 border-t" />
              <CaseTypeChecks
                caption="Filter Types"
                captionClassName="text-xs text-muted-foreground"
                types={allTypes}
                selected={selectedCaseTypes}
                onChange={(next) => setSettings({ ...settings, selectedCaseTypes: next })}
                idPrefix="case-type"
              />
            </>
          )}
        </PopoverContent>
      </Popover>
    </>
  );

  return (
    <ChartCard
      title="Filings Over Time"
      loading={isLoading}
      error={failure}
      empty={rows.length === 0}
      emptyText="No filing data available"
      emptyIcon={CalendarIcon}
      height={HEIGHT}
      className="flex flex-col"
      action={action}
      testId="chart-over-time"
    >
      {chart}
    </ChartCard>
  );
}
