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
for src in "${targets[@]}"; do
  stem=$(basename "$src" .cpp)
  corpus="build/fuzz/corpus/$stem"
  mkdir -p "$corpus"
  echo "fuzzing $stem for ${seconds}s"
  "./build/fuzz/fuzz_$stem" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=4096 "$corpus" >"build/fuzz/$stem.log" 2>&1 \
    || { tail -n 40 "build/fuzz/$stem.log"; exit 1; }
done
