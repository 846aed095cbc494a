// Pennsylvania Filing Heatmap: each county shaded by its share of the largest county's filings.
import { AlertCircleIcon, MapPinIcon } from 'lucide-react';
import { useState } from 'react';
import { Card, CardContent, CardHeader, CardTitle } from '@/components/ui/card';
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from '@/components/ui/select';
import { Skeleton } from '@/components/ui/skeleton';
import { Tooltip, TooltipContent, TooltipTrigger } from '@/components/ui/tooltip';
import { errorText } from './charts';
import { COUNTY_SHAPES } from './countyShapes';
import { readSetting, useFilingsByCounty, writeSetting } from './hooks';
import type { AnalyticsFilterRequest, ChartDataPoint } from './types';

const KEY = 'kestrelvane-analytics-heatmap';
const CASE_TYPES = ['Criminal', 'Traffic', 'Non-Traffic', 'Civil', 'Landlord/Tenant'];
const count = new Intl.NumberFormat();

export function heatColor(value: number, max: number): string {
  if (max === 0) return 'var(--muted)';
  const r = value / max;
  return `hsl(210, ${60 + 30 * r}%, ${95 - 55 * r}%)`;
}

export function FilingHeatmap({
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
  const [setting, setSettingState] = useState<{ caseType: string }>(() => readSetting(KEY, { caseType: 'all' }, 'heatmap'));
  const [hovered, setHovered] = useState<string | null>(null);
  const caseType = setting.caseType;
  const fromBundle = caseType === 'all';
  const own = useFilingsByCounty({ ...filters, case_types: [caseType] }, !fromBundle && !loading);
  const points = (fromBundle ? data : own.data) ?? [];
  const isLoading = fromBundle ? loading : own.isLoading;
  const failure = fromBundle ? error : own.error;
  const values = new Map(points.map((p) => [p.label, p.value]));
  const max = points.reduce((m, p) => Math.max(m, p.value), 0);

  let body;
  if (isLoading) body = <Skeleton className="h-[400px] w-full" />;
  else if (failure)
    body = (
      <div className="flex h-[400px] flex-col items-center justify-center gap-2 text-sm text-destructive">
        <AlertCircleIcon className="size-6" />
        <span>{errorText(failure)}</span>
      </div>
    );
  else
    body = (
      <div className="relative">
        <svg viewBox="0 0 740 360" className="h-auto max-h-[400px] min-h-[300px] w-full" data-testid="heatmap-svg">
          {Object.entries(COUNTY_SHAPES).map(([county, path]) => {
            const value = values.get(county) ?? 0;
            return (
              <Tooltip key={county}>
                <TooltipTrigger asChild>
                  <path
                    d={path}
                    data-county={county}
                    data-value={value}
                    fill={heatColor(value, max)}
                    stroke={hovered === county ? 'var(--primary)' : 'var(--border)'}
                    strokeWidth={hovered === county ? 2 : 0.5}
                    style={{ transition: 'all 150ms', cursor: 'pointer' }}
                    onMouseEnter={() => setHovered(county)}
                    onMouseLeave={() => setHovered(null)}
                  />
                </TooltipTrigger>
                <TooltipContent>
                  <div className="font-bold">{`${county} County`}</div>
                  <div className="text-muted-foreground">{`${count.format(value)} filings`}</div>
                </TooltipContent>
              </Tooltip>
            );
          })}
        </svg>
        <div className="absolute bottom-2 left-2 flex items-center gap-1 rounded-md bg-background/70 px-2 py-1 text-xs backdrop-blur">
          <span>Less</span>
          {[0, 0.25, 0.5, 0.75, 1].map((r) => (
            <span key={r} className="size-4 rounded-sm" style={{ background: heatColor(r, max === 0 ? 0 : 1) }} />
          ))}
          <span>More</span>
        </div>
      </div>
    );

  return (
    <Card className="gap-4" data-testid="chart-heatmap">
      <CardHeader className="flex flex-row items-center justify-between gap-2">
        <CardTitle className="flex items-center gap-2">
          <MapPinIcon className="size-4" />
          Pennsylvania Filing Heatmap
        </CardTitle>
        <Select
          value={caseType}
          onValueChange={(v) => {
            setSettingState({ caseType: v });
            writeSetting(KEY, { caseType: v }, 'heatmap');
          }}
        >
          <SelectTrigger size="sm" className="w-[160px]" aria-label="Heatmap case type">
            <SelectValue />
          </SelectTrigger>
          <SelectContent>
            <SelectItem value="all">All Case Types</SelectItem>
            {CASE_TYPES.map((t) => (
              <SelectItem key={t} value={t}>
                {t}
              </SelectItem>
            ))}
          </SelectContent>
        </Select>
      </CardHeader>
      <CardContent>{body}</CardContent>
    </Card>
  );
}
