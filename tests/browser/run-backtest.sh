#!/usr/bin/env bash
# Real-browser test of the 回测 page: a throw-away data directory whose history
# cache is filled by `Harbrook history fetch` from the loopback simulator's
# past, the admin console on a free loopback port, and headless chromium
# through playwright-core running backtest.test.mjs. Settings: see harness.sh.
set -euo pipefail

label="backtest browser test"
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"

setup_admin
start_simulator
# Two days of BTC-USDT-SWAP history and one contract to backtest.
HARBROOK_OKX_BASE_URL="$simulator_url" "$binary" history fetch --symbol BTC-USDT-SWAP \
  --from 2024-03-01 --to 2024-03-03 --data-dir "$work/data" >"$work/history.log" 2>&1
cat >"$work/data/orvo.json" <<'JSON'
{"symbol_delay": 0.5, "symbols": {"BTC-USDT-SWAP": {
  "leverage": 10, "entrading": false, "dkcs": "long", "sz": 0.01, "cwsx": 0, "kdjgd": 1, "kdjgu": 999999,
  "zsd": 0, "zsk": 0, "zy": 0.003, "sjjg": 0, "jgjd": 1, "htxx": 1.1, "xs1": 0.001,
  "martingale": {"n": 3, "k": 3, "start": 1, "intervals": [0.0033, 0.0033, 0.01], "tp_ratio": 0.0033}}}}
JSON
start_console

export HARBROOK_URL="http://127.0.0.1:$port" HARBROOK_USER=admin HARBROOK_PASSWORD="$password"
HARBROOK_SCREENSHOTS="$screenshots" HARBROOK_DATA="$work/data" node backtest.test.mjs
