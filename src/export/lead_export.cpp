/*
 * Turns a tenant's selected claims into the lines of a CSV file and, on request, into lead
 * records. ClaimedExport::prepare resolves claims to lead ids and reads the names needed for
 * gender; write then settles the genders, opens a ClaimedRowStream and writes one line per row.
 * The stream reads leads and charges through two cursors of one transaction, normally on its own
 * thread, which passes chunks to the caller through a bounded queue. A second path,
 * read_claimed_rows followed by read_lead_details, loads everything into maps from which
 * claimed_row_context assembles one lead at a time.
 */
#include "export/lead_export.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "ai/gender_memo.h"
#include "core/unicode.h"
#include "db/app_db/batch_ops.h"
#include "db/app_db/export_rules.h"
#include "db/app_db/leads.h"
#include "db/leads_db/details.h"
#include "db/leads_db/filter_sql.h"
#include "db/leads_db/leads.h"
#include "db/pg/stream.h"
#include "export/csv.h"
#include "export/data.h"
#include "export/rules.h"

namespace exports {
namespace {

using records::Lead;

// Leads per catalogue statement: bounds the size of one result.
constexpr std::size_t kIdsPerStatement = 5000;

// First and last name joined by a blank, or the one present; untrimmed.
std::string composed_name(const std::optional<std::string>& first, const std::optional<std::string>& last) {
  // Presence counts, not content: an empty first name with last name "Smith" gives " Smith".
  if (first && last) return *first + " " + *last;
  if (first) return *first;
  if (last) return *last;
  return {};
}

// Lets a record field be absent instead of holding empty text; a string of blanks counts as
// content and is kept.
std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// The result is a view into `s` and must not outlive it. Leading white space gives an empty word,
// so callers trim first; bytes that do not decode are taken as part of the word.
std::string_view first_word(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto ch = core::decode_utf8_at(s, i);
    if (ch.valid && core::is_unicode_space(ch.code)) break;
    i += ch.size;
  }
  return s.substr(0, i);
}

// Fetches in slices, so 12000 ids take three statements of 5000, 5000 and 2000. The first failing
// statement fails the whole call, and an empty id list gives an empty result without a query.
kv::Result<std::vector<Lead>> leads_by_ids(db::pg::Pool& pool, const std::vector<std::int64_t>& ids) {
  std::vector<Lead> out;
  for (std::size_t from = 0; from < ids.size(); from += kIdsPerStatement) {
    std::vector<std::int64_t> part(ids.begin() + static_cast<std::ptrdiff_t>(from),
                                   ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), from + kIdsPerStatement)));
    auto rows = TRY(db::leads_db::get_leads_by_ids(pool, part));
    if (out.empty()) {
      // The first slice is taken over whole, so a selection that fits one statement moves no leads
      // singly.
      out = std::move(rows);
    } else {
      out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    }
  }
  return out;
}

// Judge full names of the distinct ids; a failure gives no names at all.
std::unordered_map<std::int64_t, std::string> judge_names(const db::leads_db::LeadsDatabase& db,
                                                          const std::vector<Lead>& leads) {
  std::vector<std::int64_t> ids;
  std::unordered_set<std::int64_t> seen;
  for (const auto& l : leads)
    if (l.judge_id && seen.insert(*l.judge_id).second) ids.push_back(*l.judge_id);
  // `ids` holds each judge once, in order of first appearance, because insert reports true only
  // for a new id.
  auto names = db::leads_db::get_judge_full_names(db, ids);
  return names ? std::move(*names) : std::unordered_map<std::int64_t, std::string>{};
}

// Puts a comma before each cell, so the line must already hold its first cell; an empty list
// leaves it unchanged.
void append_line(std::string& line, const std::vector<std::string>& cells) {
  for (const auto& c : cells) {
    line += ',';
    line += csv_escape(c);
  }
}

// The claimed_leads columns in table order (claimed_lead_from_row reads them).
constexpr std::string_view kClaimColumns =
    "id, tenant_id, user_id, lead_id, docket_number, claimed_at, notes, enriched, enriched_at, exported, "
    "exported_at, validated, validated_at, mailed, mailed_at, emailed, emailed_at, texted, texted_at, responded, "
    "responded_at, hired, hired_at";

// The columns of the catalogue's lead SELECT; the judge's full name and whether the judge
// exists follow them.
constexpr int kLeadColumns = 63;

