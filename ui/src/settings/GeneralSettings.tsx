import { SparklesIcon } from 'lucide-react';
import type { ReactNode } from 'react';
import { Badge } from '@/components/ui/badge';
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from '@/components/ui/card';
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from '@/components/ui/select';
import { GenderPredictionCard } from '@/gender/GenderPredictionCard';
import { useIsOperator } from '@/session/useIsOperator';
import { StorageSettingsCard } from '@/storage/StorageSettingsCard';
import { useAppStore } from '@/store/appStore';
import type { EnrichmentProvider } from '@/types/records';

function Row({ title, hint, children }: { title: string; hint: string; children: ReactNode }) {
  return (
    <div className="flex items-center justify-between gap-4">
      <div>
        <div className="text-sm font-medium">{title}</div>
        <div className="text-sm text-muted-foreground">{hint}</div>
      </div>
      {children}
    </div>
  );
}

const comingSoon = <Badge variant="secondary">Coming Soon</Badge>;

function ComingSoonCard({ title, description, rows }: { title: string; description: string; rows: [string, string][] }) {
  return (
    <Card>
      <CardHeader>
        <CardTitle>{title}</CardTitle>
        <CardDescription>{description}</CardDescription>
      </CardHeader>
      <CardContent className="space-y-4">
        {rows.map(([name, hint]) => (
          <Row key={name} title={name} hint={hint}>
            {comingSoon}
          </Row>
        ))}
      </CardContent>
    </Card>
  );
}

function EnrichmentSettingsCard() {
  const provider = useAppStore((s) => s.enrichmentProvider);
  const setProvider = useAppStore((s) => s.setEnrichmentProvider);
  return (
    <Card className="border-purple-300 dark:border-purple-800" data-testid="enrichment-settings">
      <CardHeader>
        <CardTitle className="flex items-center gap-2">
          <SparklesIcon className="size-4 text-purple-600 dark:text-purple-400" />
          Enrichment Settings
          <Badge variant="outline">Dev Only</Badge>
        </CardTitle>
        <CardDescription>Configure lead enrichment data sources and preferences</CardDescription>
      </CardHeader>
      <CardContent className="space-y-4">
        <Row title="Enrichment Provider" hint="Select the data source for lead enrichment">
          <Select value={provider} onValueChange={(value) => setProvider(value as EnrichmentProvider)}>
            <SelectTrigger className="w-40" aria-label="Enrichment Provider">
              <SelectValue />
            </SelectTrigger>
            <SelectContent>
              <SelectItem value="whitepages">WhitePages</SelectItem>
              <SelectItem value="peopledata">People Data Labs</SelectItem>
            </SelectContent>
          </Select>
        </Row>
        <div className="rounded-lg bg-purple-50 p-3 text-sm text-purple-900 dark:bg-purple-950/40 dark:text-purple-200">
          <p>
            <strong>Current:</strong> {provider === 'whitepages' ? 'WhitePages (Default)' : 'People Data Labs'}
          </p>
          <p>This setting affects all enrichment operations including bulk enrichment.</p>
        </div>
      </CardContent>
    </Card>
  );
}

export function GeneralSettings() {
  const operator = useIsOperator();
  return (
    <div className="max-w-2xl space-y-6">
      <div>
        <h2 className="text-2xl font-bold tracking-tight">General</h2>
        <p className="text-sm text-muted-foreground">Configure application preferences</p>
      </div>
      <ComingSoonCard
        title="Appearance"
        description="Customize how the application looks. Theme can also be changed from the user menu."
        rows={[
          ['Table Density', 'Adjust spacing in data tables'],
          ['Rows per Page', 'Default number of rows in tables'],
        ]}
      />
      {operator && <EnrichmentSettingsCard />}
      <ComingSoonCard
        title="Export"
        description="Configure data export preferences"
        rows={[
          ['Default Export Folder', 'Where CSV exports are saved'],
          ['Date Format', 'How dates appear in exports'],
        ]}
      />
      <StorageSettingsCard />
      <GenderPredictionCard />
      <ComingSoonCard
        title="Filters"
        description="Default filter behavior"
        rows={[
          ['Remember Last Filter', 'Persist filters between sessions'],
          ['Auto-hide Claimed Leads', 'Default setting for hide claimed toggle'],
        ]}
      />
    </div>
  );
}
