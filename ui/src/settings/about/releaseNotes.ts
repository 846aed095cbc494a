// The built-in release history, newest first.
export type ChangeType = 'feature' | 'improvement' | 'fix';
export type ReleaseNote = {
  version: string;
  date: string;
  highlights: string[];
  changes: { type: ChangeType; description: string }[];
};

const feature = (description: string) => ({ type: 'feature' as const, description });
const improvement = (description: string) => ({ type: 'improvement' as const, description });
const fix = (description: string) => ({ type: 'fix' as const, description });

export const RELEASE_NOTES: ReleaseNote[] = [
  {
    version: '1.16.0',
    date: '2026-09-21',
    highlights: ['AI letter generation is working again', 'Higher-quality, more polished AI-generated letters'],
    changes: [
      fix('Fixed an issue that prevented AI letters from being generated'),
      improvement('Upgraded the AI writing engine for clearer, more professional letter drafts'),
    ],
  },
  {
    version: '1.15.3',
    date: '2026-09-20',
    highlights: ['Exports keep their column order after editing rules', 'Faster opening of large claimed-lead lists'],
    changes: [
      fix('Rule columns no longer move when a rule is edited'),
      improvement('Claimed leads load in smaller pages for large pipelines'),
    ],
  },
  {
    version: '1.15.2',
    date: '2026-09-20',
    highlights: ['More reliable address validation', 'Clearer rate-limit notices', 'Smoother progress bars'],
    changes: [
      fix('Validation no longer stops when one address cannot be checked'),
      improvement('The rate-limit notice says how long the pause lasts'),
      improvement('Progress bars move evenly during long runs'),
    ],
  },
  {
    version: '1.15.1',
    date: '2026-09-20',
    highlights: ['Presort previews for Marketing Mail', 'Savings shown per sort level', 'Warnings for short mailings'],
    changes: [
      feature('Presort preview for Marketing Mail'),
      feature('Savings per sort level in the preview'),
      improvement('A warning when a mailing is below the minimum'),
    ],
  },
  {
    version: '1.14.1',
    date: '2026-08-22',
    highlights: ['Stability improvements'],
    changes: [],
  },
  {
    version: '1.14.0',
    date: '2026-08-17',
    highlights: [
      'Cloud storage for exports and documents',
      'Drag and drop uploads',
      'Shared folders for the whole team',
      'One-hour download links',
    ],
    changes: [
      feature('Cloud Storage screen with folders and files'),
      feature('Upload by drag and drop or file picker'),
      feature('Shared team folders'),
      feature('Time-limited download links'),
    ],
  },
  {
    version: '1.13.0',
    date: '2026-06-22',
    highlights: ['Analytics charts by court and county', 'Top plaintiffs', 'Saved chart preferences'],
    changes: [
      feature('Filings by court and by county'),
      feature('Top plaintiffs chart'),
      improvement('Charts remember their settings'),
    ],
  },
  {
    version: '1.11.0',
    date: '2026-04-30',
    highlights: ['Export rules', 'Rule testing against a sample lead', 'Drag to reorder rules', 'Rule templates'],
    changes: [
      feature('Export rules that shape exported columns'),
      feature('Test a rule against a sample lead'),
      feature('Reorder rules by drag and drop'),
      feature('Start a rule from a template'),
      fix('Exported dates use the same format everywhere'),
    ],
  },
  {
    version: '1.10.0',
    date: '2026-04-29',
    highlights: ['Webhooks for claims and exports', 'Signed deliveries', 'Test deliveries from Settings'],
    changes: [
      feature('Webhooks for lead and saved-search events'),
      feature('Deliveries signed with a shared secret'),
      feature('Send a test delivery from Settings'),
    ],
  },
  {
    version: '1.9.1',
    date: '2026-04-27',
    highlights: ['Invitation e-mails', 'Pending invitations in the sidebar', 'Faster organisation switching'],
    changes: [
      feature('Invitations are sent by e-mail'),
      improvement('Pending invitations show on the Settings badge'),
      improvement('Switching organisations reloads faster'),
      fix('Declined invitations no longer reappear'),
      fix('Team roles update without a restart'),
    ],
  },
  {
    version: '1.9.0',
    date: '2026-04-27',
    highlights: ['Teams and roles', 'Multiple organisations per user', 'Organisation details'],
    changes: [
      feature('Team members with admin, member and viewer roles'),
      feature('Belong to several organisations and switch between them'),
      feature('Edit the organisation name and address'),
      improvement('Role-based settings tabs'),
    ],
  },
  {
    version: '1.8.2',
    date: '2026-03-30',
    highlights: ['Outgoing e-mail settings', 'Test e-mails', 'Mailgun and SendGrid relays'],
    changes: [
      feature('Organisation e-mail settings'),
      feature('Send a test e-mail'),
      feature('Mailgun and SendGrid routes'),
    ],
  },
  {
    version: '1.8.1',
    date: '2026-02-14',
    highlights: ['Saved searches', 'Hide claimed leads', 'Keyboard claiming'],
    changes: [
      feature('Save and reuse explorer searches'),
      feature('Hide leads you already claimed'),
      improvement('Claim the selection with Ctrl+E'),
    ],
  },
  {
    version: '1.8.0',
    date: '2026-02-14',
    highlights: [
      'Contact enrichment',
      'Address validation',
      'Parallel runs with live progress',
      'Retry rounds for busy services',
    ],
    changes: [
      feature('Enrich claimed leads with contact data'),
      feature('Validate mailing addresses'),
      feature('Run hundreds of leads in parallel'),
      feature('Live progress of every run'),
      improvement('Automatic retries when the service is busy'),
      improvement('A pause when the service limits requests'),
      fix('Leads that were never sent are not charged'),
    ],
  },
  {
    version: '1.6.24',
    date: '2026-01-15',
    highlights: ['Outreach tracking', 'Notes on claimed leads', 'Hired and responded flags'],
    changes: [
      feature('Mark leads mailed, e-mailed or texted'),
      feature('Notes on every claimed lead'),
      feature('Responded and hired flags'),
      improvement('Flags show when they were set'),
    ],
  },
  {
    version: '1.6.22',
    date: '2026-01-15',
    highlights: [
      'New Release Notes section in Settings/About',
      'View current version highlights and full release history',
      'Historical release notes stored locally for offline access',
    ],
    changes: [
      feature('Release Notes card showing current version highlights'),
      feature('Full release history dialog with all past versions'),
      feature('Color-coded change badges (New, Improved, Fixed)'),
    ],
  },
  {
    version: '1.6.21',
    date: '2026-01-15',
    highlights: ['Dark mode follows the system', 'Sharper icons'],
    changes: [improvement('The System theme follows the operating system live'), improvement('Sharper icons on high-density screens')],
  },
  {
    version: '1.6.20',
    date: '2026-01-14',
    highlights: ['Idle sign-out after ten minutes'],
    changes: [feature('Automatic sign-out after ten minutes without activity')],
  },
  {
    version: '1.6.19',
    date: '2026-01-13',
    highlights: ['Docket entries in the lead panel', 'Hearing calendar', 'Charge grades'],
    changes: [
      feature('Docket entries tab in the lead panel'),
      feature('Upcoming and past hearings'),
      improvement('Charges show their grade'),
    ],
  },
  {
    version: '1.6.18',
    date: '2026-01-12',
    highlights: ['Filter by hearing date', 'Filter by claim amount'],
    changes: [feature('Hearing date filter'), feature('Claim amount filter')],
  },
  {
    version: '1.6.17',
    date: '2026-01-10',
    highlights: ['County and court filters', 'Statute search', 'Quicker option lists'],
    changes: [
      feature('County and court filters'),
      feature('Search charges by statute'),
      improvement('Option lists follow the other filters'),
    ],
  },
  {
    version: '1.6.16',
    date: '2026-01-08',
    highlights: ['Sort by any column', 'Larger pages', 'Remembered filters'],
    changes: [
      feature('Sort the explorer by any column'),
      improvement('Pages of up to 200 leads'),
      improvement('Filters are kept between sessions'),
    ],
  },
  {
    version: '1.6.15',
    date: '2026-01-05',
    highlights: ['Secure sign-in', 'Sessions renew in the background', 'Sign out from the user menu'],
    changes: [
      feature('Sign-in through the identity provider'),
      improvement('Sessions renew without interrupting work'),
      feature('Sign out from the user menu'),
    ],
  },
  {
    version: '1.6.14',
    date: '2026-01-03',
    highlights: ['Claimed Leads screen', 'Claim counts on the dashboard', 'Search claimed leads'],
    changes: [
      feature('Claimed Leads screen'),
      feature('Claim counts on the dashboard'),
      feature('Search within claimed leads'),
    ],
  },
  {
    version: '1.6.0',
    date: '2025-12-20',
    highlights: ['Lead Explorer', 'Court catalogue search', 'Claim leads into your pipeline'],
    changes: [feature('Lead Explorer with filters and paging'), feature('Claim leads into your pipeline')],
  },
];
