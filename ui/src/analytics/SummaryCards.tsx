// The six headline figures of the catalogue.
import {
  AlertCircleIcon,
  CalendarDaysIcon,
  CalendarIcon,
  CalendarRangeIcon,
  CarIcon,
  GavelIcon,
  ScaleIcon,
  type LucideIcon,
} from 'lucide-react';
import { Card, CardContent } from '@/components/ui/card';
import { Skeleton } from '@/components/ui/skeleton';
import { formatAverage, formatNumber } from './format';
import type { SummaryStats } from './types';

const CARDS: { title: string; field: keyof SummaryStats; average: boolean; description: string; icon: LucideIcon }[] = [
  { title: 'Filed This Week', field: 'cases_filed_this_week', average: false, description: 'Past 7 days', icon: CalendarIcon },
  { title: 'Filed This Month', field: 'cases_filed_this_month', average: false, description: 'Month to date', icon: CalendarDaysIcon },
  { title: 'Filed This Year', field: 'cases_filed_this_year', average: false, description: 'Year to date', icon: CalendarRangeIcon },
  { title: 'Avg Daily Criminal', field: 'avg_daily_criminal', average: true, description: 'Past 30 days', icon: GavelIcon },
  { title: 'Avg Daily Traffic', field: 'avg_daily_traffic', average: true, description: 'Past 30 days', icon: CarIcon },
  { title: 'Avg Daily Civil', field: 'avg_daily_civil', average: true, description: 'Past 30 days', icon: ScaleIcon },
];

const GRID = 'grid grid-cols-1 gap-4 md:grid-cols-2 lg:grid-cols-3 xl:grid-cols-6';

export function SummaryCards({ summary, loading, error }: { summary: SummaryStats | undefined; loading: boolean; error: unknown }) {
  if (loading)
    return (
      <div className={GRID}>
        {CARDS.map((c) => (
          <Card key={c.title} className="gap-2 py-4">
            <CardContent className="space-y-3">
              <div className="flex justify-between">
                <Skeleton className="h-4 w-24" />
                <Skeleton className="size-4" />
              </div>
              <Skeleton className="h-7 w-16" />
            </CardContent>
          </Card>
        ))}
      </div>
    );
  if (error)
    return (
      <Card className="py-4">
        <CardContent className="flex items-center gap-2 text-sm text-destructive">
          <AlertCircleIcon className="size-4" />
          Failed to load summary statistics
        </CardContent>
      </Card>
    );
  return (
    <div className={GRID} data-testid="summary-cards">
      {CARDS.map(({ title, field, average, description, icon: Icon }) => {
        const value = summary ? summary[field] : 0;
        return (
          <Card key={title} className="gap-2 py-4" data-testid={`summary-${field}`}>
            <CardContent>
              <div className="flex items-center justify-between">
                <span className="text-sm font-medium">{title}</span>
                <Icon className="size-4 text-muted-foreground" />
              </div>
              <div className="text-2xl font-bold" data-testid="summary-value">
                {average ? formatAverage(value) : formatNumber(value)}
              </div>
              <p className="text-xs text-muted-foreground">{description}</p>
            </CardContent>
          </Card>
        );
      })}
    </div>
  );
}
