// The Settings screen: a column of tabs (administrators see three more) and the active tab.
import { useEffect, useState, type ComponentType } from 'react';
import { cn } from '@/lib/utils';
import { useAppStore } from '@/store/appStore';
import { AboutSettings } from './about/AboutSettings';
import { GeneralSettings } from './GeneralSettings';
import { ExportRulesSettings } from './exportRules/ExportRulesSettings';
import { IntegrationsSettings } from './integrations/IntegrationsSettings';
import { TeamSettings } from './TeamSettings';
import { TenantAccountSettings } from './TenantAccountSettings';
import { UserAccountSettings } from './UserAccountSettings';
import { SETTINGS_TABS, visibleTabs, type SettingsTab } from './tabs';

const CONTENT: Record<string, ComponentType> = {
  general: GeneralSettings,
  'export-rules': ExportRulesSettings,
  integrations: IntegrationsSettings,
  team: TeamSettings,
  tenant: function TenantTab() {
    return <TenantAccountSettings tenant={useAppStore((s) => s.tenant)} />;
  },
  user: function UserTab() {
    return <UserAccountSettings user={useAppStore((s) => s.user)} />;
  },
  about: AboutSettings,
};

function TabBadge({ tab, active }: { tab: SettingsTab; active: boolean }) {
  const invites = useAppStore((s) => s.pendingInvites.length);
  const update = useAppStore((s) => s.updateAvailable);
  const base = 'ml-auto flex h-5 min-w-5 items-center justify-center rounded-full px-1.5 text-xs font-semibold';
  if (tab.id === 'user' && invites > 0)
    return <span className={cn(base, active ? 'bg-primary-foreground/25 text-primary-foreground' : 'bg-blue-600 text-white')}>{invites}</span>;
  if (tab.id === 'about' && update)
    return (
      <span className={cn(base, active ? 'bg-primary-foreground/25 text-primary-foreground' : 'bg-gradient-to-r from-purple-600 to-fuchsia-600 text-white')}>
        !
      </span>
    );
  return null;
}

export function Settings() {
  const role = useAppStore((s) => s.user?.role ?? null);
  const requested = useAppStore((s) => s.settingsTab);
  const setSettingsTab = useAppStore((s) => s.setSettingsTab);
  const [active, setActive] = useState(requested ?? 'general');

  // A tab request from elsewhere (the banners) is taken once and cleared.
  useEffect(() => {
    if (requested === null) return;
    setActive(requested);
    setSettingsTab(null);
  }, [requested, setSettingsTab]);

  const tabs = visibleTabs(role);
  const tab = SETTINGS_TABS.find((t) => t.id === active);
  const allowed = tab !== undefined && tabs.includes(tab);
  const Content = allowed ? CONTENT[tab.id] : GeneralSettings;

  return (
    <div className="flex h-full">
      <div className="w-56 shrink-0 border-r p-4">
        <h2 className="mb-4 px-2 text-lg font-semibold">Settings</h2>
        <nav className="space-y-1" aria-label="Settings tabs">
          {tabs.map((t) => {
            const isActive = t.id === (allowed ? active : 'general');
            const Icon = t.icon;
            return (
              <button
                key={t.id}
                type="button"
                aria-current={isActive ? 'page' : undefined}
                onClick={() => setActive(t.id)}
                className={cn(
                  'flex w-full items-center gap-3 rounded-lg px-3 py-2 text-left text-sm font-medium transition-colors',
                  isActive ? 'bg-primary text-primary-foreground' : 'text-muted-foreground hover:bg-accent hover:text-accent-foreground',
                )}
              >
                <Icon className="size-4" />
                {t.label}
                <TabBadge tab={t} active={isActive} />
              </button>
            );
          })}
        </nav>
      </div>
      <div className="flex-1 overflow-y-auto p-6">
        <Content />
      </div>
    </div>
  );
}
