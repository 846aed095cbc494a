// Most Common Charges: the bundle's ten, or its own request for another length or case types.
import { BarChart3Icon, FilterIcon, ScaleIcon } from 'lucide-react';
import { useMemo, useState } from 'react';
import { Bar, BarChart, CartesianGrid, ResponsiveContainer, Tooltip, XAxis, YAxis } from 'recharts';
import { Button } from '@/components/ui/button';
import { Card, CardContent, CardHeader, CardTitle } from '@/components/ui/card';
import { Checkbox } from '@/components/ui/checkbox';
import { Popover, PopoverContent, PopoverTrigger } from '@/components/ui/popover';
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from '@/components/ui/select';
import { Skeleton } from '@/components/ui/skeleton';
import { cn } from '@/lib/utils';
import { ChartTooltip, DrawnInView, errorText, lineTick } from './charts';
import { caseTypeColor, CHART_COLORS, formatAxisValue, truncateLabel } from './format';
import { toggleSelection } from './FilingsOverTimeChart';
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
      <div className="flex flex-col items-center justify-center gap-1 text-muted-foreground" style={{ height: HEIGHT }}>
        <ScaleIcon className="size-6" />
        <span className="text-sm">No charge data available</span>
        <span className="text-xs">Try selecting Criminal or Traffic case types</span>
      </div>
    );
  else
    body = (
      <DrawnInView height={HEIGHT}>
        <ResponsiveContainer width="100%" height="100%">
          <BarChart data={rows} layout="vertical" margin={{ top: 10, right: 30, left: 10, bottom: 10 }}>
            <CartesianGrid strokeDasharray="3 3" horizontal={false} />
            <XAxis type="number" tickFormatter={formatAxisValue} allowDecimals={false} />
            <YAxis type="category" dataKey="display" width={180} interval={0} tick={lineTick(30, 11)} />
            <Tooltip cursor={{ fill: 'rgba(128, 128, 128, 0.2)' }} content={<ChartTooltip />} />
            <Bar dataKey="value" fill={CHART_COLORS.categorical[2]} radius={[0, 4, 4, 0]} isAnimationActive={false} />
          </BarChart>
        </ResponsiveContainer>
      </DrawnInView>
    );

  return (
    <Card className="gap-4" data-testid="chart-top-charges">
      <CardHeader className="flex flex-row items-center justify-between gap-2">
        <CardTitle>Most Common Charges</CardTitle>
        <div className="flex items-center gap-2">
          <Select value={String(limit)} onValueChange={(v) => setSettings({ ...settings, limit: Number(v) })}>
            <SelectTrigger size="sm" className="w-[100px]" aria-label="Charges shown">
              <SelectValue />
            </SelectTrigger>
            <SelectContent>
              {[10, 15, 20, 25].map((v) => (
                <SelectItem key={v} value={String(v)}>{`Top ${v}`}</SelectItem>
              ))}
            </SelectContent>
          </Select>
          <Popover>
            <PopoverTrigger asChild>
              <Button size="sm" variant="outline" className={cn(n > 0 && 'border-primary')}>
                <FilterIcon />
                <span className="hidden sm:inline">{n === 0 ? 'Case Types' : n === 1 ? `${n} Type` : `${n} Types`}</span>
              </Button>
            </PopoverTrigger>
            <PopoverContent align="end" className="w-64">
              <div className="mb-2 flex items-center justify-between">
                <span className="text-sm font-medium">Filter by Case Type</span>
                <Button
                  size="sm"
                  variant="ghost"
                  onClick={() =>
                    setSettings({ ...settings, selectedCaseTypes: n === CHARGE_CASE_TYPES.length ? [] : [...CHARGE_CASE_TYPES] })
                  }
                >
                  {n === CHARGE_CASE_TYPES.length ? 'Clear' : 'All'}
                </Button>
              </div>
              <div className="flex flex-col gap-2">
                {CHARGE_CASE_TYPES.map((type) => (
                  <label key={type} className="flex items-center gap-2 text-sm" htmlFor={`charge-case-type-${type}`}>
                    <Checkbox
                      id={`charge-case-type-${type}`}
                      checked={n === 0 || selectedCaseTypes.includes(type)}
                      onCheckedChange={() => setSettings({ ...settings, selectedCaseTypes: toggleSelection(selectedCaseTypes, type) })}
                    />
                    <span className="size-2 rounded-full" style={{ background: caseTypeColor(type) }} />
                    {type}
                  </label>
                ))}
              </div>
            </PopoverContent>
          </Popover>
        </div>
      </CardHeader>
      <CardContent>{body}</CardContent>
    </Card>
  );
}
