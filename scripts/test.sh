#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the unit and
# process tests through ctest, then the browser tests when the tree has them,
# then the Debian package's test (tests/package/run.sh, which installs the
# package for real when run as root on a machine without Harbrook installed;
# HARBROOK_PACKAGE_INSTALL=0 leaves that out), then the whole suite again in a
# sanitizer build (scripts/sanitize.sh) and a bounded fuzzing run
# (scripts/fuzz.sh). Exits non-zero when anything fails.
#
# The tests mostly wait on timers and child processes, so the next build runs
# beside them: the sanitizer build during the normal tests, the fuzzing build
# during the sanitizer tests. A build's output is shown when it fails.
#   SKIP_SANITIZERS=1  leaves out the sanitizer build and the fuzzing run
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"

logs="$(mktemp -d)"
background=""
cleanup() {
  # A build still running when a test failed is stopped with its children.
  if [[ -n "$background" ]]; then
    kill -- "-$background" 2>/dev/null || true
    wait "$background" 2>/dev/null || true
  fi
  rm -rf "$logs"
}
trap cleanup EXIT

# Starts a build in its own process group, so that cleanup can stop all of it.
start_build() {
  local log="$1"
  shift
  setsid "$@" >"$log" 2>&1 &
  background=$!
}

# Waits for the build started last; prints its output when it failed.
finish_build() {
  local log="$1" status=0
  wait "$background" || status=$?
  background=""
  if ((status != 0)); then
    cat "$log" >&2
    exit "$status"
  fi
}

"$root/scripts/install-deps.sh"
BUILD_DIR="$build" "$root/scripts/build.sh"

sanitizers=1
if [[ "${SKIP_SANITIZERS:-0}" == 1 ]]; then
  sanitizers=0
fi
if ((sanitizers)); then
  start_build "$logs/sanitize-build.log" "$root/scripts/sanitize.sh" --build-only
fi

ctest --test-dir "$build" --output-on-failure --no-tests=error -j2

for browser_test in "$root"/tests/browser/run*.sh; do
  if [[ -f "$browser_test" ]]; then
    HARBROOK_BINARY="$build/Harbrook" HARBROOK_BUILD_DIR="$build" bash "$browser_test"
  fi
done

HARBROOK_BUILD_DIR="$build" bash "$root/tests/package/run.sh"

if ((sanitizers)); then
  finish_build "$logs/sanitize-build.log"
  start_build "$logs/fuzz-build.log" "$root/scripts/fuzz.sh" --build-only
  "$root/scripts/sanitize.sh"
  finish_build "$logs/fuzz-build.log"
  "$root/scripts/fuzz.sh"
fi
