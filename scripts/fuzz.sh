#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time: scripts/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shopt -s nullglob
targets=(tests/fuzz/*.cpp)
((${#targets[@]})) || exit 0
source scripts/compiler_cache.sh
cmake --preset fuzz "${compiler_cache[@]}" >/dev/null
names=()
for src in "${targets[@]}"; do names+=("fuzz_$(basename "$src" .cpp)"); done
cmake --build --preset fuzz --target "${names[@]}"
# The targets run side by side, as many at a time as there are cores; each keeps its own time.
run_one() {
  local stem="$1" corpus="build/fuzz/corpus/$1"
  mkdir -p "$corpus"
  echo "fuzzing $stem for ${seconds}s"
  "./build/fuzz/fuzz_$stem" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=4096 "$corpus" >"build/fuzz/$stem.log" 2>&1 \
    || { echo "fuzz_$stem failed:"; tail -n 40 "build/fuzz/$stem.log"; return 1; }
}
export -f run_one
export seconds
for src in "${targets[@]}"; do basename "$src" .cpp; done | xargs -P "$(nproc)" -I{} bash -c 'run_one "$1"' _ {}
