#!/usr/bin/env bash
# POST /api/v1/secrets/:id/decrypt of the dorvane program under wrk
# (BENCH_THREADS 4, BENCH_CONNECTIONS 16, BENCH_DURATION 10s each) against
# GET /api/v1/me with the same bearer token and the same HTTP audit trail,
# alternated over BENCH_ROUNDS rounds (default 3). The decrypt also writes
# its audit event and takes the secret manager's lock. Prints requests per
# second and p99 of each and the min/median ratios decrypt / me (goal at
# least 0.5). BENCH_BINARY runs that executable instead of the build's.
# Needs wrk and curl.
#   bench/dorvane/decrypt.sh [build-dir]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-${BUILD_DIR:-$root/build}}
duration=${BENCH_DURATION:-10s}
connections=${BENCH_CONNECTIONS:-16}
threads=${BENCH_THREADS:-4}
rounds=${BENCH_ROUNDS:-3}
. "$root/bench/lib/ports.sh"
. "$here/program.sh"

need_tools wrk curl
binary=${BENCH_BINARY:-$(build_program "$build" dorvane)}

tmp=$(mktemp -d)
pid=""
cleanup() {
  stop_pid "$pid"
  rm -rf "$tmp"
}
trap cleanup EXIT

start_dorvane
auth="Authorization: Bearer $token"
project=$(curl -fs -H "$auth" -H 'Content-Type: application/json' -d '{"name":"bench"}' "$base/api/v1/projects" |
  sed -n 's/.*"data":{"id":\([0-9]*\).*/\1/p')
[ -n "$project" ] || { echo "decrypt.sh: project creation failed" >&2; exit 1; }
id=$(curl -fs -H "$auth" -H 'Content-Type: application/json' -d '{"name":"db","plaintext":"bench-value"}' \
  "$base/api/v1/projects/$project/secrets" | sed -n 's/.*"data":{"id":\([0-9]*\).*/\1/p')
[ -n "$id" ] || { echo "decrypt.sh: secret creation failed" >&2; exit 1; }
curl -fs -X POST -H "$auth" "$base/api/v1/secrets/$id/decrypt" | grep -q '"plaintext":"bench-value"' ||
  { echo "decrypt.sh: decrypt failed" >&2; exit 1; }

results=()
last_rps=0
bench() {
  local name=$1 method=$2 url=$3 out
  echo "== $name"
  out=$(DORVANE_METHOD=$method DORVANE_AUTH_HEADER=Authorization DORVANE_AUTH_VALUE="Bearer $token" \
    wrk -t"$threads" -c"$connections" -d"$duration" --latency -s "$here/get.lua" "$url")
  echo "$out"
  echo
  local rps p99 non2xx
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
  last_rps=$rps
  results+=("$(printf '%-44s %12s req/s   p99 %10s   non-2xx %s' "$name" "$rps" "$p99" "${non2xx:-0}")")
}

ratios=()
for round in $(seq 1 "$rounds"); do
  bench "round $round: GET /api/v1/me (anchor)" GET "$base/api/v1/me"
  anchor=$last_rps
  bench "round $round: POST /secrets/:id/decrypt" POST "$base/api/v1/secrets/$id/decrypt"
  ratios+=("$(awk -v a="$anchor" -v m="$last_rps" 'BEGIN {printf "%.3f", m / a}')")
done

curl -fs -X POST -H "$auth" "$base/api/v1/admin/shutdown" >/dev/null || true
wait_exit "$pid" 200

minmed() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {printf "min %.3f, median %.3f", v[1], v[int((NR + 1) / 2)]}'; }
echo "== summary ($(nproc) CPUs, $threads threads, $connections connections, $duration each)"
printf '%s\n' "${results[@]}"
echo "decrypt / me: $(minmed "${ratios[@]}")"