// The judge's full name of the export cells, before its blanks are collapsed.
constexpr std::string_view kJudgeFullName =
    "COALESCE(jf.honorific_prefix, '') || ' ' || COALESCE(jf.given_name, jf.first_initial, '') || ' ' || "
    "COALESCE(jf.middle_name, jf.middle_initials, '') || ' ' || jf.surname || COALESCE(' ' || jf.generational_suffix, '')";

// The charge columns the export cells read, lead by lead in the order of each lead's charges.
constexpr std::string_view kChargeSelect =
    "SELECT lc.lead_id, s.full_code, lc.grade, s.description\n"
    "FROM lead_charges lc\n"
    "LEFT JOIN statutes s ON lc.statute_id = s.id\n"
    "WHERE lc.lead_id IN (SELECT unnest($1::bigint[]))\n"
    "ORDER BY lc.lead_id, lc.sequence_number, lc.id";

// The indexes follow the column order of kChargeSelect and must change with it. A charge without a
// matching statute has a null description through the LEFT JOIN and becomes "Unknown Charge".
db::pg::PgResult<records::LeadCharge> charge_from_row(const db::pg::Rows& rows, int r) {
  records::LeadCharge c;
  c.lead_id = TRY(rows.int64(r, 0));
  c.statute = TRY(rows.opt_text(r, 1));
  c.grade = TRY(rows.opt_text(r, 2));
  c.description = TRY(rows.opt_text(r, 3)).value_or("Unknown Charge");
  return c;
}

// The name whose gender each selected lead's line carries (see first_name_for_gender), in
// lead id order: one short statement per few thousand leads, no connection kept.
kv::Result<std::vector<std::optional<std::string>>> read_gender_names(const db::leads_db::LeadsDatabase& db,
                                                                      std::vector<std::int64_t> ids) {
  // Each statement sorts only its own slice; sorting the ids first makes the joined slices ascend
  // by lead id as a whole.
  std::sort(ids.begin(), ids.end());
  std::vector<std::optional<std::string>> out;
  out.reserve(ids.size());
  for (std::size_t from = 0; from < ids.size(); from += kIdsPerStatement) {
    std::vector<std::int64_t> part(ids.begin() + static_cast<std::ptrdiff_t>(from),
                                   ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), from + kIdsPerStatement)));
    auto rows = TRY(db.pool->exec(
        "SELECT d.given_name, d.surname FROM leads l LEFT JOIN persons d ON l.defendant_id = d.id "
        "WHERE l.id IN (SELECT unnest($1::bigint[])) ORDER BY l.id",
        db::pg::Params().add(db::leads_db::ids_to_pg_array_literal(part))));
    for (int r = 0; r < rows.size(); ++r) {
      Lead names;
      names.defendant_first_name = TRY(rows.opt_text(r, 0));
      names.defendant_last_name = TRY(rows.opt_text(r, 1));
      // A lead without a usable name still takes a slot, so the size of the result is the number
      // of leads found. prepare and write use it as their total.
      out.push_back(first_name_for_gender(names));
    }
  }
  return out;
}

// The per-lead "export:progress" event, its JSON written directly (as encode would).
void emit_gender_progress(shell::App& app, std::uint64_t position, std::uint64_t total, std::string_view name) {
  // Doubled braces are fmt's escape for literal ones. The message goes through codec::dump because
  // a name may hold quotes or backslashes that would break the JSON.
  app.events().broadcast("export:progress",
                         fmt::format(R"({{"current":{},"total":{},"message":{},"step":"gender"}})", position, total,
                                     codec::dump(codec::Json("Predicting gender: " + std::string(name)))));
}

}  // namespace

// The defendant's street, city, state, zip, phone and email are copied only for an enriched claim.
// The defendant_docket_* fields are copied regardless, so an unenriched record still carries the
// place given there.
records::ExportLeadRecord build_export_lead_record(const Lead& l, bool enriched) {
  records::ExportLeadRecord r;
  r.id = l.id;
  r.docket_number = l.docket_number;
  r.case_caption = l.case_caption;
  r.case_type = l.case_type;
  r.case_status = l.case_status;
  r.filing_date = l.filing_date;
  r.county = l.county;
  r.court_office = normalize_judge_name(l.court_office, l.judge_name.value_or(""));
  r.next_hearing_date = l.next_hearing_date;
  r.next_hearing_time = l.next_hearing_time;
  r.next_hearing_type = l.next_hearing_type;
  r.primary_charge = l.primary_charge;
  r.claim_amount = l.claim_amount;
  // Without either name part the composed text is empty and the field stays absent.
  r.defendant_name = non_empty(composed_name(l.defendant_first_name, l.defendant_last_name));
  if (enriched) {
    r.defendant_street = l.defendant_street;
    r.defendant_city = l.defendant_city;
    r.defendant_state = l.defendant_state;
    r.defendant_zip = l.defendant_zip;
    r.defendant_phone = l.defendant_phone;
    r.defendant_email = l.defendant_email;
  }
  r.defendant_docket_city = l.defendant_docket_city;
  r.defendant_docket_state = l.defendant_docket_state;
  r.defendant_docket_zip = l.defendant_docket_zip;
  r.plaintiff_name = non_empty(composed_name(l.plaintiff_first_name, l.plaintiff_last_name));
  r.docket_sheet_url = l.docket_sheet_url;
  r.court_summary_url = l.court_summary_url;
  return r;
}

