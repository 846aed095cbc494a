#!/usr/bin/env bash
# The native file choosers of the real desktop window under Xvfb, driven by key presses: a save
# accepted with Enter returns the suggested path in the Documents folder, which write_file may
# then write (an unchosen path it refuses); Escape cancels (null); an open chooser returns the
# file whose path is typed in its location field. Needs xvfb-run and a C compiler with the X11
# test extension (libxtst-dev).
set -u
bin=${1:?usage: window_file_dialog.sh path/to/kestrelvane-browser}
here=$(cd "$(dirname "$0")" && pwd)
command -v xvfb-run >/dev/null || { echo "xvfb-run is not installed"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc "$here/press_keys.c" -o "$work/press_keys" -lX11 -lXtst || { echo "cannot build press_keys (libxtst-dev?)"; exit 1; }

# A port the kernel found free, not a guess.
port=$(node "$here/../support/free_port.mjs")
token=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
export HOME="$work/home" XDG_DATA_HOME="$work/data" KESTRELVANE_PORT=$port KESTRELVANE_HOST_TOKEN=$token
mkdir -p "$HOME/Documents"
echo "name,gender" >"$HOME/Documents/names.csv"
# The dialogs need no database: the host serves them whatever the start-up does.
export APP_DATABASE_URL="" LEADS_DATABASE_URL="" GSETTINGS_BACKEND=memory

xvfb-run -a -s "-screen 0 1600x1000x24" bash -c '
  bin=$1 work=$2 port=$3 token=$4
  keys=$work/press_keys
  "$bin" >"$work/out" 2>&1 &
  app=$!
  for _ in $(seq 1 120); do grep -qs "page loaded" "$work/out" && break; sleep 0.5; done
  ipc() { curl -s -m 60 -H "Authorization: Bearer $token" -H "Content-Type: application/json" -d "$2" "http://127.0.0.1:$port/ipc/$1"; }
  ipc "plugin:dialog%7Csave" "{\"options\":{\"title\":\"Save Claimed Leads Export\",\"defaultPath\":\"claimed.csv\",\"filters\":[{\"name\":\"CSV Files\",\"extensions\":[\"csv\"]}]}}" >"$work/save1" &
  s1=$!
  "$keys" "Save Claimed Leads Export" Return
  wait $s1
  ipc "plugin:fs%7Cwrite_file" "{\"path\":\"$HOME/Documents/claimed.csv\",\"data\":[104,105,10]}" >"$work/write1"
  ipc "plugin:fs%7Cwrite_file" "{\"path\":\"$HOME/Documents/other.csv\",\"data\":[104]}" >"$work/write2"
  ipc "plugin:dialog%7Csave" "{\"options\":{\"defaultPath\":\"letter.docx\"}}" >"$work/save2" &
  s2=$!
  "$keys" "Save File" Escape
  wait $s2
  ipc "plugin:dialog%7Copen" "{\"options\":{\"multiple\":false,\"directory\":false,\"filters\":[{\"name\":\"CSV\",\"extensions\":[\"csv\"]}]}}" >"$work/open" &
  o=$!
  # The whole path in the location field: nothing waits on the chooser finding the file.
  "$keys" "Open File" ctrl+l ctrl+a "text:$HOME/Documents/names.csv" Return
  wait $o
  kill -TERM $app
  wait $app' _ "$bin" "$work" "$port" "$token" &
runner=$!
for _ in $(seq 1 240); do kill -0 "$runner" 2>/dev/null || break; sleep 0.5; done
if kill -0 "$runner" 2>/dev/null; then echo "the window test did not finish:"; cat "$work/out"; kill "$runner"; exit 1; fi

failed=0
check() {  # name, file, expected text
  local got; got=$(cat "$2" 2>/dev/null)
  if [[ "$got" == "$3" ]]; then echo "ok - $1"; else echo "not ok - $1: got [$got], expected [$3]"; failed=$((failed + 1)); fi
}
check "save accepted with Enter" "$work/save1" "\"$HOME/Documents/claimed.csv\""
check "the chosen path is written" "$work/write1" "null"
check "the written bytes" "$HOME/Documents/claimed.csv" "hi"
check "an unchosen path is refused" "$work/write2" "\"The file $HOME/Documents/other.csv was not chosen in a save dialog\""
check "save cancelled with Escape" "$work/save2" "null"
check "open returns the typed file" "$work/open" "\"$HOME/Documents/names.csv\""
if ((failed)); then echo "window output:"; cat "$work/out"; exit 1; fi
echo "window file dialog test: 6 passed, 0 failed"
