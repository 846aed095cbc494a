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

# The value of KEY in ./.env (the last line that sets it, quotes removed), else nothing.
dotenv_value() {
  local key="$1" line value
  [[ -f .env ]] || return 0
  line="$(grep -E "^[[:space:]]*(export[[:space:]]+)?${key}=" .env | tail -n 1)" || return 0
  value="${line#*=}"
  value="${value%%[[:space:]]#*}"
  value="${value%"${value##*[![:space:]]}"}"
  if [[ "$value" =~ ^\"(.*)\"$ || "$value" =~ ^\'(.*)\'$ ]]; then value="${BASH_REMATCH[1]}"; fi
  printf '%s' "$value"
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

# Without an identity provider configured, sign-in goes to the local stand-in provider. Its CA
# is trusted beside a CA file that SSL_CERT_FILE already names (a bundle of both), and it
# stops when the app (this process, after exec) ends.
if [[ "${KV_LOCAL_IDP:-1}" != 0 ]] && ! configured AUTH0_DOMAIN; then
  if [[ -z "${SSL_CERT_FILE:-}" ]] && configured SSL_CERT_FILE; then
    SSL_CERT_FILE="$(dotenv_value SSL_CERT_FILE)"
    export SSL_CERT_FILE
  fi
  # The stand-in registers the callback address the app will use.
  if [[ -z "${KESTRELVANE_CALLBACK_PORT:-}" ]] && configured KESTRELVANE_CALLBACK_PORT; then
    KESTRELVANE_CALLBACK_PORT="$(dotenv_value KESTRELVANE_CALLBACK_PORT)"
    export KESTRELVANE_CALLBACK_PORT
  fi
  settings="$(bash scripts/idp-local.sh prepare)"
  while IFS='=' read -r key value; do
    if [[ "$key" == SSL_CERT_FILE ]] || ! configured "$key"; then export "$key=$value"; fi
  done <<<"$settings"
  unset settings
  bash scripts/idp-local.sh start $$ ||
    { echo "run: the local identity provider did not start; free its port or set KV_IDP_PORT (KV_LOCAL_IDP=0 turns it off)" >&2; exit 1; }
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
