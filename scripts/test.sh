#!/usr/bin/env bash
# Installs what is missing, builds and runs every test suite: scripts/test.sh [preset]
# Presets: default (all suites, pages, short fuzz runs), asan, tsan.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
source scripts/phases.sh
phase "install" bash scripts/install_deps.sh
phase "build $preset" bash scripts/build.sh "$preset"
phase "suites $preset" ctest --preset "$preset" -j "$(nproc)"
if [[ "$preset" == default ]]; then
  if [[ -f ui/package.json ]]; then
    phase "pages (vitest, chromium)" bash -c 'cd ui && npm test --silent'
  fi
  phase "fuzz build and smoke" bash scripts/fuzz.sh 20
fi
