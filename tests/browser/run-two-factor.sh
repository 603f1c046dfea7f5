#!/usr/bin/env bash
# Real-browser test of two-step verification: a throw-away data directory, the
# admin console and the operator console over it, and headless chromium
# enrolling the administrator on the settings page and logging in to both
# consoles with a code and with recovery codes. Settings: see harness.sh.
set -euo pipefail

label="two-factor browser test"
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"

setup_admin
start_simulator
start_console

ops_port="$(free_port)"
env -u WEB_HOST -u WEB_PORT -u COOKIE_SECURE -u ORVO_ACCOUNT_ROOT -u ORVO_STATE_FILE \
  "$binary" operations --data-dir "$work/data" --host 127.0.0.1 --port "$ops_port" --no-browser >"$work/operations.log" 2>&1 &
pids+=($!)
wait_for_port "$ops_port" "${pids[-1]}" operations

HARBROOK_URL="http://127.0.0.1:$port" HARBROOK_OPS_URL="http://127.0.0.1:$ops_port" HARBROOK_USER=admin \
  HARBROOK_PASSWORD="$password" HARBROOK_SCREENSHOTS="$screenshots" node two-factor.test.mjs
