#!/usr/bin/env bash
# The start-up gate's Retry in the real desktop window under Xvfb. Started with the application
# database behind a relay that drops every connection, the back end reports the failure and the
# window loads its page once; with the relay forwarding again, Tab and Return pressed in the window
# (Retry, its only control) restart the process, which loads the page in a new window (a second
# load), reports ready, and whose page passes the gate to the sign-in screen: Tab and Return there
# open the sign-in window.
# What it covers is the window's road: keys reaching Retry, the restart replacing the window, and
# the new window reaching sign-in. The new window is a fresh page, so what a page shows between
# the restart and the new start (the old process answering no status, the gate waiting for the
# new start instead of settling on the old failure, where the focus goes) is not seen here. The
# restarting process's answer is tested in tests/app/startup_test.cpp, the page that stays
# across a restart in --serve by tests/e2e/gate.spec.mjs and in ui/src/app/BackendGate.test.tsx.
# Needs xvfb-run, node, curl, a C compiler with the X11 test extension (libxtst-dev) and
# KV_E2E_APP_DATABASE_URL / KV_E2E_LEADS_DATABASE_URL (else exit 77: skipped).
set -u
bin=${1:?usage: window_gate.sh path/to/kestrelvane-browser}
here=$(cd "$(dirname "$0")" && pwd)
for tool in xvfb-run node curl cc; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 1; }
done
if [[ -z "${KV_E2E_APP_DATABASE_URL:-}" || -z "${KV_E2E_LEADS_DATABASE_URL:-}" ]]; then
  echo "window gate test skipped: set KV_E2E_APP_DATABASE_URL and KV_E2E_LEADS_DATABASE_URL"
  exit 77