// Pairs columns and values by position and stops at the shorter list. A repeated column name keeps
// its last value, and custom fields already in the record are replaced, not merged.
void set_custom_fields(records::ExportLeadRecord& record, const std::vector<std::string>& columns,
                       const std::vector<std::string>& values) {
  std::map<std::string, std::string> fields;
  for (std::size_t i = 0; i < columns.size() && i < values.size(); ++i) fields.insert_or_assign(columns[i], values[i]);
  record.custom_fields = std::move(fields);
}

// A first name that is missing or blank falls back to the first word of the last name: no first
// name and "Maria Lopez" as last name gives "Maria". Nothing is returned when both are missing or
// blank.
std::optional<std::string> first_name_for_gender(const Lead& lead, bool log) {
  if (lead.defendant_first_name) {
    auto first = core::trim_unicode_space(*lead.defendant_first_name);
    if (!first.empty()) return std::string(first);
  }
  if (!lead.defendant_last_name) return std::nullopt;
  auto last = core::trim_unicode_space(*lead.defendant_last_name);
  auto word = first_word(last);
  if (word.empty()) return std::nullopt;
  // The views are not null-terminated, so the format passes explicit lengths.
  if (log) std::fprintf(stderr, "[Export] Extracted '%.*s' as first name from last name column '%.*s'\n",
                        static_cast<int>(word.size()), word.data(), static_cast<int>(last.size()), last.data());
  return std::string(word);
}

void emit_export_progress(shell::App& app, const records::ExportProgress& progress) {
  app.emit("export:progress", records::encode(progress));
}

// Absent `rule_ids` means all enabled rules, while an empty list selects none. Named rules must
// also be enabled, and they come in the order the database call gives, not that of `rule_ids`. A
// failed read yields an empty list, so the caller cannot tell it from a tenant without rules.
std::vector<records::ExportRule> load_export_rules(db::pg::Pool& pool, std::string_view tenant_id,
                                                   const std::optional<std::vector<std::string>>& rule_ids) {
  if (!rule_ids) {
    auto rules = db::app_db::export_rules::get_enabled_export_rules(pool, tenant_id);
    return rules ? std::move(*rules) : std::vector<records::ExportRule>{};
  }
  auto rules = db::app_db::export_rules::get_export_rules(pool, tenant_id);
  if (!rules) return {};
  const std::unordered_set<std::string> wanted(rule_ids->begin(), rule_ids->end());
  std::vector<records::ExportRule> out;
  for (auto& r : *rules)
    if (r.enabled && wanted.contains(r.id)) out.push_back(std::move(r));
  return out;
}

std::unordered_map<std::int64_t, std::vector<records::LeadCharge>> read_lead_charges(
    const db::leads_db::LeadsDatabase& db, const std::vector<Lead>& leads) {
  std::unordered_map<std::int64_t, std::vector<records::LeadCharge>> out;
  out.reserve(leads.size());
  std::vector<std::int64_t> ids;
  for (std::size_t from = 0; from < leads.size(); from += kIdsPerStatement) {
    ids.clear();
    for (std::size_t i = from; i < std::min(leads.size(), from + kIdsPerStatement); ++i) ids.push_back(leads[i].id);
    // A slice that fails is skipped and the others are kept, so its leads have no entry in the
    // map.
    if (auto charges = db::leads_db::fetch_charges_of_leads(db, ids)) out.merge(*charges);
  }
  return out;
}

