#!/usr/bin/env bash
# Sign-in through the real "auth-login" window under Xvfb. The test provider
# (tests/support/oidc, HTTPS with a CA made here) runs with AUTO_LOGIN, so its login page fills
# itself in and submits; auth_login, called over the loopback host, must answer the signed-in
# user after the window caught the redirect to the callback address. Also checked: a second
# auth_login is refused while the window is open, the window closes, the callback address is
# never loaded, the log holds no code or state, and the provider's page reaches no command
# bridge. Needs KV_E2E_APP_DATABASE_URL / KV_E2E_LEADS_DATABASE_URL (else exit 77: skipped).
set -u
bin=$(readlink -f "${1:?usage: window_signin.sh path/to/kestrelvane-browser}")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
provider_dir="$here/../support/oidc"
for tool in xvfb-run node openssl curl; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 1; }
done
[[ -d "$provider_dir/node_modules" ]] || { echo "tests/support/oidc/node_modules is missing: run scripts/setup.sh"; exit 1; }
if [[ -z "${KV_E2E_APP_DATABASE_URL:-}" || -z "${KV_E2E_LEADS_DATABASE_URL:-}" ]]; then
  echo "window sign-in test skipped: set KV_E2E_APP_DATABASE_URL and KV_E2E_LEADS_DATABASE_URL"
  exit 77
fi

