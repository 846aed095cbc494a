/*
 * Holds the SQL that builds the application database and cuts it into single statements. At
 * start-up, behind the schema lock, the version table is created and the stored version compared
 * with APP_SCHEMA_VERSION; when it is lower, the tables text runs, then the migration text, then
 * the search indexes. These three go through split_sql_statements and are sent one statement at a
 * time, while the version table's text is sent whole. The set-up opens no transaction around them
 * and repeats the texts at the next start after a failure, so every statement must bear being run
 * again.
 */
#include "db/app_db/schema.h"

#include "core/unicode.h"

namespace db::app_db {

// Must stay a single statement, since it goes to the connection as it stands and not through the
// splitter. It runs at each start, before the version is known, so it has to do nothing when the
// table exists. The CHECK on id allows one row at most, the one the version upsert finds with ON
// CONFLICT (id). A new table has no row at all; stored_version counts that as 0, so a fresh
// database gets the full set-up.
const std::string_view SCHEMA_METADATA_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS schema_metadata (
    id INTEGER PRIMARY KEY DEFAULT 1 CHECK (id = 1),
    version INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
)
)SQL";

// Builds a fresh database, and also runs on an existing one whose version is behind. Order
// matters: a table comes after those its REFERENCES name, so tenants precede users and both
// precede claimed_leads. CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a column
// added to a CREATE here reaches older databases only through an ADD COLUMN IF NOT EXISTS, as
// claimed_leads.mailed does in APP_MIGRATION_SQL. The fillfactor on claimed_leads helps only while
// the columns updated in place have no index of their own.
const std::string_view APP_SCHEMA_SQL = R"SQL(
-- Organisations (firms)
CREATE TABLE IF NOT EXISTS tenants (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    address TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP,
    usps_mailer_id TEXT
);

CREATE TABLE IF NOT EXISTS users (
    id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL REFERENCES tenants(id),
    email TEXT NOT NULL UNIQUE,
    phone TEXT,
    password_hash TEXT,
    first_name TEXT NOT NULL,
    last_name TEXT NOT NULL,
    role TEXT NOT NULL DEFAULT 'member',
    avatar_url TEXT,
    is_active BOOLEAN DEFAULT true,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);

-- Owner of the shared cache rows
INSERT INTO tenants (id, name, created_at) VALUES ('global', 'Global System Tenant', CURRENT_TIMESTAMP) ON CONFLICT DO NOTHING;

CREATE TABLE IF NOT EXISTS claimed_leads (
    id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL REFERENCES tenants(id),
    user_id TEXT NOT NULL REFERENCES users(id),
    lead_id INTEGER NOT NULL,
    docket_number TEXT NOT NULL,
    claimed_at TEXT DEFAULT CURRENT_TIMESTAMP,
    notes TEXT,
    enriched BOOLEAN DEFAULT false,
    enriched_at TEXT,
    exported BOOLEAN DEFAULT false,
    exported_at TEXT,
    validated BOOLEAN DEFAULT false,
    validated_at TEXT,
    mailed BOOLEAN DEFAULT false,
    mailed_at TEXT,
    emailed BOOLEAN DEFAULT false,
    emailed_at TEXT,
    texted BOOLEAN DEFAULT false,
    texted_at TEXT,
    responded BOOLEAN DEFAULT false,
    responded_at TEXT,
    hired BOOLEAN DEFAULT false,
    hired_at TEXT,
    UNIQUE (tenant_id, lead_id)
);