// Reads the tenant's claims among the given ids, newest first, and reduces them to one entry per
// lead. With `keep` set, each full claim is also handed over, including several claims on the same
// lead.
kv::Result<ClaimSelection> read_claim_selection(db::pg::Pool& app_pool, std::string_view tenant_id,
                                                const std::vector<std::string>& claimed_lead_ids,
                                                const std::function<void(records::ClaimedLead&&)>& keep) {
  // The whole claim only when someone keeps it; the id, lead and flags otherwise.
  const std::string columns = keep ? std::string(kClaimColumns) : "id, lead_id, enriched, validated";
  // The inner query limits the tenant to its 100000 newest claims before the ids are matched, so
  // an id beyond that window is not found. The id breaks ties in claimed_at, which keeps the order
  // stable.
  const std::string sql = "SELECT " + columns + " FROM (SELECT " + std::string(kClaimColumns) +
                          " FROM claimed_leads WHERE tenant_id = $1 ORDER BY claimed_at DESC, id DESC LIMIT 100000) c "
                          "WHERE id = ANY($2::text[]) ORDER BY claimed_at DESC, id DESC";
  auto rows = TRY(app_pool.exec(
      sql, db::pg::Params().add(tenant_id).add(db::app_db::batch_ops::text_array_literal(claimed_lead_ids))));
  ClaimSelection out;
  out.lead_ids.reserve(static_cast<std::size_t>(rows.size()));
  out.by_lead.reserve(static_cast<std::size_t>(rows.size()));
  for (int r = 0; r < rows.size(); ++r) {
    ClaimOfLead claim;
    std::int64_t lead_id = 0;
    if (keep) {
      auto c = TRY(db::app_db::leads::claimed_lead_from_row(rows, r));
      // Id, flags and lead id are copied out before `keep` receives the claim, because the move
      // leaves `c` unusable.
      claim = {c.id, c.enriched, c.validated};
      lead_id = c.lead_id;
      keep(std::move(c));
    } else {
      // These indexes belong to the short column list chosen above. A null flag reads as false.
      claim.claim_id = TRY(rows.text(r, 0));
      lead_id = TRY(rows.int64(r, 1));
      claim.enriched = TRY(rows.opt_boolean(r, 2)).value_or(false);
      claim.validated = TRY(rows.opt_boolean(r, 3)).value_or(false);
    }
    // With several claims on a lead, the last row, hence the oldest claim, supplies id and flags,
    // while the lead keeps the place of its newest. Claims A (newer) and B (older) on lead 7 give
    // one 7 in `lead_ids` and B in `by_lead`.
    auto [it, fresh] = out.by_lead.insert_or_assign(lead_id, std::move(claim));
    if (fresh) out.lead_ids.push_back(lead_id);
  }
  return out;
}

// Flags are keyed by claim id and claims by lead id, the two steps claimed_row_context follows
// back. Charges, judges and genders are not filled in here.
kv::Result<ClaimedExportData> read_claimed_rows(db::pg::Pool& app_pool, const db::leads_db::LeadsDatabase& leads_db,
                                                std::string_view tenant_id,
                                                const std::vector<std::string>& claimed_lead_ids,
                                                const std::function<void(records::ClaimedLead&&)>& keep) {
  auto claims = TRY(read_claim_selection(app_pool, tenant_id, claimed_lead_ids, keep));
  ClaimedExportData data;
  for (auto& [lead_id, claim] : claims.by_lead) {
    data.enriched_by_claim[claim.claim_id] = claim.enriched;
    data.validated_by_claim[claim.claim_id] = claim.validated;
    // The claim id is moved out last, since both flag maps need it as a key first.
    data.claimed_id_by_lead.emplace(lead_id, std::move(claim.claim_id));
  }
  data.leads = TRY(leads_by_ids(*leads_db.pool, claims.lead_ids));
  if (data.leads.empty()) return kv::fail("No leads found");
  return data;
}

// Needs `data.leads` already filled, as both reads take their ids from it. Read failures are not
// reported; they show only as missing charges or judge names.
void read_lead_details(const db::leads_db::LeadsDatabase& leads_db, ClaimedExportData& data) {
  data.charges_by_lead = read_lead_charges(leads_db, data.leads);
  data.judge_by_id = judge_names(leads_db, data.leads);
}

