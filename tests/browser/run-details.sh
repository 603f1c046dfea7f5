#!/usr/bin/env bash
# Real-browser test of the account details page: a throw-away data directory,
# the loopback exchange simulator seeded with forty days of trading, the admin
# console pointed at it, and headless chromium driving the page through
# playwright-core (the test saves the simulator's demo credentials through the
# console first). Settings: see harness.sh.
set -euo pipefail

label="details browser test"
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"

start_simulator
simulator_control seed_history '{"account": "demo", "days": 40}'
simulator_control set_position '{"account": "demo", "instId": "BTC-USDT-SWAP", "posSide": "long", "pos": 3, "avgPx": 59000}'
simulator_control set_position '{"account": "demo", "instId": "ETH-USDT-SWAP", "posSide": "short", "pos": 20, "avgPx": 3050}'
simulator_control set_funding_balance '{"account": "demo", "ccy": "USDT", "amount": 2500}'

setup_admin

# A month of hourly equity and exposure samples, as an earlier console would
# have kept them, in the history database of the demo credentials' scope.
fingerprint="$(printf '%s' '["sim-demo-key", "sim-demo-secret", "sim-demo-pass"]' | sha256sum | cut -d' ' -f1)"
location="$work/data/runtime/monitor/demo/$fingerprint"
mkdir -p "$location"
chmod 700 "$location"
now="$(date +%s)"
sqlite3 "$location/history.sqlite3" "
  CREATE TABLE IF NOT EXISTS samples(at INTEGER PRIMARY KEY,equity REAL,long_value REAL,short_value REAL);
  WITH RECURSIVE hour(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM hour WHERE n < 720)
  INSERT INTO samples
  SELECT ($now / 300) * 300 - n * 3600,
         100000 + abs((n % 120) - 60) * 18.0 - n * 1.5,
         1500 + abs((n % 48) - 24) * 45.0,
         1200 + abs(((n + 13) % 40) - 20) * 50.0
  FROM hour;"

start_console

HARBROOK_URL="http://127.0.0.1:$port" HARBROOK_USER=admin HARBROOK_PASSWORD="$password" \
  HARBROOK_SIMULATOR="$simulator_url" HARBROOK_SCREENSHOTS="$screenshots" node details.test.mjs
