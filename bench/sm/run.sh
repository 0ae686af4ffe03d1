#!/usr/bin/env bash
# SM2 sign and verify per second, ours against `openssl speed sm2` on the
# same machine, one thread each, then the SM3 and SM4-GCM figures.
# Bounded: about 2 x BENCH_SECONDS for openssl plus a few seconds per case.
#   bench/sm/run.sh [build-dir]
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${BUILD_DIR:-$root/build}}
seconds=${BENCH_SECONDS:-3}

command -v openssl >/dev/null || { echo "run.sh: the openssl command is not installed" >&2; exit 1; }
ninja -C "$build" sm_bench >/dev/null
bench="$build/bench/sm/sm_bench"

ours=$(timeout 300 "$bench" --benchmark_filter='BM_SM2(Sign|Verify)' --benchmark_min_time="$seconds" \
  --benchmark_format=json)
rate() {  # name -> ops/s of that case in the JSON above
  python3 -c 'import json,sys; d=json.load(sys.stdin); print("%.1f" % next(b["ops/s"] for b in d["benchmarks"] if b["name"].startswith(sys.argv[1])))' "$1" <<<"$ours"
}
our_sign=$(rate BM_SM2Sign)
our_verify=$(rate BM_SM2Verify)

line=$(timeout 120 openssl speed -seconds "$seconds" sm2 2>/dev/null | grep -E 'SM2 \(CurveSM2\)' | tail -1)
ossl_sign=$(awk '{print $(NF-1)}' <<<"$line")
ossl_verify=$(awk '{print $NF}' <<<"$line")

printf '%-28s %12s %12s\n' "SM2, one thread" "sign/s" "verify/s"
printf '%-28s %12s %12s\n' "crypto (hex key API)" "$our_sign" "$our_verify"
printf '%-28s %12s %12s\n' "openssl speed sm2" "$ossl_sign" "$ossl_verify"
python3 -c 'import sys; a=list(map(float,sys.argv[1:])); print("%-28s %11.0f%% %11.0f%%" % ("ours / openssl", 100*a[0]/a[2], 100*a[1]/a[3]))' \
  "$our_sign" "$our_verify" "$ossl_sign" "$ossl_verify"
echo
timeout 300 "$bench" --benchmark_filter='BM_SM2.*FromHex|BM_SM3|BM_SM4' --benchmark_min_time=0.5
