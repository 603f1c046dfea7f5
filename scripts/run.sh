#!/usr/bin/env bash
# Installs what is missing, builds Harbrook and runs it. Arguments go to
# Harbrook unchanged; without a command it sets up the data directory on first
# use (asking for the administrator) and then serves the admin console:
#   scripts/run.sh                      data directory build/data
#   scripts/run.sh --data-dir ~/harbrook
#   scripts/run.sh demo                 the console on a simulated exchange
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"

"$root/scripts/install-deps.sh"
targets=(Harbrook)
# The demo runs the exchange simulator beside the console.
for arg in "$@"; do
  if [[ "$arg" == demo ]]; then targets+=(okx-simulator); fi
done
BUILD_DIR="$build" "$root/scripts/build.sh" "${targets[@]}"
exec "$build/Harbrook" "$@"