namespace {

// One row at a time out of a cursor's batches.
class RowReader {
 public:
  // Call advance before rows() and row(): they refer to the current batch, which exists only after
  // advance has returned true.
  explicit RowReader(db::pg::Cursor cursor) : cursor_(std::move(cursor)) {}
  // Makes the next row current; false at the end.
  kv::Result<bool> advance(db::pg::Transaction& tx) {
    // The end is remembered, so further calls do not fetch from the exhausted cursor.
    if (done_) return false;
    if (batch_ && ++row_ < batch_->size()) return true;
    // The used batch is released before the next is fetched, so the reader does not hold two at
    // once.
    batch_.reset();
    auto rows = cursor_.fetch(tx);
    if (!rows) return kv::fail(rows.error().text());
    batch_.emplace(std::move(*rows));
    row_ = 0;
    // An empty batch is the cursor's end; a short one is not, and costs one more fetch.
    done_ = batch_->size() == 0;
    return !done_;
  }
  const db::pg::Rows& rows() const { return *batch_; }
  int row() const { return row_; }

 private:
  db::pg::Cursor cursor_;
  std::optional<db::pg::Rows> batch_;
  int row_ = 0;
  bool done_ = false;
};

}  // namespace

struct ClaimedRowStream::State {
  // Borrowed from the caller of open: the selection must outlive the stream, because read_one
  // looks up the flags in it.
  const ClaimSelection* claims = nullptr;
  // Declared before the readers so that their cursors are destroyed while the transaction still
  // exists. While the thread runs, transaction and readers belong to it alone.
  std::optional<db::pg::Transaction> tx;
  std::uint64_t size = 0;
  std::optional<RowReader> leads, charges;
  bool charge_current = false;  // `charges` holds a row not handed out yet
  bool charges_readable = true;

  // The reading thread fills `ready` with chunks of rows while the caller writes lines.
  std::mutex m;
  // `m` guards `ready`, `finished`, `stop` and `failure`. This one condition serves both
  // directions, room in the queue and chunks to take, so each wait tests its own predicate.
  std::condition_variable changed;
  std::deque<std::vector<LeadExportInput>> ready;
  std::vector<LeadExportInput> taking;  // the chunk the caller takes rows from, reversed
  // `finished` means that no further chunk will be queued; chunks still in `ready` remain to be
  // taken.
  bool finished = false, stop = false;
  std::optional<kv::Error> failure;
  std::thread reader;

  // The thread holds a bare pointer to this state, so it must be joined before any member goes.
  // Setting `stop` wakes a thread waiting for room; one in the middle of a chunk notices only once
  // that chunk is read or has failed.
  ~State() {
    if (reader.joinable()) {
      {
        std::lock_guard lock(m);
        stop = true;
      }
      changed.notify_all();
      reader.join();
    }
  }

  kv::Result<std::optional<LeadExportInput>> read_one();
  void read_all();
};

namespace {
constexpr std::size_t kRowsPerChunk = 256;
// Bounds memory: 8 queued chunks of 256 are 2048 rows, and with the chunk being filled and the one
// being taken at most 2560 are held.
constexpr std::size_t kChunksAhead = 8;
}  // namespace

// Merges two cursors sorted by lead id. With leads 3 and 7 and charges of 3, 3, 5 and 7, lead 3
// takes two charges and leaves that of 5 current; lead 7 drops it and takes its own. An empty
// optional marks the end, also when open left no cursors.
kv::Result<std::optional<LeadExportInput>> ClaimedRowStream::State::read_one() {
  if (!leads || !TRY(leads->advance(*tx))) return std::optional<LeadExportInput>{};
  LeadExportInput in;
  auto lead = db::leads_db::lead_from_row(leads->rows(), leads->row());
  if (!lead) return kv::fail(lead.error().text());
  in.lead = std::move(*lead);
  const auto id = in.lead.id;

  // Charges come in lead id order too: skip those of leads before this one, take its own.
  std::vector<records::LeadCharge> own;
  while (charges_readable) {
    if (!charge_current) {
      if (!TRY(charges->advance(*tx))) break;
      charge_current = true;
    }
    auto charge = charge_from_row(charges->rows(), charges->row());
    if (!charge) {
      // A charge that cannot be decoded ends charge reading for good: this lead and all later ones
      // keep `charge_list` unset, and the export goes on. A failed fetch, in contrast, fails the
      // row.
      charges_readable = false;
      break;
    }
    // The row stays current, as it belongs to a later lead and the cursor cannot step back.
    if (charge->lead_id > id) break;
    charge_current = false;
    if (charge->lead_id == id) own.push_back(std::move(*charge));
  }
  // Distinguishes a lead known to have no charges, an empty list, from one whose charges could not
  // be read.
  if (charges_readable) in.charge_list = std::move(own);

  const auto& rows = leads->rows();
  // Columns count from 0: the lead fills 0 to 62, the judge's name is 63 and the existence flag
  // 64, where "t" is PostgreSQL's text for true. A lead column added to kLeadSelect must be
  // matched in kLeadColumns.
  if (in.lead.judge_id && rows.raw(leads->row(), kLeadColumns + 1) == "t")
    in.judge_name = db::leads_db::collapse_white_space(rows.raw(leads->row(), kLeadColumns));
  if (auto c = claims->by_lead.find(id); c != claims->by_lead.end()) {
    in.enriched = c->second.enriched;
    in.validated = c->second.validated;
  }
  return std::optional<LeadExportInput>(std::move(in));
}

