#!/usr/bin/env bash
# A shipped program holds no test control: scripts/release_check.sh [release|windows-release]
# [extra cmake -D...] builds the preset's program (nothing is run) and fails when its binary holds
# the control's switch, in single-byte or UTF-16 text. (The page host still knows the control's
# path, to answer it 404 like any other unknown endpoint.)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
shift || true
case "$preset" in
  release) program="build/release/voxella" ;;
  windows-release)
    program="build/windows-release/voxella.exe"
    # The cross-built libraries (cached after their first build) and the UI the program embeds.
    bash scripts/win_deps.sh build/windows-deps >/dev/null
    ;;
  *)
    echo "release_check: unknown preset $preset (release or windows-release)" >&2
    exit 2
    ;;
esac
if [[ -f ui/package.json && ! -f ui/dist/index.html ]]; then
  (cd ui && npm run build --silent)
fi
source scripts/compiler_cache.sh
cmake --preset "$preset" "${compiler_cache[@]}" "$@" >/dev/null
cmake --build --preset "$preset" --target voxella
switch=VOXELLA_TEST_CONTROL
count=$( { strings -a "$program"; strings -a -el "$program"; } | grep -c -F -- "$switch" || true)
if ((count > 0)); then
  echo "release_check: $program holds \"$switch\" ($count times)" >&2
  exit 1
fi
echo "release_check: $program holds no test control"
