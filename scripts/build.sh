#!/usr/bin/env bash
# Configures and builds one preset (default unless given): scripts/build.sh [preset] [extra cmake -D...]
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
shift || true
if [[ -f ui/package.json ]]; then
  (cd ui && npm run build --silent)
fi
source scripts/compiler_cache.sh
cmake --preset "$preset" "${compiler_cache[@]}" "$@" >/dev/null
cmake --build --preset "$preset"
