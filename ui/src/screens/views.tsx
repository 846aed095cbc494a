// The screen of each view id; an unknown id shows the Dashboard.
import type { ComponentType } from 'react';
import { ClaimedLeads } from '@/claimed/ClaimedLeads';
import { LeadExplorer } from '@/explorer/LeadExplorer';
import { Settings } from '@/settings/Settings';
import { ScreenFrame } from './ScreenFrame';

const frame = (title: string, description: string) => () => <ScreenFrame title={title} description={description} />;

const SCREENS: Record<string, ComponentType> = {
  dashboard: frame('Dashboard', 'Your claims, usage and storage at a glance'),
  explorer: LeadExplorer,
  claimed: ClaimedLeads,
  storage: frame('Cloud Storage', 'Files and exports of your organization'),
  analytics: frame('Analytics', 'Filing trends across the catalogue'),
  'letter-generator': frame('AI Letters', 'Write letters for your mailings'),
  settings: Settings,
  dev: frame('Dev Control Panel', 'Operator tools'),
};

export function screenFor(view: string): ComponentType {
  return Object.prototype.hasOwnProperty.call(SCREENS, view) ? SCREENS[view] : SCREENS.dashboard;
}
