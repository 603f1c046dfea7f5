#!/usr/bin/env bash
# The Debian package, built by scripts/package.sh from the build tree:
#  - its fields (Depends names the package of every shared library the
#    executable needs) and its exact contents;
#  - unpacked into a temporary root, the packaged executable's self-test passes
#    with the pages it finds under usr/share/harbrook;
#  - both systemd units pass `systemd-analyze verify` without a remark.
# Where the machine allows it (root, no harbrook package installed and no
# /var/lib/harbrook yet), the package is also installed for real: the admin
# console runs as the user harbrook from the installed files against the
# loopback exchange simulator, logs in over HTTP and starts a demo engine; the
# engine outlives a killed console and a reinstall of the package (it goes on
# running the executable it was started with) and is stopped by the next
# console; then the package is removed (the data stays) and purged.
#   HARBROOK_BUILD_DIR        the build tree (default: build/)
#   HARBROOK_PACKAGE_INSTALL  0 leaves out the real installation
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${HARBROOK_BUILD_DIR:-$root/build}"
data=/var/lib/harbrook

fail() {
  echo "package test: $*" >&2
  exit 1
}

work="$(mktemp -d)"
installed=0
created_user=0
console_pid=""
simulator_pid=""
worker_pid=""
cleanup() {
  local status=$?
  set +e
  if [ -n "$console_pid" ]; then
    kill "$console_pid" 2>/dev/null
    wait "$console_pid" 2>/dev/null
  fi
  if ((installed)); then
    if ((status != 0)); then
      echo "package test: console output:" >&2
      cat "$work/console.log" >&2 2>/dev/null || true
      tail -c 2000 "$data/runtime/worker-console.log" >&2 2>/dev/null || true
    fi
    # A worker left by a failed run ends at its next safe point; the purge
    # below keeps the data directory while it still runs.
    if [ -n "$worker_pid" ] && kill -INT "$worker_pid" 2>/dev/null; then
      wait_until 30 lock_free "$data/runtime/worker.lock"
    fi
    dpkg --purge harbrook >/dev/null 2>&1
  fi
  if ((created_user)); then
    deluser --system --quiet harbrook >/dev/null 2>&1
    delgroup --system --quiet harbrook >/dev/null 2>&1
  fi
  if [ -n "$simulator_pid" ]; then
    kill "$simulator_pid" 2>/dev/null
    wait "$simulator_pid" 2>/dev/null
  fi
  rm -rf "$work"
  return "$status"
}
trap cleanup EXIT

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

# True when no process holds the lock file (a missing file counts as free).
lock_free() { [ ! -e "$1" ] || flock --nonblock --shared "$1" true; }

release="$("$build/Harbrook" version)"
deb="$(BUILD_DIR="$build" JOBS="${JOBS:-4}" "$root/scripts/package.sh" "$work")"
[ "$(basename "$deb")" = "harbrook_${release}_$(dpkg --print-architecture).deb" ] || fail "unexpected package name $deb"

# ---- Fields -----------------------------------------------------------------
[ "$(dpkg-deb -f "$deb" Package)" = harbrook ] || fail "Package field"
[ "$(dpkg-deb -f "$deb" Version)" = "$release" ] || fail "Version field"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture field"
depends="$(dpkg-deb -f "$deb" Depends)"
depends_on() { tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | grep -qx "$1"; }
depends_on adduser || fail "Depends lacks adduser: $depends"
# Every shared library the executable names belongs to a package it depends on.
ldd "$build/Harbrook" >"$work/ldd"
while read -r soname; do
  library="$(awk -v name="$soname" '$1 == name && $2 == "=>" { print $3 }' "$work/ldd")"
  [ -n "$library" ] || fail "$soname is not found"
  owner="$(dpkg -S "$library" 2>/dev/null | head -1 | cut -d: -f1)" ||
    owner="$(dpkg -S "$(readlink -f "$library")" | head -1 | cut -d: -f1)" || fail "no package holds $library"
  # ... by its name or a name it provides (libspdlog1.10 provides libspdlog1.10-fmt9).
  satisfied=0
  for name in "$owner" $(dpkg-query -W -f='${Provides}' "$owner" | tr ',' '\n' | sed 's/ *(.*//'); do
    depends_on "$name" && satisfied=1
  done
  ((satisfied)) || fail "Depends lacks $owner (for $library): $depends"
