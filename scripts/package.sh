#!/usr/bin/env bash
# Builds the Debian package harbrook_<release>_<arch>.deb from the build tree
# (configured, and the executable built, first if needed; the other objects of
# the tree are reused as they are) and prints its path.
#   package.sh [OUTDIR]   where the package goes (default: the build directory)
#   BUILD_DIR  build directory (default: build in the source tree)
#   JOBS       parallel build jobs (default: the number of processors)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
out="${1:-$build}"

# dpkg-shlibdeps computes Depends from the executable's shared libraries.
if ! command -v dpkg-shlibdeps >/dev/null; then
  echo "package.sh: dpkg-shlibdeps is missing; run scripts/install-deps.sh" >&2
  exit 1
fi

# Only the package's path goes to standard output.
BUILD_DIR="$build" JOBS="${JOBS:-$(nproc)}" "$root/scripts/build.sh" Harbrook >&2
mkdir -p "$out"
out="$(cd "$out" && pwd)"
# cpack's staging tree stays inside the build directory.
staging="$build/package"
rm -rf "$staging"
mkdir -p "$staging"
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$staging" >"$staging/cpack.log" 2>&1; then
  cat "$staging/cpack.log" >&2
  exit 1
fi
deb=("$staging"/harbrook_*.deb)
if ((${#deb[@]} != 1)) || [[ ! -f "${deb[0]}" ]]; then
  echo "package.sh: cpack made no single package in $staging" >&2
  exit 1
fi
mv -f "${deb[0]}" "$out/"
echo "$out/$(basename "${deb[0]}")"
