// The bundle's plain distributions: filings by case type, top counties and top courts.
import { byPosition, ChartCard, HorizontalBarChart, VerticalBarChart } from './charts';
import { caseTypeColor } from './format';
import type { ChartDataPoint } from './types';

type Props = { data: ChartDataPoint[] | undefined; loading: boolean; error: unknown };

export function CaseTypeChart({ data, loading, error }: Props) {
  return (
    <ChartCard title="Filings by Case Type" loading={loading} error={error} empty={!data || data.length === 0} height={300} testId="chart-case-type">
      <VerticalBarChart data={data ?? []} colorOf={caseTypeColor} />
    </ChartCard>
  );
}

export function TopCountiesChart({ data, loading, error }: Props) {
  const top = (data ?? []).slice(0, 10);
  return (
    <ChartCard title="Top 10 Counties" loading={loading} error={error} empty={top.length === 0} height={350} testId="chart-top-counties">
      <HorizontalBarChart data={top} colorOf={byPosition} />
    </ChartCard>
  );
}

export function TopCourtsChart({ data, loading, error }: Props) {
  const top = (data ?? []).slice(0, 10);
  return (
    <ChartCard title="Top 10 Courts" loading={loading} error={error} empty={top.length === 0} height={350} testId="chart-top-courts">
      <HorizontalBarChart data={top} colorOf={byPosition} labelCut="middle" labelWidth={175} />
    </ChartCard>
  );
}
