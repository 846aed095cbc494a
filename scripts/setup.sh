#!/usr/bin/env bash
# Installs what the build needs (only what is missing), builds the front end and the C++ tree.
# Safe to rerun.
#   --tests        also build the tests (KV_BUILD_TESTS=ON)
# Environment: BUILD_DIR (default build), CMAKE_BUILD_TYPE (default RelWithDebInfo),
#              KV_BUILD_BENCH (default OFF), KV_BUILD_WINDOW (default ON),
#              KV_LINE_TABLES_ONLY (debug information of line tables only; default OFF),
#              CMAKE_BUILD_PARALLEL_LEVEL (build jobs; default one per core).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

tests=OFF
for arg in "$@"; do
  case "$arg" in
    --tests) tests=ON ;;
    *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
  esac
done

BUILD_DIR="${BUILD_DIR:-build}"
say() { echo "setup: $*" >&2; }

PACKAGES=(
  build-essential cmake pkg-config ccache git lld
  libgtest-dev googletest libbenchmark-dev
  libcpp-httplib-dev nlohmann-json3-dev libfmt-dev libre2-dev libbrotli-dev brotli
  libwebkit2gtk-4.1-dev libgtk-3-dev libxtst-dev
  libpq-dev libcurl4-openssl-dev libssl-dev libsqlite3-dev
  libboost-dev libboost-system-dev libhowardhinnant-date-dev
  libxml2-dev
  postgresql-15 openssl xvfb xauth imagemagick chromium
  libsodium-dev minisign
  zint faketime
)

install_packages() {
  local missing=() pkg
  for pkg in "${PACKAGES[@]}"; do
    if [[ "$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null)" != "install ok installed" ]]; then
      missing+=("$pkg")
    fi
  done
  # Keep an existing Node.js/npm (e.g. a newer one than Debian's): only fill in what is absent.
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
  ((${#missing[@]})) || return 0

  say "installing ${missing[*]}"
  local sudo=()
  if [[ $EUID -ne 0 ]]; then
    command -v sudo >/dev/null 2>&1 || { say "not root and no sudo: install ${missing[*]}"; exit 1; }
    sudo=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# `npm ci` wipes node_modules, so run it only when the lock file changed since the last one.
# npm ci in a package folder, skipped while its lock file (and node) are unchanged.
npm_ci_once() {
  local dir="$1"
  [[ -f "$dir/package.json" ]] || return 0
  local stamp="$dir/node_modules/.kv-lock-stamp" want
  if [[ -f "$dir/package-lock.json" ]]; then
    want="$(cat "$dir/package-lock.json" <(node --version) | sha256sum | cut -d' ' -f1)"
    if [[ -d "$dir/node_modules" && -f "$stamp" && "$(cat "$stamp")" == "$want" ]]; then return 0; fi
    say "npm ci ($dir)"
    npm --prefix "$dir" ci --no-audit --no-fund --loglevel=error
    echo "$want" >"$stamp"
  elif [[ ! -d "$dir/node_modules" ]]; then
    say "$dir/package-lock.json missing; running npm install"
    npm --prefix "$dir" install --no-audit --no-fund --loglevel=error
  fi
}

# The package folders install side by side; any failure fails the set-up.
install_ui_deps() {
  local dirs=(ui tests/support/oidc tests/support/smtp tests/support/s3) pids=() i rc=0
  # ui: the front end; oidc: the identity provider the sign-in tests run against; smtp, s3: the
  # mail and store peers of the tests.
  for i in "${!dirs[@]}"; do
    npm_ci_once "${dirs[$i]}" &
    pids[i]=$!
  done
  for i in "${!dirs[@]}"; do
    wait "${pids[$i]}" || { say "npm ci (${dirs[$i]}) failed"; rc=1; }
  done
  return "$rc"
}

has_npm_script() {
  node -e 'const s = require(process.argv[1]).scripts || {}; process.exit(s[process.argv[2]] ? 0 : 1)' \
    "$ROOT/ui/package.json" "$1"
}

# Rebuilds the front end when anything under ui/ (outside node_modules) is newer than the last build.
build_ui() {
  [[ -f ui/package.json ]] || return 0
  has_npm_script build || return 0
  local stamp=ui/node_modules/.kv-build-stamp
  if [[ -f "$stamp" && -d dist ]] &&
    [[ -z "$(find ui -path ui/node_modules -prune -o -newer "$stamp" -type f -print -quit)" ]]; then
    return 0
  fi
  say "npm run build (ui)"
  npm --prefix ui run build --silent
  mkdir -p ui/node_modules
  touch "$stamp"
}

build_cpp() {
  say "building in $BUILD_DIR (tests $tests)"
  cmake -S . -B "$BUILD_DIR" \
    -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" \
    -DKV_BUILD_TESTS="$tests" \
    -DKV_BUILD_BENCH="${KV_BUILD_BENCH:-OFF}" \
    -DKV_BUILD_WINDOW="${KV_BUILD_WINDOW:-ON}" \
    -DKV_LINE_TABLES_ONLY="${KV_LINE_TABLES_ONLY:-OFF}" >/dev/null
  # CMAKE_BUILD_PARALLEL_LEVEL, when set, limits the jobs; else one per core.
  cmake --build "$BUILD_DIR" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
}

install_packages
install_ui_deps
build_ui
build_cpp
