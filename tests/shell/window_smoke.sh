#!/usr/bin/env bash
# Smoke test of the real desktop window under Xvfb: it opens, loads the host's page and
# closes cleanly on SIGTERM; a SIGTERM while a restart closes ends the process too.
set -u
bin=${1:?usage: window_smoke.sh path/to/kestrelvane-browser}
command -v xvfb-run >/dev/null || { echo "xvfb-run is not installed"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A port the kernel found free, not a guess.
port=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
# With the browser tests' databases the gate opens and the window shows the sign-in screen.
export XDG_DATA_HOME="$work/data" KESTRELVANE_PORT=$port
export APP_DATABASE_URL="${KV_E2E_APP_DATABASE_URL:-}" LEADS_DATABASE_URL="${KV_E2E_LEADS_DATABASE_URL:-}"
shot="$(dirname "$bin")/window-smoke.png"
xvfb-run -a -s "-screen 0 1600x1000x24" bash -c '
  "$1" >"$2" 2>&1 &
  app=$!
  echo "$app" >"$4"
  for _ in $(seq 1 120); do grep -qs "page loaded" "$2" && break; sleep 0.5; done
  sleep 3
  # A picture of the window for people to look at, when ImageMagick is installed.
  if command -v import >/dev/null; then import -window root "$3" 2>/dev/null || true; fi
  wait "$app"' _ "$bin" "$work/out" "$shot" "$work/app.pid" &
runner=$!
for _ in $(seq 1 120); do
  grep -q "\[window\] page loaded: http://127.0.0.1:$port/" "$work/out" && break
  sleep 0.5
done
if ! grep -q "\[window\] page loaded: http://127.0.0.1:$port/" "$work/out"; then
  echo "the window did not load the page:"; cat "$work/out"; kill "$runner" 2>/dev/null; exit 1
fi
if grep -q "token=" "$work/out"; then echo "the launch token was printed"; cat "$work/out"; exit 1; fi
sleep 4  # let the picture be taken
# Only this test's process: other tests run the same binary at the same time.
kill -TERM "$(cat "$work/app.pid")"
for _ in $(seq 1 40); do kill -0 "$runner" 2>/dev/null || break; sleep 0.25; done
if kill -0 "$runner" 2>/dev/null; then echo "the window did not close on SIGTERM"; kill -9 "$runner"; exit 1; fi

# "Restart Now" and SIGTERM at once: the same process ends with status 0 and no new window opens.
token=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
KESTRELVANE_HOST_TOKEN=$token xvfb-run -a -s "-screen 0 1600x1000x24" bash -c '
  "$1" >"$2" 2>&1 &
  app=$!
  echo "$app" >"$3"
  wait "$app"
  echo $? >"$4"' _ "$bin" "$work/restart.out" "$work/restart.pid" "$work/restart.status" &
runner=$!
loads() { cat "$work/restart.out" 2>/dev/null | grep -c "\[window\] page loaded: http://127.0.0.1:$port/"; }
for _ in $(seq 1 120); do (($(loads) >= 1)) && break; sleep 0.5; done
if (($(loads) < 1)); then echo "the window did not load the page:"; cat "$work/restart.out"; kill "$runner"; exit 1; fi
answer=""
for _ in $(seq 1 40); do
  answer=$(curl -s -m 10 -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' -d '{}' \
    "http://127.0.0.1:$port/ipc/plugin:process%7Crestart")
  [[ "$answer" != '"The application is still starting"' ]] && break
  sleep 0.25
done
kill -TERM "$(cat "$work/restart.pid")"
if [[ "$answer" != null ]]; then echo "the restart answered: $answer"; kill "$runner"; exit 1; fi
for _ in $(seq 1 60); do [[ -s "$work/restart.status" ]] && break; sleep 0.25; done
if [[ ! -s "$work/restart.status" ]]; then
  echo "the process still runs 15 s after a SIGTERM during its restart:"; cat "$work/restart.out"
  kill -9 "$(cat "$work/restart.pid")"; wait "$runner"; exit 1
fi
if [[ "$(cat "$work/restart.status")" != 0 || $(loads) != 1 ]]; then
  echo "after a SIGTERM during the restart: status $(cat "$work/restart.status"), $(loads) page loads:"
  cat "$work/restart.out"; exit 1
fi
echo "window smoke test: 2 passed, 0 failed"
