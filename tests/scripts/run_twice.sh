#!/usr/bin/env bash
# scripts/run.sh twice in a row, as a newcomer runs it, with SSL_CERT_FILE already set: in a
# scratch copy of the scripts (its own PostgreSQL cluster and stand-in provider under its
# .local/, no build step: the executable given is used), each run signs in through the
# stand-in provider in headless Chromium and sees leads in the explorer's default view. Also
# checked: the provider's test routes answer 404, the demo password is on no command line, the
# provider stops when the app ends, and no run prints a stack trace or a server notice. Every process
# started here is stopped. Usage: run_twice.sh path/to/kestrelvane-browser
set -uo pipefail
bin="$(readlink -f "${1:?usage: run_twice.sh path/to/kestrelvane-browser}")"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
for tool in node openssl curl psql; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 1; }
done
[[ -x /usr/lib/postgresql/15/bin/initdb ]] || { echo "run.sh check skipped: PostgreSQL 15 is not installed"; exit 77; }
[[ -d "$root/tests/support/oidc/node_modules" && -d "$root/ui/node_modules/playwright-core" ]] ||
  { echo "run.sh check skipped: run scripts/setup.sh first (npm ci)"; exit 77; }

work="$(mktemp -d /tmp/kv-run-twice-XXXXXX)"
chmod 0755 "$work"  # the cluster's server user must reach it
repo="$work/repo"
app_pid=""
free_port() { node "$root/tests/support/free_port.mjs"; }
stop_app() {
  [[ -n "$app_pid" ]] || return 0
  kill -TERM "$app_pid" 2>/dev/null
  for _ in $(seq 1 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$app_pid" 2>/dev/null
  wait "$app_pid" 2>/dev/null
  app_pid=""
}
cleanup() {
  stop_app
  (cd "$repo" && bash scripts/idp-local.sh stop) >/dev/null 2>&1
  local home
  home="$(readlink -f "$repo/.local/pg/cluster" 2>/dev/null)"
  (cd "$repo" && KV_PG_PORT="$pg_port" bash scripts/pg-local.sh stop) >/dev/null 2>&1
  [[ -n "$home" && "$home" == /var/lib/kestrelvane-dev/* ]] && rm -rf "$home"
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# The scripts of this checkout; set-up is done already, so it is a no-op here.
mkdir -p "$repo/tests/support" "$repo/build"
cp -r "$root/scripts" "$repo/scripts"
printf '#!/usr/bin/env bash\nexit 0\n' >"$repo/scripts/setup.sh"
ln -s "$root/tests/support/oidc" "$repo/tests/support/oidc"
ln -s "$bin" "$repo/build/kestrelvane-browser"

# A CA file of the developer's own, already named by SSL_CERT_FILE.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/own-ca.key" -out "$work/own-ca.pem" -days 1 \
  -subj "/CN=Someone Else's CA" >/dev/null 2>&1 || { echo "openssl failed"; exit 1; }
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' "$work/opened.txt" >"$work/browser.sh"
chmod 0700 "$work/browser.sh"
pg_port="$(free_port)"
export SSL_CERT_FILE="$work/own-ca.pem" BROWSER="$work/browser.sh" HOME="$work/home" XDG_DATA_HOME="$work/home/data" \
  XDG_CONFIG_HOME="$work/home/config" KV_PG_PORT="$pg_port" KV_IDP_PORT="$(free_port)" \
  KESTRELVANE_PORT="$(free_port)" KESTRELVANE_CALLBACK_PORT="$(free_port)" KV_CATALOGUE_LEADS=500
unset DISPLAY WAYLAND_DISPLAY AUTH0_DOMAIN APP_DATABASE_URL LEADS_DATABASE_URL MASTER_ENCRYPTION_KEY KESTRELVANE_HOST_TOKEN
mkdir -p "$HOME"

# run N: starts run.sh, waits for the serving line, signs in and checks the explorer.
run() {
  local n="$1" out="$work/run$1.log" url=""
  (cd "$repo" && exec bash scripts/run.sh) >"$out" 2>&1 &
  app_pid=$!
  for _ in $(seq 1 1200); do
    url="$(grep -oE 'is serving on http://127\.0\.0\.1:[0-9]+/\?token=[0-9A-Za-z_-]+' "$out" | head -n 1)"
    [[ -n "$url" ]] && break
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.25
  done
  url="${url#is serving on }"
  if [[ -z "$url" ]]; then
    fail "run $n: the app did not start"
    cat "$out"
    return
  fi
  if grep -nE 'EADDRINUSE|^[[:space:]]+at .+:[0-9]+:[0-9]+\)?$' "$out"; then fail "run $n printed a stack trace"; fi
  if grep -n 'NOTICE' "$out"; then fail "run $n printed server notices"; fi

  local password
  password="$(sed -n 's/^KV_IDP_PASSWORD=//p' "$repo/.local/idp/secrets.env")"
  [[ -n "$password" ]] || fail "run $n: no demo password in .local/idp/secrets.env"
  local f args
  for f in /proc/[0-9]*/cmdline; do
    args="$(tr '\0' ' ' 2>/dev/null <"$f")" || continue
    [[ -n "$password" && "$args" == *"$password"* ]] && fail "run $n: the demo password is on a command line: $args"
  done
  local idp="https://127.0.0.1:$KV_IDP_PORT" code
  for route in "GET /test/requests" "POST /test/accounts" "POST /test/token-fault" "POST /test/sign"; do
    code="$(curl -s -o /dev/null -w '%{http_code}' --cacert "$repo/.local/idp/ca.pem" -X "${route% *}" -d '{}' "$idp${route#* }")"
    [[ "$code" == 404 ]] || fail "run $n: $route answered $code, not 404"
  done

  if ! KV_DEMO_PASSWORD="$password" node "$root/tests/scripts/run_twice_signin.mjs" "$url" "$work/opened.txt" demo@kestrelvane.local; then
    fail "run $n: sign-in through the stand-in provider"
    echo "--- run $n output ---"; cat "$out"
    echo "--- provider log ---"; cat "$repo/.local/idp/server.log" 2>/dev/null
  fi

  # The provider leaves with the app.
  local provider_pid
  provider_pid="$(cat "$repo/.local/idp/server.pid" 2>/dev/null)"
  stop_app
  if [[ -n "$provider_pid" ]]; then
    for _ in $(seq 1 50); do kill -0 "$provider_pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$provider_pid" 2>/dev/null && fail "run $n: the provider still runs after the app ended"
  else
    fail "run $n: no provider pid recorded"
  fi
}

run 1
run 2
if ((failures)); then echo "$failures check(s) failed"; exit 1; fi
echo "run.sh twice: both runs signed in and listed leads"
