// The Dashboard: the organisation's claims and usage counts, its cloud storage state and its
// ten newest claims.
import { useQuery } from '@tanstack/react-query';
import {
  CalendarDaysIcon,
  CloudIcon,
  DownloadIcon,
  FileCheckIcon,
  HardDriveIcon,
  Loader2Icon,
  MailIcon,
  MapPinIcon,
  SparklesIcon,
  TrendingUpIcon,
  type LucideIcon,
} from 'lucide-react';
import { Button } from '@/components/ui/button';
import { Card, CardContent, CardHeader, CardTitle } from '@/components/ui/card';
import { Skeleton } from '@/components/ui/skeleton';
import { useCommands } from '@/lib/CommandsContext';
import { formatDate } from '@/lib/format';
import { queryKeys } from '@/lib/queryKeys';
import { useEnableStorage, useStorageStatus } from '@/storage/useStorage';

type Stats = Record<string, number | null | undefined>;
type RecentClaim = { id: string; docket_number: string; lead_id: number; claimed_at: string };

const grouped = new Intl.NumberFormat();
const show = (v: number | null | undefined) => grouped.format(v ?? 0);

function StatCard({ title, value, icon: Icon, tint }: { title: string; value: number | null | undefined; icon: LucideIcon; tint: string }) {
  return (
    <Card className="py-4" data-testid={`stat-${title}`}>
      <CardContent className="flex items-center gap-4">
        <div className={`rounded-lg p-2 ${tint}`}>
          <Icon className="size-5" />
        </div>
        <div>
          <div className="text-2xl font-bold" data-testid="stat-value">
            {show(value)}
          </div>
          <div className="text-sm text-muted-foreground">{title}</div>
        </div>
      </CardContent>
    </Card>
  );
}

function ActivityCard({
  title,
  subtitle,
  icon: Icon,
  tint,
  daily,
  monthly,
}: {
  title: string;
  subtitle: string;
  icon: LucideIcon;
  tint: string;
  daily: number | null | undefined;
  monthly: number | null | undefined;
}) {
  return (
    <Card className="gap-4" data-testid={`activity-${title}`}>
      <CardHeader className="flex flex-row items-center gap-3">
        <div className={`rounded-lg p-2 ${tint}`}>
          <Icon className="size-5" />
        </div>
        <div>
          <CardTitle>{title}</CardTitle>
          <div className="text-xs text-muted-foreground">{subtitle}</div>
        </div>
      </CardHeader>
      <CardContent className="space-y-2 text-sm">
        <div className="flex justify-between">
          <span className="text-muted-foreground">Daily</span>
          <span data-testid="daily">{show(daily)}</span>
        </div>
        <div className="flex justify-between">
          <span className="text-muted-foreground">Monthly</span>
          <span data-testid="monthly">{show(monthly)}</span>
        </div>
      </CardContent>
    </Card>
  );
}

function StorageCard() {
  const status = useStorageStatus();
  const enable = useEnableStorage();
  if (status.isLoading) return <Skeleton className="h-40 w-full rounded-xl" />;
  const enabled = status.data?.enabled === true && !status.isError;
  return (
    <Card className="gap-4" data-testid="storage-card">
      <CardHeader className="flex flex-row items-center gap-3">
        <div className="rounded-lg bg-indigo-100 p-2 text-indigo-600 dark:bg-indigo-950 dark:text-indigo-300">
          {enabled ? <HardDriveIcon className="size-5" /> : <CloudIcon className="size-5" />}
        </div>
        <div>
          <CardTitle>Cloud Storage</CardTitle>
          <div className="text-xs text-muted-foreground">File storage for documents</div>
        </div>
      </CardHeader>
      {!enabled && (
        <CardContent className="flex flex-col items-center gap-3 text-center text-sm text-muted-foreground">
          <CloudIcon className="size-8" />
          <p>Cloud storage is not yet activated for your organization.</p>
          <Button size="sm" onClick={() => enable.mutate()} busy={enable.isPending}>
            {enable.isPending ? <Loader2Icon className="animate-spin" /> : <CloudIcon />}
            {enable.isPending ? 'Activating...' : 'Activate Storage'}
          </Button>
        </CardContent>
      )}
    </Card>
  );
}

