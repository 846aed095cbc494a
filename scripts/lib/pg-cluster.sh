#!/usr/bin/env bash
# PostgreSQL 15 clusters for development and tests: loopback TCP with TLS and scram-sha-256
# passwords, the unix socket (peer auth) inside the cluster home. Used by pg-local.sh, test.sh
# and the C++ test support.
#
# A cluster home holds data/ (PGDATA), run/ (socket), server.log and port. As root the server
# runs as the `postgres` system user, so the home must be reachable by that user.
#
# Usage: pg-cluster.sh COMMAND ...
#   start HOME PORT [--fast]       create on first use, (re)write config, start
#   stop HOME [fast|immediate]     stop when running
#   status HOME                    exit 0 when running
#   psql HOME [ARGS...]            psql as the bootstrap superuser over the socket
#   provision HOME SECRETS PREFIX  roles PREFIX_app_owner, PREFIX_leads_owner, PREFIX_reader and
#                                  databases PREFIX_app, PREFIX_leads; passwords kept in SECRETS
#   urls HOME SECRETS PREFIX       print APP_DATABASE_URL=, LEADS_DATABASE_URL= (reader),
#                                  LEADS_OWNER_DATABASE_URL=
#   temp-up [--owner-pid PID]      a throwaway cluster on a free port with superuser kv_test;
#                                  prints its home, whose test.env has KV_TEST_PG_*; it is
#                                  removed when PID exits (or by temp-down)
#   temp-down HOME                 stop and delete a cluster made by temp-up
#   reachable DIR                  exit 0 when the server user can reach DIR
set -euo pipefail

SELF="$(readlink -f "${BASH_SOURCE[0]}")"
readonly SELF
readonly TEMP_MARKER=".kv-temp-cluster"

die() { echo "pg-cluster: $*" >&2; exit 1; }
note() { echo "pg-cluster: $*" >&2; }

