// Back-end records as the front end reads them (snake_case fields, as the commands answer).

export type Role = 'admin' | 'member' | 'viewer';

export type User = {
  id: string;
  tenant_id?: string;
  email: string;
  first_name: string | null;
  last_name: string | null;
  role: Role | string;
  avatar_url?: string | null;
  phone?: string | null;
  is_active?: boolean;
  created_at?: string;
  updated_at?: string;
};

export type Tenant = {
  id: string;
  name: string;
  address?: string | null;
  usps_mailer_id?: string | null;
  created_at?: string;
  updated_at?: string;
};

export type UserWithTenant = { user: User; tenant: Tenant };

export type UserTenant = {
  id: string;
  user_id: string;
  tenant_id: string;
  tenant_name: string;
  role: Role | string;
  is_primary: boolean;
  joined_at: string;
};

// An invitation of the current organisation. The link token is secret: screens never show it.
export type Invitation = {
  id: string;
  tenant_id?: string;
  email: string;
  role: string;
  invited_by?: string;
  token?: string;
  expires_at: string;
  accepted_at?: string | null;
  created_at?: string;
};

export type InvitationWithDetails = {
  id: string;
  tenant_id?: string;
  email?: string;
  role: string;
  tenant_name: string;
  inviter_name: string | null;
  created_at: string;
  expires_at: string;
};

// All keys optional on the wire; the UI store always holds the lists.
export type LeadFilter = {
  counties?: string[];
  case_types?: string[];
  case_statuses?: string[];
  courts?: string[];
  filing_date_from?: string | null;
  filing_date_to?: string | null;
  next_hearing_from?: string | null;
  next_hearing_to?: string | null;
  search_text?: string | null;
  defendant_name?: string | null;
  plaintiff_name?: string | null;
  plaintiff_names?: string[];
  statutes?: string[];
  charge_grades?: string[];
  arresting_agencies?: string[];
  townships?: string[];
  claim_amount_min?: number | null;
  claim_amount_max?: number | null;
  has_enriched_address?: boolean | null;
  has_felony?: boolean | null;
  include_lead_ids?: number[] | null;
  exclude_lead_ids?: number[];
};

// A lead of the catalogue; later screens read more of its fields.
export type Lead = {
  id: number;
  docket_number: string;
  county: string;
  court_office: string;
  case_type?: string | null;
  case_status?: string | null;
  filing_date?: string | null;
  [field: string]: unknown;
};

export type Statute = { full_code: string; description?: string | null };

export type StorageStatus = { enabled: boolean };

export type EnrichmentProvider = 'whitepages' | 'peopledata';

// An update that the framework's update check found.
export type AvailableUpdate = { version: string; currentVersion?: string; body?: string | null; date?: string | null };
// Progress of an update download as the update service reports it.
export type UpdateDownloadEvent =
  | { event: 'Started'; data: { contentLength: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export type EmailProvider = 'none' | 'mailgun' | 'sendgrid' | 'google_smtp' | 'custom_smtp';

// An organisation's outgoing e-mail configuration. The back end answers every key (null when
// absent); the settings form drops a key to make it absent. `smtp_password` and `api_key`
// arrive in plain text and must never be logged or stored in the page.
export type EmailSettings = {
  provider: EmailProvider;
  enabled: boolean;
  smtp_host?: string | null;
  smtp_port?: number | null;
  smtp_username?: string | null;
  smtp_password?: string | null;
  smtp_use_tls: boolean;
  api_key?: string | null;
  api_domain?: string | null;
  from_email?: string | null;
  from_name?: string | null;
  reply_to?: string | null;
  updated_at?: string | null;
};

// An outgoing webhook; `secret` is the plain signing secret, null when none is stored or it
// cannot be decrypted on this machine.
export type Webhook = {
  id: string;
  name: string;
  url: string;
  secret?: string | null;
  enabled: boolean;
  events: string[];
  created_at?: string;
  updated_at?: string;
  last_triggered_at?: string | null;
  last_status?: 'success' | 'failed' | string | null;
};

export type CreateWebhookRequest = { name: string; url: string; secret?: string | null; events: string[] };

export type UpdateWebhookRequest = {
  id: string;
  name: string;
  url: string;
  secret?: string | null;
  enabled: boolean;
  events: string[];
};
