#!/usr/bin/env bash
# Checks that every program library folder compiles as one translation unit: scripts/batch_check.sh
# The libraries are compiled in batches by folder, split as a folder's size allows, so a file-local
# name must be unique in its whole folder, not only in the batch it sits in today; a clash between
# two batches would surface only when an added file moves the split. This parses each folder at
# once (-fsyntax-only, nothing is compiled or cached) and fails on the first folder that clashes.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=build/batch-check
cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOXELLA_DEV_CONFIGS=ON \
  -DVOXELLA_BUILD_TESTS=OFF -DVOXELLA_UNITY_BATCH=100000 >/dev/null
# The pinyin table is generated at build time and included by one core file.
cmake --build "$tree" --target generated/pinyin_table.inc >/dev/null
python3 - "$tree" <<'EOF' | xargs -0 -P "$(nproc)" -n 1 bash -c
import json, shlex, sys
for entry in json.load(open(f"{sys.argv[1]}/compile_commands.json")):
    if "/batches/" not in entry["file"]:
        continue
    args = shlex.split(entry["command"])
    out = args.index("-o")
    del args[out:out + 2]
    cmd = f"cd {shlex.quote(entry['directory'])} && {shlex.join(args)} -fsyntax-only"
    sys.stdout.write(f"{cmd} || {{ echo 'batch_check: {entry['file']} does not compile as one unit' >&2; exit 255; }}\0")
EOF
echo "batch_check: every library folder compiles as one unit"
