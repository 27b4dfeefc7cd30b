#!/usr/bin/env bash
# Start-up cost: from exec of `voxella` to the bootstrap's final line on stderr, for a fresh data
# folder, an app.db holding 10k history rows, and the degraded path (an app.db that is no
# database), each as a ratio to the sqlite3 shell opening the same app.db and running
# configs/schema.sql. Medians of RUNS runs. Usage: bench/startup_final_line.sh [build folder]
# (default build/release; build it with `bash scripts/build.sh release`).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/release}"
program="$build/voxella"
runs="${RUNS:-7}"
[[ -x "$program" ]] || { echo "no program at $program (build the preset first)" >&2; exit 2; }
command -v sqlite3 >/dev/null || { echo "sqlite3 is needed for the peer" >&2; exit 2; }
schema="$build/configs/schema.sql"
[[ -f "$schema" ]] || schema=configs/schema.sql
scratch="$(mktemp -d)"
child=""
cleanup() {
  [[ -n "$child" ]] && kill "$child" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

now_ns() { date +%s%N; }

# Seconds from exec to the final line; the program is ended right after it.
time_to_final_line() {
  local home="$1" log="$scratch/log" start end
  : >"$log"
  start=$(now_ns)
  XDG_DATA_HOME="$home" LOCALAPPDATA="" "$program" 2>"$log" >/dev/null &
  child=$!
  until grep -q '\[bootstrap\] 运行时循环已在后台启动' "$log"; do
    if ! kill -0 "$child" 2>/dev/null; then echo "voxella ended before its final line:" >&2; cat "$log" >&2; exit 1; fi
    sleep 0.002
  done
  end=$(now_ns)
  kill "$child" 2>/dev/null || true
  wait "$child" 2>/dev/null || true
  child=""
  echo $(( end - start ))
}

time_sqlite() {
  local db="$1" start end
  start=$(now_ns)
  sqlite3 "$db" <"$schema" >/dev/null 2>&1 || true
  end=$(now_ns)
  echo $(( end - start ))
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# The app.db of a data home, made by one start of the program.
app_db_of() { find "$1" -name app.db | head -1; }

report() {
  local label="$1" ours="$2" peer="$3"
  awk -v l="$label" -v o="$ours" -v p="$peer" \
    'BEGIN { printf "%-10s voxella %8.1f ms   sqlite3+schema %7.1f ms   ratio %6.1f\n", l, o / 1e6, p / 1e6, o / p }'
}

# fresh: a new data folder each run.
ours=$(for i in $(seq "$runs"); do time_to_final_line "$scratch/fresh-$i"; done | median)
db=$(app_db_of "$scratch/fresh-1")
peer=$(for i in $(seq "$runs"); do cp "$db" "$scratch/peer.db"; time_sqlite "$scratch/peer.db"; done | median)
report fresh "$ours" "$peer"

# 10k history rows in the app.db a first start made.
home="$scratch/rows"
time_to_final_line "$home" >/dev/null
db=$(app_db_of "$home")
sqlite3 "$db" "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
  INSERT INTO history_records (trace_id, press_type, raw_asr, final_text, status, output_chars)
  SELECT 'trace-' || i, 'short', '会议讨论了三个问题', '会议讨论了三个问题。', 'Success', 10 FROM n;"
ours=$(for i in $(seq "$runs"); do time_to_final_line "$home"; done | median)
peer=$(for i in $(seq "$runs"); do time_sqlite "$db"; done | median)
report 10k-rows "$ours" "$peer"

# degraded: app.db is no database.
home="$scratch/degraded"
time_to_final_line "$home" >/dev/null
db=$(app_db_of "$home")
head -c 4096 /dev/urandom >"$db"
ours=$(for i in $(seq "$runs"); do time_to_final_line "$home"; done | median)
peer=$(for i in $(seq "$runs"); do time_sqlite "$db"; done | median)
report degraded "$ours" "$peer"