pg_bindir() {
  if [[ -n "${KV_PG_BINDIR:-}" ]]; then echo "$KV_PG_BINDIR"; return; fi
  local d
  for d in /usr/lib/postgresql/15/bin /usr/lib/postgresql/*/bin; do
    [[ -x "$d/initdb" ]] && { echo "$d"; return; }
  done
  die "PostgreSQL server binaries not found (install postgresql-15: bash scripts/setup.sh)"
}

# The OS user the server runs as: postgres when we are root (initdb refuses root), else us.
server_user() {
  if [[ $EUID -eq 0 ]]; then echo postgres; else id -un; fi
}

# Runs a command as the server user, from / so an unreadable working directory does not matter.
as_server() {
  if [[ $EUID -eq 0 ]]; then
    (cd / && runuser -u postgres -- "$@")
  else
    (cd / && "$@")
  fi
}

ensure_server_user() {
  [[ $EUID -eq 0 ]] || return 0
  id -u postgres >/dev/null 2>&1 && return 0
  note "creating system user postgres"
  useradd --system --home-dir /var/lib/postgresql --shell /bin/bash --user-group postgres
}

# True when the server user can reach DIR (search permission on every parent).
server_can_reach() {
  ensure_server_user
  as_server test -x "$1" 2>/dev/null
}

home_port() {
  [[ -f "$1/port" ]] || die "cluster at $1 has not been started"
  cat "$1/port"
}

is_running() {
  [[ -f "$1/data/PG_VERSION" ]] || return 1
  as_server "$(pg_bindir)/pg_ctl" status -D "$1/data" >/dev/null 2>&1
}

make_home() {
  local home="$1"
  ensure_server_user
  mkdir -p "$home"
  if [[ $EUID -eq 0 ]]; then chown postgres:postgres "$home"; fi
  chmod 0700 "$home"
  server_can_reach "$home" || die "$home is not reachable by user $(server_user)"
  as_server mkdir -p "$home/run"
}

init_cluster() {
  local home="$1" bindir locale_opt
  [[ -f "$home/data/PG_VERSION" ]] && return 0
  make_home "$home"
  bindir="$(pg_bindir)"
  if locale -a 2>/dev/null | grep -qix 'c.utf-\?8'; then locale_opt=(--locale=C.UTF-8); else locale_opt=(--no-locale); fi
  as_server rm -rf "$home/data"
  as_server "$bindir/initdb" -D "$home/data" -U "$(server_user)" --encoding=UTF8 "${locale_opt[@]}" \
    --auth-local=peer --auth-host=scram-sha-256 >"$home/.initdb.log" 2>&1 ||
    { cat "$home/.initdb.log" >&2; die "initdb failed"; }
  rm -f "$home/.initdb.log"

  # Self-signed certificate: clients use sslmode=require (encrypted, not verified).
  local tmp
  tmp="$(mktemp -d)"
  (umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$tmp/server.key" -out "$tmp/server.crt" -days 3650 -subj "/CN=localhost" \
    -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" >/dev/null 2>&1) ||
    { rm -rf "$tmp"; die "openssl could not make the server certificate"; }
  local owner=()
  [[ $EUID -eq 0 ]] && owner=(-o postgres -g postgres)
  install -m 0600 "${owner[@]}" "$tmp/server.key" "$home/data/server.key"
  install -m 0600 "${owner[@]}" "$tmp/server.crt" "$home/data/server.crt"
  rm -rf "$tmp"
  echo "include_if_exists = 'kestrelvane.conf'" | as_server tee -a "$home/data/postgresql.conf" >/dev/null
}

# Written at every start so a changed port or script takes effect.
write_config() {
  local home="$1" port="$2" fast="$3"
  {
    echo "# Written by scripts/lib/pg-cluster.sh at start."
    echo "listen_addresses = '127.0.0.1'"
    echo "port = $port"
    echo "unix_socket_directories = '$home/run'"
    echo "unix_socket_permissions = 0700"
    echo "ssl = on"
    echo "ssl_cert_file = 'server.crt'"
    echo "ssl_key_file = 'server.key'"
    echo "password_encryption = 'scram-sha-256'"
    if [[ "$fast" == 1 ]]; then
      # Throwaway test data: durability off, room for parallel test binaries.
      echo "fsync = off"
      echo "synchronous_commit = off"
      echo "full_page_writes = off"
      echo "max_connections = 300"
    fi
  } | as_server tee "$home/data/kestrelvane.conf" >/dev/null
  # TCP only with TLS and a password; the socket only for the server's own OS user.
  printf '%s\n' \
    "# Written by scripts/lib/pg-cluster.sh at start." \
    "local   all all              peer" \
    "hostssl all all 127.0.0.1/32 scram-sha-256" | as_server tee "$home/data/pg_hba.conf" >/dev/null
  echo "$port" | as_server tee "$home/port" >/dev/null
}

cmd_start() {
  local home="${1:?home}" port="${2:?port}" fast=0
  [[ "${3:-}" == "--fast" ]] && fast=1
  if ! [[ "$port" =~ ^[0-9]+$ ]] || ((port < 1 || port > 65535)); then die "bad port: $port"; fi
  init_cluster "$home"
  if is_running "$home"; then return 0; fi
  write_config "$home" "$port" "$fast"
  as_server "$(pg_bindir)/pg_ctl" start -D "$home/data" -l "$home/server.log" -w -t 60 -s >/dev/null 2>&1 || {
    tail -n 20 "$home/server.log" >&2 || true
    die "server did not start on port $port (log: $home/server.log)"
  }
}

cmd_stop() {
  local home="${1:?home}" mode="${2:-fast}"
  is_running "$home" || return 0
  as_server "$(pg_bindir)/pg_ctl" stop -D "$home/data" -m "$mode" -w -t 60 -s >/dev/null
}

cmd_status() { is_running "${1:?home}"; }

cmd_psql() {
  local home="${1:?home}"
  shift
  is_running "$home" || die "cluster at $home is not running"
  PGOPTIONS="${PGOPTIONS:+$PGOPTIONS }-c client_min_messages=warning" \
    as_server "$(pg_bindir)/psql" -X -q -v ON_ERROR_STOP=1 -h "$home/run" -p "$(home_port "$home")" \
    -U "$(server_user)" -d postgres "$@"
}

new_password() { openssl rand -hex 24; }

# Value of KEY in a KEY=VALUE file, read as data (never sourced).
secret_get() {
  local file="$1" key="$2"
  [[ -f "$file" ]] || return 0
  sed -n "s/^${key}=\([0-9a-f]\{16,\}\)\$/\1/p" "$file" | tail -n 1
}

# Ensures each KEY has a generated value in the secrets file (0600).
secrets_ensure() {
  local file="$1"
  shift
  (umask 077 && touch "$file")
  chmod 0600 "$file"
  local key
  for key in "$@"; do
    if [[ -z "$(secret_get "$file" "$key")" ]]; then
      sed -i "/^${key}=/d" "$file"
      echo "${key}=$(new_password)" >>"$file"
    fi
  done
}

check_prefix() {
  [[ "$1" =~ ^[a-z][a-z0-9_]{0,30}$ ]] || die "bad name prefix: $1"
}

cmd_provision() {
  local home="${1:?home}" secrets="${2:?secrets file}" p="${3:?prefix}"
  check_prefix "$p"
  secrets_ensure "$secrets" APP_OWNER_PASSWORD LEADS_OWNER_PASSWORD READER_PASSWORD
  local app_pw leads_pw reader_pw
  app_pw="$(secret_get "$secrets" APP_OWNER_PASSWORD)"
  leads_pw="$(secret_get "$secrets" LEADS_OWNER_PASSWORD)"
  reader_pw="$(secret_get "$secrets" READER_PASSWORD)"
  # Passwords travel on stdin (not argv) and a failing statement is not logged.
  cmd_psql "$home" <<SQL
SET client_min_messages = warning;
SET log_min_error_statement = panic;
SET log_statement = none;
DO \$\$
DECLARE r text;
BEGIN
  FOREACH r IN ARRAY ARRAY['${p}_app_owner', '${p}_leads_owner', '${p}_reader'] LOOP
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = r) THEN
      EXECUTE format('CREATE ROLE %I LOGIN', r);
    END IF;
  END LOOP;
END
\$\$;
ALTER ROLE ${p}_app_owner LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE PASSWORD '${app_pw}';
ALTER ROLE ${p}_leads_owner LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE PASSWORD '${leads_pw}';
ALTER ROLE ${p}_reader LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE PASSWORD '${reader_pw}';
SELECT format('CREATE DATABASE %I OWNER %I', '${p}_app', '${p}_app_owner')
  WHERE NOT EXISTS (SELECT FROM pg_database WHERE datname = '${p}_app') \gexec
SELECT format('CREATE DATABASE %I OWNER %I', '${p}_leads', '${p}_leads_owner')
  WHERE NOT EXISTS (SELECT FROM pg_database WHERE datname = '${p}_leads') \gexec
REVOKE ALL ON DATABASE ${p}_app FROM PUBLIC;
REVOKE ALL ON DATABASE ${p}_leads FROM PUBLIC;
GRANT CONNECT ON DATABASE ${p}_leads TO ${p}_reader;
\connect ${p}_leads
SET client_min_messages = warning;
REVOKE CREATE ON SCHEMA public FROM PUBLIC;
GRANT USAGE ON SCHEMA public TO ${p}_reader;
GRANT SELECT ON ALL TABLES IN SCHEMA public TO ${p}_reader;
ALTER DEFAULT PRIVILEGES FOR ROLE ${p}_leads_owner GRANT SELECT ON TABLES TO ${p}_reader;
ALTER DEFAULT PRIVILEGES FOR ROLE ${p}_leads_owner GRANT USAGE ON SCHEMAS TO ${p}_reader;
SQL
}

cmd_urls() {
  local home="${1:?home}" secrets="${2:?secrets file}" p="${3:?prefix}" port key
  check_prefix "$p"
  port="$(home_port "$home")"
  for key in APP_OWNER_PASSWORD LEADS_OWNER_PASSWORD READER_PASSWORD; do
    [[ -n "$(secret_get "$secrets" "$key")" ]] || die "no $key in $secrets (run provision first)"
  done
  local base="127.0.0.1:${port}"
  echo "APP_DATABASE_URL=postgresql://${p}_app_owner:$(secret_get "$secrets" APP_OWNER_PASSWORD)@${base}/${p}_app?sslmode=require"
  echo "LEADS_DATABASE_URL=postgresql://${p}_reader:$(secret_get "$secrets" READER_PASSWORD)@${base}/${p}_leads?sslmode=require"
  echo "LEADS_OWNER_DATABASE_URL=postgresql://${p}_leads_owner:$(secret_get "$secrets" LEADS_OWNER_PASSWORD)@${base}/${p}_leads?sslmode=require"
}

# A loopback port nobody answers on (may still be taken by the time it is used: callers retry).
free_port() {
  local port
  for _ in $(seq 1 50); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  die "no free loopback port found"
}

# A base directory for temporary clusters that the server user can reach.
temp_base() {
  local base="${TMPDIR:-/tmp}"
  if [[ -d "$base" ]] && server_can_reach "$base"; then echo "$base"; else echo /tmp; fi
}

cmd_temp_up() {
  local owner_pid=""
  if [[ "${1:-}" == "--owner-pid" ]]; then owner_pid="${2:?pid}"; fi
  ensure_server_user
  local home
  home="$(mktemp -d "$(temp_base)/kv-pg.XXXXXXXX")"
  touch "$home/$TEMP_MARKER"
  if [[ -n "$owner_pid" ]]; then
    setsid -f bash "$SELF" watch "$owner_pid" "$home" </dev/null >/dev/null 2>&1
  fi
  local ok=0
  for _ in 1 2 3 4 5; do
    if bash "$SELF" start "$home" "$(free_port)" --fast 2>"$home/.start.err"; then ok=1; break; fi
  done
  if [[ $ok != 1 ]]; then
    cat "$home/.start.err" >&2
    cmd_temp_down "$home"
    die "temporary cluster did not start"
  fi
  rm -f "$home/.start.err"
  local pw
  pw="$(new_password)"
  cmd_psql "$home" <<SQL
SET client_min_messages = warning;
SET log_min_error_statement = panic;
CREATE ROLE kv_test LOGIN SUPERUSER PASSWORD '${pw}';
SQL
  (umask 077 && printf '%s\n' \
    "KV_TEST_PG_HOST=127.0.0.1" \
    "KV_TEST_PG_PORT=$(home_port "$home")" \
    "KV_TEST_PG_USER=kv_test" \
    "KV_TEST_PG_PASSWORD=${pw}" >"$home/test.env")
  echo "$home"
}

cmd_temp_down() {
  local home="${1:?home}"
  [[ -d "$home" ]] || return 0
  [[ -f "$home/$TEMP_MARKER" ]] || die "$home was not made by temp-up; not removing it"
  cmd_stop "$home" immediate || true
  rm -rf "$home"
}

# Removes a temporary cluster once its owner process has gone.
cmd_watch() {
  local pid="${1:?pid}" home="${2:?home}"
  while kill -0 "$pid" 2>/dev/null && [[ -d "$home" ]]; do sleep 2; done
  cmd_temp_down "$home"
}

main() {
  local cmd="${1:-}"
  shift || true
  case "$cmd" in
    start) cmd_start "$@" ;;
    stop) cmd_stop "$@" ;;
    status) cmd_status "$@" ;;
    psql) cmd_psql "$@" ;;
    provision) cmd_provision "$@" ;;
    urls) cmd_urls "$@" ;;
    temp-up) cmd_temp_up "$@" ;;
    temp-down) cmd_temp_down "$@" ;;
    watch) cmd_watch "$@" ;;
    reachable) server_can_reach "${1:?dir}" ;;
    *) die "usage: pg-cluster.sh {start|stop|status|psql|provision|urls|temp-up|temp-down|reachable} ..." ;;
  esac
}

main "$@"
