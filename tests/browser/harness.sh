# Shared set-up of the real-browser runs; sourced by run*.sh after they set
# `label` (the prefix of their messages).
#
#   HARBROOK_BINARY      the executable (default: build/Harbrook in the source tree)
#   HARBROOK_BUILD_DIR   the build tree holding tools/okx-simulator (default: build/)
#   HARBROOK_SCREENSHOTS where screenshots go (default: <build>/browser-screenshots)
#
# After sourcing: $here, $build, $binary, $simulator, $screenshots and a fresh
# $work directory exist, the current directory is tests/browser with
# playwright-core installed, and every process added to `pids` is stopped on
# exit (after `on_exit_hooks`, if the run defines such a function).

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${HARBROOK_BUILD_DIR:-$root/build}"
binary="${HARBROOK_BINARY:-$build/Harbrook}"
simulator="$build/tools/okx-simulator"
screenshots="${HARBROOK_SCREENSHOTS:-$build/browser-screenshots}"

for program in "$binary" "$simulator"; do
  if [ ! -x "$program" ]; then
    echo "$label: no executable at $program; build Harbrook and okx-simulator first" >&2
    exit 1
  fi
done

# Chromium, and a CJK font so that the Chinese texts render in screenshots.
missing=()
[ -x /usr/bin/chromium ] || missing+=(chromium)
dpkg-query -W -f='${Status}' fonts-noto-cjk 2>/dev/null | grep -q 'install ok installed' || missing+=(fonts-noto-cjk)
if ((${#missing[@]})); then
  echo "$label: installing ${missing[*]}" >&2
  sudo=()
  [ "$(id -u)" = 0 ] || sudo=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
fi

cd "$here"
if [ ! -f node_modules/playwright-core/package.json ]; then
  npm ci --no-audit --no-fund >/dev/null 2>&1 || npm install --no-audit --no-fund >/dev/null
fi

mkdir -p "$screenshots"
work="$(mktemp -d)"
pids=()
harness_cleanup() {
  local status=$?
  # A failed run keeps the console's and the engine's logs beside the screenshots.
  if [ "$status" != 0 ] && [ -d "$work" ]; then
    mkdir -p "$screenshots/failed-logs"
    (cd "$work" && find . -name '*.log' -exec cp --parents {} "$screenshots/failed-logs/" \;) 2>/dev/null || true
    echo "$label: logs of the failed run in $screenshots/failed-logs" >&2
  fi
  if declare -F on_exit_hooks >/dev/null; then on_exit_hooks || true; fi
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap harness_cleanup EXIT

free_port() {
  node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})"
}

# Polls a command every 0.1 s for up to $1 seconds.
wait_until() {
  local limit=$(($1 * 10))
  shift
  for _ in $(seq 1 "$limit"); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# wait_for_port PORT PID NAME: fails the run when NAME ($work/NAME.log) exits
# or does not open its port within 15 s.
wait_for_port() {
  for _ in $(seq 1 150); do
    if port_open "$1"; then return 0; fi
    if ! kill -0 "$2" 2>/dev/null; then
      echo "$label: $3 did not start" >&2
      cat "$work/$3.log" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "$label: $3 did not open its port" >&2
  exit 1
}

# Starts the exchange simulator on a port of its choosing (extra arguments
# passed on); it prints its address once it listens. Sets $simulator_url.
start_simulator() {
  mkfifo "$work/simulator.out"
  "$simulator" --port 0 "$@" >"$work/simulator.out" 2>"$work/simulator.log" &
  pids+=($!)
  local line=""
  read -r -t 30 line <"$work/simulator.out" || true
  simulator_url="${line##* }"
  case "$simulator_url" in
    http://127.0.0.1:*) ;;
    *) echo "$label: the simulator did not start" >&2; cat "$work/simulator.log" >&2; exit 1 ;;
  esac
  # Keep reading what it prints, so that it never blocks on a full pipe.
  cat "$work/simulator.out" >>"$work/simulator.log" &
  pids+=($!)
}

# Posts to the simulator's control interface: simulator_control OPERATION JSON.
simulator_control() {
  curl -sf -X POST -H 'Content-Type: application/json' --data "$2" "$simulator_url/__control/$1" >/dev/null
}

# Creates the data directory $work/data with the user admin and a password for
# this run only, kept in $password (it never leaves the process environment).
setup_admin() {
  password="pw-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
  printf 'admin\n%s\n%s\n' "$password" "$password" | "$binary" setup --data-dir "$work/data" >/dev/null
}

# Serves the admin console of $work/data against the simulator and sets $port.
start_console() {
  port="$(free_port)"
  env -u WEB_HOST -u WEB_PORT -u COOKIE_SECURE -u ORVO_ACCOUNT_ROOT -u ORVO_STATE_FILE \
    HARBROOK_OKX_BASE_URL="$simulator_url" HARBROOK_ANALYSIS_URL="http://127.0.0.1:1" \
    "$binary" serve --data-dir "$work/data" --host 127.0.0.1 --port "$port" --no-browser >"$work/console.log" 2>&1 &
  pids+=($!)
  wait_for_port "$port" "${pids[-1]}" console
}

# The process id of the worker a telemetry document names while it starts or
# runs; empty otherwise.
running_worker() {
  node -e "try{const t=JSON.parse(require('fs').readFileSync(process.argv[1]));if(t.phase==='running'||t.phase==='starting')console.log(t.pid)}catch(e){}" "$1"
}
