# Sourced by the build and test scripts: `phase NAME COMMAND...` runs COMMAND and, when
# VOXELLA_PHASE_REPORT names a file (CI sets it), appends one line to it: the phase's seconds and
# the compiler cache's hits and misses during it, so a run's log shows where its time went and
# whether the cache was warm. Without that variable it only runs the command.
source scripts/compiler_cache.sh
voxella_cache_counts() {
  # On a fresh machine ccache arrives with the install phase, after this file was sourced.
  [[ -n "${CCACHE_DIR:-}" ]] || source scripts/compiler_cache.sh
  if command -v ccache >/dev/null 2>&1 && [[ -n "${CCACHE_DIR:-}" ]]; then
    ccache --print-stats 2>/dev/null | awk -F'\t' '
      $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { hits += $2 }
      $1 == "cache_miss" { misses += $2 }
      END { print hits + 0, misses + 0 }'
  else
    echo "0 0"
  fi
}

phase() {
  local name="$1"
  shift
  if [[ -z "${VOXELLA_PHASE_REPORT:-}" ]]; then
    "$@"
    return
  fi
  local start=$SECONDS hits0 misses0 hits1 misses1 status=0
  read -r hits0 misses0 < <(voxella_cache_counts)
  "$@" || status=$?
  read -r hits1 misses1 < <(voxella_cache_counts)
  local hits=$((hits1 - hits0)) misses=$((misses1 - misses0)) cache="no compiles"
  if ((hits + misses > 0)); then
    cache="$hits hits, $misses misses ($((100 * hits / (hits + misses)))% hit)"
  fi
  printf '%-34s %6d s   compiler cache: %s%s\n' "$name" $((SECONDS - start)) "$cache" \
    "$( ((status == 0)) || echo "   FAILED ($status)")" >>"$VOXELLA_PHASE_REPORT"
  return "$status"
}
