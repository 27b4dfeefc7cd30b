#!/usr/bin/env bash
# Installs what is missing, builds and starts the program on the simulated desktop.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh
bash scripts/build.sh default
exec ./build/default/voxella "$@"
