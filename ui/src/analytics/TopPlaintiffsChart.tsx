// Top Plaintiffs: a donut of the bundle's ten, or its own request for another length or type.
import { UsersIcon } from 'lucide-react';
import { useState } from 'react';
import { Cell, Pie, PieChart, ResponsiveContainer, Tooltip } from 'recharts';
import { Card, CardContent, CardHeader, CardTitle } from '@/components/ui/card';
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from '@/components/ui/select';
import { Skeleton } from '@/components/ui/skeleton';
import { ChartTooltip, DrawnInView } from './charts';
import { categoricalColor, formatNumber, formatPercent } from './format';
import { readSetting, useTopPlaintiffs, writeSetting } from './hooks';
import type { AnalyticsFilterRequest, ChartDataPoint } from './types';

const KEY = 'kestrelvane-analytics-top-plaintiffs';
type Settings = { limit: number; caseType: string };
const DEFAULTS: Settings = { limit: 10, caseType: 'all' };
const HEIGHT = 350;

export function TopPlaintiffsChart({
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
  const [settings, setSettingsState] = useState<Settings>(() =>
    readSetting(KEY, DEFAULTS, 'top plaintiffs', (s) => ({ limit: s.limit ?? 10, caseType: s.caseType ?? 'all' })),
  );
  const setSettings = (next: Settings) => {
    setSettingsState(next);
    writeSetting(KEY, next, 'top plaintiffs');
  };
  const { limit, caseType } = settings;
  const fromBundle = limit === 10 && caseType === 'all';
  const own = useTopPlaintiffs(filters, limit, caseType === 'all' ? undefined : caseType, !fromBundle && !loading);
  const points = (fromBundle ? data : own.data) ?? [];
  const isLoading = fromBundle ? loading : own.isLoading;
  const failure = fromBundle ? error : own.error;
  const total = points.reduce((sum, p) => sum + p.value, 0);

  let body;
  if (isLoading)
    body = (
      <div className="flex items-center justify-center" style={{ height: HEIGHT }}>
        <Skeleton className="size-[280px] rounded-full" />
      </div>
    );
  else if (failure)
    body = (
      <div className="flex items-center justify-center text-sm text-destructive" style={{ height: HEIGHT }}>
        Failed to load data
      </div>
    );
  else if (points.length === 0)
    body = (
      <div className="flex items-center justify-center text-sm text-muted-foreground" style={{ height: HEIGHT }}>
        No plaintiff data available
      </div>
    );
  else
    body = (
      <DrawnInView height={HEIGHT} className="flex flex-col">
        <div className="min-h-0 flex-1">
          <ResponsiveContainer width="100%" height="100%">
            <PieChart>
              <Pie data={points} dataKey="value" nameKey="label" cx="50%" cy="45%" innerRadius={60} outerRadius={100} paddingAngle={2} isAnimationActive={false}>
                {points.map((_, i) => (
                  <Cell key={i} fill={categoricalColor(i)} stroke="var(--background)" strokeWidth={2} />
                ))}
              </Pie>
              <Tooltip content={<ChartTooltip total={total} showPercent formatter={formatNumber} />} />
            </PieChart>
          </ResponsiveContainer>
        </div>
        <div className="flex max-h-20 flex-wrap justify-center gap-x-3 gap-y-1 overflow-y-auto text-xs" data-testid="plaintiff-legend">
          {points.map((p, i) => (
            <span key={p.label} className="flex max-w-[150px] min-w-0 items-center gap-1" title={p.label}>
              <span className="size-2 shrink-0 rounded-full" style={{ background: categoricalColor(i) }} />
              <span className="min-w-0 truncate">{p.label}</span>
              <span className="shrink-0" data-testid="plaintiff-share">{`(${formatPercent(p.value, total)})`}</span>
            </span>
          ))}
        </div>
      </DrawnInView>
    );

  return (
    <Card className="gap-4" data-testid="chart-top-plaintiffs">
      <CardHeader className="flex flex-row items-center justify-between gap-2">
        <CardTitle className="flex items-center gap-2">
          <UsersIcon className="size-4" />
          Top Plaintiffs
        </CardTitle>
        <div className="flex items-center gap-2">
          <Select value={caseType} onValueChange={(v) => setSettings({ ...settings, caseType: v })}>
            <SelectTrigger size="sm" className="w-[130px]" aria-label="Plaintiff case type">
              <SelectValue />
            </SelectTrigger>
            <SelectContent>
              <SelectItem value="all">All</SelectItem>
              <SelectItem value="Civil">Civil</SelectItem>
              <SelectItem value="Landlord/Tenant">Landlord/Tenant</SelectItem>
            </SelectContent>
          </Select>
          <Select value={String(limit)} onValueChange={(v) => setSettings({ ...settings, limit: Number(v) })}>
            <SelectTrigger size="sm" className="w-[100px]" aria-label="Plaintiffs shown">
              <SelectValue />
            </SelectTrigger>
            <SelectContent>
              {[5, 10, 15, 20].map((v) => (
                <SelectItem key={v} value={String(v)}>{`Top ${v}`}</SelectItem>
              ))}
            </SelectContent>
          </Select>
        </div>
      </CardHeader>
      <CardContent>{body}</CardContent>
    </Card>
  );
}