done < <(readelf -d "$build/Harbrook" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')

# ---- Contents -----------------------------------------------------------------
dpkg-deb -c "$deb" >"$work/contents"
awk '$2 != "root/root" { print }' "$work/contents" | grep . && fail "entries not owned by root"
awk '$1 !~ /^d/ { print $6 }' "$work/contents" | sort >"$work/files"
{
  printf '%s\n' ./lib/systemd/system/harbrook.service ./lib/systemd/system/harbrook-operations.service \
    ./usr/bin/harbrook ./usr/share/doc/harbrook/README.md ./usr/share/doc/harbrook/copyright
  (cd "$root/static" && find . -type f | sed 's#^\./#./usr/share/harbrook/static/#')
} | sort >"$work/expected"
diff -u "$work/expected" "$work/files" >&2 || fail "the package's files differ from the expected ones"
grep -q ' ./usr/bin/harbrook$' <(awk '$1 == "-rwxr-xr-x" { print " " $6 }' "$work/contents") ||
  fail "usr/bin/harbrook is not an executable of mode 0755"

dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  [ "$(stat -c %a "$work/control/$script")" = 755 ] || fail "$script is not mode 0755"
  sh -n "$work/control/$script" || fail "$script is not valid sh"
done

# ---- Unpacked: the self-test runs from the packaged files ---------------------
dpkg-deb -x "$deb" "$work/root"
# The operator console's script and style sheet are packaged as the build joined them.
joined=(operations.js operations.css)
diff -r "${joined[@]/#/--exclude=}" "$root/static" "$work/root/usr/share/harbrook/static" >&2 ||
  fail "packaged pages differ from static/"
for page in "${joined[@]}"; do
  cmp "$build/static/$page" "$work/root/usr/share/harbrook/static/$page" >&2 || fail "packaged $page differs from the build's"
done
[ ! -e "$work/root/usr/bin/static" ] || fail "pages beside the packaged executable"
[ "$("$work/root/usr/bin/harbrook" version)" = "$release" ] || fail "packaged version"
report="$(cd "$work" && env -u HARBROOK_DATA_DIR -u ORVO_ACCOUNT_ROOT "$work/root/usr/bin/harbrook" self-test)" ||
  fail "the packaged self-test failed"
node -e '
  const r = JSON.parse(process.argv[1]);
  const passed = ["dashboard_login", "assets", "credential_encryption", "ai_midpoint", "worker_dispatch", "no_credentials_guard"];
  if (r.version !== process.argv[2] || !passed.every((k) => r[k] === "passed") || r.engine_running !== false) process.exit(1);
' "$report" "$release" || fail "self-test report: $report"

# Every third-party directory under static/vendor is named, with a licence text.
copyright="$work/root/usr/share/doc/harbrook/copyright"
for vendor in "$root"/static/vendor/*/; do
  name="$(basename "$vendor")"
  licence="$(awk -v files="Files: usr/share/harbrook/static/vendor/$name/*" '
    $0 == files { found = 1; next } found && /^License:/ { print $2; exit } found && /^$/ { exit }' "$copyright")"
  [ -n "$licence" ] || fail "copyright does not name static/vendor/$name"
  grep -A1 -x "License: $licence" "$copyright" | grep -q '^ ' || fail "copyright has no $licence licence text"
done

# ---- Units ------------------------------------------------------------------
units="$work/root/lib/systemd/system"
for unit in harbrook harbrook-operations; do
  file="$units/$unit.service"
  for line in User=harbrook Group=harbrook Restart=on-failure KillMode=process NoNewPrivileges=yes \
    ProtectSystem=strict ReadWritePaths=/var/lib/harbrook ProtectHome=yes PrivateTmp=yes \
    'RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6' WantedBy=multi-user.target; do
    grep -qx "$line" "$file" || fail "$unit.service lacks $line"
  done
  # verify needs the program at its path: the copies name the unpacked one.
  mkdir -p "$work/units"
  sed "s#=/usr/bin/harbrook #=$work/root/usr/bin/harbrook #" "$file" >"$work/units/$unit.service"
done
grep -qx 'ExecStart=/usr/bin/harbrook serve --data-dir /var/lib/harbrook --no-browser' "$units/harbrook.service" ||
  fail "harbrook.service ExecStart"
grep -qx 'ExecStart=/usr/bin/harbrook operations --data-dir /var/lib/harbrook --no-browser' \
  "$units/harbrook-operations.service" || fail "harbrook-operations.service ExecStart"
remarks="$(systemd-analyze verify "$work/units/harbrook.service" "$work/units/harbrook-operations.service" 2>&1)" ||
  fail "systemd-analyze verify: $remarks"
[ -z "$remarks" ] || fail "systemd-analyze verify: $remarks"

echo "package test: $(basename "$deb") built, checked, self-test passed from the unpacked files, units verified"

# ---- Installed for real ---------------------------------------------------------
skip() {
  echo "package test: the real installation is left out: $*"
  exit 0
}
[ "${HARBROOK_PACKAGE_INSTALL:-1}" != 0 ] || skip "HARBROOK_PACKAGE_INSTALL=0"
[ "$(id -u)" = 0 ] || skip "not root"
simulator="$build/tools/okx-simulator"
[ -x "$simulator" ] || fail "no simulator at $simulator; build okx-simulator first"
# One real installation at a time on this machine.
exec 9>/tmp/harbrook-package-install.lock
flock -w 900 9 || fail "another package test holds the installation lock"
if dpkg-query -W -f='${Status}' harbrook 2>/dev/null | grep -q 'install ok installed'; then
  skip "harbrook is installed on this machine"
fi
[ ! -e "$data" ] || skip "$data exists"
getent passwd harbrook >/dev/null || created_user=1

# dpkg ACTION...: waits while another dpkg holds its lock; prints dpkg's output.
run_dpkg() {
  local output status
  for _ in $(seq 1 300); do
    status=0
    output="$(dpkg "$@" 2>&1)" || status=$?
    if ((status == 0)); then
      printf '%s\n' "$output"
      return 0
    fi
    grep -q 'lock' <<<"$output" || break
    sleep 1
  done
  printf '%s\n' "$output" >&2
  return 1
}

installed=1
run_dpkg -i "$deb" >"$work/install.log" || fail "dpkg -i failed"
[ "$(/usr/bin/harbrook version)" = "$release" ] || fail "installed version"
[ "$(stat -c '%a %U %G' "$data")" = "700 harbrook harbrook" ] || fail "$data is $(stat -c '%a %U %G' "$data")"
[ "$(getent passwd harbrook | cut -d: -f3)" -lt 1000 ] || fail "harbrook is not a system user"

password="pw-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
as_harbrook() { (cd / && exec setpriv --reuid=harbrook --regid=harbrook --init-groups -- "$@"); }
printf 'admin\n%s\n%s\n' "$password" "$password" |
  as_harbrook env -i PATH=/usr/bin:/bin /usr/bin/harbrook setup --data-dir "$data" >/dev/null ||
  fail "setup as harbrook failed"
[ "$(stat -c %U "$data/runtime/control.sqlite3")" = harbrook ] || fail "the database is not harbrook's"

mkfifo "$work/simulator.out"
"$simulator" --port 0 >"$work/simulator.out" 2>"$work/simulator.log" 9>&- &
simulator_pid=$!
read -r -t 30 line <"$work/simulator.out" || true
simulator_url="${line##* }"
[[ "$simulator_url" == http://127.0.0.1:* ]] || fail "the simulator did not start: $(cat "$work/simulator.log")"
cat "$work/simulator.out" >>"$work/simulator.log" &
api_key="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
secret_key="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
passphrase="Pp-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
printf '{"account":"demo","api_key":"%s","secret_key":"%s","passphrase":"%s"}' "$api_key" "$secret_key" "$passphrase" |
  curl -sf -X POST -H 'Content-Type: application/json' --data @- "$simulator_url/__control/add_api_key" >/dev/null ||
  fail "the simulator refused the credentials"

port="$(node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")"
url="http://127.0.0.1:$port"
console_up() { curl -s -o /dev/null "$url/api/session"; }
# The admin console as the service runs it, from the installed files.
start_console() {
  (cd / && exec setpriv --reuid=harbrook --regid=harbrook --init-groups -- env -i PATH=/usr/bin:/bin HOME="$data" \
    HARBROOK_OKX_BASE_URL="$simulator_url" HARBROOK_ANALYSIS_URL=http://127.0.0.1:1 \
    /usr/bin/harbrook serve --data-dir "$data" --host 127.0.0.1 --port "$port" --no-browser) \
    >>"$work/console.log" 2>&1 9>&- &
  console_pid=$!
  for _ in $(seq 1 300); do
    console_up && return 0
    kill -0 "$console_pid" 2>/dev/null || fail "the console ended at start"
    sleep 0.1
  done
  fail "the console did not open its port"
}
drive() {
  HARBROOK_PASSWORD="$password" HARBROOK_RELEASE="$release" HARBROOK_DEMO_API_KEY="$api_key" \
    HARBROOK_DEMO_SECRET_KEY="$secret_key" HARBROOK_DEMO_PASSPHRASE="$passphrase" HARBROOK_WORKER_PID="$worker_pid" \
    node "$here/console.mjs" "$url" "$@"
}
telemetry() {
  node -e "try{const t=JSON.parse(require('fs').readFileSync(process.argv[1]));console.log(t[process.argv[2]] ?? '')}catch(e){}" \
    "$data/runtime/telemetry.json" "$1"
}
running_as() { [ "$(telemetry phase)" = running ] && [ "$(telemetry pid)" = "$1" ]; }
# The worker still publishes: its heartbeat moves past $1.
beats_after() { node -e "process.exit(Number(process.argv[1]) > Number(process.argv[2]) ? 0 : 1)" "$(telemetry heartbeat)" "$1"; }
alive() { [ -e "/proc/$1" ] && ! grep -q '^State:.*Z' "/proc/$1/status"; }

start_console
worker_pid="$(drive start)" || fail "the console did not start the engine"
wait_until 60 running_as "$worker_pid" || fail "the engine did not come up: $(cat "$data/runtime/telemetry.json" 2>/dev/null)"
[ "$(stat -c %U "/proc/$worker_pid")" = harbrook ] || fail "the worker does not run as harbrook"

# A console crash leaves the engine trading.
kill -KILL "$console_pid"
wait "$console_pid" 2>/dev/null || true
console_pid=""
beat="$(telemetry heartbeat)"
wait_until 30 beats_after "$beat" || fail "the engine stopped with the console"
alive "$worker_pid" || fail "the engine ended with the console"

# An upgrade (here: the same package again) replaces the executable under the
# running engine and leaves the data directory as it is, its mode included.
chmod 0750 "$data"
run_dpkg -i "$deb" >"$work/upgrade.log" || fail "reinstalling failed"
[ "$(stat -c %a "$data")" = 750 ] || fail "reinstalling changed the mode of $data"
chmod 0700 "$data"
[[ "$(readlink "/proc/$worker_pid/exe")" == "/usr/bin/harbrook (deleted)" ]] ||
  fail "the engine does not run the replaced executable: $(readlink "/proc/$worker_pid/exe")"
beat="$(telemetry heartbeat)"
wait_until 30 beats_after "$beat" || fail "the engine stopped at the upgrade"

# The new console finds the engine, shows its version beside its own and stops it.
start_console
drive stop || fail "the new console did not stop the engine"
wait_until 60 lock_free "$data/runtime/worker.lock" || fail "the engine did not stop"
[ "$(telemetry phase)" = stopped ] || fail "the engine ended in phase $(telemetry phase)"
worker_pid=""
kill "$console_pid"
wait "$console_pid" 2>/dev/null || true
console_pid=""

run_dpkg --remove harbrook >"$work/remove.log" || fail "dpkg --remove failed"
[ ! -e /usr/bin/harbrook ] && [ ! -e /lib/systemd/system/harbrook.service ] || fail "files left after removal"
[ -f "$data/runtime/control.sqlite3" ] && [ -f "$data/orvo.json" ] || fail "removal touched $data"
grep -q "kept $data" "$work/remove.log" || fail "removal did not say it kept $data: $(cat "$work/remove.log")"
run_dpkg --purge harbrook >"$work/purge.log" || fail "dpkg --purge failed"
installed=0
[ ! -e "$data" ] || fail "purge left $data"
grep -q "removing $data: " "$work/purge.log" || fail "purge did not say what it removed: $(cat "$work/purge.log")"

echo "package test: installed, console run as harbrook, engine outlived a console crash and a reinstall, removed and purged"
