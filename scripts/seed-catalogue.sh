#!/usr/bin/env bash
# Seeds the local leads database with the synthetic catalogue (scripts/catalogue/*.sql):
# tables, deterministic data and the recommended indexes, in one transaction.
#   LEADS_OWNER_DATABASE_URL  owner of the leads database (required)
#   KV_CATALOGUE_LEADS        number of leads (default 5000)
# Does nothing when the catalogue of that size is already there, and refuses to touch a
# `leads` table it did not make.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
readonly SQL_DIR="$ROOT/scripts/catalogue"
readonly MARK_PREFIX="kestrelvane synthetic catalogue, leads="

die() { echo "seed-catalogue: $*" >&2; exit 1; }

url="${LEADS_OWNER_DATABASE_URL:-}"
[[ -n "$url" ]] || die "LEADS_OWNER_DATABASE_URL is not set"
scale="${KV_CATALOGUE_LEADS:-5000}"
[[ "$scale" =~ ^[1-9][0-9]{0,6}$ ]] && ((scale <= 5000000)) || die "KV_CATALOGUE_LEADS must be a number from 1 to 5000000, not '$scale'"

# The password travels in the environment, not on the command line.
if [[ "$url" =~ ^(postgres(ql)?://)([^:@/]*):([^@]*)@(.*)$ ]]; then
  pass="${BASH_REMATCH[4]}"
  export PGPASSWORD
  PGPASSWORD="$(printf '%b' "${pass//%/\\x}")"
  url="${BASH_REMATCH[1]}${BASH_REMATCH[3]}@${BASH_REMATCH[5]}"
  unset pass
fi

q() { psql -X -q -A -t -v ON_ERROR_STOP=1 -d "$url" "$@"; }

mark="$(q -c "SELECT coalesce(obj_description(to_regclass('public.leads'), 'pg_class'), CASE WHEN to_regclass('public.leads') IS NULL THEN '' ELSE '(foreign)' END)")" ||
  die "cannot reach the leads database"
if [[ "$mark" == "${MARK_PREFIX}${scale}" ]]; then
  # Indexes added since it was made are created; the others exist already.
  q -f "$SQL_DIR/indexes.sql"
  echo "seed-catalogue: catalogue of $scale leads already present" >&2
  exit 0
fi
if [[ -n "$mark" && "$mark" != "$MARK_PREFIX"* ]]; then
  die "the leads database holds a leads table this script did not make; not replacing it"
fi

echo "seed-catalogue: generating $scale leads..." >&2
start=$SECONDS
{
  echo "SET kv.scale = '$scale';"
  cat "$SQL_DIR/schema.sql" "$SQL_DIR/generate.sql" "$SQL_DIR/indexes.sql"
  echo "COMMENT ON TABLE leads IS '${MARK_PREFIX}${scale}';"
} | q --single-transaction -f -
# Index-only scans need the visibility map, which a fresh table lacks until vacuumed.
q -c "VACUUM (ANALYZE) leads, lead_charges, persons"
echo "seed-catalogue: done in $((SECONDS - start)) s" >&2