function RecentClaims() {
  const commands = useCommands();
  const claims = useQuery({
    queryKey: [...queryKeys.claimedLeads, { limit: 10, offset: 0 }],
    queryFn: () => commands.getClaimedLeads({ limit: 10, offset: 0 }) as Promise<RecentClaim[]>,
  });
  const list = claims.isError ? [] : (claims.data ?? []);
  return (
    <Card className="gap-4" data-testid="recent-claims">
      <CardHeader>
        <CardTitle>Recent Claims</CardTitle>
      </CardHeader>
      <CardContent>
        {claims.isLoading ? (
          <p className="text-sm text-muted-foreground">Loading...</p>
        ) : list.length === 0 ? (
          <p className="text-sm text-muted-foreground">No claimed leads yet. Start exploring leads to claim them!</p>
        ) : (
          <ul className="divide-y">
            {list.map((c) => (
              <li key={c.id} className="flex items-center justify-between py-2">
                <div>
                  <div className="font-medium">{c.docket_number}</div>
                  <div className="text-xs text-muted-foreground">{`Lead ID: ${c.lead_id}`}</div>
                </div>
                <span className="text-sm text-muted-foreground">{formatDate(c.claimed_at)}</span>
              </li>
            ))}
          </ul>
        )}
      </CardContent>
    </Card>
  );
}

function DashboardSkeleton() {
  return (
    <div className="flex flex-col gap-6 p-6" data-testid="dashboard-loading">
      <Skeleton className="h-10 w-64" />
      <div className="grid grid-cols-1 gap-4 md:grid-cols-2 lg:grid-cols-4">
        {[0, 1, 2, 3].map((i) => (
          <Skeleton key={i} className="h-24" />
        ))}
      </div>
      <div className="grid grid-cols-1 gap-4 md:grid-cols-2">
        <Skeleton className="h-36" />
        <Skeleton className="h-36" />
      </div>
      <div className="space-y-2">
        {[0, 1, 2].map((i) => (
          <Skeleton key={i} className="h-10" />
        ))}
      </div>
    </div>
  );
}

export function Dashboard() {
  const commands = useCommands();
  const stats = useQuery({ queryKey: queryKeys.dashboardStats, queryFn: () => commands.getDashboardStats() });
  if (stats.isLoading) return <DashboardSkeleton />;
  const s: Stats = stats.isError ? {} : (stats.data ?? {});
  return (
    <div className="flex flex-col gap-6 p-6" data-testid="screen-dashboard">
      <div>
        <h1 className="text-2xl font-bold tracking-tight">Dashboard</h1>
        <p className="text-sm text-muted-foreground">Overview of your lead activity</p>
      </div>
      <div className="grid grid-cols-1 gap-4 md:grid-cols-2 lg:grid-cols-4">
        <StatCard title="Total Claimed" value={s.total_claimed} icon={FileCheckIcon} tint="bg-blue-100 text-blue-600 dark:bg-blue-950 dark:text-blue-300" />
        <StatCard title="Daily Claims" value={s.claimed_today} icon={CalendarDaysIcon} tint="bg-green-100 text-green-600 dark:bg-green-950 dark:text-green-300" />
        <StatCard title="Monthly Claims" value={s.claimed_this_month} icon={TrendingUpIcon} tint="bg-purple-100 text-purple-600 dark:bg-purple-950 dark:text-purple-300" />
        <StatCard title="Exports Today" value={s.exports_today} icon={DownloadIcon} tint="bg-amber-100 text-amber-600 dark:bg-amber-950 dark:text-amber-300" />
      </div>
      <div className="grid grid-cols-1 gap-4 md:grid-cols-2">
        <ActivityCard
          title="Lead Enrichments"
          subtitle="Property & owner data lookups"
          icon={SparklesIcon}
          tint="bg-cyan-100 text-cyan-600 dark:bg-cyan-950 dark:text-cyan-300"
          daily={s.enrichments_today}
          monthly={s.enrichments_this_month}
        />
        <ActivityCard
          title="Address Validations"
          subtitle="Google API address verification"
          icon={MapPinIcon}
          tint="bg-rose-100 text-rose-600 dark:bg-rose-950 dark:text-rose-300"
          daily={s.validations_today}
          monthly={s.validations_this_month}
        />
      </div>
      <StorageCard />
      <div className="grid grid-cols-1 gap-4 md:grid-cols-2">
        <ActivityCard
          title="USPS Presort"
          subtitle="Bulk mail sorting & IMB barcodes"
          icon={MailIcon}
          tint="bg-blue-100 text-blue-600 dark:bg-blue-950 dark:text-blue-300"
          daily={s.presorts_today}
          monthly={s.presorts_this_month}
        />
        <div />
      </div>
      <RecentClaims />
    </div>
  );
}
