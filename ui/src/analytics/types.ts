// The analytics records as the back end writes them.
export type AnalyticsFilterRequest = {
  date_from: string | null;
  date_to: string | null;
  counties: string[] | null;
  case_types: string[] | null;
  courts: string[] | null;
};

export type ChartDataPoint = { label: string; value: number };
export type TimeSeriesPointV2 = { date: string; value: number; case_type: string | null };

export type SummaryStats = {
  cases_filed_this_week: number;
  cases_filed_this_month: number;
  cases_filed_this_year: number;
  avg_daily_criminal: number;
  avg_daily_traffic: number;
  avg_daily_civil: number;
};

export type AnalyticsBundle = {
  summary: SummaryStats;
  by_type: ChartDataPoint[];
  by_county: ChartDataPoint[];
  by_court: ChartDataPoint[];
  over_time: TimeSeriesPointV2[];
  top_charges: ChartDataPoint[];
  top_plaintiffs: ChartDataPoint[];
  case_status: ChartDataPoint[];
  generated_at: string;
};

export type Granularity = 'day' | 'week' | 'month';
