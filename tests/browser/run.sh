#!/usr/bin/env bash
# Real-browser test of the console: sets up a throw-away data directory with the
# built Harbrook binary, serves the admin console on a free loopback port and
# drives it with Debian's headless chromium through playwright-core.
#
#   HARBROOK_BINARY   the executable (default: build/Harbrook in the source tree)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
binary="${HARBROOK_BINARY:-$root/build/Harbrook}"
if [ ! -x "$binary" ]; then
  echo "browser test: no Harbrook binary at $binary; build it first" >&2
  exit 1
fi

if [ ! -x /usr/bin/chromium ]; then
  echo "browser test: installing chromium" >&2
  if [ "$(id -u)" = 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y chromium >/dev/null
  else
    sudo DEBIAN_FRONTEND=noninteractive apt-get install -y chromium >/dev/null
  fi
fi

cd "$here"
if [ ! -f node_modules/playwright-core/package.json ]; then
  npm ci --no-audit --no-fund >/dev/null 2>&1 || npm install --no-audit --no-fund >/dev/null
fi

work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A password for this run only; it never leaves the process environment.
password="pw-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
printf 'admin\n%s\n%s\n' "$password" "$password" | "$binary" setup --data-dir "$work/data" >/dev/null

port="$(node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")"
env -u WEB_HOST -u WEB_PORT -u COOKIE_SECURE \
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

HARBROOK_URL="http://127.0.0.1:$port" HARBROOK_USER=admin HARBROOK_PASSWORD="$password" node console.test.mjs