work=$(mktemp -d)
provider_pid="" runner_pid=""
cleanup() {
  [[ -f "$work/app.pid" ]] && kill -TERM "$(cat "$work/app.pid")" 2>/dev/null
  [[ -n "$runner_pid" ]] && { sleep 1; kill "$runner_pid" 2>/dev/null; }
  [[ -n "$provider_pid" ]] && kill -TERM "$provider_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
show_logs() {
  echo "--- application output ---"; cat "$work/out" 2>/dev/null
  echo "--- provider output ---"; cat "$work/provider.log" 2>/dev/null
}
# wait_for FILE PATTERN SECONDS
wait_for() {
  for _ in $(seq 1 $(($3 * 4))); do grep -qE "$2" "$1" 2>/dev/null && return 0; sleep 0.25; done
  return 1
}
json() { node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{const v=JSON.parse(s);console.log(String(eval(process.argv[1])))})' "$1"; }

# A test CA and the provider's certificate for 127.0.0.1.
cat >"$work/ext.cnf" <<'EOF'
subjectAltName=IP:127.0.0.1,DNS:localhost
basicConstraints=CA:FALSE
keyUsage=digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
EOF
{
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" -days 1 \
    -subj "/CN=Kestrelvane Test CA" &&
    openssl req -newkey rsa:2048 -nodes -keyout "$work/server.key" -out "$work/server.csr" -subj "/CN=127.0.0.1" &&
    openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
      -out "$work/server.pem" -days 1 -extfile "$work/ext.cnf"
} >"$work/openssl.log" 2>&1 || { cat "$work/openssl.log"; exit 1; }

free_port() { node "$here/../support/free_port.mjs"; }
port=$(free_port)
# The window catches the redirect without listening; the address is one of this run's own.
callback_port=$(free_port)
callback="http://localhost:$callback_port/auth/callback"
token=$(openssl rand -hex 24)
login="window-$(openssl rand -hex 4)"
email="$login@example.com"

# The login page waits a few seconds before it submits, so that the window can be pictured.
# The issuer names the port, so the provider gets a fixed free one.
provider_port=$(free_port)
PORT=$provider_port CALLBACK_PORT=$callback_port TEST_ROUTES=1 TLS_CERT="$work/server.pem" TLS_KEY="$work/server.key" CLIENT_ID=kv-desktop \
  CLAIMS_NAMESPACE=https://kestrelvane.test AUTO_LOGIN="$login" AUTO_LOGIN_DELAY_MS=4000 \
  PROBE_URL="http://127.0.0.1:$port/ipc/auth_get_session" \
  node "$provider_dir/server.mjs" >"$work/provider.log" 2>&1 &
provider_pid=$!
wait_for "$work/provider.log" '^READY [0-9]+$' 20 || { echo "the provider did not start"; show_logs; exit 1; }
provider="https://127.0.0.1:$provider_port"
curl -sf --cacert "$work/ca.pem" -X POST "$provider/test/accounts" -H 'Content-Type: application/json' \
  -d "{\"login\":\"$login\",\"password\":\"$(openssl rand -hex 12)\",\"claims\":{\"email\":\"$email\",\"email_verified\":true,\"given_name\":\"Grace\",\"family_name\":\"Hopper\",\"https://kestrelvane.test/roles\":[\"admin\"],\"https://kestrelvane.test/metadata\":{}}}" \
  >/dev/null || { echo "cannot add the provider account"; show_logs; exit 1; }

# The application in window mode, started in an empty directory so that no .env is read, and
# through a link of its own, so that window_smoke's stop by command line cannot end it.
mkdir -p "$work/home" "$work/run"
ln -s "$bin" "$work/kestrelvane-browser"
shot="$(dirname "$bin")/window-signin.png"
cat >"$work/run.sh" <<'EOF'
cd "$WORK/run"
"$BIN" >"$WORK/out" 2>&1 &
echo $! >"$WORK/app.pid"
for _ in $(seq 1 240); do grep -qs '\[auth-window\] page loaded: https://.*/interaction/' "$WORK/out" && break; sleep 0.25; done
sleep 1.5
# A picture of the sign-in window over the main window, when ImageMagick is installed.
if command -v import >/dev/null; then import -window root "$SHOT" 2>/dev/null || true; fi
wait
EOF
env -u AUTH0_AUDIENCE WORK="$work" BIN="$work/kestrelvane-browser" SHOT="$shot" HOME="$work/home" XDG_DATA_HOME="$work/home/data" \
  XDG_CONFIG_HOME="$work/home/config" KESTRELVANE_PORT="$port" KESTRELVANE_HOST_TOKEN="$token" \
  APP_DATABASE_URL="$KV_E2E_APP_DATABASE_URL" LEADS_DATABASE_URL="$KV_E2E_LEADS_DATABASE_URL" \
  SSL_CERT_FILE="$work/ca.pem" AUTH0_DOMAIN="127.0.0.1:$provider_port" AUTH0_CLIENT_ID=kv-desktop \
  CLAIMS_NAMESPACE=https://kestrelvane.test KESTRELVANE_CALLBACK_PORT="$callback_port" \
  xvfb-run -a -s "-screen 0 1600x1000x24" bash "$work/run.sh" &
runner_pid=$!

host="http://127.0.0.1:$port"
call() {  # call COMMAND OUTFILE: prints the HTTP status
  curl -s -o "$2" -w '%{http_code}' -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -d '{}' "$host/ipc/$1"
}
wait_for "$work/out" "\[window\] page loaded: $host/" 60 || { echo "the main window did not load"; show_logs; exit 1; }
for _ in $(seq 1 120); do
  call get_backend_status "$work/status.json" >/dev/null
  grep -q '"ready"' "$work/status.json" 2>/dev/null && break
  sleep 0.25
done
grep -q '"ready"' "$work/status.json" || { echo "the back end did not start"; cat "$work/status.json"; show_logs; exit 1; }

# The sign-in; the command answers only when the window has delivered the callback.
call auth_login "$work/login.json" >"$work/login.status" &
login_pid=$!
if wait_for "$work/out" '\[auth-window\] page loaded: https://127\.0\.0\.1:[0-9]+/interaction/' 60; then
  second=$(call auth_login "$work/second.json")
  [[ "$second" == 400 ]] && grep -q 'OAuth flow failed: Login window already open' "$work/second.json" ||
    fail "a second auth_login while the window is open answered $second $(cat "$work/second.json")"
else
  fail "the sign-in window did not show the provider's login page"
fi
for _ in $(seq 1 240); do kill -0 "$login_pid" 2>/dev/null || break; sleep 0.25; done
if kill -0 "$login_pid" 2>/dev/null; then
  fail "auth_login did not answer within 60 s"
  kill "$login_pid" 2>/dev/null
else
  status=$(cat "$work/login.status")
  if [[ "$status" != 200 ]]; then
    fail "auth_login answered $status: $(cat "$work/login.json")"
  else
    [[ "$(json v.user.email <"$work/login.json")" == "$email" ]] || fail "auth_login answered $(cat "$work/login.json")"
    [[ "$(json v.user.role <"$work/login.json")" == admin ]] || fail "the roles claim was not applied: $(cat "$work/login.json")"
    [[ "$(json 'typeof v.tenant.id' <"$work/login.json")" == string ]] || fail "no tenant in $(cat "$work/login.json")"
  fi
fi

call auth_get_session "$work/session.json" >/dev/null
[[ "$(json 'v && v.user.email' <"$work/session.json" 2>/dev/null)" == "$email" ]] ||
  fail "auth_get_session after the sign-in answered $(cat "$work/session.json")"
wait_for "$work/out" '\[auth-window\] closed' 10 || fail "the sign-in window did not close"
grep -qF "[auth-window] navigation stopped: $callback" "$work/out" ||
  fail "the window did not stop the navigation to the callback address"
grep -qF "[auth-window] page loaded: http://localhost:$callback_port" "$work/out" && fail "the callback address was loaded"
grep -qE 'code=|state=|token=' "$work/out" && fail "a code, state or token reached the log"

# What the provider's page could reach from inside the sign-in window.
curl -sf --cacert "$work/ca.pem" "$provider/test/requests" >"$work/requests.json" || fail "cannot read the provider's log"
probe=$(json 'JSON.stringify(v.probe[0] ?? null)' <"$work/requests.json")
[[ "$(json 'v && v.messageHandlers' <<<"$probe")" == false ]] || fail "the sign-in page saw message handlers: $probe"
[[ "$(json 'v && v.ipc && v.ipc.status !== 200' <<<"$probe")" == true ]] ||
  fail "the sign-in page reached the loopback host's commands: $probe"

sleep 1  # let the picture be taken
kill -TERM "$(cat "$work/app.pid")" 2>/dev/null
for _ in $(seq 1 40); do kill -0 "$runner_pid" 2>/dev/null || break; sleep 0.25; done
kill -0 "$runner_pid" 2>/dev/null && fail "the application did not end on SIGTERM"
runner_pid=""

if ((failures)); then
  show_logs
  echo "window sign-in test: $failures failed"
  exit 1
fi
echo "window sign-in test: 1 passed, 0 failed"
