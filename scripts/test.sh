#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the unit and
# process tests through ctest, then the browser tests when the tree has them.
# Exits non-zero when anything fails.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"

"$root/scripts/install-deps.sh"
BUILD_DIR="$build" "$root/scripts/build.sh"

ctest --test-dir "$build" --output-on-failure --no-tests=error -j2

if [[ -f "$root/tests/browser/run.sh" ]]; then
  HARBROOK_BINARY="$build/Harbrook" HARBROOK_BUILD_DIR="$build" bash "$root/tests/browser/run.sh"
fi
