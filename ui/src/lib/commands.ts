// Typed wrappers of the back end's commands, events and framework services: the only place
// that knows their names and argument keys. Each wrapper sends its keys in a fixed order,
// applies its defaults, and hands the result or rejection back unchanged.
import type {
  AvailableUpdate,
  CreateWebhookRequest,
  EmailSettings,
  Invitation,
  InvitationWithDetails,
  UpdateWebhookRequest,
  User,
  Webhook,
  Lead,
  LeadFilter,
  Statute,
  StorageStatus,
  Tenant,
  UserTenant,
  UserWithTenant,
  EnrichmentProvider,
  UpdateDownloadEvent,
} from '@/types/records';
import { isNotAuthenticated, isSwitchedRefusal } from './errors';
import { webPlatform, type Platform, type Unlisten } from './platform';
import { asFileDialogRequest, type FileDialogRequest } from '@/shell/fileDialogTypes';
import type { AnalyticsBundle, AnalyticsFilterRequest, ChartDataPoint, TimeSeriesPointV2 } from '@/analytics/types';
import type { AiGenerateResult, AiGeneration, FileFilter, GenerateLetterRequest, Placeholder, PromptTemplate } from '@/letters/types';
import type {
  AdminTenantList,
  AdminTenantSummary,
  AdminUser,
  AdminUserList,
  DevCreateUserRequest,
  DevInvitationResult,
  DevUpdateUserRequest,
} from '@/operator/types';

// This process's launch id, the session's time without input in any of its pages (null when
// signed out) and the idle limit.
export type SessionClock = { launch: string; idleMs: number | null; limitMs: number };

export type BackendStatus = {
  status: 'initializing' | 'ready' | 'failed';
  error: string | null;
};

// Filters of the claimed-lead list; every key is sent only when given.
export type ClaimedLeadQuery = {
  enriched?: boolean;
  claimedFrom?: string;
  claimedTo?: string;
  search?: string;
  exported?: boolean;
  validated?: boolean;
  filingFrom?: string;
  filingTo?: string;
};

export type PresortOptions = { mailClass?: string; excludeNonDeliverable?: boolean };

// Drops keys whose value is undefined, so that absent options are not sent at all.
function given<T extends Record<string, unknown>>(args: T): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) if (value !== undefined) out[key] = value;
  return out;
}

function claimedQuery(q: ClaimedLeadQuery) {
  return given({
    enriched: q.enriched,
    claimedFrom: q.claimedFrom,
    claimedTo: q.claimedTo,
    search: q.search,
    exported: q.exported,
    validated: q.validated,
    filingFrom: q.filingFrom,
    filingTo: q.filingTo,
  });
}

// The e-mail record in its fixed key order; a key the form dropped stays absent.
function emailSettingsRecord(s: EmailSettings) {
  return given({
    provider: s.provider,
    enabled: s.enabled,
    smtp_host: s.smtp_host,
    smtp_port: s.smtp_port,
    smtp_username: s.smtp_username,
    smtp_password: s.smtp_password,
    smtp_use_tls: s.smtp_use_tls,
    api_key: s.api_key,
    api_domain: s.api_domain,
    from_email: s.from_email,
    from_name: s.from_name,
    reply_to: s.reply_to,
    updated_at: s.updated_at,
  });
}

const DEFAULT_MAIL_CLASS = 'first-class';

