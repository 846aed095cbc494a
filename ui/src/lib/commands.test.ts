import { describe, expect, it } from 'vitest';
import { createCommands, type Commands } from './commands';
import type { Platform } from './platform';

// A platform that records every call's command and the JSON that would go on the wire.
function recording(reject?: unknown) {
  const calls: { command: string; body: string }[] = [];
  const platform: Platform = {
    invoke<T>(command: string, args: Record<string, unknown> = {}) {
      calls.push({ command, body: JSON.stringify(args) });
      return reject === undefined ? Promise.resolve(null as T) : Promise.reject(reject);
    },
    listen: () => () => {},
    scope: () => {},
  };
  return { commands: createCommands(platform), calls };
}

type Case = { name: string; run: (c: Commands) => Promise<unknown>; command: string; body: unknown };

const filter = { counties: ['Adams'] };

const cases: Case[] = [
  { name: 'a lead page', run: (c) => c.getLeads(filter, 2, 50), command: 'get_leads', body: { filter, limit: 50, offset: 100 } },
  { name: 'claimed leads without options', run: (c) => c.getClaimedLeads(), command: 'get_claimed_leads', body: {} },
  {
    name: 'claimed leads for the dashboard',
    run: (c) => c.getClaimedLeads({ limit: 10, offset: 0 }),
    command: 'get_claimed_leads',
    body: { limit: 10, offset: 0 },
  },
  {
    name: 'claimed leads with false flags and a search',
    run: (c) => c.getClaimedLeads({ enriched: false, search: 'smith', validated: undefined }),
    command: 'get_claimed_leads',
    body: { enriched: false, search: 'smith' },
  },
  {
    name: 'the claimed count without paging keys',
    run: (c) => c.getClaimedLeadsCount({ exported: true, filingFrom: '2025-01-01' }),
    command: 'get_claimed_leads_count',
    body: { exported: true, filingFrom: '2025-01-01' },
  },
  { name: 'claiming', run: (c) => c.claimLeads([1, 2]), command: 'claim_leads', body: { leadIds: [1, 2] } },
  {
    name: 'a flag of a claimed lead',
    run: (c) => c.setClaimedLeadFlag('hired', 'cl-1', false),
    command: 'set_claimed_lead_hired',
    body: { claimedLeadId: 'cl-1', value: false },
  },
  {
    name: 'a saved search without description',
    run: (c) => c.createSavedSearch('Mine', filter),
    command: 'create_saved_search',
    body: { name: 'Mine', filters: filter },
  },
  {
    name: 'a saved search with description',
    run: (c) => c.createSavedSearch('Mine', filter, 'notes'),
    command: 'create_saved_search',
    body: { name: 'Mine', description: 'notes', filters: filter },
  },
  {
    name: 'a CSV export without rules',
    run: (c) => c.exportClaimedLeadsCsv(['a'], '/tmp/x.csv'),
    command: 'export_claimed_leads_csv',
    body: { claimedLeadIds: ['a'], filePath: '/tmp/x.csv', ruleIds: null },
  },
  {
    name: 'a cloud export with an empty rule list',
    run: (c) => c.exportClaimedLeadsCloud(['a'], []),
    command: 'export_claimed_leads_cloud',
    body: { claimedLeadIds: ['a'], ruleIds: [] },
  },
  {
    name: 'a presort preview with only ids',
    run: (c) => c.previewPresort(['a']),
    command: 'preview_presort',
    body: { claimedLeadIds: ['a'], mailClass: 'first-class', excludeNonDeliverable: true },
  },
  {
    name: 'a presort export with its own options',
    run: (c) => c.exportWithPresort(['a'], '/f.csv', { mailClass: 'marketing', excludeNonDeliverable: false }, ['r1']),
    command: 'export_claimed_leads_with_presort',
    body: { claimedLeadIds: ['a'], filePath: '/f.csv', mailClass: 'marketing', excludeNonDeliverable: false, ruleIds: ['r1'] },
  },
  {
    name: 'a cloud presort export with defaults',
    run: (c) => c.exportCloudWithPresort(['a']),
    command: 'export_claimed_leads_cloud_with_presort',
    body: { claimedLeadIds: ['a'], mailClass: 'first-class', excludeNonDeliverable: true, ruleIds: null },
  },
  {
    name: 'a download link with only a path',
    run: (c) => c.storageGetDownloadUrl('/exports/a.csv'),
    command: 'storage_get_download_url',
    body: { path: '/exports/a.csv' },
  },
  {
    name: 'an upload with bytes as numbers',
    run: (c) => c.storageUploadFile('/uploads/a.txt', new Uint8Array([0, 7, 255]), 'text/plain'),
    command: 'storage_upload_file',
    body: { path: '/uploads/a.txt', data: [0, 7, 255], contentType: 'text/plain' },
  },
  { name: 'a rename', run: (c) => c.storageRename('/a/b.txt', 'c.txt'), command: 'storage_rename', body: { oldPath: '/a/b.txt', newName: 'c.txt' } },
  {
    name: 'an export-rule test',
    run: (c) => c.testExportRule({ id: 'r' }, { id: 1 }),
    command: 'test_export_rule',
    body: { request: { rule: { id: 'r' }, sample_lead: { id: 1 } } },
  },
  {
    name: 'an enrichment with the provider',
    run: (c) => c.enrichLeadsParallel(['a', 'b'], 'peopledata'),
    command: 'enrich_leads_parallel',
    body: { claimedLeadIds: ['a', 'b'], provider: 'peopledata' },
  },
  { name: 'a gender upload', run: (c) => c.uploadGenderCsv('/d.csv'), command: 'dev_upload_gender_csv', body: { csvPath: '/d.csv' } },
  { name: 'a tenant switch', run: (c) => c.switchTenant('t-2'), command: 'switch_tenant', body: { tenantId: 't-2' } },
  { name: 'the session', run: (c) => c.getSession(), command: 'auth_get_session', body: {} },
  {
    name: 'a new webhook with its keys reordered and no secret',
    run: (c) => c.createWebhook({ events: ['lead_claimed'], url: 'https://h.example/webhook', name: 'CRM' }),
    command: 'create_webhook',
    body: { request: { name: 'CRM', url: 'https://h.example/webhook', secret: null, events: ['lead_claimed'] } },
  },
  {
    name: 'a new webhook keeping an empty secret',
    run: (c) => c.createWebhook({ name: 'CRM', url: 'u', secret: '', events: [] }),
    command: 'create_webhook',
    body: { request: { name: 'CRM', url: 'u', secret: '', events: [] } },
  },
  {
    name: 'a webhook update',
    run: (c) => c.updateWebhook({ events: ['a', 'b'], enabled: false, secret: 's3', url: 'u', name: 'n', id: 'w1' }),
    command: 'update_webhook',
    body: { request: { id: 'w1', name: 'n', url: 'u', secret: 's3', enabled: false, events: ['a', 'b'] } },
  },
  { name: 'a webhook deletion', run: (c) => c.deleteWebhook('w1'), command: 'delete_webhook', body: { webhookId: 'w1' } },
  {
    name: 'a webhook test of a new webhook',
    run: (c) => c.testWebhook('', 'https://h.example/'),
    command: 'test_webhook',
    body: { webhookId: '', url: 'https://h.example/', secret: null },
  },
  {
    name: 'saved e-mail settings in record order, dropped keys absent',
    run: (c) => c.saveEmailSettings({ smtp_use_tls: true, api_key: 'k', enabled: true, provider: 'sendgrid', smtp_host: null }),
    command: 'save_email_settings',
    body: { settings: { provider: 'sendgrid', enabled: true, smtp_host: null, smtp_use_tls: true, api_key: 'k' } },
  },
  {
    name: 'an e-mail test without recipient',
    run: (c) => c.testEmailConnection({ provider: 'none', enabled: false, smtp_use_tls: true }),
    command: 'test_email_connection',
    body: { settings: { provider: 'none', enabled: false, smtp_use_tls: true } },
  },
  {
    name: 'an e-mail test with a recipient',
    run: (c) => c.testEmailConnection({ provider: 'none', enabled: false, smtp_use_tls: false }, 'a@b.example'),
    command: 'test_email_connection',
    body: { settings: { provider: 'none', enabled: false, smtp_use_tls: false }, testRecipient: 'a@b.example' },
  },
  {
    name: 'a profile update',
    run: (c) => c.updateUserProfile('Ann', 'Lee'),
    command: 'update_user_profile',
    body: { firstName: 'Ann', lastName: 'Lee' },
  },
  {
    name: 'organisation details without address',
    run: (c) => c.updateTenantDetails('Lee & Partners', null),
    command: 'update_tenant_details',
    body: { name: 'Lee & Partners', address: null },
  },
  {
    name: 'a removed Mailer ID',
    run: (c) => c.updateTenantMailerId(null),
    command: 'update_tenant_mailer_id',
    body: { uspsMailerId: null },
  },
  {
    name: 'an invitation',
    run: (c) => c.sendInvitation('bo@firm.example', 'viewer'),
    command: 'send_invitation',
    body: { email: 'bo@firm.example', role: 'viewer' },
  },
  { name: 'a cancelled invitation', run: (c) => c.cancelInvitation('i1'), command: 'cancel_invitation', body: { invitationId: 'i1' } },
  { name: 'an accepted invitation', run: (c) => c.acceptOrgInvitation('i1'), command: 'accept_org_invitation', body: { invitationId: 'i1' } },
  {
    name: 'an invitation addressed by tenant',
    run: (c) => c.createInvitation('t1', 'bo@firm.example', 'member', 'u1'),
    command: 'create_invitation',
    body: { tenantId: 't1', email: 'bo@firm.example', role: 'member', invitedBy: 'u1' },
  },
  { name: 'the team', run: (c) => c.getTeamMembers(), command: 'get_team_members', body: {} },
  { name: 'the URL opener', run: (c) => c.openUrl('https://example.org/'), command: 'plugin:opener|open_url', body: { url: 'https://example.org/' } },
];

describe('command wrappers', () => {
  for (const c of cases) {
    it(`send the keys and defaults of ${c.name}`, async () => {
      const { commands, calls } = recording();
      await c.run(commands);
      expect(calls).toHaveLength(1);
      expect(calls[0].command).toBe(c.command);
      // The wire text, so that a key sent as undefined or in another order shows up.
      expect(calls[0].body).toBe(JSON.stringify(c.body));
    });
  }

  it('pass a rejection through unchanged', async () => {
    const { commands } = recording('Command auth_get_session not found');
    await expect(commands.getSession()).rejects.toBe('Command auth_get_session not found');
    const object = { code: 7 };
    await expect(recording(object).commands.getLeads({}, 0, 10)).rejects.toBe(object);
  });
});