fi
work=$(mktemp -d)
relay_pid="" runner=""
cleanup() {
  [[ -f "$work/app.pid" ]] && kill -TERM "$(cat "$work/app.pid")" 2>/dev/null
  [[ -n "$runner" ]] && { sleep 1; kill "$runner" 2>/dev/null; }
  [[ -n "$relay_pid" ]] && kill "$relay_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cc "$here/press_keys.c" -o "$work/press_keys" -lX11 -lXtst || { echo "cannot build press_keys (libxtst-dev?)"; exit 1; }

free_port() { node "$here/../support/free_port.mjs"; }
# The relay drops connections until SIGUSR1, then forwards them to the database server.
read -r db_host db_port < <(node -e 'const u=new URL(process.argv[1]);console.log(u.hostname, u.port||5432)' "$KV_E2E_APP_DATABASE_URL")
node -e '
  const net = require("net");
  const [host, port] = process.argv.slice(1);
  let forward = false;
  process.on("SIGUSR1", () => (forward = true));
  const server = net.createServer((client) => {
    client.on("error", () => client.destroy());
    if (!forward) return client.destroy();
    const upstream = net.connect(Number(port), host);
    upstream.on("error", () => client.destroy());
    client.on("close", () => upstream.destroy());
    upstream.on("close", () => client.destroy());
    client.pipe(upstream);
    upstream.pipe(client);
  });
  server.listen(0, "127.0.0.1", () => console.log(server.address().port));
' "$db_host" "$db_port" >"$work/relay.port" &
relay_pid=$!
for _ in $(seq 1 40); do [[ -s "$work/relay.port" ]] && break; sleep 0.25; done
[[ -s "$work/relay.port" ]] || { echo "the relay did not start"; exit 1; }
app_url=$(node -e 'const u=new URL(process.argv[1]);u.hostname="127.0.0.1";u.port=process.argv[2];console.log(u.toString())' \
  "$KV_E2E_APP_DATABASE_URL" "$(cat "$work/relay.port")")

port=$(free_port)
token=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
mkdir -p "$work/home" "$work/run"
cat >"$work/run.sh" <<'EOF'
cd "$WORK/run"
"$BIN" >"$WORK/out" 2>&1 &
echo $! >"$WORK/app.pid"
# Retry is pressed once the outer script writes "retry"; the sign-in button from "signin" on,
# again every few seconds (the page may still be passing its gate) until "stop".
for _ in $(seq 1 480); do [[ -f "$WORK/retry" ]] && break; sleep 0.25; done
# Retry is pressed again every 5 s until the restarted process loads its window's page, since
# the page may not show its failure screen yet when the keys first come.
if [[ -f "$WORK/retry" ]]; then
  for _ in $(seq 1 24); do
    "$WORK/press_keys" "Kestrelvane Browser" Tab Return >>"$WORK/keys.log" 2>&1
    touch "$WORK/retry.pressed"
    for _ in $(seq 1 20); do
      (($(grep -c '\[window\] page loaded' "$WORK/out" 2>/dev/null) >= 2)) && break 2
      sleep 0.25
    done
  done
  for _ in $(seq 1 480); do [[ -f "$WORK/signin" ]] && break; sleep 0.25; done
  for _ in $(seq 1 10); do
    [[ -f "$WORK/signin" && ! -f "$WORK/stop" ]] || break
    "$WORK/press_keys" "Kestrelvane Browser" Tab Return >>"$WORK/keys.log" 2>&1
    sleep 3
  done
fi
wait
EOF
env WORK="$work" BIN="$bin" HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config" \
  KESTRELVANE_PORT="$port" KESTRELVANE_HOST_TOKEN="$token" APP_DATABASE_URL="$app_url" \
  LEADS_DATABASE_URL="$KV_E2E_LEADS_DATABASE_URL" AUTH0_DOMAIN="127.0.0.1:$(free_port)" AUTH0_CLIENT_ID=kv-desktop \
  GSETTINGS_BACKEND=memory xvfb-run -a -s "-screen 0 1600x1000x24" bash "$work/run.sh" &
runner=$!

failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
show_logs() { echo "--- application output ---"; cat "$work/out" 2>/dev/null; cat "$work/keys.log" 2>/dev/null; }
loads() { grep -c "\[window\] page loaded: http://127.0.0.1:$port/" "$work/out" 2>/dev/null; }
# status PATTERN SECONDS: waits until get_backend_status answers a body matching PATTERN.
status() {
  for _ in $(seq 1 $(($2 * 4))); do
    curl -s -m 10 -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' -d '{}' \
      "http://127.0.0.1:$port/ipc/get_backend_status" >"$work/status.json" 2>/dev/null
    grep -qE "$1" "$work/status.json" && return 0
    sleep 0.25
  done
  return 1
}
# wait_file FILE SECONDS
wait_file() { for _ in $(seq 1 $(($2 * 4))); do [[ -f "$1" ]] && return 0; sleep 0.25; done; return 1; }

status '"failed"' 90 || { echo "the start did not fail: $(cat "$work/status.json")"; show_logs; exit 1; }
for _ in $(seq 1 120); do (($(loads) >= 1)) && break; sleep 0.5; done
(($(loads) == 1)) || { echo "the window did not load the page"; show_logs; exit 1; }
kill -USR1 "$relay_pid"
touch "$work/retry"
wait_file "$work/retry.pressed" 60 || fail "Retry was not pressed"
for _ in $(seq 1 480); do (($(loads) >= 2)) && break; sleep 0.25; done
(($(loads) == 2)) || fail "the restarted process did not load its window's page (loads: $(loads))"
status '"ready"' 60 || fail "the restarted back end is not ready: $(cat "$work/status.json")"
touch "$work/signin"
for _ in $(seq 1 240); do grep -q '\[auth-window\] opened' "$work/out" && break; sleep 0.25; done
touch "$work/stop"
grep -q '\[auth-window\] opened' "$work/out" || fail "the page did not reach the sign-in screen after the restart"

kill -TERM "$(cat "$work/app.pid")" 2>/dev/null
for _ in $(seq 1 40); do kill -0 "$runner" 2>/dev/null || break; sleep 0.25; done
kill -0 "$runner" 2>/dev/null && fail "the application did not end on SIGTERM"
runner=""
if ((failures)); then
  show_logs
  echo "window gate test: $failures failed"
  exit 1
fi
echo "window gate test: 1 passed, 0 failed"
