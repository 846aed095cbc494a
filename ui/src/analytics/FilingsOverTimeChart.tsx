// Filings Over Time: the bundle's weekly series by case type, or its own request for another
// granularity or without the split; a popover picks the case types drawn.
import { BarChart3Icon, CalendarIcon, FilterIcon } from 'lucide-react';
import { useMemo, useState } from 'react';
import { Area, AreaChart, CartesianGrid, ResponsiveContainer, Tooltip, XAxis, YAxis } from 'recharts';
import { Button } from '@/components/ui/button';
import { Card, CardContent, CardHeader, CardTitle } from '@/components/ui/card';
import { Checkbox } from '@/components/ui/checkbox';
import { Popover, PopoverContent, PopoverTrigger } from '@/components/ui/popover';
import { Skeleton } from '@/components/ui/skeleton';
import { cn } from '@/lib/utils';
import { ChartTooltip, DrawnInView, errorText } from './charts';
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

export function toggleSelection(selected: string[], type: string): string[] {
  return selected.includes(type) ? selected.filter((t) => t !== type) : [...selected, type];
}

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

  let body;
  if (isLoading) body = <Skeleton className="w-full" style={{ height: HEIGHT }} />;
  else if (failure)
    body = (
      <div className="flex flex-col items-center justify-center gap-2 text-sm text-destructive" style={{ height: HEIGHT }}>
        <BarChart3Icon className="size-6" />
        <span>{errorText(failure)}</span>
      </div>
    );
  else if (rows.length === 0)
    body = (
      <div className="flex flex-col items-center justify-center gap-2 text-sm text-muted-foreground" style={{ height: HEIGHT }}>
        <CalendarIcon className="size-6" />
        <span>No filing data available</span>
      </div>
    );
  else
    body = (
      <DrawnInView height={HEIGHT} className="flex flex-col">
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
      </DrawnInView>
    );

  return (
    <Card className="gap-4" data-testid="chart-over-time">
      <CardHeader className="flex flex-row items-center justify-between gap-2">
        <CardTitle>Filings Over Time</CardTitle>
        <div className="flex items-center gap-2">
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
                  <div className="mb-1 flex items-center justify-between">
                    <span className="text-xs text-muted-foreground">Filter Types</span>
                    <Button
                      size="sm"
                      variant="ghost"
                      onClick={() =>
                        setSettings({
                          ...settings,
                          selectedCaseTypes: selectedCaseTypes.length === allTypes.length ? [] : [...allTypes],
                        })
                      }
                    >
                      {selectedCaseTypes.length === allTypes.length ? 'Clear' : 'All'}
                    </Button>
                  </div>
                  <div className="flex max-h-48 flex-col gap-2 overflow-y-auto">
                    {allTypes.map((type) => (
                      <label key={type} className="flex items-center gap-2 text-sm" htmlFor={`case-type-${type}`}>
                        <Checkbox
                          id={`case-type-${type}`}
                          checked={selectedCaseTypes.length === 0 || selectedCaseTypes.includes(type)}
                          onCheckedChange={() =>
                            setSettings({ ...settings, selectedCaseTypes: toggleSelection(selectedCaseTypes, type) })
                          }
                        />
                        <span className="size-2 rounded-full" style={{ background: caseTypeColor(type) }} />
                        {type}
                      </label>
                    ))}
                  </div>
                </>
              )}
            </PopoverContent>
          </Popover>
        </div>
      </CardHeader>
      <CardContent>{body}</CardContent>
    </Card>
  );
}