CREATE TABLE IF NOT EXISTS saved_searches (
    id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL REFERENCES tenants(id),
    user_id TEXT NOT NULL REFERENCES users(id),
    name TEXT NOT NULL,
    description TEXT,
    filters_json TEXT NOT NULL,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX IF NOT EXISTS idx_users_tenant ON users(tenant_id);
CREATE INDEX IF NOT EXISTS idx_users_email ON users(email);
-- Operator directories, newest first
CREATE INDEX IF NOT EXISTS idx_users_created_at ON users(created_at);
CREATE INDEX IF NOT EXISTS idx_tenants_created_at ON tenants(created_at);
-- The user directory's deep pages: positions are read from this index alone
CREATE INDEX IF NOT EXISTS idx_users_created_at_id ON users(created_at, id);
CREATE INDEX IF NOT EXISTS idx_claimed_leads_tenant ON claimed_leads(tenant_id);
CREATE INDEX IF NOT EXISTS idx_claimed_leads_lead ON claimed_leads(lead_id);
CREATE INDEX IF NOT EXISTS idx_claimed_leads_date ON claimed_leads(claimed_at);
-- Claims are updated in place (flags, exported_at): room on each page keeps new row versions
-- beside the old ones, so a bulk mark does not add an entry to every index
ALTER TABLE claimed_leads SET (fillfactor = 50);
CREATE INDEX IF NOT EXISTS idx_saved_searches_tenant ON saved_searches(tenant_id);
CREATE INDEX IF NOT EXISTS idx_saved_searches_user ON saved_searches(user_id);

-- E-mail settings, one row per tenant
CREATE TABLE IF NOT EXISTS tenant_settings (
    tenant_id TEXT PRIMARY KEY REFERENCES tenants(id),
    email_provider TEXT DEFAULT 'none',
    email_enabled BOOLEAN DEFAULT false,
    email_smtp_host TEXT,
    email_smtp_port INTEGER,
    email_smtp_username TEXT,
    email_smtp_password TEXT,
    email_smtp_use_tls BOOLEAN DEFAULT true,
    email_api_key TEXT,
    email_api_domain TEXT,
    email_from_email TEXT,
    email_from_name TEXT,
    email_reply_to TEXT,
    email_updated_at TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS webhooks (
    id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL REFERENCES tenants(id),
    name TEXT NOT NULL,
    url TEXT NOT NULL,
    secret TEXT,
    enabled BOOLEAN DEFAULT true,
    events TEXT NOT NULL,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP,
    last_triggered_at TEXT,
    last_status TEXT
);
CREATE INDEX IF NOT EXISTS idx_webhooks_tenant ON webhooks(tenant_id);
-- The place (its event's time on the database's clock in microseconds, made increasing) of the outcome in last_status
ALTER TABLE webhooks ADD COLUMN IF NOT EXISTS last_status_place BIGINT;
-- The order of the outcome in last_status: the next value of a sequence as its event was made, which
-- no step of the database's clock reverses
ALTER TABLE webhooks ADD COLUMN IF NOT EXISTS last_status_order BIGINT;
CREATE SEQUENCE IF NOT EXISTS webhook_event_order;

CREATE TABLE IF NOT EXISTS export_rules (
    id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    description TEXT,
    target_column TEXT NOT NULL,
    override_existing BOOLEAN DEFAULT false,
    conditions_json TEXT NOT NULL,
    action_json TEXT NOT NULL,
    fallback_json TEXT NOT NULL,
    enabled BOOLEAN DEFAULT true,
    sort_order INTEGER DEFAULT 0,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_export_rules_tenant ON export_rules(tenant_id);

CREATE TABLE IF NOT EXISTS invitations (
    id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL REFERENCES tenants(id),
    email TEXT NOT NULL,
    role TEXT NOT NULL DEFAULT 'member',
    invited_by TEXT NOT NULL REFERENCES users(id),
    token TEXT NOT NULL UNIQUE,
    expires_at TEXT NOT NULL,
    accepted_at TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (tenant_id, email)
);
CREATE INDEX IF NOT EXISTS idx_invitations_email ON invitations(email);
CREATE INDEX IF NOT EXISTS idx_invitations_token ON invitations(token);
CREATE INDEX IF NOT EXISTS idx_invitations_tenant ON invitations(tenant_id);

-- Identity-provider ids of users ("user") and organisations ("org")
CREATE TABLE IF NOT EXISTS zitadel_mappings (
    zitadel_id TEXT PRIMARY KEY,
    entity_type TEXT NOT NULL,
    local_id TEXT NOT NULL,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_zitadel_mappings_local ON zitadel_mappings(entity_type, local_id);

-- Memberships
CREATE TABLE IF NOT EXISTS user_tenants (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id),
    tenant_id TEXT NOT NULL REFERENCES tenants(id),
    role TEXT NOT NULL DEFAULT 'member',
    is_primary BOOLEAN DEFAULT false,
    joined_at TEXT DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (user_id, tenant_id)
);
CREATE INDEX IF NOT EXISTS idx_user_tenants_user ON user_tenants(user_id);
CREATE INDEX IF NOT EXISTS idx_user_tenants_tenant ON user_tenants(tenant_id);

CREATE TABLE IF NOT EXISTS usage_events (
    id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL REFERENCES tenants(id),
    user_id TEXT REFERENCES users(id),
    event_type TEXT NOT NULL,
    quantity INTEGER DEFAULT 1,
    metadata_json TEXT,
    billing_period TEXT NOT NULL,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_usage_tenant_period ON usage_events(tenant_id, billing_period, event_type);

CREATE TABLE IF NOT EXISTS lead_enrichments (
    id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL REFERENCES tenants(id),
    user_id TEXT NOT NULL REFERENCES users(id),
    lead_id BIGINT NOT NULL,
    enrichment_type TEXT NOT NULL,
    provider TEXT,
    status TEXT DEFAULT 'pending',
    result_json TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (tenant_id, lead_id, enrichment_type)
);
CREATE INDEX IF NOT EXISTS idx_enrichments_tenant ON lead_enrichments(tenant_id);
CREATE INDEX IF NOT EXISTS idx_enrichments_lead ON lead_enrichments(lead_id);

CREATE TABLE IF NOT EXISTS tenant_files (
    id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL REFERENCES tenants(id),
    user_id TEXT NOT NULL REFERENCES users(id),
    file_name TEXT NOT NULL,
    file_type TEXT,
    file_size_bytes BIGINT NOT NULL,
    storage_path TEXT NOT NULL,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    expires_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_files_tenant ON tenant_files(tenant_id);

-- Cloud-storage settings, one row per tenant
CREATE TABLE IF NOT EXISTS tenant_storage_settings (
    id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL UNIQUE REFERENCES tenants(id),
    provider TEXT NOT NULL DEFAULT 'kestrelvane',
    enabled BOOLEAN DEFAULT false,
    kestrelvane_folder_path TEXT,
    endpoint_url TEXT,
    access_key_id_encrypted TEXT,
    secret_access_key_encrypted TEXT,
    bucket_name TEXT,
    region TEXT,
    webdav_url TEXT,
    username_encrypted TEXT,
    password_encrypted TEXT,
    ftp_host TEXT,
    ftp_port INTEGER,
    ftp_username_encrypted TEXT,
    ftp_password_encrypted TEXT,
    ftp_use_ssl BOOLEAN,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS storage_usage (
    id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL UNIQUE REFERENCES tenants(id),
    used_bytes INTEGER NOT NULL DEFAULT 0,
    file_count INTEGER NOT NULL DEFAULT 0,
    last_calculated_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

-- Usage counters ordered against their recounts: every change of a tenant's area bumps its
-- change number, counts itself in flight while under way, and a recount owed is remembered
ALTER TABLE storage_usage ADD COLUMN IF NOT EXISTS change_number BIGINT NOT NULL DEFAULT 0;
ALTER TABLE storage_usage ADD COLUMN IF NOT EXISTS changes_in_flight INTEGER NOT NULL DEFAULT 0;
ALTER TABLE storage_usage ADD COLUMN IF NOT EXISTS change_seen_at TIMESTAMPTZ;
ALTER TABLE storage_usage ADD COLUMN IF NOT EXISTS recount_owed BOOLEAN NOT NULL DEFAULT false;
-- When a recount is owed once the request of a change whose outcome is unknown can no longer land
ALTER TABLE storage_usage ADD COLUMN IF NOT EXISTS recount_due_at TIMESTAMPTZ;

-- Processes changing storage areas, each marking itself alive while it has a change under way
CREATE TABLE IF NOT EXISTS storage_processes (
    id TEXT PRIMARY KEY,
    alive_at TIMESTAMPTZ NOT NULL
);
-- Each change of a tenant's area under way, named by its process
CREATE TABLE IF NOT EXISTS storage_changes (
    id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL REFERENCES tenants(id),
    process_id TEXT NOT NULL,
    begun_at TIMESTAMPTZ NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_storage_changes_tenant ON storage_changes(tenant_id);

CREATE TABLE IF NOT EXISTS ai_generation_history (
    id SERIAL PRIMARY KEY,
    tenant_id TEXT NOT NULL REFERENCES tenants(id),
    user_id TEXT REFERENCES users(id),
    prompt TEXT NOT NULL,
    result TEXT,
    tokens_used INTEGER,
    letter_type TEXT,
    model TEXT,
    model_version TEXT,
    status TEXT DEFAULT 'pending',
    error_message TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_ai_history_tenant ON ai_generation_history(tenant_id);
CREATE INDEX IF NOT EXISTS idx_ai_history_created ON ai_generation_history(created_at);

CREATE TABLE IF NOT EXISTS ai_letter_templates (
    id TEXT PRIMARY KEY,
    tenant_id TEXT REFERENCES tenants(id),
    name TEXT NOT NULL,
    description TEXT,
    prompt TEXT NOT NULL,
    case_type TEXT,
    is_default BOOLEAN DEFAULT false,
    is_public BOOLEAN DEFAULT false,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_ai_templates_tenant ON ai_letter_templates(tenant_id);

-- Cached results, owned by tenant_id (no foreign key)
CREATE TABLE IF NOT EXISTS query_cache (
    cache_key TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL,
    query_type TEXT NOT NULL,
    data_json TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_query_cache_tenant ON query_cache(tenant_id);
CREATE INDEX IF NOT EXISTS idx_query_cache_expiry ON query_cache(expires_at);

-- Name-gender data
CREATE TABLE IF NOT EXISTS countries (
    id SERIAL PRIMARY KEY,
    code TEXT NOT NULL UNIQUE
);

CREATE TABLE IF NOT EXISTS gender_mappings (
    name TEXT NOT NULL,
    gender TEXT NOT NULL,
    country_id INTEGER REFERENCES countries(id),
    PRIMARY KEY (name, country_id)
);
CREATE INDEX IF NOT EXISTS idx_gender_mappings_name ON gender_mappings(name);
)SQL";

const std::string_view APP_MIGRATION_SQL = R"SQL(
-- Name-gender data
CREATE TABLE IF NOT EXISTS countries (
    id SERIAL PRIMARY KEY,
    code TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS gender_mappings (
    name TEXT NOT NULL,
    gender TEXT NOT NULL,
    country_id INTEGER REFERENCES countries(id),
    PRIMARY KEY (name, country_id)
);
CREATE INDEX IF NOT EXISTS idx_gender_mappings_name ON gender_mappings(name);

ALTER TABLE ai_generation_history ADD COLUMN IF NOT EXISTS letter_type TEXT;

-- Address validation
ALTER TABLE claimed_leads ADD COLUMN IF NOT EXISTS validated BOOLEAN DEFAULT false;
ALTER TABLE claimed_leads ADD COLUMN IF NOT EXISTS validated_at TEXT;

ALTER TABLE tenants ADD COLUMN IF NOT EXISTS usps_mailer_id TEXT;

-- Intelligent Mail barcode serial numbers
CREATE TABLE IF NOT EXISTS imb_serial_numbers (
    id SERIAL PRIMARY KEY,
    tenant_id TEXT NOT NULL REFERENCES tenants(id),
    serial_number TEXT NOT NULL,
    claimed_lead_id TEXT REFERENCES claimed_leads(id),
    export_id TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (tenant_id, serial_number)
);
CREATE INDEX IF NOT EXISTS idx_imb_serial_tenant ON imb_serial_numbers(tenant_id);
CREATE INDEX IF NOT EXISTS idx_imb_serial_created ON imb_serial_numbers(created_at);

-- Outreach flags
ALTER TABLE claimed_leads ADD COLUMN IF NOT EXISTS mailed BOOLEAN DEFAULT false;
ALTER TABLE claimed_leads ADD COLUMN IF NOT EXISTS mailed_at TEXT;
ALTER TABLE claimed_leads ADD COLUMN IF NOT EXISTS emailed BOOLEAN DEFAULT false;
ALTER TABLE claimed_leads ADD COLUMN IF NOT EXISTS emailed_at TEXT;
ALTER TABLE claimed_leads ADD COLUMN IF NOT EXISTS texted BOOLEAN DEFAULT false;
ALTER TABLE claimed_leads ADD COLUMN IF NOT EXISTS texted_at TEXT;

-- Outcome flags
ALTER TABLE claimed_leads ADD COLUMN IF NOT EXISTS responded BOOLEAN DEFAULT false;
ALTER TABLE claimed_leads ADD COLUMN IF NOT EXISTS responded_at TEXT;
ALTER TABLE claimed_leads ADD COLUMN IF NOT EXISTS hired BOOLEAN DEFAULT false;
ALTER TABLE claimed_leads ADD COLUMN IF NOT EXISTS hired_at TEXT;

INSERT INTO tenants (id, name, created_at) VALUES ('global', 'Global System Tenant', CURRENT_TIMESTAMP) ON CONFLICT DO NOTHING;

-- The result cache is rebuilt empty
DROP TABLE IF EXISTS query_cache;
CREATE TABLE IF NOT EXISTS query_cache (
    cache_key TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL,
    query_type TEXT NOT NULL,
    data_json TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_query_cache_tenant ON query_cache(tenant_id);
CREATE INDEX IF NOT EXISTS idx_query_cache_expiry ON query_cache(expires_at);

CREATE TABLE IF NOT EXISTS export_rules (
    id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    description TEXT,
    target_column TEXT NOT NULL,
    override_existing BOOLEAN DEFAULT false,
    conditions_json TEXT NOT NULL,
    action_json TEXT NOT NULL,
    fallback_json TEXT NOT NULL,
    enabled BOOLEAN DEFAULT true,
    sort_order INTEGER DEFAULT 0,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_export_rules_tenant ON export_rules(tenant_id);

-- Changes counted in the usage row by an older build are no longer seen: their tenants are recounted
UPDATE storage_usage SET recount_owed = true WHERE changes_in_flight > 0;

-- An outcome's place made by an older build from a desktop's clock ahead of the database's is
-- brought back to the database's clock, so that the outcome of any event queued from now on stands
UPDATE webhooks SET last_status_place = (extract(epoch FROM clock_timestamp()) * 1000000)::bigint
WHERE last_status_place > (extract(epoch FROM clock_timestamp()) * 1000000)::bigint;
)SQL";

// Kept apart from the tables because its failure need not hold back the schema version:
// add_search_indexes gives up on the rest after one printed line. The extension comes first, since
// gin_trgm_ops belongs to it. The indexes are built on LOWER(column), so a query must write that
// same expression to use them; trigrams serve a pattern that starts with %, which an ordinary
// b-tree index cannot. Indexes left out are not tried again at the next start, because the version
// has been written by then.
const std::string_view APP_SEARCH_INDEX_SQL = R"SQL(
CREATE EXTENSION IF NOT EXISTS pg_trgm;
-- The operator directories' searches: LOWER(column) LIKE '%text%'
CREATE INDEX IF NOT EXISTS idx_users_email_trgm ON users USING gin (LOWER(email) gin_trgm_ops);
CREATE INDEX IF NOT EXISTS idx_users_first_name_trgm ON users USING gin (LOWER(first_name) gin_trgm_ops);
CREATE INDEX IF NOT EXISTS idx_users_last_name_trgm ON users USING gin (LOWER(last_name) gin_trgm_ops);
CREATE INDEX IF NOT EXISTS idx_tenants_name_trgm ON tenants USING gin (LOWER(name) gin_trgm_ops);
)SQL";

namespace {

// Rebuilds one piece between semicolons line by line, so that the server, and the failure message
// on stderr, get the SQL without its comment lines and indentation. The second piece of
// APP_SEARCH_INDEX_SQL, for example, is an empty line, a comment and a CREATE INDEX, and only the
// CREATE INDEX comes out. Quotes are not recognised: a literal or function body spread over
// several lines would lose its indentation, its blank lines and any line starting with two dashes.
std::string clean_statement(std::string_view piece) {
  std::string out;
  while (!piece.empty()) {
    auto nl = piece.find('\n');
    auto line = piece.substr(0, nl);
    // The last line may have no newline: substr(0, npos) has then taken all that was left, and
    // emptying the piece ends the loop. Adding 1 to npos would wrap to 0 and yield the same piece
    // for ever.
    piece = nl == std::string_view::npos ? std::string_view{} : piece.substr(nl + 1);
    // With CRLF line endings, the cut at the newline leaves the carriage return on the line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = core::trim_unicode_space(line);
    // Tested after trimming, so an indented comment is dropped as well. A comment that follows SQL
    // on the same line stays in the statement.
    if (line.empty() || line.starts_with("--")) continue;
    // The separator is a newline and not a space, so that a comment kept at the end of one line
    // cannot swallow the next. The test keeps the statement from starting with one.
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace

// Cuts at every semicolon, before comments are removed and without regard to quotes. The texts
// must therefore hold no semicolon inside a comment, a string literal or a dollar-quoted body: a
// comment line reading "-- a; b" would leave b as the start of the next statement. The order of
// the text is kept, because later statements need the tables of earlier ones. Having them singly
// lets the callers judge each failure by itself and go on after one that only says the object
// exists.
std::vector<std::string> split_sql_statements(std::string_view text) {
  std::vector<std::string> statements;
  for (;;) {
    auto semi = text.find(';');
    // When no semicolon is left, substr(0, npos) takes the whole rest, so a last statement without
    // one is still returned.
    auto statement = clean_statement(text.substr(0, semi));
    // A piece of nothing but blank lines and comments comes back empty and is not sent. That is
    // the case after the final semicolon of each text, where only a newline remains;
    // APP_SEARCH_INDEX_SQL thus gives five statements, the extension and four indexes.
    if (!statement.empty()) statements.push_back(std::move(statement));
    // Has to come before the step below: npos + 1 is 0, which would remove nothing and repeat the
    // last piece without end.
    if (semi == std::string_view::npos) break;
    // Steps over the semicolon too, so it is not part of either statement. Only the local view
    // moves; if the semicolon was the last character, the view is now empty and the next round
    // ends the loop.
    text.remove_prefix(semi + 1);
  }
  return statements;
}

}  // namespace db::app_db
