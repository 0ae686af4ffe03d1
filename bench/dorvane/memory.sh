#!/usr/bin/env bash
# Resident memory of the dorvane program under load and after it: a fresh
# program is loaded with wrk (4 threads, 64 connections) for BENCH_DURATION
# (default 60 s) on the public GET /health (the anchor: no authentication,
# no audit row), another fresh one on the authenticated GET /api/v1/me
# (bearer token, one audit row a request); each reports its resident size
# at start, after the load and after 5 s idle, and the growth. BENCH_ENV
# (blank-separated NAME=value words, e.g. MALLOC_ARENA_MAX=2) goes to the
# program's environment. Needs wrk and curl.
#   bench/dorvane/memory.sh [build-dir]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-${BUILD_DIR:-$root/build}}
duration=${BENCH_DURATION:-60s}
connections=${BENCH_CONNECTIONS:-64}
threads=${BENCH_THREADS:-4}
read -r -a extra_env <<<"${BENCH_ENV:-}"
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

rss_mb() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }

results=()
measure() {
  local name=$1 path=$2 auth=$3
  local base token start loaded idle rps
  start_dorvane
  start=$(rss_mb "$pid")
  if [ "$auth" = yes ]; then
    rps=$(DORVANE_AUTH_HEADER=Authorization DORVANE_AUTH_VALUE="Bearer $token" \
      wrk -t"$threads" -c"$connections" -d"$duration" -s "$here/get.lua" "$base$path" | awk '/^Requests\/sec:/ {print $2}')
  else
    rps=$(DORVANE_AUTH_HEADER="" wrk -t"$threads" -c"$connections" -d"$duration" -s "$here/get.lua" "$base$path" |
      awk '/^Requests\/sec:/ {print $2}')
  fi
  loaded=$(rss_mb "$pid")
  sleep 5
  idle=$(rss_mb "$pid")
  results+=("$(printf '%-28s %10s req/s   start %7s MB   loaded %7s MB   idle %7s MB   growth %+7.1f MB' \
    "$name" "$rps" "$start" "$loaded" "$idle" "$(awk -v a="$start" -v b="$idle" 'BEGIN {print b - a}')")")
  curl -fs -X POST -H "Authorization: Bearer $token" "$base/api/v1/admin/shutdown" >/dev/null || true
  wait_exit "$pid" 200
  stop_pid "$pid"
  pid=""
}

measure "GET /health (anchor)" /health no
measure "GET /api/v1/me (token)" /api/v1/me yes

echo "== resident memory ($(nproc) CPUs, $threads threads, $connections connections, $duration each${BENCH_ENV:+, $BENCH_ENV})"
printf '%s\n' "${results[@]}"
