#!/usr/bin/env bash
# Load on the caldrin program under wrk, on SQLite:
#   (a) GET /api/v1/me with an access token and with an API key (the key's
#       use time is written at most once a second, off the request path), at
#       1, 8 and 64 connections, alternated with the public GET /health/live
#       (the anchor) over BENCH_ROUNDS rounds (3); the API key also against
#       the token;
#   (b) the time from process start to listening, first start (fresh folder:
#       migrations, demo warehouse, ontology seed) and second start (same
#       folder), against the anchor of a start that is refused at once (the
#       signing-key check, before any database work).
# Prints requests per second and p99 of each, and min/median ratios.
# BENCH_LEGS=b runs leg (b) alone (default: ab).
#   bench/caldrin/run.sh [build-dir]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-${BUILD_DIR:-$root/build}}
duration=${BENCH_DURATION:-5s}
rounds=${BENCH_ROUNDS:-3}
legs=${BENCH_LEGS:-ab}
. "$root/bench/lib/ports.sh"

need_tools wrk curl
binary=$(build_program "$build" caldrin)

tmp=$(mktemp -d)
pid=""
cleanup() {
  stop_pid "$pid"
  rm -rf "$tmp"
}
trap cleanup EXIT

port=$(free_port)
base="http://127.0.0.1:$port"
password="bench-$(random_hex 12)"
secret=$(random_hex 32)

now_ms() { date +%s%3N; }

# True once /health/live answers 200, asked over bash's own socket: no
# process is started per try, so a start is not rounded up to the cost of
# one (a curl and a 10 ms sleep came to some 17 ms on a loaded machine).
live() {
  exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
  printf 'GET /health/live HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
  local status=""
  IFS= read -r -t 1 status <&3 || true
  exec 3>&-
  [[ $status == "HTTP/1."?" 200"* ]]
}

# Starts caldrin in folder $1; the milliseconds until /health/live answers.
start() {
  local work=$1 t0
  mkdir -p "$work"
  printf 'server:\n  port: %s\nsecurity:\n  secret_key: "%s"\n' "$port" "$secret" >"$work/config.yaml"
  t0=$(now_ms)
  # A clean environment; nothing listens on port 1, so SQLite is used.
  (cd "$work" && exec env -i PATH="$PATH" HOME="$tmp" DB_HOST=127.0.0.1 DB_PORT=1 \
    DEFAULT_ADMIN_PASSWORD="$password" "$binary") >>"$tmp/caldrin.log" 2>&1 &
  pid=$!
  until live 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || { echo "run.sh: caldrin exited:" >&2; cat "$tmp/caldrin.log" >&2; exit 1; }
    sleep 0.001
  done
  echo $(($(now_ms) - t0))
}

# The milliseconds of a start refused by the signing-key check.
refused_start() {
  local t0
  mkdir -p "$tmp/refused"
  t0=$(now_ms)
  (cd "$tmp/refused" && env -i PATH="$PATH" HOME="$tmp" "$binary") >/dev/null 2>&1 || true
  echo $(($(now_ms) - t0))
}

stop() {
  curl -fs -X POST -H "Authorization: Bearer $token" "$base/api/v1/admin/shutdown" >/dev/null || true
  wait_exit "$pid" 400
  stop_pid "$pid"
  pid=""
}

# ---- (b) start-up times, then (a) on the last start
starts=()
for round in $(seq 1 "$rounds"); do
  anchor=$(refused_start)
  first=$(start "$tmp/start$round")
  token=$(curl -fs -H 'Content-Type: application/json' \
    -d "{\"username\":\"admin\",\"password\":\"$password\"}" "$base/api/v1/auth/login" |
    sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
  stop
  second=$(start "$tmp/start$round")
  [ "$round" = "$rounds" ] || stop
  starts+=("$anchor $first $second")
  echo "round $round: refused start ${anchor} ms (anchor), first start ${first} ms, second start ${second} ms"
done

summary() {  # min and median of the numbers on stdin
  sort -g | awk '{v[NR] = $1} END {printf "min %.3f median %.3f", v[1], v[int((NR + 1) / 2)]}'
}
start_summary() {
  echo "start first/anchor: $(printf '%s\n' "${starts[@]}" | awk '{print $2 / $1}' | summary)" \
    " second/anchor: $(printf '%s\n' "${starts[@]}" | awk '{print $3 / $1}' | summary)"
  echo "start first ms: $(printf '%s\n' "${starts[@]}" | awk '{print $2}' | summary)" \
    " second ms: $(printf '%s\n' "${starts[@]}" | awk '{print $3}' | summary)"
}

if [[ $legs != *a* ]]; then
  stop
  echo
  echo "== summary ($(nproc) CPUs, $rounds rounds)"
  start_summary
  exit 0
fi

token=$(curl -fs -H 'Content-Type: application/json' \
  -d "{\"username\":\"admin\",\"password\":\"$password\"}" "$base/api/v1/auth/login" |
  sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
[ -n "$token" ] || { echo "run.sh: sign-in failed" >&2; exit 1; }
apikey=$(curl -fs -H 'Content-Type: application/json' -H "Authorization: Bearer $token" \
  -d '{"name":"bench"}' "$base/api/v1/api-keys" | sed -n 's/.*"api_key":"\([^"]*\)".*/\1/p')
[ -n "$apikey" ] || { echo "run.sh: API key creation failed" >&2; exit 1; }

results=()
declare -A rps_of
bench() {
  local name=$1 auth=$2 url=$3 conns=$4 out rps p99 non2xx threads
  threads=$((conns < 4 ? conns : 4))
  out=$(CALDRIN_AUTH="$auth" wrk -t"$threads" -c"$conns" -d"$duration" --latency -s "$here/authed_get.lua" "$url")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
  last_rps=$rps
  results+=("$(printf '%-52s %12s req/s   p99 %10s   non-2xx %s' "$name" "$rps" "$p99" "${non2xx:-0}")")
  echo "${results[-1]}"
}

ratios=()
for conns in 1 8 64; do
  for round in $(seq 1 "$rounds"); do
    bench "c=$conns round $round: GET /health/live (anchor)" "" "$base/health/live" "$conns"
    a=$last_rps
    bench "c=$conns round $round: GET /api/v1/me (token)" "Bearer $token" "$base/api/v1/me" "$conns"
    t=$last_rps
    bench "c=$conns round $round: GET /api/v1/me (API key)" "Bearer $apikey" "$base/api/v1/me" "$conns"
    k=$last_rps
    ratios+=("$conns $(awk -v a="$a" -v t="$t" -v k="$k" 'BEGIN {printf "%.3f %.3f %.3f", t / a, k / a, k / t}')")
  done
done
stop

echo
echo "== summary ($(nproc) CPUs, $duration each, $rounds rounds)"
printf '%s\n' "${results[@]}"
for conns in 1 8 64; do
  echo "c=$conns token/anchor: $(printf '%s\n' "${ratios[@]}" | awk -v c="$conns" '$1 == c {print $2}' | summary)" \
    " API key/anchor: $(printf '%s\n' "${ratios[@]}" | awk -v c="$conns" '$1 == c {print $3}' | summary)" \
    " API key/token: $(printf '%s\n' "${ratios[@]}" | awk -v c="$conns" '$1 == c {print $4}' | summary)"
done
start_summary
