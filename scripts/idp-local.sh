#!/usr/bin/env bash
# A local OpenID provider for running the app without a real identity service: the test
# provider of tests/support/oidc on https://127.0.0.1:$KV_IDP_PORT (default 8443), with a
# certificate from a local CA under .local/idp/ and one demo account.
#   prepare   make the certificates and the demo password once; print the app's settings
#   serve     run the provider in the foreground (its parent's exit stops it) and add the
#             demo account once it listens
# The demo password is generated once into .local/idp/secrets.env; nothing is built in.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
readonly ROOT
readonly DIR="$ROOT/.local/idp"
readonly IDP_PORT="${KV_IDP_PORT:-8443}"
readonly LOGIN="${KV_IDP_LOGIN:-demo@kestrelvane.local}"
readonly NS="https://kestrelvane.test"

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
  printf '%s\n' "AUTH0_DOMAIN=127.0.0.1:$IDP_PORT" "AUTH0_CLIENT_ID=kv-desktop" "CLAIMS_NAMESPACE=$NS" \
    "SSL_CERT_FILE=$DIR/ca.pem"
}

cmd_serve() {
  # shellcheck disable=SC1091
  source "$DIR/secrets.env"
  local log="$DIR/server.log" parent=$PPID
  PORT="$IDP_PORT" TLS_CERT="$DIR/server.pem" TLS_KEY="$DIR/server.key" CLIENT_ID=kv-desktop CLAIMS_NAMESPACE="$NS" \
    ACCESS_TOKEN_TTL=3600 node "$ROOT/tests/support/oidc/server.mjs" >"$log" 2>&1 &
  IDP_PID=$!
  trap 'kill "$IDP_PID" 2>/dev/null' EXIT TERM INT
  for _ in $(seq 1 100); do grep -q '^READY' "$log" && break; sleep 0.1; done
  if ! grep -q '^READY' "$log"; then
    echo "idp-local: the provider did not start:" >&2
    cat "$log" >&2
    exit 1
  fi
  local body
  body=$(printf '{"login":"%s","password":"%s","sub":"local|demo","claims":{"email":"%s","email_verified":true,"given_name":"Demo","family_name":"User","%s/roles":["admin"],"%s/metadata":{}}}' \
    "$LOGIN" "$KV_IDP_PASSWORD" "$LOGIN" "$NS" "$NS")
  curl -fsS --cacert "$DIR/ca.pem" -H 'Content-Type: application/json' -d "$body" \
    "https://127.0.0.1:$IDP_PORT/test/accounts" >/dev/null
  echo "idp-local: sign in as $LOGIN with the password in .local/idp/secrets.env (https://127.0.0.1:$IDP_PORT)" >&2
  # Ends with whoever started it (run.sh becomes the app, so the app's exit stops it).
  while kill -0 "$parent" 2>/dev/null && kill -0 "$IDP_PID" 2>/dev/null; do sleep 1; done
}

case "${1:-}" in
  prepare) cmd_prepare ;;
  serve) cmd_serve ;;
  *)
    echo "usage: $0 prepare|serve" >&2
    exit 2
    ;;
esac
