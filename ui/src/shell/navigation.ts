import {
  ChartColumnIcon,
  CloudIcon,
  FileCheckIcon,
  LayoutDashboardIcon,
  SearchIcon,
  SettingsIcon,
  TerminalIcon,
  WandSparklesIcon,
  type LucideIcon,
} from 'lucide-react';
import type { ViewId } from '@/store/appStore';

export type NavItem = { label: string; view: ViewId; icon: LucideIcon; operatorOnly?: boolean };

export const NAV_ITEMS: NavItem[] = [
  { label: 'Dashboard', view: 'dashboard', icon: LayoutDashboardIcon },
  { label: 'Lead Explorer', view: 'explorer', icon: SearchIcon },
  { label: 'Claimed Leads', view: 'claimed', icon: FileCheckIcon },
  { label: 'Cloud Storage', view: 'storage', icon: CloudIcon },
  { label: 'Analytics', view: 'analytics', icon: ChartColumnIcon },
  { label: 'AI Letters', view: 'letter-generator', icon: WandSparklesIcon },
  { label: 'Settings', view: 'settings', icon: SettingsIcon },
  { label: 'Dev Tools', view: 'dev', icon: TerminalIcon, operatorOnly: true },
];

// The user button's texts: initials from the first letters that exist, "DU" without a user.
export function userInitials(user: { first_name?: string | null; last_name?: string | null } | null): string {
  if (!user) return 'DU';
  return `${(user.first_name ?? '').charAt(0)}${(user.last_name ?? '').charAt(0)}`.toUpperCase();
}

export function userFullName(user: { first_name?: string | null; last_name?: string | null } | null): string {
  if (!user) return 'Demo User';
  return `${user.first_name ?? ''} ${user.last_name ?? ''}`.trim();
}
