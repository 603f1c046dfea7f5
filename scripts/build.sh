#!/usr/bin/env bash
# Configures the build directory (Ninja, RelWithDebInfo) and builds the given
# targets, or everything when none are given.
#   BUILD_DIR  build directory (default: build in the source tree)
#   JOBS       parallel build jobs (default: the number of processors)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
jobs="${JOBS:-$(nproc)}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if (($# > 0)); then
  cmake --build "$build" --parallel "$jobs" --target "$@"
else
  cmake --build "$build" --parallel "$jobs"
fi
