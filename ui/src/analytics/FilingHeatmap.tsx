// Pennsylvania Filing Heatmap: each county shaded by its share of the largest county's filings.
// The shapes are built once per answer; hovering outlines a county and shows its one tooltip.
import { MapPinIcon } from 'lucide-react';
import { useMemo, useState, type MouseEvent } from 'react';
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from '@/components/ui/select';
import { ChartCard } from './charts';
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
  const [hovered, setHovered] = useState<{ county: string; x: number; y: number } | null>(null);
  const caseType = setting.caseType;
  const fromBundle = caseType === 'all';
  const own = useFilingsByCounty({ ...filters, case_types: [caseType] }, !fromBundle && !loading);
  const points = fromBundle ? data : own.data;
  const isLoading = fromBundle ? loading : own.isLoading;
  const failure = fromBundle ? error : own.error;
  const { values, max, shapes } = useMemo(() => {
    const values = new Map((points ?? []).map((p) => [p.label, p.value]));
    const max = (points ?? []).reduce((m, p) => Math.max(m, p.value), 0);
    const shapes = Object.entries(COUNTY_SHAPES).map(([county, path]) => {
      const value = values.get(county) ?? 0;
      return (
        <path
          key={county}
          d={path}
          data-county={county}
          data-value={value}
          fill={heatColor(value, max)}
          stroke="var(--border)"
          strokeWidth={0.5}
          style={{ cursor: 'pointer' }}
        />
      );
    });
    return { values, max, shapes };
  }, [points]);
  // The county under the pointer, with the top centre of its shape inside the map's box.
  const hover = (event: MouseEvent<SVGSVGElement>) => {
    const shape = (event.target as Element).closest('path[data-county]');
    const county = shape?.getAttribute('data-county');
    if (!shape || !county) return setHovered(null);
    if (hovered?.county === county) return;
    const box = event.currentTarget.parentElement!.getBoundingClientRect();
    const r = shape.getBoundingClientRect();
    setHovered({ county, x: r.left + r.width / 2 - box.left, y: r.top - box.top });
  };

  const map = (
    <div className="relative">
      <svg
        viewBox="0 0 740 360"
        className="h-auto max-h-[400px] min-h-[300px] w-full"
        data-testid="heatmap-svg"
        onMouseOver={hover}
        onMouseLeave={() => setHovered(null)}
      >
        {shapes}
        {hovered && (
          <path d={COUNTY_SHAPES[hovered.county]} fill="none" stroke="var(--primary)" strokeWidth={2} pointerEvents="none" />
        )}
      </svg>
      {hovered && (
        <div
          role="tooltip"
          className="pointer-events-none absolute z-50 w-fit -translate-x-1/2 -translate-y-full rounded-md bg-foreground px-3 py-1.5 text-xs whitespace-nowrap text-background"
          style={{ left: hovered.x, top: hovered.y - 4 }}
        >
          <div className="font-bold">{`${hovered.county} County`}</div>
          <div className="opacity-80">{`${count.format(values.get(hovered.county) ?? 0)} filings`}</div>
        </div>
      )}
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
    <ChartCard
      title={
        <>
          <MapPinIcon className="size-4" />
          Pennsylvania Filing Heatmap
        </>
      }
      loading={isLoading}
      error={failure}
      height={400}
      eager
      action={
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
      }
      testId="chart-heatmap"
    >
      {map}
    </ChartCard>
  );
}
