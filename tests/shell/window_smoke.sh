#!/usr/bin/env bash
# Smoke test of the real desktop window under Xvfb: it opens, loads the host's page and
# closes cleanly on SIGTERM; a SIGTERM while a restart closes ends the process too. After a
# run ends by SIGTERM, by SIGKILL and by a restart, no file of its data folder or of
# $XDG_CACHE_HOME holds the launch token (nor one that an earlier run left in the view's cache).
set -u
bin=${1:?usage: window_smoke.sh path/to/kestrelvane-browser}
command -v xvfb-run >/dev/null || { echo "xvfb-run is not installed"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A port the kernel found free, not a guess.
port=$(node "$(dirname "$0")/../support/free_port.mjs")
token=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
# With the browser tests' databases the gate opens and the window shows the sign-in screen.
export KESTRELVANE_PORT=$port KESTRELVANE_HOST_TOKEN=$token
export APP_DATABASE_URL="${KV_E2E_APP_DATABASE_URL:-}" LEADS_DATABASE_URL="${KV_E2E_LEADS_DATABASE_URL:-}"
# Each run has data and cache folders of its own: $work/{run}/data and $work/{run}/cache.
folders() { export XDG_DATA_HOME="$work/$1/data" XDG_CACHE_HOME="$work/$1/cache"; }
# WebKit writes its cache a few seconds after a load: a window stays this long after one, so
# that a cache on the disk would be there when the run ends.
settle=10

# True once no process started with the run's data folder (the window's helpers among them) is
# left, within 20 s: they could still write.
run_gone() {
  for _ in $(seq 1 80); do
    grep -qszxF "XDG_DATA_HOME=$work/$1/data" /proc/[0-9]*/environ || return 0
    sleep 0.25
  done
  return 1
}
# Fails, naming them, when files of the run's folders hold the token.
no_token_kept() {
  local run=$1 how=$2 kept
  kept=$(grep -rlF "$token" "$work/$run/data" "$work/$run/cache" 2>/dev/null)
  if [[ -n "$kept" ]]; then echo "after $how the token is kept in:"; echo "$kept"; return 1; fi
}
# Waits for the run's processes to end, then checks its folders.
ended_without_token() {
  if ! run_gone "$1"; then echo "the window's processes still run 20 s after $2"; return 1; fi
  no_token_kept "$1" "$2"
}
loads_in() { cat "$1" 2>/dev/null | grep -c "\[window\] page loaded: http://127.0.0.1:$port/"; }

# An earlier run's view kept the token link in its cache; this run's start removes it.
folders term
left="$XDG_DATA_HOME/com.kestrelvane.browser/webview/cache/WebKitCache/Version 17/Records/0/SubResources"
mkdir -p "$left" && echo "http://127.0.0.1:$port/?token=$token" >"$left/0"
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
sleep "$settle"  # and the picture is taken meanwhile
# Only this test's process: other tests run the same binary at the same time.
kill -TERM "$(cat "$work/app.pid")"
for _ in $(seq 1 40); do kill -0 "$runner" 2>/dev/null || break; sleep 0.25; done
if kill -0 "$runner" 2>/dev/null; then echo "the window did not close on SIGTERM"; kill -9 "$runner"; exit 1; fi
ended_without_token term "a SIGTERM" || exit 1

# Ends the run's process by SIGTERM and waits for it, within 15 s.
stop_run() {
  kill -TERM "$(cat "$work/$1.pid")"
  for _ in $(seq 1 60); do kill -0 "$2" 2>/dev/null || return 0; sleep 0.25; done
  echo "the window did not close on SIGTERM"; kill -9 "$(cat "$work/$1.pid")"; return 1
}
# Starts a window run in its own folders: its output in $work/{run}.out, its pid in
# $work/{run}.pid and its exit status in $work/{run}.status; $runner is the run's xvfb-run.
start_run() {
  folders "$1"
  xvfb-run -a -s "-screen 0 1600x1000x24" bash -c '
    "$1" >"$2" 2>&1 &
    app=$!
    echo "$app" >"$3"
    wait "$app"
    echo $? >"$4"' _ "$bin" "$work/$1.out" "$work/$1.pid" "$work/$1.status" &
  runner=$!
}
# Until the run's window has loaded the page `n` times, within 60 s.
await_loads() {
  for _ in $(seq 1 120); do (($(loads_in "$work/$1.out") >= $2)) && return 0; sleep 0.5; done
  echo "the window did not load the page ($2):"; cat "$work/$1.out"; return 1
}
# Asks the run's host to restart; the answer in $answer.
restart() {
  answer=""
  for _ in $(seq 1 40); do
    answer=$(curl -s -m 10 -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' -d '{}' \
      "http://127.0.0.1:$port/ipc/plugin:process%7Crestart")
    [[ "$answer" != '"The application is still starting"' ]] && break
    sleep 0.25
  done
}

# A restart, then SIGKILL: the new program loads the token link again in a new window. Once the
# first program has ended by the restart, and once the second has ended by SIGKILL (nothing on
# the way out could remove what was written), no file holds the token.
start_run restarted
await_loads restarted 1 || { kill "$runner"; exit 1; }
sleep "$settle"
restart
if [[ "$answer" != null ]]; then echo "the restart answered: $answer"; stop_run restarted "$runner"; exit 1; fi
await_loads restarted 2 || { stop_run restarted "$runner"; exit 1; }
sleep "$settle"
no_token_kept restarted "a restart" || { stop_run restarted "$runner"; exit 1; }
kill -KILL "$(cat "$work/restarted.pid")"
wait "$runner"
ended_without_token restarted "a restart and a SIGKILL" || exit 1

# "Restart Now" and SIGTERM at once: the same process ends with status 0 and no new window opens.
start_run restart
loads() { loads_in "$work/restart.out"; }
await_loads restart 1 || { kill "$runner"; exit 1; }
restart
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
ended_without_token restart "a SIGTERM during a restart" || exit 1
echo "window smoke test: 3 passed, 0 failed"
