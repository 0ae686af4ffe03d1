#!/usr/bin/env bash
# The platform's insert and select by key on SQLite against the bare
# library, alternated over 3 rounds: statements per second of each and the
# min/median ratios platform/bare.
#   bench/db/run.sh [build-dir]
#   DB_BENCH=/path/to/db_bench bench/db/run.sh      (the platform side of another build)
#   bench/db/run.sh --instructions [build-dir]      (callgrind: instructions per statement)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
mode=time
if [ "${1:-}" = --instructions ]; then
  mode=instructions
  shift
fi
build=${1:-${BUILD_DIR:-$root/build}}
rounds=${BENCH_ROUNDS:-3}
bin=$build/bench/db/db_bench
[ -x "$bin" ] || ninja -C "$build" db_bench >/dev/null
ours_bin=${DB_BENCH:-$bin}

if [ "$mode" = instructions ]; then
  # Instructions of the out-of-line call of one statement, over its calls.
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
  per_call() {
    valgrind --tool=callgrind --callgrind-out-file="$out/cg" "--toggle-collect=*$3(*" "$1" \
      --benchmark_filter="^$2\$" --benchmark_min_time=0.2 >/dev/null 2>&1
    callgrind_annotate --tree=caller "$out/cg" 2>/dev/null | awk -v fn="$3(" '
      /PROGRAM TOTALS/ { gsub(",", "", $1); total = $1 }
      /^$/ { block = 0 }
      / < / && match($0, /\(([0-9,]+)x\) \[/) { n = substr($0, RSTART + 1, RLENGTH - 4); gsub(",", "", n); block += n }
      / \* / && index($0, fn) && !calls { calls = block }
      END { printf "%d\n", calls ? total / calls : 0 }'
  }
  printf '%-12s %14s %14s\n' "" "platform" "bare library"
  printf '%-12s %14d %14d\n' insert "$(per_call "$ours_bin" BM_Insert InsertOne)" \
    "$(per_call "$bin" BM_RawInsert RawInsertOne)"
  printf '%-12s %14d %14d\n' select "$(per_call "$ours_bin" BM_SelectByKey SelectOne)" \
    "$(per_call "$bin" BM_RawSelectByKey RawSelectOne)"
  printf '%-12s %14d %14s\n' "tx insert" "$(per_call "$ours_bin" BM_TxInsert TxInsertOne)" -
  exit 0
fi

# items per second of one benchmark of a binary
rate() {
  "$1" --benchmark_filter="^$2\$" --benchmark_min_time=1 --benchmark_format=csv 2>/dev/null |
    awk -F, 'NR > 1 { print int($7) }'
}

for pair in "BM_Insert BM_RawInsert" "BM_SelectByKey BM_RawSelectByKey"; do
  set -- $pair
  ours=() anchor=()
  for round in $(seq 1 "$rounds"); do
    a=$(rate "$ours_bin" "$1")
    b=$(rate "$bin" "$2")
    ours+=("$a") anchor+=("$b")
    printf 'round %d: %-16s %9d/s | %-18s %9d/s\n' "$round" "${1#BM_}" "$a" "${2#BM_}" "$b"
  done
  for i in "${!ours[@]}"; do awk -v x="${ours[$i]}" -v y="${anchor[$i]}" 'BEGIN { printf "%.3f\n", x / y }'; done |
    sort -n | awk -v n="${1#BM_}" '{ v[NR] = $1 } END { printf "%s platform/bare: min %.3f median %.3f\n", n, v[1], v[int((NR + 1) / 2)] }'
done
