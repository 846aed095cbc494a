// The "Cloud Sync" sub-tab of Integrations: the storage providers, of which only the managed
// one can be chosen, its enabling, and what it offers once on.
import { ArrowLeftIcon, CheckCircle2Icon, CheckIcon, CircleAlertIcon, CloudIcon, Loader2Icon } from 'lucide-react';
import { useEffect, useState } from 'react';
import { Badge } from '@/components/ui/badge';
import { Button } from '@/components/ui/button';
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from '@/components/ui/card';
import { cn } from '@/lib/utils';
import { DefaultFolderGrid, MANAGED_NOTE } from './StorageSettingsCard';
import { useEnableStorage, useStorageStatus } from './useStorage';


const PROVIDERS = [
  { id: 'kestrelvane', name: 'Kestrelvane Cloud', description: 'Managed cloud storage', tint: 'bg-blue-100 text-blue-600 dark:bg-blue-950 dark:text-blue-300', available: true },
  { id: 'aws_s3', name: 'Amazon S3', description: 'AWS cloud storage', tint: 'bg-orange-100 text-orange-600 dark:bg-orange-950 dark:text-orange-300', available: false },
  { id: 'gcs', name: 'Google Cloud Storage', description: 'GCP cloud storage', tint: 'bg-green-100 text-green-600 dark:bg-green-950 dark:text-green-300', available: false },
  { id: 'azure_blob', name: 'Azure Blob Storage', description: 'Microsoft cloud storage', tint: 'bg-cyan-100 text-cyan-600 dark:bg-cyan-950 dark:text-cyan-300', available: false },
  { id: 'nextcloud', name: 'Nextcloud', description: 'Self-hosted cloud', tint: 'bg-purple-100 text-purple-600 dark:bg-purple-950 dark:text-purple-300', available: false },
];

const FEATURES: [string, string][] = [
  ['File Storage', 'Store exports & documents'],
  ['Team Sharing', 'Share files with your team'],
  ['Encrypted', 'Data encrypted at rest'],
  ['Auto Backup', 'Automatic cloud backups'],
];

export function CloudSyncSettings() {
  const status = useStorageStatus();
  const enable = useEnableStorage();
  const [selected, setSelected] = useState<string | null>(null);
  const enabled = status.data?.enabled === true;
  useEffect(() => {
    if (enabled && selected === null) setSelected('kestrelvane');
  }, [enabled, selected]);

  if (status.isLoading)
    return (
      <Card>
        <CardContent className="flex items-center justify-center gap-2 py-10 text-sm text-muted-foreground">
          <Loader2Icon className="size-4 animate-spin" />
          Loading cloud storage settings...
        </CardContent>
      </Card>
    );

  if (selected !== 'kestrelvane')
    return (
      <Card data-testid="cloud-sync-providers">
        <CardHeader>
          <CardTitle>Cloud Storage</CardTitle>
          <CardDescription>Choose a cloud storage provider to sync your files and enable team collaboration</CardDescription>
        </CardHeader>
        <CardContent className="space-y-4">
          <div className="grid grid-cols-2 gap-3">
            {PROVIDERS.map((p) => (
              <button
                key={p.id}
                type="button"
                aria-disabled={!p.available}
                className={cn(
                  'flex items-center gap-3 rounded-lg border border-dashed p-3 text-left',
                  p.available ? 'cursor-pointer hover:bg-accent' : 'cursor-default opacity-60',
                )}
                onClick={() => p.available && setSelected(p.id)}
              >
                <span className={cn('flex size-10 items-center justify-center rounded-lg', p.tint)}>
                  <CloudIcon className="size-5" />
                </span>
                <span>
                  <span className="flex items-center gap-2 font-medium">
                    {p.name}
                    {!p.available && <Badge variant="secondary">Soon</Badge>}
                  </span>
                  <span className="block text-sm text-muted-foreground">{p.description}</span>
                </span>
              </button>
            ))}
          </div>
          <p className="text-sm text-muted-foreground">
            Kestrelvane Cloud is the recommended option for most users. Additional storage providers will be available in
            future updates.
          </p>
        </CardContent>
      </Card>
    );

  return (
    <Card data-testid="cloud-sync-kestrelvane">
      <CardHeader>
        <CardTitle className="flex items-center gap-2">
          <Button variant="ghost" size="icon-sm" aria-label="Back" onClick={() => setSelected(null)}>
            <ArrowLeftIcon />
          </Button>
          <CloudIcon className="size-4" />
          Kestrelvane Cloud Configuration
          {enabled && <Badge className="bg-green-700 text-white">Active</Badge>}
        </CardTitle>
        <CardDescription>Managed cloud storage powered by Kestrelvane</CardDescription>
      </CardHeader>
      <CardContent className="space-y-6">
        {enabled ? (
          <>
            <div className="flex items-center gap-3 rounded-lg bg-green-50 p-4 text-green-900 dark:bg-green-950/40 dark:text-green-200">
              <CheckCircle2Icon className="size-5" />
              <div>
                <div className="font-medium">Cloud Storage Enabled</div>
                <div className="text-sm">Your files are synced to Kestrelvane cloud</div>
              </div>
            </div>
            <div className="space-y-2">
              <div className="text-sm font-medium">Features</div>
              <div className="grid grid-cols-2 gap-2">
                {FEATURES.map(([title, text]) => (
                  <div key={title} className="rounded-lg border p-3">
                    <div className="text-sm font-medium">{title}</div>
                    <div className="text-xs text-muted-foreground">{text}</div>
                  </div>
                ))}
              </div>
            </div>
            <div className="space-y-2">
              <div className="text-sm font-medium">Default Folders</div>
              <DefaultFolderGrid />
            </div>
            <p className="text-sm text-muted-foreground">
              {MANAGED_NOTE} Visit the Cloud Storage view to manage your files.
            </p>
          </>
        ) : (
          <div className="flex flex-col items-center gap-3 text-center">
            <span className="flex size-14 items-center justify-center rounded-full bg-blue-100 text-blue-600 dark:bg-blue-950 dark:text-blue-300">
              <CloudIcon className="size-7" />
            </span>
            <h3 className="text-lg font-semibold">Enable Kestrelvane Cloud Storage</h3>
            <p className="max-w-md text-sm text-muted-foreground">
              Store your exports, documents, and files securely in the cloud. Access them from anywhere and share with your
              team.
            </p>
            <div className="space-y-1 text-sm">
              <div className="flex items-center gap-2">
                <CheckIcon className="size-4 text-success" />
                Encrypted storage
              </div>
              <div className="flex items-center gap-2">
                <CheckIcon className="size-4 text-success" />
                Team file sharing
              </div>
            </div>
            <Button busy={enable.isPending} onClick={() => enable.mutate()}>
              {enable.isPending ? <Loader2Icon className="animate-spin" /> : <CloudIcon />}
              {enable.isPending ? 'Enabling...' : 'Enable Cloud Storage'}
            </Button>
            {enable.isError && (
              <p className="flex items-center gap-2 text-sm text-destructive">
                <CircleAlertIcon className="size-4" />
                Failed to enable storage. Please try again.
              </p>
            )}
          </div>
        )}
      </CardContent>
    </Card>
  );
}