// Rows are read without the lock, which is held only to hand a chunk over, so the caller can keep
// writing during a slow fetch.
void ClaimedRowStream::State::read_all() {
  for (;;) {
    std::vector<LeadExportInput> chunk;
    chunk.reserve(kRowsPerChunk);
    bool last = false;
    std::optional<kv::Error> error;
    while (chunk.size() < kRowsPerChunk) {
      auto row = read_one();
      if (!row) {
        // Rows read before the error stay in the chunk and are queued, so the caller receives them
        // ahead of the failure.
        error = std::move(row.error());
        break;
      }
      if (!*row) {
        last = true;
        break;
      }
      chunk.push_back(std::move(**row));
    }
    // Reversed so that next() can take rows cheaply from the back and still deliver them in lead
    // id order.
    std::reverse(chunk.begin(), chunk.end());
    std::unique_lock lock(m);
    changed.wait(lock, [&] { return stop || ready.size() < kChunksAhead; });
    if (stop) return;
    // The chunk is empty when the rows end on a chunk boundary: 512 rows make two full chunks, and
    // a third round finds only the end.
    if (!chunk.empty()) ready.push_back(std::move(chunk));
    if (error) failure = std::move(error);
    // Set under the same lock as the last push, so a caller that sees `finished` with an empty
    // queue has missed nothing.
    finished = last || failure.has_value();
    changed.notify_all();
    if (finished) return;
  }
}

ClaimedRowStream::ClaimedRowStream(std::unique_ptr<State> s) : s_(std::move(s)) {}
ClaimedRowStream::ClaimedRowStream(ClaimedRowStream&&) noexcept = default;
// Defaulted here rather than in the class because unique_ptr needs the complete State to destroy
// it.
ClaimedRowStream::~ClaimedRowStream() = default;

std::uint64_t ClaimedRowStream::size() const { return s_->size; }

