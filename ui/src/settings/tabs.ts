import {
  Building2Icon,
  InfoIcon,
  PlugIcon,
  SettingsIcon,
  SlidersHorizontalIcon,
  UserIcon,
  UsersIcon,
  type LucideIcon,
} from 'lucide-react';

export type SettingsTab = { id: string; label: string; icon: LucideIcon; adminOnly: boolean };

export const SETTINGS_TABS: SettingsTab[] = [
  { id: 'general', label: 'General', icon: SettingsIcon, adminOnly: false },
  { id: 'export-rules', label: 'Export Rules', icon: SlidersHorizontalIcon, adminOnly: false },
  { id: 'integrations', label: 'Integrations', icon: PlugIcon, adminOnly: true },
  { id: 'team', label: 'Team', icon: UsersIcon, adminOnly: true },
  { id: 'tenant', label: 'Tenant Account', icon: Building2Icon, adminOnly: true },
  { id: 'user', label: 'User Account', icon: UserIcon, adminOnly: false },
  { id: 'about', label: 'About', icon: InfoIcon, adminOnly: false },
];

export function visibleTabs(role: string | null | undefined): SettingsTab[] {
  return SETTINGS_TABS.filter((tab) => !tab.adminOnly || role === 'admin');
}
