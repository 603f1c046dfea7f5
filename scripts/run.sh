#!/usr/bin/env bash
# Installs what is missing, builds Harbrook and runs it. Arguments go to
# Harbrook unchanged; without a command it sets up the data directory on first
# use (asking for the administrator) and then serves the admin console:
#   scripts/run.sh                      data directory build/data
#   scripts/run.sh --data-dir ~/harbrook
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"

"$root/scripts/install-deps.sh"
BUILD_DIR="$build" "$root/scripts/build.sh" Harbrook
exec "$build/Harbrook" "$@"
