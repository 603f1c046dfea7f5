#!/usr/bin/env bash
# Builds everything with AddressSanitizer + UndefinedBehaviorSanitizer (GCC,
# -O1) in its own build directory and runs the whole test suite there. The
# first report ends the process that made it; reports of every process (the
# test executables and the programs they start) are also written under
# <build>/sanitizer-reports, and any report there fails this script even when
# the test that started the process did not notice.
#   SANITIZE_BUILD_DIR  build directory (default: build-asan in the source tree)
#   JOBS                parallel build jobs (default: the number of processors)
# Arguments are passed to ctest (e.g. -R worker); --build-only as the first
# argument builds and runs nothing.
set -euo pipefail

build_only=0
if [[ "${1:-}" == --build-only ]]; then
  build_only=1
  shift
fi

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${SANITIZE_BUILD_DIR:-$root/build-asan}"
jobs="${JOBS:-$(nproc)}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" \
  -DHARBROOK_SANITIZE=ON -DHARBROOK_BENCH=OFF >/dev/null
cmake --build "$build" --parallel "$jobs"
if ((build_only)); then
  exit 0
fi

reports="$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"

status=0
ctest --test-dir "$build" --output-on-failure --no-tests=error -j2 "$@" || status=$?

if compgen -G "$reports/*" >/dev/null; then
  echo "Sanitizer reports:"
  for report in "$reports"/*; do
    echo "== $report"
    cat "$report"
  done
  status=1
fi
exit "$status"
