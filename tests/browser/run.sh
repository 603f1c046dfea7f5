#!/usr/bin/env bash
# Real-browser test of the console: sets up a throw-away data directory with the
# built Harbrook binary, starts the loopback exchange simulator, serves the admin
# console on a free loopback port (its workers trade against the simulator) and
# drives it with Debian's headless chromium through playwright-core.
#
#   HARBROOK_BINARY      the executable (default: build/Harbrook in the source tree)
#   HARBROOK_BUILD_DIR   the build tree holding okx-simulator (default: build/)
#   HARBROOK_SCREENSHOTS where the flow's screenshots go (default: <build>/browser-screenshots)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${HARBROOK_BUILD_DIR:-$root/build}"
binary="${HARBROOK_BINARY:-$build/Harbrook}"
simulator="$build/tools/okx-simulator"
for program in "$binary" "$simulator"; do
  if [ ! -x "$program" ]; then
    echo "browser test: no program at $program; build Harbrook and okx-simulator first" >&2
    exit 1
  fi
done
screenshots="${HARBROOK_SCREENSHOTS:-$build/browser-screenshots}"

# Chromium, and a CJK font so that the Chinese texts render in screenshots.
missing=()
[ -x /usr/bin/chromium ] || missing+=(chromium)
dpkg-query -W -f='${Status}' fonts-noto-cjk 2>/dev/null | grep -q 'install ok installed' || missing+=(fonts-noto-cjk)
if ((${#missing[@]})); then
  echo "browser test: installing ${missing[*]}" >&2
  sudo=()
  [ "$(id -u)" = 0 ] || sudo=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
fi

cd "$here"
if [ ! -f node_modules/playwright-core/package.json ]; then
  npm ci --no-audit --no-fund >/dev/null 2>&1 || npm install --no-audit --no-fund >/dev/null
fi

work="$(mktemp -d)"
server_pid=""
simulator_pid=""
cleanup() {
  local status=$?
  # A failed run keeps the console's and the engine's logs beside the screenshots.
  if [ "$status" != 0 ] && [ -d "$work" ]; then
    mkdir -p "$screenshots/failed-logs"
    (cd "$work" && find . -name '*.log' -exec cp --parents {} "$screenshots/failed-logs/" \;) 2>/dev/null || true
    echo "browser test: logs of the failed run in $screenshots/failed-logs" >&2
  fi
  # A worker the flow started and did not get to stop: interrupt it by the
  # process id its telemetry names (it stops like on a terminal's Ctrl-C).
  if [ -f "$work/data/runtime/telemetry.json" ]; then
    worker_pid="$(node -e "try{const t=JSON.parse(require('fs').readFileSync(process.argv[1]));if(t.phase==='running'||t.phase==='starting')console.log(t.pid)}catch(e){}" "$work/data/runtime/telemetry.json")"
    if [ -n "$worker_pid" ]; then kill -INT "$worker_pid" 2>/dev/null || true; fi
  fi
  for pid in "$server_pid" "$simulator_pid"; do
    if [ -n "$pid" ]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

# A password for this run only; it never leaves the process environment.
password="pw-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
printf 'admin\n%s\n%s\n' "$password" "$password" | "$binary" setup --data-dir "$work/data" >/dev/null

# The exchange simulator on an ephemeral port; it prints its address once it listens.
mkfifo "$work/simulator.out"
"$simulator" --port 0 >"$work/simulator.out" 2>"$work/simulator.err" &
simulator_pid=$!
read -r -t 30 simulator_line <"$work/simulator.out" || true
simulator_url="${simulator_line##* }"
case "$simulator_url" in
  http://127.0.0.1:*) ;;
  *) echo "browser test: the simulator did not start" >&2; cat "$work/simulator.err" >&2; exit 1 ;;
esac

port="$(node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")"
env -u WEB_HOST -u WEB_PORT -u COOKIE_SECURE -u ORVO_ACCOUNT_ROOT -u ORVO_STATE_FILE \
  HARBROOK_OKX_BASE_URL="$simulator_url" HARBROOK_ANALYSIS_URL="http://127.0.0.1:1" \
  "$binary" serve --data-dir "$work/data" --host 127.0.0.1 --port "$port" >"$work/server.log" 2>&1 &
server_pid=$!

for _ in $(seq 1 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "browser test: the console did not start" >&2
    cat "$work/server.log" >&2
    exit 1
  fi
  sleep 0.1
done

export HARBROOK_URL="http://127.0.0.1:$port" HARBROOK_USER=admin HARBROOK_PASSWORD="$password"
node console.test.mjs
HARBROOK_SCREENSHOTS="$screenshots" HARBROOK_SIMULATOR_URL="$simulator_url" node flow.test.mjs
HARBROOK_SCREENSHOTS="$screenshots" node transfer.test.mjs
