#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the unit and
# process tests through ctest, then the browser tests when the tree has them,
# then the whole suite again in a sanitizer build (scripts/sanitize.sh) and a
# bounded fuzzing run (scripts/fuzz.sh). Exits non-zero when anything fails.
#   SKIP_SANITIZERS=1  leaves out the sanitizer build and the fuzzing run
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"

"$root/scripts/install-deps.sh"
BUILD_DIR="$build" "$root/scripts/build.sh"

ctest --test-dir "$build" --output-on-failure --no-tests=error -j2

for browser_test in "$root"/tests/browser/run*.sh; do
  if [[ -f "$browser_test" ]]; then
    HARBROOK_BINARY="$build/Harbrook" HARBROOK_BUILD_DIR="$build" bash "$browser_test"
  fi
done

if [[ "${SKIP_SANITIZERS:-0}" != 1 ]]; then
  "$root/scripts/sanitize.sh"
  "$root/scripts/fuzz.sh"
fi
