#!/usr/bin/env bash
# Token verification (ParseToken of the security service) against its
# anchor, OpenSSL's one-shot HMAC-SHA256 over the same bytes, alternated
# over 3 rounds on one thread; prints tokens per second of each and the
# min/median ratios ours/anchor.
#   bench/auth/run.sh [build-dir]
#   AUTH_BENCH=/path/to/auth_bench bench/auth/run.sh   (ParseToken of another build)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${BUILD_DIR:-$root/build}}
rounds=${BENCH_ROUNDS:-3}
bin=$build/bench/auth/auth_bench
[ -x "$bin" ] || ninja -C "$build" auth_bench >/dev/null
ours_bin=${AUTH_BENCH:-$bin}

# items per second of one benchmark of a binary
rate() {
  "$1" --benchmark_filter="^$2\$" --benchmark_min_time=1 --benchmark_format=csv 2>/dev/null |
    awk -F, 'NR > 1 { print int($7) }'
}

ours=() anchor=()
for round in $(seq 1 "$rounds"); do
  a=$(rate "$ours_bin" BM_ParseToken)
  b=$(rate "$bin" BM_RawHmac)
  ours+=("$a") anchor+=("$b")
  printf 'round %d: ParseToken %9d/s | one-shot HMAC %9d/s\n' "$round" "$a" "$b"
done
for i in "${!ours[@]}"; do awk -v x="${ours[$i]}" -v y="${anchor[$i]}" 'BEGIN { printf "%.3f\n", x / y }'; done |
  sort -n | awk '{ v[NR] = $1 } END { printf "ParseToken/HMAC: min %.3f median %.3f\n", v[1], v[int((NR + 1) / 2)] }'
