// The screen of each view id; an unknown id shows the Dashboard.
import type { ComponentType } from 'react';
import { Analytics } from '@/analytics/Analytics';
import { ClaimedLeads } from '@/claimed/ClaimedLeads';
import { Dashboard } from '@/dashboard/Dashboard';
import { LeadExplorer } from '@/explorer/LeadExplorer';
import { LetterGenerator } from '@/letters/LetterGenerator';
import { DevControlPanel } from '@/operator/DevControlPanel';
import { Settings } from '@/settings/Settings';
import { StorageScreen } from '@/storage/StorageScreen';

const SCREENS: Record<string, ComponentType> = {
  dashboard: Dashboard,
  explorer: LeadExplorer,
  claimed: ClaimedLeads,
  storage: StorageScreen,
  analytics: Analytics,
  'letter-generator': LetterGenerator,
  settings: Settings,
  dev: DevControlPanel,
};

export function screenFor(view: string): ComponentType {
  return Object.prototype.hasOwnProperty.call(SCREENS, view) ? SCREENS[view] : SCREENS.dashboard;
}
