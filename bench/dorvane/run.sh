#!/usr/bin/env bash
# Load on the dorvane program under wrk (4 threads, 64 connections, 10 s
# each), with the HTTP audit trail on: the authenticated GET /api/v1/me with
# a bearer token and with an API key (X-API-Key), alternated with the public
# GET /health (the anchor: same server, no authentication, not audited) over
# BENCH_ROUNDS rounds (default 3). Prints requests per second and p99 of
# each, and the min/median ratios against the anchor. Needs wrk and curl.
#   bench/dorvane/run.sh [build-dir]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-${BUILD_DIR:-$root/build}}
duration=${BENCH_DURATION:-10s}
connections=${BENCH_CONNECTIONS:-64}
threads=${BENCH_THREADS:-4}
rounds=${BENCH_ROUNDS:-3}
. "$root/bench/lib/ports.sh"
. "$here/program.sh"

need_tools wrk curl
binary=$(build_program "$build" dorvane)

tmp=$(mktemp -d)
pid=""
cleanup() {
  stop_pid "$pid"
  rm -rf "$tmp"
}
trap cleanup EXIT

start_dorvane
key=$(curl -fs -H "Authorization: Bearer $token" -H 'Content-Type: application/json' -d '{"name":"bench"}' \
  "$base/api/v1/api-keys" | sed -n 's/.*"key":"\([^"]*\)".*/\1/p')
[ -n "$key" ] || { echo "run.sh: API key creation failed" >&2; exit 1; }

results=()
last_rps=0
bench() {
  local name=$1 url=$2 out
  echo "== $name"
  out=$(wrk -t"$threads" -c"$connections" -d"$duration" --latency -s "$here/get.lua" "$url")
  echo "$out"
  echo
  local rps p99 non2xx
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
  last_rps=$rps
  results+=("$(printf '%-44s %12s req/s   p99 %10s   non-2xx %s' "$name" "$rps" "$p99" "${non2xx:-0}")")
}

token_ratios=()
key_ratios=()
for round in $(seq 1 "$rounds"); do
  DORVANE_AUTH_HEADER="" bench "round $round: GET /health (anchor)" "$base/health"
  anchor=$last_rps
  DORVANE_AUTH_HEADER=Authorization DORVANE_AUTH_VALUE="Bearer $token" \
    bench "round $round: GET /api/v1/me (token)" "$base/api/v1/me"
  token_ratios+=("$(awk -v a="$anchor" -v m="$last_rps" 'BEGIN {printf "%.3f", m / a}')")
  DORVANE_AUTH_HEADER=X-API-Key DORVANE_AUTH_VALUE="$key" \
    bench "round $round: GET /api/v1/me (API key)" "$base/api/v1/me"
  key_ratios+=("$(awk -v a="$anchor" -v m="$last_rps" 'BEGIN {printf "%.3f", m / a}')")
done
rows=$(curl -fs -H "Authorization: Bearer $token" "$base/api/v1/audit-logs/summary" |
  sed -n 's/.*"total":\([0-9]*\).*/\1/p')

curl -fs -X POST -H "Authorization: Bearer $token" "$base/api/v1/admin/shutdown" >/dev/null || true
wait_exit "$pid" 200

minmed() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {printf "min %.3f, median %.3f", v[1], v[int((NR + 1) / 2)]}'; }
echo "== summary ($(nproc) CPUs, $threads threads, $connections connections, $duration each)"
printf '%s\n' "${results[@]}"
echo "token   / anchor: $(minmed "${token_ratios[@]}")"
echo "API key / anchor: $(minmed "${key_ratios[@]}")"
echo "audit rows written: ${rows:-?}"
