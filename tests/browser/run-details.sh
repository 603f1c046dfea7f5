#!/usr/bin/env bash
# Real-browser test of the account details page: a throw-away data directory,
# the loopback exchange simulator seeded with forty days of trading, the admin
# console pointed at it, and headless chromium driving the page through
# playwright-core (the test saves the simulator's demo credentials through the
# console first). Screenshots go to $HARBROOK_SCREENSHOTS (default: a
# temporary directory, printed).
#
#   HARBROOK_BINARY     the executable (default: build/Harbrook in the source tree)
#   HARBROOK_BUILD_DIR  where tools/okx-simulator is (default: build)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${HARBROOK_BUILD_DIR:-$root/build}"
binary="${HARBROOK_BINARY:-$build/Harbrook}"
simulator="$build/tools/okx-simulator"
for program in "$binary" "$simulator"; do
  if [ ! -x "$program" ]; then
    echo "details browser test: no executable at $program; build it first" >&2
    exit 1
  fi
done
if [ ! -x /usr/bin/chromium ]; then
  echo "details browser test: chromium is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

cd "$here"
if [ ! -f node_modules/playwright-core/package.json ]; then
  npm ci --no-audit --no-fund >/dev/null 2>&1 || npm install --no-audit --no-fund >/dev/null
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})"
}
wait_for_port() {  # port pid name
  for _ in $(seq 1 150); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    if ! kill -0 "$2" 2>/dev/null; then
      echo "details browser test: $3 did not start" >&2
      cat "$work/$3.log" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "details browser test: $3 did not open its port" >&2
  exit 1
}
control() {  # operation json
  curl -sf -X POST -H 'Content-Type: application/json' --data "$2" "http://127.0.0.1:$sim_port/__control/$1" >/dev/null
}

sim_port="$(free_port)"
"$simulator" --port "$sim_port" >"$work/simulator.log" 2>&1 &
pids+=($!)
wait_for_port "$sim_port" "${pids[-1]}" simulator
control seed_history '{"account": "demo", "days": 40}'
control set_position '{"account": "demo", "instId": "BTC-USDT-SWAP", "posSide": "long", "pos": 3, "avgPx": 59000}'
control set_position '{"account": "demo", "instId": "ETH-USDT-SWAP", "posSide": "short", "pos": 20, "avgPx": 3050}'
control set_funding_balance '{"account": "demo", "ccy": "USDT", "amount": 2500}'

password="pw-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
printf 'admin\n%s\n%s\n' "$password" "$password" | "$binary" setup --data-dir "$work/data" >/dev/null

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

port="$(free_port)"
env -u WEB_HOST -u WEB_PORT -u COOKIE_SECURE -u ORVO_ACCOUNT_ROOT -u ORVO_STATE_FILE \
  HARBROOK_OKX_BASE_URL="http://127.0.0.1:$sim_port" HARBROOK_ANALYSIS_URL="http://127.0.0.1:1" \
  "$binary" serve --data-dir "$work/data" --host 127.0.0.1 --port "$port" --no-browser >"$work/console.log" 2>&1 &
pids+=($!)
wait_for_port "$port" "${pids[-1]}" console

shots="${HARBROOK_SCREENSHOTS:-$(mktemp -d)}"
echo "details browser test: screenshots in $shots"
HARBROOK_URL="http://127.0.0.1:$port" HARBROOK_USER=admin HARBROOK_PASSWORD="$password" \
  HARBROOK_SIMULATOR="http://127.0.0.1:$sim_port" HARBROOK_SCREENSHOTS="$shots" node details.test.mjs
