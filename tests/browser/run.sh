#!/usr/bin/env bash
# Real-browser test of the console: sets up a throw-away data directory with the
# built Harbrook binary, starts the loopback exchange simulator, serves the admin
# console on a free loopback port (its workers trade against the simulator) and
# drives it with Debian's headless chromium through playwright-core.
# Settings: see harness.sh.
set -euo pipefail

label="browser test"
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"

# A worker the flow started and did not get to stop: interrupt it by the
# process id its telemetry names (it stops like on a terminal's Ctrl-C).
on_exit_hooks() {
  local worker_pid
  worker_pid="$(running_worker "$work/data/runtime/telemetry.json")"
  if [ -n "$worker_pid" ]; then kill -INT "$worker_pid" 2>/dev/null || true; fi
}

setup_admin
start_simulator
start_console

export HARBROOK_URL="http://127.0.0.1:$port" HARBROOK_USER=admin HARBROOK_PASSWORD="$password"
node console.test.mjs
HARBROOK_SCREENSHOTS="$screenshots" HARBROOK_SIMULATOR_URL="$simulator_url" HARBROOK_DATA="$work/data" node flow.test.mjs
HARBROOK_SCREENSHOTS="$screenshots" HARBROOK_BINARY="$binary" HARBROOK_DATA="$work/data" node operations.test.mjs
HARBROOK_SCREENSHOTS="$screenshots" node alerts.test.mjs
HARBROOK_SCREENSHOTS="$screenshots" HARBROOK_SIMULATOR_URL="$simulator_url" node preflight.test.mjs
HARBROOK_SCREENSHOTS="$screenshots" node transfer.test.mjs
HARBROOK_SCREENSHOTS="$screenshots" HARBROOK_DATA="$work/data" node stop-request.test.mjs
