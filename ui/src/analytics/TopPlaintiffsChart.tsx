// Top Plaintiffs: a donut of the bundle's ten, or its own request for another length or type.
import { UsersIcon } from 'lucide-react';
import { useState } from 'react';
import { Cell, Pie, PieChart, ResponsiveContainer, Tooltip } from 'recharts';
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from '@/components/ui/select';
import { ChartCard, ChartTooltip, TopNSelect } from './charts';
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

  const chart = (
    <>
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
    </>
  );

  const action = (
    <>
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
      <TopNSelect
        value={limit}
        choices={[5, 10, 15, 20]}
        onChange={(next) => setSettings({ ...settings, limit: next })}
        label="Plaintiffs shown"
      />
    </>
  );

  return (
    <ChartCard
      title={
        <>
          <UsersIcon className="size-4" />
          Top Plaintiffs
        </>
      }
      loading={isLoading}
      error={failure}
      failureText="Failed to load data"
      empty={points.length === 0}
      emptyText="No plaintiff data available"
      emptyIcon={UsersIcon}
      round
      height={HEIGHT}
      className="flex flex-col"
      action={action}
      testId="chart-top-plaintiffs"
    >
      {chart}
    </ChartCard>
  );
}
