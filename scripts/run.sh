#!/usr/bin/env bash
# Builds, starts the local PostgreSQL cluster and runs the app from the project folder (where it
# reads .env). Settings already in the environment or in .env win over the local defaults.
# Without a display the app runs headless (--serve) and prints its address.
#   KV_LOCAL_PG=0   do not start the local cluster (use the database URLs you set)
#   KV_LOCAL_IDP=0  do not start the local identity provider when AUTH0_DOMAIN is unset
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
BUILD_DIR="${BUILD_DIR:-build}"
export BUILD_DIR
readonly SECRETS="$ROOT/.local/secrets.env"

# True when KEY has a value in the environment or in ./.env.
configured() {
  local key="$1"
  [[ -n "${!key:-}" ]] && return 0
  [[ -f .env ]] && grep -Eq "^[[:space:]]*(export[[:space:]]+)?${key}=[^[:space:]#]" .env
}

bash scripts/setup.sh

if [[ "${KV_LOCAL_PG:-1}" != 0 ]]; then
  bash scripts/pg-local.sh start
  while IFS='=' read -r key value; do
    case "$key" in
      APP_DATABASE_URL | LEADS_DATABASE_URL)
        if ! configured "$key"; then export "$key=$value"; fi
        ;;
    esac
  done < <(bash scripts/pg-local.sh urls)

  # Hook for the synthetic leads catalogue; it gets write access to the local leads database only.
  if [[ -x scripts/seed-catalogue.sh ]]; then
    owner_url="$(bash scripts/pg-local.sh owner-url)"
    LEADS_OWNER_DATABASE_URL="${owner_url#LEADS_OWNER_DATABASE_URL=}" scripts/seed-catalogue.sh
    unset owner_url
  fi
fi

# Without an identity provider configured, sign-in goes to the local stand-in provider.
if [[ "${KV_LOCAL_IDP:-1}" != 0 ]] && ! configured AUTH0_DOMAIN; then
  while IFS='=' read -r key value; do
    if ! configured "$key"; then export "$key=$value"; fi
  done < <(bash scripts/idp-local.sh prepare)
  bash scripts/idp-local.sh serve &
fi

if ! configured MASTER_ENCRYPTION_KEY; then
  mkdir -p .local
  if [[ ! -s "$SECRETS" ]] || ! grep -q '^MASTER_ENCRYPTION_KEY=.' "$SECRETS"; then
    (umask 077 && echo "MASTER_ENCRYPTION_KEY=$(openssl rand -base64 32)" >>"$SECRETS")
  fi
  chmod 0600 "$SECRETS"
  key_line="$(grep '^MASTER_ENCRYPTION_KEY=.' "$SECRETS" | tail -n 1)"
  export MASTER_ENCRYPTION_KEY="${key_line#MASTER_ENCRYPTION_KEY=}"
  unset key_line
fi

args=("$@")
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  serve=0
  for a in "$@"; do if [[ "$a" == "--serve" ]]; then serve=1; fi; done
  if [[ $serve == 0 ]]; then
    echo "run: no display; starting headless (--serve)" >&2
    args=(--serve "${args[@]}")
  fi
fi

exec "$ROOT/$BUILD_DIR/kestrelvane-browser" "${args[@]}"