export function createCommands(platform: Platform) {
  // Told of every call refused as made for an organisation the user is no longer in.
  const switched = new Set<() => void>();
  // Told of every call refused as made without a session.
  const unauthenticated = new Set<() => void>();
  const call = <T>(command: string, args: Record<string, unknown> = {}) =>
    platform.invoke<T>(command, args).catch((error: unknown) => {
      if (isSwitchedRefusal(error)) switched.forEach((handler) => handler());
      else if (isNotAuthenticated(error)) unauthenticated.forEach((handler) => handler());
      throw error;
    });
  const rules = (ruleIds?: string[] | null) => ruleIds ?? null;
  const presort = (o: PresortOptions) => ({
    mailClass: o.mailClass ?? DEFAULT_MAIL_CLASS,
    excludeNonDeliverable: o.excludeNonDeliverable ?? true,
  });

  return {
    invoke: call,

    // Application shell
    getBackendStatus: () => call<BackendStatus>('get_backend_status'),
    // Restarts a start that failed or still runs; whether it restarts (not when already ready).
    retryBackendStart: () => call<boolean>('retry_backend_start'),
    getInstallationType: () => call<string>('get_installation_type'),

    // Framework services
    restartProcess: () => call<null>('plugin:process|restart'),
    openUrl: (url: string) => call<null>('plugin:opener|open_url', { url }),
    // The chosen path, or null when the user cancels.
    saveFileDialog: (options: { defaultPath: string; title: string; filters: { name: string; extensions: string[] }[] }) =>
      call<string | null>('plugin:dialog|save', { options }),
    getAppVersion: () => call<string>('plugin:app|version'),
    // An available update, or null when there is none.
    checkForUpdate: () => call<AvailableUpdate | null>('plugin:updater|check'),
    // Downloads, verifies and installs the update the last check found, reporting progress to
    // `onEvent` while the command runs.
    downloadAndInstallUpdate: async (onEvent: (event: UpdateDownloadEvent) => void) => {
      const unlisten = platform.listen<UpdateDownloadEvent>('updater:download-progress', onEvent);
      try {
        return await call<null>('plugin:updater|download_and_install');
      } finally {
        unlisten();
      }
    },

    // Sign-in and session
    // Every later call is made for this organisation (the one the page shows); null: none.
    scopeCalls: (tenantId: string | null) => platform.scope(tenantId),
    // `handler` runs after each call refused as made for an organisation the user is no longer in.
    onSwitchedRefusal: (handler: () => void): Unlisten => {
      switched.add(handler);
      return () => switched.delete(handler);
    },
    // `handler` runs after each call refused with "Not authenticated".
    onNotAuthenticated: (handler: () => void): Unlisten => {
      unauthenticated.add(handler);
      return () => unauthenticated.delete(handler);
    },
    getSession: () => call<UserWithTenant | null>('auth_get_session'),
    login: () => call<UserWithTenant>('auth_login'),
    logout: () => call<null>('auth_logout'),
    // Signs out only when no page of the session had input for the idle limit; true when it did.
    idleLogout: () => call<boolean>('auth_idle_logout'),
    // `input`: this page had input since its last report, the latest `inputAgeMs` ago.
    sessionClock: (input: boolean, inputAgeMs = 0) =>
      call<SessionClock>('auth_session_clock', { input, inputAgeMs }),
    // Whether the signed-in user is an operator account.
    checkOperatorAccess: () => call<boolean>('dev_check_access'),

    // Organisations
    getUserTenants: () => call<UserTenant[]>('get_user_tenants'),
    switchTenant: (tenantId: string) => call<Tenant>('switch_tenant', { tenantId }),
    createOrganization: (name: string) => call<Tenant>('create_organization', { name }),
    getMyPendingInvitations: () => call<InvitationWithDetails[]>('get_my_pending_invitations'),
    acceptOrgInvitation: (invitationId: string) => call<boolean>('accept_org_invitation', { invitationId }),
    declineOrgInvitation: (invitationId: string) => call<boolean>('decline_org_invitation', { invitationId }),
    updateTenantDetails: (name: string, address: string | null) =>
      call<Tenant>('update_tenant_details', { name, address }),
    updateTenantMailerId: (uspsMailerId: string | null) => call<Tenant>('update_tenant_mailer_id', { uspsMailerId }),

    // Profile
    getCurrentUser: () => call<User | null>('get_current_user'),
    getCurrentTenant: () => call<Tenant | null>('get_current_tenant'),
    updateUserProfile: (firstName: string, lastName: string) => call<User>('update_user_profile', { firstName, lastName }),

    // Team members and invitations of the current organisation
    getTeamMembers: () => call<User[]>('get_team_members'),
    getPendingInvitations: () => call<Invitation[]>('get_pending_invitations'),
    sendInvitation: (email: string, role: string) => call<Invitation>('send_invitation', { email, role }),
    // True when an invitation was deleted.
    cancelInvitation: (invitationId: string) => call<boolean>('cancel_invitation', { invitationId }),
    // The same, addressed by tenant and inviter; no e-mail goes out.
    createInvitation: (tenantId: string, email: string, role: string, invitedBy: string) =>
      call<Invitation>('create_invitation', { tenantId, email, role, invitedBy }),
    getTenantInvitations: (tenantId: string) => call<Invitation[]>('get_tenant_invitations', { tenantId }),
    deleteInvitation: (invitationId: string) => call<boolean>('delete_invitation', { invitationId }),

    // Webhooks
    getWebhooks: () => call<Webhook[]>('get_webhooks'),
    createWebhook: (request: CreateWebhookRequest) =>
      call<Webhook>('create_webhook', {
        request: { name: request.name, url: request.url, secret: request.secret ?? null, events: request.events },
      }),
    // True when the organisation has a webhook with that id.
    updateWebhook: (request: UpdateWebhookRequest) =>
      call<boolean>('update_webhook', {
        request: {
          id: request.id,
          name: request.name,
          url: request.url,
          secret: request.secret ?? null,
          enabled: request.enabled,
          events: request.events,
        },
      }),
    deleteWebhook: (webhookId: string) => call<boolean>('delete_webhook', { webhookId }),
    // Posts a signed test body to the URL; true on a 2xx answer, else rejects with the reason.
    testWebhook: (webhookId: string, url: string, secret?: string | null) =>
      call<boolean>('test_webhook', { webhookId, url, secret: secret ?? null }),

    // E-mail settings
    getEmailSettings: () => call<EmailSettings>('get_email_settings'),
    saveEmailSettings: (settings: EmailSettings) => call<null>('save_email_settings', { settings: emailSettingsRecord(settings) }),
    // Sends a test mail through the given settings, saved or not; without a recipient it goes to the sender.
    testEmailConnection: (settings: EmailSettings, testRecipient?: string) =>
      call<boolean>('test_email_connection', given({ settings: emailSettingsRecord(settings), testRecipient })),

    // Leads catalogue
    getLeads: (filter: LeadFilter, page: number, pageSize: number) =>
      call<{ leads: Lead[]; total: number }>('get_leads', { filter, limit: pageSize, offset: page * pageSize }),
    getLeadIdsFiltered: (filter: LeadFilter) => call<number[]>('get_lead_ids_filtered', { filter }),
    getLeadCharges: (leadId: number) => call<unknown[]>('get_lead_charges', { leadId }),
    getLeadEvents: (leadId: number) => call<unknown[]>('get_lead_events', { leadId }),
    getDocketEntries: (leadId: number) => call<unknown[]>('get_docket_entries', { leadId }),
    getFilterOptions: () =>
      call<{ counties: string[]; case_types: string[]; case_statuses: string[]; courts: string[]; charge_grades: string[] }>(
        'get_filter_options',
      ),
    getContextualFilterOptions: (filter: LeadFilter) =>
      call<{ statutes: Statute[]; arresting_agencies: string[]; townships: string[] }>('get_contextual_filter_options', {
        filter,
      }),

    // Claimed leads
    claimLeads: (leadIds: number[]) => call<null>('claim_leads', { leadIds }),
    getClaimedLeads: (options: ClaimedLeadQuery & { limit?: number; offset?: number } = {}) =>
      call<unknown[]>('get_claimed_leads', { ...given({ limit: options.limit, offset: options.offset }), ...claimedQuery(options) }),
    getClaimedLeadIds: () => call<number[]>('get_claimed_lead_ids'),
    getClaimedLeadsCount: (query: ClaimedLeadQuery = {}) => call<number>('get_claimed_leads_count', claimedQuery(query)),
    getClaimedLeadIdsFiltered: (query: ClaimedLeadQuery = {}) =>
      call<string[]>('get_claimed_lead_ids_filtered', claimedQuery(query)),
    getClaimedLeadDetails: (claimedLeadId: string) => call<unknown>('get_claimed_lead_details', { claimedLeadId }),
    // Null removes the note.
    updateClaimedLeadNotes: (claimedLeadId: string, notes: string | null) =>
      call<null>('update_claimed_lead_notes', { claimedLeadId, notes }),
    setClaimedLeadFlag: (flag: 'mailed' | 'emailed' | 'texted' | 'responded' | 'hired', claimedLeadId: string, value: boolean) =>
      call<null>(`set_claimed_lead_${flag}`, { claimedLeadId, value }),

    // Saved searches
    getSavedSearches: () => call<unknown[]>('get_saved_searches'),
    createSavedSearch: (name: string, filters: LeadFilter, description?: string) =>
      call<null>('create_saved_search', given({ name, description, filters })),
    deleteSavedSearch: (searchId: string) => call<null>('delete_saved_search', { searchId }),

    // Enrichment and validation
    enrichLead: (claimedLeadId: string, provider: EnrichmentProvider) =>
      call<{ success: boolean; message: string }>('enrich_lead', { claimedLeadId, provider }),
    enrichLeadsParallel: (claimedLeadIds: string[], provider: EnrichmentProvider) =>
      call<{ total: number; successful: number; failed: number }>('enrich_leads_parallel', { claimedLeadIds, provider }),
    validateAddress: (claimedLeadId: string) =>
      call<{ success: boolean; deliverable: boolean; message: string }>('validate_address', { claimedLeadId }),
    validateAddressesParallel: (claimedLeadIds: string[]) =>
      call<{ total: number; successful: number; failed: number; results: unknown[] }>('validate_addresses_parallel', {
        claimedLeadIds,
      }),

    getDashboardStats: () => call<Record<string, number>>('get_dashboard_stats'),

    // Export rules
    getExportRules: () => call<unknown[]>('get_export_rules'),
    createExportRule: (rule: unknown) => call<null>('create_export_rule', { rule }),
    updateExportRule: (ruleId: string, rule: unknown) => call<null>('update_export_rule', { ruleId, rule }),
    deleteExportRule: (ruleId: string) => call<null>('delete_export_rule', { ruleId }),
    reorderExportRules: (ruleIds: string[]) => call<null>('reorder_export_rules', { ruleIds }),
    toggleExportRule: (ruleId: string, enabled: boolean) => call<unknown>('toggle_export_rule', { ruleId, enabled }),
    testExportRule: (rule: unknown, sampleLead: unknown) =>
      call<{ matched: boolean; output_value: string | null; explanation: string }>('test_export_rule', {
        request: { rule, sample_lead: sampleLead },
      }),

    // Lead export and presort
    exportClaimedLeadsCsv: (claimedLeadIds: string[], filePath: string, ruleIds?: string[] | null) =>
      call<unknown>('export_claimed_leads_csv', { claimedLeadIds, filePath, ruleIds: rules(ruleIds) }),
    exportClaimedLeadsCloud: (claimedLeadIds: string[], ruleIds?: string[] | null) =>
      call<unknown>('export_claimed_leads_cloud', { claimedLeadIds, ruleIds: rules(ruleIds) }),
    previewPresort: (claimedLeadIds: string[], options: PresortOptions = {}) =>
      call<unknown>('preview_presort', { claimedLeadIds, ...presort(options) }),
    exportWithPresort: (claimedLeadIds: string[], filePath: string, options: PresortOptions = {}, ruleIds?: string[] | null) =>
      call<unknown>('export_claimed_leads_with_presort', {
        claimedLeadIds,
        filePath,
        ...presort(options),
        ruleIds: rules(ruleIds),
      }),
    exportCloudWithPresort: (claimedLeadIds: string[], options: PresortOptions = {}, ruleIds?: string[] | null) =>
      call<unknown>('export_claimed_leads_cloud_with_presort', {
        claimedLeadIds,
        ...presort(options),
        ruleIds: rules(ruleIds),
      }),

    // Cloud storage
    storageGetStatus: () => call<StorageStatus>('storage_get_status'),
    storageEnable: () => call<StorageStatus>('storage_enable'),
    storageListFiles: (path: string) => call<unknown[]>('storage_list_files', { path }),
    storageUploadFile: (path: string, data: Uint8Array | number[], contentType: string) =>
      call<unknown>('storage_upload_file', { path, data: Array.from(data), contentType }),
    storageGetDownloadUrl: (path: string, expiresInSecs?: number) =>
      call<string>('storage_get_download_url', given({ path, expiresInSecs })),
    storageDelete: (path: string) => call<null>('storage_delete', { path }),
    storageCreateFolder: (path: string) => call<null>('storage_create_folder', { path }),
    storageRename: (oldPath: string, newName: string) => call<null>('storage_rename', { oldPath, newName }),

    // Gender data
    getGenderDbStatus: () => call<number>('get_gender_db_status'),
    syncGenderData: () => call<number>('sync_gender_data'),
    uploadGenderCsv: (csvPath: string) => call<string>('dev_upload_gender_csv', { csvPath }),
    // The running count of an upload, as each "gender:upload-progress" event carries it.
    onGenderUploadProgress: (handler: (count: number) => void): Unlisten =>
      platform.listen<unknown>('gender:upload-progress', (payload) => {
        if (typeof payload === 'number') handler(payload);
      }),
    // The chosen path, or null when the user cancels.
    openFileDialog: (filters: FileFilter[]) =>
      call<string | string[] | null>('plugin:dialog|open', { options: { multiple: false, directory: false, filters } }),
    // The save dialog without a title of its own; the chosen path, or null when cancelled.
    saveFileDialogUntitled: (defaultPath: string, filters: FileFilter[]) =>
      call<string | null>('plugin:dialog|save', { options: { defaultPath, filters } }),
    // Creates the file or replaces its content; only a path a save dialog returned is written.
    writeFile: (path: string, data: Uint8Array) =>
      call<null>('plugin:fs|write_file', { path, data: Array.from(data) }),

    // AI letters
    aiGetDefaultPrompts: () => call<PromptTemplate[]>('ai_get_default_prompts'),
    aiGetPlaceholders: (caseType: string | null) => call<Placeholder[]>('ai_get_placeholders', { caseType }),
    aiGenerateLetter: (tenantId: string, request: GenerateLetterRequest) =>
      call<AiGenerateResult>('ai_generate_letter', {
        tenantId,
        request: { prompt: request.prompt, case_type: request.case_type, template_id: request.template_id },
      }),
    aiGetHistory: (tenantId: string, limit: number, offset: number) =>
      call<AiGeneration[]>('ai_get_history', { tenantId, limit, offset }),

    // Operator console (refused by the back end for anyone but an operator account)
    devListUsers: (limit: number, offset: number, search: string | null) =>
      call<AdminUserList>('dev_list_users', { limit, offset, search }),
    devGetUser: (userId: string) => call<AdminUser>('dev_get_user', { userId }),
    devCreateUser: (r: DevCreateUserRequest) =>
      call<AdminUser>('dev_create_user', {
        request: { email: r.email, first_name: r.first_name, last_name: r.last_name, role: r.role, tenant_id: r.tenant_id },
      }),
    devUpdateUser: (r: DevUpdateUserRequest) =>
      call<AdminUser>('dev_update_user', {
        request: { user_id: r.user_id, first_name: r.first_name, last_name: r.last_name, role: r.role },
      }),
    // Without a search the call sends neither search nor a null.
    devListTenants: (limit: number, offset: number, search?: string | null) =>
      call<AdminTenantList>('dev_list_tenants', given({ limit, offset, search })),
    devGetTenant: (tenantId: string) => call<AdminTenantSummary>('dev_get_tenant', { tenantId }),
    devCreateTenant: (name: string) => call<AdminTenantSummary>('dev_create_tenant', { request: { name } }),
    // A null name leaves the stored name.
    devUpdateTenant: (tenantId: string, name: string | null) =>
      call<AdminTenantSummary>('dev_update_tenant', { request: { tenant_id: tenantId, name } }),
    devGetTenantUsers: (tenantId: string) => call<AdminUser[]>('dev_get_tenant_users', { tenantId }),
    devListTenantInvitations: (tenantId: string) => call<Invitation[]>('dev_list_tenant_invitations', { tenantId }),
    devSendInvitation: (tenantId: string, email: string, role: string) =>
      call<DevInvitationResult>('dev_send_invitation', { tenantId, email, role }),
    devCancelInvitation: (invitationId: string) => call<boolean>('dev_cancel_invitation', { invitationId }),

    // Analytics (shared catalogue figures, the same for every organisation)
    analyticsGetDashboardBundle: (filters: AnalyticsFilterRequest, forceRefresh = false) =>
      call<AnalyticsBundle>('analytics_get_dashboard_bundle', { filters, forceRefresh }),
    analyticsGetFilingsByCounty: (filters: AnalyticsFilterRequest) =>
      call<ChartDataPoint[]>('analytics_get_filings_by_county', { filters }),
    analyticsGetFilingsOverTimeV2: (filters: AnalyticsFilterRequest, granularity = 'week', groupByCaseType = false) =>
      call<TimeSeriesPointV2[]>('analytics_get_filings_over_time_v2', { filters, granularity, groupByCaseType }),
    analyticsGetCaseTypes: (filters: AnalyticsFilterRequest) => call<string[]>('analytics_get_case_types', { filters }),
    analyticsGetTopCharges: (filters: AnalyticsFilterRequest, limit = 10) =>
      call<ChartDataPoint[]>('analytics_get_top_charges', { filters, limit }),
    // An absent case type is left out of the arguments.
    analyticsGetTopPlaintiffs: (filters: AnalyticsFilterRequest, limit = 10, caseType?: string) =>
      call<ChartDataPoint[]>('analytics_get_top_plaintiffs', given({ filters, limit, caseType })),

    // Events
    onBackendReady: (handler: () => void): Unlisten => platform.listen<unknown>('backend-ready', () => handler()),
    // The handler gets the failure text, or null when the event carries none.
    onBackendInitFailed: (handler: (error: string | null) => void): Unlisten =>
      platform.listen<unknown>('backend-init-failed', (payload) =>
        handler(typeof payload === 'string' && payload !== '' ? payload : null),
      ),
    onSessionRefreshed: (handler: () => void): Unlisten => platform.listen<unknown>('auth:session-refreshed', () => handler()),
    onSessionExpired: (handler: () => void): Unlisten => platform.listen<unknown>('auth:session-expired', () => handler()),
    // A sign-in or sign-out in any page (or the idle sign-out): the session is to be read again.
    onSessionChanged: (handler: () => void): Unlisten => platform.listen<unknown>('auth:session-changed', () => handler()),
    // The event stream opened (true) or ended (false).
    onEventStream: (handler: (open: boolean) => void): Unlisten => platform.watchStream?.(handler) ?? (() => {}),
    // A --serve sign-in's provider address, and why the system opener failed (null: it started).
    onSignInPage: (handler: (page: { url: string; openerError: string | null }) => void): Unlisten =>
      platform.listen<unknown>('auth:sign-in-page', (payload) => {
        const p = payload as { url?: unknown; openerError?: unknown } | null;
        if (p && typeof p.url === 'string')
          handler({ url: p.url, openerError: typeof p.openerError === 'string' ? p.openerError : null });
      }),

    // File dialogs the page shows when no desktop window runs
    onFileDialogRequest: (handler: (request: FileDialogRequest) => void): Unlisten =>
      platform.listen<unknown>('dialog:request', (payload) => {
        const request = asFileDialogRequest(payload);
        if (request) handler(request);
      }),
    onFileDialogClosed: (handler: (id: number) => void): Unlisten =>
      platform.listen<unknown>('dialog:closed', (payload) => {
        const id = (payload as { id?: unknown } | null)?.id;
        if (typeof id === 'number') handler(id);
      }),
    // The request still waiting for an answer, or null.
    getPendingFileDialog: () => call<unknown>('dialog_pending').then(asFileDialogRequest),
    // A path answers the dialog (the back end checks it); null cancels it. "exists": the file
    // is there and is replaced only when answered again with `replace`.
    answerFileDialog: (request: Pick<FileDialogRequest, 'id' | 'nonce'>, path: string | null, replace = false) =>
      call<'exists' | null>('dialog_answer', {
        id: request.id,
        path,
        replace,
        ...(request.nonce !== undefined ? { nonce: request.nonce } : {}),
      }),
  };
}

export type Commands = ReturnType<typeof createCommands>;

export const commands: Commands = createCommands(webPlatform);
