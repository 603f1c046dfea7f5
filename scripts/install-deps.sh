#!/usr/bin/env bash
# Installs the Debian 12 packages Harbrook is built and tested with. Packages
# already present are left alone; the package lists are refreshed only when
# something has to be installed.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libssl-dev libsqlite3-dev libsqlitecpp-dev libcpp-httplib-dev libboost-dev libqrencode-dev
  nlohmann-json3-dev rapidjson-dev libspdlog-dev libfmt-dev libgmp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  ccache
  chromium fonts-noto-cjk sqlite3 curl
  dpkg-dev adduser systemd
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo=()
if [[ "$(id -u)" -ne 0 ]]; then
  sudo=(sudo)
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
