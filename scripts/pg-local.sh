#!/usr/bin/env bash
# The local development PostgreSQL cluster of this checkout, under .local/pg/ (gitignored).
#   start          create on first use (roles, databases, TLS), then start
#   stop | status
#   urls [--reveal] APP_DATABASE_URL=... and LEADS_DATABASE_URL=... (read-only role); passwords
#                  are masked when printing to a terminal unless --reveal is given
#   owner-url      LEADS_OWNER_DATABASE_URL=... (write access to the leads database, for seeding)
# Port: KV_PG_PORT (default 54329). Passwords are generated once into .local/pg/secrets.env.
# If the `postgres` user cannot reach this folder (e.g. under /root), the cluster lives in
# /var/lib/kestrelvane-dev/<hash of this path>/ and .local/pg/cluster links to it.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
readonly ROOT
readonly LIB="$ROOT/scripts/lib/pg-cluster.sh"
readonly LOCAL="$ROOT/.local/pg"
readonly SECRETS="$LOCAL/secrets.env"
readonly PREFIX="kestrelvane"
readonly PORT="${KV_PG_PORT:-54329}"

cluster() { bash "$LIB" "$@"; }

# The cluster home, made on first use.
cluster_home() {
  local link="$LOCAL/cluster"
  mkdir -p "$LOCAL"
  chmod go-rw "$LOCAL"  # traversable, not listable
  if [[ -L "$link" || -d "$link" ]]; then
    mkdir -p "$(readlink -f "$link")"
    readlink -f "$link"
    return
  fi
  # Socket paths are limited to 107 bytes: "$home/run/.s.PGSQL.NNNNN".
  if ((${#link} <= 80)) && cluster reachable "$LOCAL"; then
    mkdir -p "$link"
  else
    local target
    target="/var/lib/kestrelvane-dev/$(printf '%s' "$ROOT" | sha256sum | cut -c1-16)"
    mkdir -p /var/lib/kestrelvane-dev
    chmod 0755 /var/lib/kestrelvane-dev
    mkdir -p "$target"
    ln -sfn "$target" "$link"
    printf '%s\n' "The cluster of $ROOT lives in $target because user postgres cannot reach" \
      "this folder. Delete both to start afresh." >"$LOCAL/README"
    echo "pg-local: cluster data in $target (linked from .local/pg/cluster)" >&2
  fi
  readlink -f "$link"
}

# The cluster home when it exists (the link resolved), else nothing.
existing_home() {
  [[ -e "$LOCAL/cluster" ]] && readlink -f "$LOCAL/cluster"
  return 0
}

cmd_start() {
  local home
  home="$(cluster_home)"
  cluster start "$home" "$PORT"
  cluster provision "$home" "$SECRETS" "$PREFIX"
  echo "pg-local: PostgreSQL running on 127.0.0.1:$(cat "$home/port")" >&2
}

cmd_stop() {
  local home
  home="$(existing_home)"
  [[ -n "$home" ]] || return 0
  cluster stop "$home"
  echo "pg-local: stopped" >&2
}

cmd_status() {
  local home
  home="$(existing_home)"
  if [[ -n "$home" ]] && cluster status "$home"; then
    echo "running on 127.0.0.1:$(cat "$home/port") (data: $home/data)"
  else
    echo "stopped"
    return 3
  fi
}

# Prints the selected KEY=URL lines of the cluster's URLs.
print_urls() {
  local reveal="$1"
  shift
  local home
  home="$(existing_home)"
  [[ -n "$home" && -f "$SECRETS" ]] || { echo "pg-local: no cluster yet (run: $0 start)" >&2; return 1; }
  cluster status "$home" || echo "pg-local: warning: the cluster is not running" >&2
  local lines key line
  lines="$(cluster urls "$home" "$SECRETS" "$PREFIX")"
  for key in "$@"; do
    line="$(grep "^${key}=" <<<"$lines")"
    if [[ "$reveal" != 1 && -t 1 ]]; then
      line="$(sed -E 's#(://[^:/@]+):[^@]*@#\1:****@#' <<<"$line")"
    fi
    echo "$line"
  done
}

main() {
  local cmd="${1:-}"
  case "$cmd" in
    start) cmd_start ;;
    stop) cmd_stop ;;
    status) cmd_status ;;
    urls)
      local reveal=0
      [[ "${2:-}" == "--reveal" ]] && reveal=1
      print_urls "$reveal" APP_DATABASE_URL LEADS_DATABASE_URL
      ;;
    owner-url) print_urls 1 LEADS_OWNER_DATABASE_URL ;;
    *)
      echo "usage: $0 {start|stop|status|urls [--reveal]|owner-url}" >&2
      exit 2
      ;;
  esac
}

main "$@"
