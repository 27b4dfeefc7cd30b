#!/usr/bin/env bash
# Installs what is missing, builds and runs every test suite: scripts/test.sh [preset]
# Presets: default (all suites, pages, short fuzz runs), asan, tsan.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
bash scripts/install_deps.sh
werror=()
if [[ -n "${CI:-}" ]]; then werror=(-DVOXELLA_WERROR=ON); fi
bash scripts/build.sh "$preset" "${werror[@]}"
ctest --preset "$preset" -j "$(nproc)"
if [[ "$preset" == default ]]; then
  if [[ -f ui/package.json ]]; then
    (cd ui && npm test --silent)
  fi
  bash scripts/fuzz.sh 20
fi
