#!/usr/bin/env bash
# A local OpenID provider for running the app without a real identity service: the test
# provider of tests/support/oidc on https://127.0.0.1:$KV_IDP_PORT (default 8443), with a
# certificate from a local CA under .local/idp/ and one demo account; its client's redirect
# address is the app's callback address (port KESTRELVANE_CALLBACK_PORT, default 8420).
#   prepare        make the certificates and the demo password once; print the app's settings
#                  (SSL_CERT_FILE: the local CA, or .local/idp/trust.pem when SSL_CERT_FILE is
#                  already set: that file's certificates followed by the local CA)
#   start PID      stop a provider this checkout left running, start a new one in the
#                  background and return once it listens; it stops when process PID ends
#   stop           stop the running provider
# The demo password is generated once into .local/idp/secrets.env and reaches the provider
# through a file, never a command line. The provider's test routes stay off.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
readonly ROOT
readonly DIR="$ROOT/.local/idp"
readonly IDP_PORT="${KV_IDP_PORT:-8443}"
readonly LOGIN="${KV_IDP_LOGIN:-demo@kestrelvane.local}"
readonly NS="https://kestrelvane.test"

# The CA file the app trusts: the local CA, beside the one SSL_CERT_FILE already names.
trust_file() {
  local given="${SSL_CERT_FILE:-}"
  if [[ -z "$given" || "$given" == "$DIR/ca.pem" ]]; then
    echo "$DIR/ca.pem"
    return
  fi
  # A bundle made by an earlier run already holds both.
  if [[ "$given" == "$DIR/trust.pem" && -s "$given" ]]; then
    echo "$given"
    return
  fi
  [[ -r "$given" ]] || { echo "idp-local: SSL_CERT_FILE names $given, which cannot be read" >&2; return 1; }
  { cat "$given"; echo; cat "$DIR/ca.pem"; } >"$DIR/trust.pem.new"
  mv "$DIR/trust.pem.new" "$DIR/trust.pem"
  echo "$DIR/trust.pem"
}

cmd_prepare() {
  mkdir -p "$DIR"
  chmod 0700 "$DIR"
  if [[ ! -s "$DIR/server.pem" ]]; then
    local ssl=(openssl)
    printf '%s\n' 'subjectAltName=IP:127.0.0.1,DNS:localhost' 'basicConstraints=CA:FALSE' \
      'keyUsage=digitalSignature,keyEncipherment' 'extendedKeyUsage=serverAuth' >"$DIR/ext.cnf"
    "${ssl[@]}" req -x509 -newkey rsa:2048 -nodes -keyout "$DIR/ca.key" -out "$DIR/ca.pem" -days 825 \
      -subj "/CN=Kestrelvane Local CA" 2>/dev/null
    "${ssl[@]}" req -newkey rsa:2048 -nodes -keyout "$DIR/server.key" -out "$DIR/server.csr" \
      -subj "/CN=127.0.0.1" 2>/dev/null
    "${ssl[@]}" x509 -req -in "$DIR/server.csr" -CA "$DIR/ca.pem" -CAkey "$DIR/ca.key" -CAcreateserial \
      -out "$DIR/server.pem" -days 825 -extfile "$DIR/ext.cnf" 2>/dev/null
  fi
  if [[ ! -s "$DIR/secrets.env" ]]; then
    (umask 077 && echo "KV_IDP_PASSWORD=$(openssl rand -hex 12)" >"$DIR/secrets.env")
  fi
  local trust
  trust="$(trust_file)"
  printf '%s\n' "AUTH0_DOMAIN=127.0.0.1:$IDP_PORT" "AUTH0_CLIENT_ID=kv-desktop" "CLAIMS_NAMESPACE=$NS" \
    "SSL_CERT_FILE=$trust"
}

# The pid of the provider this checkout started, when it still runs.
running_pid() {
  local pid
  [[ -s "$DIR/server.pid" ]] || return 1
  pid="$(cat "$DIR/server.pid")"
  [[ "$pid" =~ ^[0-9]+$ ]] && [[ -r "/proc/$pid/cmdline" ]] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF "$ROOT/tests/support/oidc/server.mjs" || return 1
  echo "$pid"
}

cmd_stop() {
  local pid
  pid="$(running_pid)" || { rm -f "$DIR/server.pid"; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  rm -f "$DIR/server.pid"
}

cmd_start() {
  local watch="${1:-}"
  [[ "$watch" =~ ^[0-9]+$ ]] || { echo "usage: $0 start PID" >&2; exit 2; }
  # shellcheck disable=SC1091
  source "$DIR/secrets.env"
  cmd_stop
  (umask 077 && printf '[{"login":"%s","password":"%s","sub":"local|demo","claims":{"email":"%s","email_verified":true,"given_name":"Demo","family_name":"User","%s/roles":["admin"],"%s/metadata":{}}}]\n' \
    "$LOGIN" "$KV_IDP_PASSWORD" "$LOGIN" "$NS" "$NS" >"$DIR/accounts.json")
  local log="$DIR/server.log"
  : >"$log"
  # The watcher is the provider's parent: the provider leaves when it does, and it leaves
  # when process $watch has ended.
  (
    trap '' INT HUP
    PORT="$IDP_PORT" CALLBACK_PORT="${KESTRELVANE_CALLBACK_PORT:-8420}" TLS_CERT="$DIR/server.pem" TLS_KEY="$DIR/server.key" CLIENT_ID=kv-desktop \
      CLAIMS_NAMESPACE="$NS" ACCESS_TOKEN_TTL=3600 ACCOUNTS_FILE="$DIR/accounts.json" \
      node "$ROOT/tests/support/oidc/server.mjs" >"$log" 2>&1 &
    node_pid=$!
    echo "$node_pid" >"$DIR/server.pid"
    while kill -0 "$watch" 2>/dev/null && kill -0 "$node_pid" 2>/dev/null; do sleep 0.5; done
    kill -TERM "$node_pid" 2>/dev/null
    wait "$node_pid" 2>/dev/null
    [[ "$(cat "$DIR/server.pid" 2>/dev/null)" == "$node_pid" ]] && rm -f "$DIR/server.pid"
  ) </dev/null >/dev/null 2>&1 &
  for _ in $(seq 1 600); do
    grep -q '^READY' "$log" && break
    [[ -s "$DIR/server.pid" ]] && ! kill -0 "$(cat "$DIR/server.pid")" 2>/dev/null && break
    sleep 0.1
  done
  if ! grep -q '^READY' "$log"; then
    echo "idp-local: the provider did not start: $(cat "$log")" >&2
    cmd_stop
    exit 1
  fi
  echo "idp-local: sign in as $LOGIN with the password in .local/idp/secrets.env (https://127.0.0.1:$IDP_PORT)" >&2
}

case "${1:-}" in
  prepare) cmd_prepare ;;
  start) cmd_start "${2:-}" ;;
  stop) cmd_stop ;;
  *)
    echo "usage: $0 prepare|start PID|stop" >&2
    exit 2
    ;;
esac
