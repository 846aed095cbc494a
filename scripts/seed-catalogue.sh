#!/usr/bin/env bash
# Seeds the local leads database with the synthetic catalogue (scripts/catalogue/*.sql):
# tables, deterministic data and the recommended indexes, in one transaction.
#   LEADS_OWNER_DATABASE_URL  owner of the leads database (required)
#   KV_CATALOGUE_LEADS        number of leads (default 5000)
#   KV_CATALOGUE_DAY          the seeding day, YYYY-MM-DD (default: today)
# The leads are filed over the six years up to the seeding day, with filings on each of its
# last 30 days including that day. A later run adds the filings of the days since the last
# one; the catalogue of a size is the same for the same first and last seeding days. Refuses to
# touch a `leads` table it did not make.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
readonly SQL_DIR="$ROOT/scripts/catalogue"
readonly MARK_PREFIX="kestrelvane synthetic catalogue, leads="
readonly RECENT_DAYS=30

die() { echo "seed-catalogue: $*" >&2; exit 1; }

url="${LEADS_OWNER_DATABASE_URL:-}"
[[ -n "$url" ]] || die "LEADS_OWNER_DATABASE_URL is not set"
scale="${KV_CATALOGUE_LEADS:-5000}"
[[ "$scale" =~ ^[1-9][0-9]{0,6}$ ]] && ((scale <= 5000000)) || die "KV_CATALOGUE_LEADS must be a number from 1 to 5000000, not '$scale'"
today="${KV_CATALOGUE_DAY:-$(date +%F)}"
[[ "$today" =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}$ ]] && date -d "$today" +%F >/dev/null 2>&1 ||
  die "KV_CATALOGUE_DAY must be a day as YYYY-MM-DD, not '$today'"
today="$(date -d "$today" +%F)"

# The password travels in the environment, not on the command line.
if [[ "$url" =~ ^(postgres(ql)?://)([^:@/]*):([^@]*)@(.*)$ ]]; then
  pass="${BASH_REMATCH[4]}"
  export PGPASSWORD
  PGPASSWORD="$(printf '%b' "${pass//%/\\x}")"
  url="${BASH_REMATCH[1]}${BASH_REMATCH[3]}@${BASH_REMATCH[5]}"
  unset pass
fi

# Server notices ("... already exists, skipping" on a rerun) are not shown: warnings and errors are.
q() { PGOPTIONS="${PGOPTIONS:+$PGOPTIONS }-c client_min_messages=warning" psql -X -q -A -t -v ON_ERROR_STOP=1 -d "$url" "$@"; }
day_after() { date -d "$1 + 1 day" +%F; }

# The settings of one generation run, then the statements.
settings() {
  printf "SET kv.%s = '%s';\n" "$@"
}

mark="$(q -c "SELECT coalesce(obj_description(to_regclass('public.leads'), 'pg_class'), CASE WHEN to_regclass('public.leads') IS NULL THEN '' ELSE '(foreign)' END)")" ||
  die "cannot reach the leads database"
if [[ -n "$mark" && "$mark" != "$MARK_PREFIX"* ]]; then
  die "the leads database holds a leads table this script did not make; not replacing it"
fi

# "leads=N, seeded=FIRST, through=LAST" of a catalogue this script made.
if [[ "$mark" =~ ^"$MARK_PREFIX"([0-9]+)", seeded="([0-9-]{10})", through="([0-9-]{10})$ ]] &&
  [[ "${BASH_REMATCH[1]}" == "$scale" ]]; then
  seeded="${BASH_REMATCH[2]}"
  through="${BASH_REMATCH[3]}"
  # Indexes added since it was made are created; the others exist already.
  q -f "$SQL_DIR/indexes.sql"
  if [[ ! "$through" < "$today" ]]; then
    echo "seed-catalogue: catalogue of $scale leads already present (filings through $through)" >&2
    exit 0
  fi
  from="$(day_after "$through")"
  echo "seed-catalogue: adding the filings of $from to $today..." >&2
  {
    settings scale "$scale" today "$today" base off daily_origin "$(date -d "$seeded - $((RECENT_DAYS - 1)) days" +%F)" \
      daily_from "$from" daily_to "$today"
    cat "$SQL_DIR/generate.sql"
    echo "COMMENT ON TABLE leads IS '${MARK_PREFIX}${scale}, seeded=${seeded}, through=${today}';"
  } | q --single-transaction -f -
  q -c "VACUUM (ANALYZE) leads, lead_charges, persons"
  exit 0
fi

echo "seed-catalogue: generating $scale leads..." >&2
start=$SECONDS
origin="$(date -d "$today - $((RECENT_DAYS - 1)) days" +%F)"
{
  settings scale "$scale" today "$today" daily_origin "$origin" daily_from "$origin" daily_to "$today"
  cat "$SQL_DIR/schema.sql" "$SQL_DIR/generate.sql" "$SQL_DIR/indexes.sql"
  echo "COMMENT ON TABLE leads IS '${MARK_PREFIX}${scale}, seeded=${today}, through=${today}';"
} | q --single-transaction -f -
# Index-only scans need the visibility map, which a fresh table lacks until vacuumed.
q -c "VACUUM (ANALYZE) leads, lead_charges, persons"
echo "seed-catalogue: done in $((SECONDS - start)) s" >&2
