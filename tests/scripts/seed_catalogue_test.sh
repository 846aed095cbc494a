#!/usr/bin/env bash
# scripts/seed-catalogue.sh on the test server (KV_TEST_PG_*, else exit 77: skipped): filings
# on each of the 30 days up to the seeding day, an unchanged catalogue on a second run the same
# day, the days since the last run added by a later one, and the same rows for the same days
# whichever runs made them; no server notices on reruns.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
if [[ -z "${KV_TEST_PG_HOST:-}" || -z "${KV_TEST_PG_PORT:-}" || -z "${KV_TEST_PG_USER:-}" ]]; then
  echo "seed test skipped: set KV_TEST_PG_HOST, KV_TEST_PG_PORT, KV_TEST_PG_USER, KV_TEST_PG_PASSWORD"
  exit 77
fi
export PGPASSWORD="${KV_TEST_PG_PASSWORD:-}"
suffix="$(openssl rand -hex 4)"
dbs=("kv_seed_a_$suffix" "kv_seed_b_$suffix")
admin() { psql -X -q -A -t -v ON_ERROR_STOP=1 -h "$KV_TEST_PG_HOST" -p "$KV_TEST_PG_PORT" -U "$KV_TEST_PG_USER" -d postgres "$@"; }
cleanup() { for db in "${dbs[@]}"; do admin -c "DROP DATABASE IF EXISTS $db" >/dev/null 2>&1; done; }
trap cleanup EXIT
for db in "${dbs[@]}"; do admin -c "CREATE DATABASE $db" || exit 1; done
owner_url() { echo "postgresql://$KV_TEST_PG_USER:$PGPASSWORD@$KV_TEST_PG_HOST:$KV_TEST_PG_PORT/$1?sslmode=require"; }
sql() { psql -X -q -A -t -v ON_ERROR_STOP=1 -d "$(owner_url "$1")" -c "$2"; }

failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
expect() { [[ "$2" == "$3" ]] || fail "$1: expected '$3', got '$2'"; }

# seed DB DAY: one run at 300 leads; its messages go to the log.
seed() {
  LEADS_OWNER_DATABASE_URL="$(owner_url "$1")" KV_CATALOGUE_LEADS=300 KV_CATALOGUE_DAY="$2" \
    bash "$root/scripts/seed-catalogue.sh" 2>>"$log" || fail "seeding $1 on $2: $(tail -n 3 "$log")"
}
# Days of the range without an active criminal filing (the explorer's default view).
empty_days() {
  sql "$1" "SELECT count(*) FROM generate_series('$2'::date, '$3'::date, interval '1 day') d
            WHERE NOT EXISTS (SELECT 1 FROM leads WHERE filing_date = to_char(d, 'YYYY-MM-DD')
                              AND phase1_status = 'complete' AND case_type = 'Criminal' AND case_status = 'Active')"
}
digest() {
  sql "$1" "SELECT md5((SELECT string_agg(l::text, '|' ORDER BY id) FROM leads l) ||
                       (SELECT string_agg(p::text, '|' ORDER BY id) FROM persons p) ||
                       (SELECT string_agg(e::text, '|' ORDER BY id) FROM calendar_events e) ||
                       (SELECT string_agg(c::text, '|' ORDER BY id) FROM lead_charges c))"
}
log="$(mktemp)"
a="${dbs[0]}" b="${dbs[1]}"

seed "$a" 2026-03-10
expect "marker" "$(sql "$a" "SELECT obj_description('leads'::regclass)")" \
  "kestrelvane synthetic catalogue, leads=300, seeded=2026-03-10, through=2026-03-10"
expect "days without filings up to the seeding day" "$(empty_days "$a" 2026-02-09 2026-03-10)" 0
expect "filings after the seeding day" "$(sql "$a" "SELECT count(*) FROM leads WHERE filing_date > '2026-03-10'")" 0
expect "hearings to come are scheduled" \
  "$(sql "$a" "SELECT count(*) FROM calendar_events WHERE event_date > '2026-03-10' AND status <> 'Scheduled'")" 0
expect "plaintiffs of every civil case" "$(sql "$a" "SELECT count(*) FROM leads l LEFT JOIN persons p ON p.id = l.plaintiff_id
  WHERE l.case_type IN ('Civil', 'Landlord/Tenant') AND p.id IS NULL")" 0
first="$(digest "$a")"

seed "$a" 2026-03-10
expect "a second run the same day changes nothing" "$(digest "$a")" "$first"

seed "$a" 2026-03-13
expect "marker after the top-up" "$(sql "$a" "SELECT obj_description('leads'::regclass)")" \
  "kestrelvane synthetic catalogue, leads=300, seeded=2026-03-10, through=2026-03-13"
expect "days without filings after the top-up" "$(empty_days "$a" 2026-02-09 2026-03-13)" 0
expect "unique person ids" "$(sql "$a" "SELECT count(*) - count(DISTINCT id) FROM persons")" 0

# The same days give the same catalogue: B seeded on 2026-03-10 again and topped up in two steps.
seed "$b" 2026-03-10
expect "the same day seeds the same catalogue" "$(digest "$b")" "$first"
seed "$b" 2026-03-11
seed "$b" 2026-03-13
expect "top-ups in other steps give the same catalogue" "$(digest "$b")" "$(digest "$a")"

# A catalogue of another size is made anew for the new day.
LEADS_OWNER_DATABASE_URL="$(owner_url "$b")" KV_CATALOGUE_LEADS=200 KV_CATALOGUE_DAY=2026-04-01 \
  bash "$root/scripts/seed-catalogue.sh" 2>>"$log" || fail "reseeding at another size"
expect "marker of the new size" "$(sql "$b" "SELECT obj_description('leads'::regclass)")" \
  "kestrelvane synthetic catalogue, leads=200, seeded=2026-04-01, through=2026-04-01"
expect "days without filings after reseeding" "$(empty_days "$b" 2026-03-03 2026-04-01)" 0

bad="$(LEADS_OWNER_DATABASE_URL="$(owner_url "$b")" KV_CATALOGUE_DAY=2026-02-30 bash "$root/scripts/seed-catalogue.sh" 2>&1)" &&
  fail "an impossible day was accepted"
expect "an impossible day is refused" "$bad" "seed-catalogue: KV_CATALOGUE_DAY must be a day as YYYY-MM-DD, not '2026-02-30'"

# Reruns meet indexes and extensions that exist already: the server's notices are not shown.
if grep -n 'NOTICE' "$log"; then fail "the runs printed server notices"; fi

rm -f "$log"
if ((failures)); then echo "$failures check(s) failed"; exit 1; fi
echo "seed catalogue checks passed"