// An empty selection, or one whose leads are all gone, yields a valid stream of size 0 without
// cursors or thread. Otherwise the transaction stays open for as long as the stream's state lives.
kv::Result<ClaimedRowStream> ClaimedRowStream::open(const db::leads_db::LeadsDatabase& leads_db,
                                                    const ClaimSelection& claims) {
  auto s = std::make_unique<State>();
  s->claims = &claims;
  if (claims.lead_ids.empty()) return ClaimedRowStream(std::move(s));
  auto& tx = s->tx.emplace(TRY(leads_db.pool->begin()));
  // PostgreSQL accepts the isolation level only before the transaction's first query. The single
  // snapshot makes count, leads and charges agree, so size() matches the rows that a complete read
  // delivers.
  TRY(tx.exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY"));
  const auto ids = db::pg::Params().add(db::leads_db::ids_to_pg_array_literal(claims.lead_ids));
  auto counted = TRY(tx.exec("SELECT COUNT(*) FROM leads WHERE id IN (SELECT unnest($1::bigint[]))", ids));
  s->size = static_cast<std::uint64_t>(TRY(counted.int64(0, 0)));
  if (s->size == 0) return ClaimedRowStream(std::move(s));

  // ORDER BY x.id must agree with the lead order of kChargeSelect; read_one would lose charges
  // otherwise.
  s->leads.emplace(TRY(db::pg::Cursor::open(
      tx, "kv_export_leads",
      "SELECT x.*, " + std::string(kJudgeFullName) + ", jf.id IS NOT NULL FROM (" + std::string(db::leads_db::kLeadSelect) +
          " WHERE l.id IN (SELECT unnest($1::bigint[]))) x LEFT JOIN judges jf ON jf.id = x.judge_id ORDER BY x.id",
      ids)));
  s->charges.emplace(TRY(db::pg::Cursor::open(tx, "kv_export_charges", kChargeSelect, ids)));
  try {
    // Started last, since from here on the thread uses the transaction and both cursors. The
    // captured pointer stays valid when the stream is moved, as only the unique_ptr changes hands.
    s->reader = std::thread([state = s.get()] { state->read_all(); });
  } catch (const std::system_error&) {
    // No thread to spare: the caller's next() reads the rows itself.
  }
  return ClaimedRowStream(std::move(s));
}

kv::Result<std::optional<LeadExportInput>> ClaimedRowStream::next() {
  auto& s = *s_;
  // Without a thread the caller reads directly; this also covers a selection with no leads, where
  // read_one reports the end at once.
  if (!s.reader.joinable()) return s.read_one();
  // The lock is needed only to fetch a new chunk; the rows within it belong to the caller alone.
  if (s.taking.empty()) {
    std::unique_lock lock(s.m);
    s.changed.wait(lock, [&] { return !s.ready.empty() || s.finished; });
    if (s.ready.empty()) {
      // Reached only with the queue drained, so a failure surfaces after the good rows. It is
      // copied, and a repeated call returns it again.
      if (s.failure) return std::unexpected(*s.failure);
      return std::optional<LeadExportInput>{};
    }
    s.taking = std::move(s.ready.front());
    s.ready.pop_front();
    // Wakes the reader, which may be waiting for room in a full queue.
    s.changed.notify_all();
  }
  auto row = std::move(s.taking.back());
  s.taking.pop_back();
  return std::optional<LeadExportInput>(std::move(row));
}

// `app` and `sources` are kept as pointers and must outlive the object; the selection and the
// names are owned.
ClaimedExport::ClaimedExport(shell::App& app, const ExportSources& sources, std::unique_ptr<ClaimSelection> claims,
                             std::vector<std::optional<std::string>> names)
    : app_(&app), sources_(&sources), claims_(std::move(claims)), names_(std::move(names)) {}

// Does the reading that can end in "No leads found" before any line is written. The progress total
// is first the number of claims asked for, then the number of leads found, which is lower when
// claims share a lead or are not found.
kv::Result<ClaimedExport> ClaimedExport::prepare(shell::App& app, const ExportSources& sources,
                                                 std::string_view tenant_id,
                                                 const std::vector<std::string>& claimed_lead_ids) {
  emit_export_progress(app, {0, claimed_lead_ids.size(), "Fetching lead records...", "fetching"});
  auto claims =
      std::make_unique<ClaimSelection>(TRY(read_claim_selection(sources.app_pool, tenant_id, claimed_lead_ids)));
  auto names = TRY(read_gender_names(sources.leads_db, claims->lead_ids));
  if (names.empty()) return kv::fail("No leads found");
  emit_export_progress(app, {0, names.size(), "Fetching charges and details...", "fetching"});
  return ClaimedExport(app, sources, std::move(claims), std::move(names));
}

// Output goes line by line to `write`, and its first error ends the export with the earlier lines
// already handed over. Lead records are collected only when `with_records` is set.
kv::Result<WrittenExport> ClaimedExport::write(const std::vector<records::ExportRule>& rules,
                                               const std::vector<std::string>& columns, bool with_records,
                                               const LineWriter& write) {
  const std::uint64_t n = names_.size();
  emit_export_progress(*app_, {0, n, "Predicting genders...", "gender"});
  // Every gender is known before the rows are read: no connection waits on the AI service.
  std::unordered_map<std::string, std::optional<std::string>> gender_of;
  {
    ai::GenderMemo genders(sources_->gender_db, sources_->app_pool);
    // All names are announced before the first predict call, which lets the memo work ahead while
    // the loop below collects results in order.
    for (const auto& name : names_)
      if (name) genders.prefetch(*name);
    for (std::uint64_t i = 0; i < n; ++i) {
      if (!names_[i]) continue;
      emit_gender_progress(*app_, i + 1, n, *names_[i]);
      // Each distinct name is predicted once, though progress is sent for each named lead. A name
      // without a result is stored too, so gender_for does not look it up again.
      if (!gender_of.contains(*names_[i])) gender_of.emplace(*names_[i], genders.predict(*names_[i]));
    }
  }
  // A name changed since it was read is looked up in gender.db only.
  const auto gender_for = [&](const std::string& name) -> std::optional<std::string> {
    if (auto g = gender_of.find(name); g != gender_of.end()) return g->second;
    if (!sources_->gender_db) return std::nullopt;
    auto local = ai::predict_gender(*sources_->gender_db, sources_->app_pool, name, {.ask_ai = false});
    return local ? std::move(local->gender) : std::nullopt;
  };

  // The catalogue snapshot is read, and its connection given back, before this returns.
  auto rows = TRY(ClaimedRowStream::open(sources_->leads_db, *claims_));
  TRY(write(export_csv_header(columns) + "\n"));
  WrittenExport out;
  if (with_records) out.leads = records::LeadExportedText(rows.size());
  std::string line;
  std::vector<std::string> values, rule_values;
  FieldMapFiller fields;
  for (;;) {
    auto row = TRY(rows.next());
    if (!row) break;
    auto& context = *row;
    // The name is derived afresh from the streamed lead, which may differ from the one prepare
    // read. The gender must be in place before the base values are computed from the context.
    if (auto name = first_name_for_gender(context.lead)) context.predicted_gender = gender_for(*name);
    values = lead_export_values(context);
    // Rules see the base values through one reused map that the next fill overwrites. Without
    // columns no rule runs and `rule_values` stays empty.
    if (!columns.empty()) rule_values = apply_rules_to_map(rules, columns, fields.fill(values));
    line = export_csv_line(values, rule_values);
    line += '\n';
    TRY(write(line));
    if (with_records) {
      auto record = build_export_lead_record(context.lead, context.enriched);
      // Uses the same rule values as the CSV line, so record and line agree.
      if (!columns.empty()) set_custom_fields(record, columns, rule_values);
      out.leads.add(record);
    }
    ++out.count;
  }
  return out;
}

// Gathers what the maps hold for one lead; a missing entry leaves the field at its default.
// `gender_by_lead` must be filled by the caller, as neither read_claimed_rows nor
// read_lead_details sets it.
LeadExportInput claimed_row_context(const ClaimedExportData& data, const Lead& lead) {
  LeadExportInput in;
  in.lead = lead;
  if (auto c = data.charges_by_lead.find(lead.id); c != data.charges_by_lead.end()) in.charge_list = c->second;
  if (lead.judge_id)
    if (auto j = data.judge_by_id.find(*lead.judge_id); j != data.judge_by_id.end()) in.judge_name = j->second;
  if (auto g = data.gender_by_lead.find(lead.id); g != data.gender_by_lead.end()) in.predicted_gender = g->second;
  if (auto claim = data.claimed_id_by_lead.find(lead.id); claim != data.claimed_id_by_lead.end()) {
    if (auto e = data.enriched_by_claim.find(claim->second); e != data.enriched_by_claim.end()) in.enriched = e->second;
    if (auto v = data.validated_by_claim.find(claim->second); v != data.validated_by_claim.end()) in.validated = v->second;
  }
  return in;
}

// Twenty fixed columns, then the rule columns. lead_export_row must produce its cells in this same
// order.
std::string lead_export_header(const std::vector<std::string>& rule_columns) {
  std::string out =
      "Docket Number,Case Caption,Case Type,Case Status,Filing Date,County,Court Office,Defendant Name,"
      "Defendant Address,Defendant City,Defendant State,Defendant Zip,Defendant Phone,Defendant Email,"
      "Plaintiff Name,Predicted Gender,Primary Charge,Next Hearing Date,Claim Amount,Docket Sheet URL";
  append_line(out, rule_columns);
  return out;
}

// The cells for defendant address, phone and email are left blank, and city, state and zip come
// from the docket fields. `rule_values` must follow the order of the header's rule columns.
std::string lead_export_row(const Lead& l, const std::optional<std::string>& gender,
                            const std::vector<std::string>& rule_values) {
  const auto text = [](const std::optional<std::string>& v) { return csv_escape(v.value_or("")); };
  std::string out = csv_escape(l.docket_number);
  // The docket number is already in `out`, so these are columns 2 to 20; the blank strings hold
  // places and keep later cells under their headings. The claim amount needs no escaping, since a
  // plain decimal such as 1250.5 has no comma or quote.
  for (const auto& cell :
       {text(l.case_caption), text(l.case_type), text(l.case_status), text(l.filing_date), csv_escape(l.county),
        csv_escape(normalize_judge_name(l.court_office, l.judge_name.value_or(""))),
        csv_escape(composed_name(l.defendant_first_name, l.defendant_last_name)), std::string(),
        text(l.defendant_docket_city), text(l.defendant_docket_state), text(l.defendant_docket_zip), std::string(),
        std::string(), csv_escape(composed_name(l.plaintiff_first_name, l.plaintiff_last_name)), text(gender),
        text(l.primary_charge), text(l.next_hearing_date),
        l.claim_amount ? number_text(*l.claim_amount) : std::string(), text(l.docket_sheet_url)}) {
    out += ',';
    out += cell;
  }
  append_line(out, rule_values);
  return out;
}

}  // namespace exports
