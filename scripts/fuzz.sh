#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs each for a bounded time from a copy of its checked-in starting corpus, with
# a fixed random start. Exits non-zero when a target finds a crash; the reproducer is
# kept in the fuzz build directory (crash-*, and its path is printed).
#   FUZZ_BUILD_DIR  build directory (default: build-fuzz in the source tree)
#   FUZZ_SECONDS    seconds per target (default: 20)
#   FUZZ_SEED       libFuzzer random start (default: 1)
#   JOBS            parallel build jobs (default: the number of processors)
# Arguments: target names (read_json, config, state); all when none are given.
# --build-only as the first argument builds the targets and runs nothing.
set -euo pipefail

build_only=0
if [[ "${1:-}" == --build-only ]]; then
  build_only=1
  shift
fi

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-20}"
random_start="${FUZZ_SEED:-1}"
jobs="${JOBS:-$(nproc)}"

targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(read_json config state)
fi

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHARBROOK_FUZZ=ON -DHARBROOK_TESTS=OFF -DHARBROOK_BENCH=OFF >/dev/null
cmake --build "$build" --parallel "$jobs" --target "${targets[@]/%/_fuzz}"
if ((build_only)); then
  exit 0
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
status=0
for target in "${targets[@]}"; do
  corpus="$(mktemp -d)"
  cp "$root/fuzz/corpus/$target/"* "$corpus/"
  echo "== fuzz $target: ${seconds}s, random start $random_start"
  if ! (cd "$build" && "./fuzz/${target}_fuzz" -seed="$random_start" -max_total_time="$seconds" -max_len=16384 \
          -timeout=10 -rss_limit_mb=2048 -dict="$root/fuzz/json.dict" -print_final_stats=1 "$corpus" 2>&1 |
          tail -n 80); then
    status=1
  fi
  rm -rf "$corpus"
done
exit "$status"
