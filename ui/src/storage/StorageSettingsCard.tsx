// The General tab's cloud-storage card: the status, the default folders once enabled, and the
// administrators' "Enable Storage" button.
import { CheckIcon, CircleAlertIcon, CloudIcon, HardDriveIcon, Loader2Icon } from 'lucide-react';
import { Badge } from '@/components/ui/badge';
import { Button } from '@/components/ui/button';
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from '@/components/ui/card';
import { useAppStore } from '@/store/appStore';
import { useEnableStorage, useStorageStatus } from './useStorage';

export const DEFAULT_FOLDERS = ['exports', 'documents', 'uploads', 'users'];
export const MANAGED_NOTE =
  'Cloud storage is managed by Kestrelvane using secure DigitalOcean Spaces infrastructure. Your files are encrypted and accessible only to your team.';

export function DefaultFolderGrid() {
  return (
    <div className="grid grid-cols-2 gap-2">
      {DEFAULT_FOLDERS.map((name) => (
        <div key={name} className="flex items-center gap-2 text-sm">
          <HardDriveIcon className="size-4 text-muted-foreground" />/{name}
        </div>
      ))}
    </div>
  );
}

export function StorageSettingsCard() {
  const role = useAppStore((s) => s.user?.role);
  const status = useStorageStatus();
  const enable = useEnableStorage();
  const enabled = status.data?.enabled === true;
  return (
    <Card data-testid="storage-settings-card">
      <CardHeader>
        <div className="flex items-start justify-between gap-4">
          <div>
            <CardTitle className="flex items-center gap-2">
              <CloudIcon className="size-4" />
              Cloud Storage
            </CardTitle>
            <CardDescription>Store your exports and files in Kestrelvane cloud storage</CardDescription>
          </div>
          {enabled && (
            <Badge className="bg-green-700 text-white">
              <CheckIcon />
              Enabled
            </Badge>
          )}
        </div>
      </CardHeader>
      <CardContent className="space-y-4">
        {status.isLoading ? (
          <div className="flex items-center gap-2 text-sm text-muted-foreground">
            <Loader2Icon className="size-4 animate-spin" />
            Loading storage status...
          </div>
        ) : enabled ? (
          <>
            <div className="text-sm font-medium">Default Folders</div>
            <DefaultFolderGrid />
            <p className="border-t pt-4 text-sm text-muted-foreground">{MANAGED_NOTE}</p>
          </>
        ) : (
          <>
            <p className="text-sm text-muted-foreground">
              Enable cloud storage to save exports, documents, and files to the cloud. This allows you to access your files
              from anywhere and share with your team.
            </p>
            <div className="flex items-center justify-between rounded-lg bg-muted/50 p-4">
              <CloudIcon className="size-10 text-primary" />
              {role === 'admin' ? (
                <Button busy={enable.isPending} onClick={() => enable.mutate()}>
                  {enable.isPending && <Loader2Icon className="animate-spin" />}
                  {enable.isPending ? 'Enabling...' : 'Enable Storage'}
                </Button>
              ) : (
                <Badge variant="secondary">Admin Only</Badge>
              )}
            </div>
            {enable.isError && (
              <p className="flex items-center gap-2 text-sm text-destructive">
                <CircleAlertIcon className="size-4" />
                Failed to enable storage. Please try again.
              </p>
            )}
          </>
        )}
      </CardContent>
    </Card>
  );
}
