#!/usr/bin/env bash
# Builds with tests, starts a temporary PostgreSQL cluster, runs the C++ tests (ctest), the
# front-end unit tests and the browser end-to-end tests, then removes the cluster.
# Exits non-zero when any part failed. Environment: BUILD_DIR (default build).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
BUILD_DIR="${BUILD_DIR:-build}"
export BUILD_DIR
readonly LIB="$ROOT/scripts/lib/pg-cluster.sh"

passed=0
failed=0
results=()
pg_home=""

summary() {
  local line
  for line in "${results[@]}"; do echo "  $line"; done
  echo "$passed passed, $failed failed"
}

record() {
  local name="$1" rc="$2"
  if [[ "$rc" == 0 ]]; then
    passed=$((passed + 1))
    results+=("ok      $name")
  else
    failed=$((failed + 1))
    results+=("FAILED  $name (exit $rc)")
  fi
}

cleanup() {
  if [[ -n "$pg_home" ]]; then
    bash "$LIB" temp-down "$pg_home" || true
    pg_home=""
  fi
}
trap cleanup EXIT
trap 'echo "test: interrupted" >&2; exit 130' INT
trap 'exit 143' TERM

has_npm_script() {
  [[ -f ui/package.json ]] &&
    node -e 'const s = require(process.argv[1]).scripts || {}; process.exit(s[process.argv[2]] ? 0 : 1)' \
      "$ROOT/ui/package.json" "$1"
}

# Runs one part, recording its result; the run goes on after a failure.
part() {
  local name="$1" rc=0
  shift
  echo "==> $name" >&2
  "$@" || rc=$?
  record "$name" "$rc"
}

rc=0
# A CI run builds from cold: line tables are debug information enough there.
if [[ -n "${CI:-}" ]]; then export KV_LINE_TABLES_ONLY="${KV_LINE_TABLES_ONLY:-ON}"; fi
bash scripts/setup.sh --tests || rc=$?
record "build" "$rc"
if [[ $rc != 0 ]]; then
  summary
  exit 1
fi

echo "==> starting a temporary PostgreSQL cluster" >&2
if ! pg_home="$(bash "$LIB" temp-up --owner-pid $$)" ||
  ! bash "$LIB" provision "$pg_home" "$pg_home/e2e-secrets.env" kv_e2e; then
  record "PostgreSQL cluster" 1
  summary
  exit 1
fi
while IFS='=' read -r key value; do
  if [[ "$key" =~ ^KV_TEST_PG_[A-Z]+$ ]]; then export "$key=$value"; fi
done <"$pg_home/test.env"

# The browser tests' databases are shaped like the real ones: owner roles and a read-only leads role.
while IFS='=' read -r key value; do
  case "$key" in
    APP_DATABASE_URL) export KV_E2E_APP_DATABASE_URL="$value" ;;
    LEADS_DATABASE_URL) export KV_E2E_LEADS_DATABASE_URL="$value" ;;
    LEADS_OWNER_DATABASE_URL) export KV_E2E_LEADS_OWNER_DATABASE_URL="$value" ;;
  esac
done < <(bash "$LIB" urls "$pg_home" "$pg_home/e2e-secrets.env" kv_e2e)

run_ctest() {
  # Most entries wait on child processes, peers and timers more than they compute: at least four
  # run at once on a small machine (tests/CMakeLists.txt counts more slots for the heavy ones).
  local jobs
  jobs="$(nproc)"
  ((jobs >= 4)) || jobs=4
  local cmd=(ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$jobs")
  # Window tests need a display; give them a virtual one when there is none.
  if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]] && command -v xvfb-run >/dev/null; then
    cmd=(xvfb-run -a -s "-screen 0 1280x800x24" "${cmd[@]}")
  fi
  "${cmd[@]}"
}
part "C++ tests (ctest)" run_ctest

if has_npm_script test; then
  part "front-end unit tests" npm --prefix ui test
fi
if has_npm_script e2e; then
  part "browser end-to-end tests" env KV_BINARY="$ROOT/$BUILD_DIR/kestrelvane-browser" npm --prefix ui run e2e
fi

cleanup
summary
((failed == 0))
