// The Integrations tab: sub-tabs Email, Webhooks and Cloud Sync. The e-mail state is held
// here so it survives sub-tab switches; the other sub-tabs mount (and load) when shown.
import { CloudIcon, MailIcon, WebhookIcon } from 'lucide-react';
import type { ComponentType } from 'react';
import { Tabs, TabsContent, TabsList, TabsTrigger } from '@/components/ui/tabs';
import { CloudSyncSettings } from '@/storage/CloudSyncSettings';
import { TabHeading } from '../parts';
import { EmailSettingsPanel } from './EmailSettingsPanel';
import { useEmailSettings } from './useEmailSettings';
import { WebhookSettings } from './WebhookSettings';

export function IntegrationsSettings({ cloudSync: CloudSync = CloudSyncSettings }: { cloudSync?: ComponentType }) {
  const email = useEmailSettings();
  return (
    <div className="max-w-3xl space-y-6">
      <TabHeading title="Integrations" description="Connect external services and configure integrations" />
      <Tabs defaultValue="email">
        <TabsList>
          <TabsTrigger value="email">
            <MailIcon className="size-4" />
            Email
          </TabsTrigger>
          <TabsTrigger value="webhooks">
            <WebhookIcon className="size-4" />
            Webhooks
          </TabsTrigger>
          <TabsTrigger value="cloud">
            <CloudIcon className="size-4" />
            Cloud Sync
          </TabsTrigger>
        </TabsList>
        <TabsContent value="email">
          <EmailSettingsPanel state={email} />
        </TabsContent>
        <TabsContent value="webhooks">
          <WebhookSettings />
        </TabsContent>
        <TabsContent value="cloud">
          <CloudSync />
        </TabsContent>
      </Tabs>
    </div>
  );
}
