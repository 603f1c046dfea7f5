#!/usr/bin/env bash
# Real-browser test of `Harbrook demo`: starts the demo on a throw-away
# directory and a free loopback port, reads the password it prints, drives the
# console in headless chromium (demo.test.mjs: log in, switch a contract on,
# start the demo engine, see a layer open), then interrupts the demo as Ctrl-C
# would and checks that it stops and leaves none of its processes running.
#
# Settings: see harness.sh.
set -euo pipefail

label="demo browser test"
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"

demo_pid=""
on_exit_hooks() {
  if [ -n "$demo_pid" ] && kill -0 "$demo_pid" 2>/dev/null; then
    kill -INT "$demo_pid" 2>/dev/null || true
    wait "$demo_pid" 2>/dev/null || true
  fi
}

demo_printed_password() { grep -q '^  Password:' "$work/demo.out"; }
demo_ended() { ! kill -0 "$demo_pid" 2>/dev/null; }

port="$(free_port)"
# The caller's own settings must not matter: the demo ignores them.
HARBROOK_DATA_DIR="$work/not-this-one" OKX_API_KEY=caller-key WEB_HOST=0.0.0.0 \
  "$binary" demo --data-dir "$work/demo" --port "$port" --simulator "$simulator" >"$work/demo.out" 2>"$work/demo.err" &
demo_pid=$!

if ! wait_until 90 demo_printed_password; then
  echo "demo browser test: the demo did not print its password" >&2
  cat "$work/demo.out" "$work/demo.err" >&2
  exit 1
fi
password="$(sed -n 's/^  Password: *\([^ ]*\).*/\1/p' "$work/demo.out")"
grep -q "^  Console: *http://127.0.0.1:$port/" "$work/demo.out"
grep -q '^  Exchange: *okx-simulator at http://127.0.0.1:' "$work/demo.out"
[ ! -e "$work/not-this-one" ]
# The banner names the console's pages as their tabs do.
grep -q '策略总览 and 账户明细' "$work/demo.out"

# Everything the demo started: its children (the simulator and the console).
mapfile -t started < <(pgrep -P "$demo_pid")
if ((${#started[@]} != 2)); then
  echo "demo browser test: expected the simulator and the console, found ${#started[@]} children" >&2
  exit 1
fi

status=0
HARBROOK_URL="http://127.0.0.1:$port" HARBROOK_USER=demo HARBROOK_PASSWORD="$password" \
  HARBROOK_SCREENSHOTS="$screenshots" node demo.test.mjs || status=$?

# The worker the console started, by the process id its telemetry names.
worker_pid="$(node -e "try{const t=JSON.parse(require('fs').readFileSync(process.argv[1]));if(t.phase==='running')console.log(t.pid)}catch(e){}" "$work/demo/runtime/telemetry.json")"
if ((status == 0)) && [ -z "$worker_pid" ]; then
  echo "demo browser test: no running worker before the interrupt" >&2
  status=1
fi
[ -n "$worker_pid" ] && started+=("$worker_pid")

# Ctrl-C: the demo stops everything it started and ends by itself.
kill -INT "$demo_pid"
if ! wait_until 60 demo_ended; then
  echo "demo browser test: the demo did not end within 60 s of SIGINT" >&2
  exit 1
fi
demo_status=0
wait "$demo_pid" || demo_status=$?
demo_pid=""
if ((demo_status != 0)); then
  echo "demo browser test: the demo exited with status $demo_status" >&2
  cat "$work/demo.err" >&2
  status=1
fi
for pid in "${started[@]}"; do
  if kill -0 "$pid" 2>/dev/null; then
    echo "demo browser test: process $pid ($(tr '\0' ' ' <"/proc/$pid/cmdline")) still runs after the demo ended" >&2
    status=1
  fi
done
if pgrep -f -- "--data-dir $work/demo" >/dev/null; then
  echo "demo browser test: a process still runs on the demo directory" >&2
  status=1
fi
grep -q '^Demo stopped' "$work/demo.out" || { echo "demo browser test: no stop message" >&2; status=1; }
if ((status == 0)); then
  echo "demo browser test: stopped cleanly (simulator, console and worker ${started[*]} all ended)"
fi
exit "$status"
