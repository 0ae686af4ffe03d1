#!/usr/bin/env bash
# Load on the ostrel program under wrk (4 threads, 64 connections, 10 s each):
#   (a) authenticated GETs (/api/v1/me, /api/v1/datasources) with a bearer token,
#       alternated with the public /health/live over BENCH_ROUNDS rounds (default 3);
#   (b) the sign-in route POST /api/v1/auth/login, bound by bcrypt (cost 10).
# Builds ostrel, starts it in a temp folder on a free port with its own
# config.yaml, signs in, runs wrk --latency and prints requests per second
# and p99 latency of each. Needs wrk and curl.
#   bench/ostrel/run.sh [build-dir]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-${BUILD_DIR:-$root/build}}
duration=${BENCH_DURATION:-10s}
connections=${BENCH_CONNECTIONS:-64}
threads=${BENCH_THREADS:-4}
. "$root/bench/lib/ports.sh"

need_tools wrk curl
binary=$(build_program "$build" ostrel)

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
mkdir -p "$tmp/work"
cat >"$tmp/work/config.yaml" <<CONF
server:
  port: $port
security:
  secret_key: "$secret"
vector_store:
  backend: disk
  disk_path: temp/vector_store.json
tandrel:
  local_listen: "127.0.0.1:$(free_port)"
CONF

# A clean environment: the calling shell's variables do not configure it.
(cd "$tmp/work" && exec env -i PATH="$PATH" HOME="$tmp" DEFAULT_ADMIN_PASSWORD="$password" "$binary") \
  >"$tmp/ostrel.log" 2>&1 &
pid=$!

wait_ready "$base/health/live" "$pid" "$tmp/ostrel.log" 600

token=$(curl -fs -H 'Content-Type: application/json' \
  -d "{\"username\":\"admin\",\"password\":\"$password\"}" "$base/api/v1/auth/login" |
  sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
[ -n "$token" ] || { echo "run.sh: sign-in failed" >&2; exit 1; }
export OSTREL_TOKEN="$token" OSTREL_ADMIN_PASSWORD="$password"

# Runs wrk and keeps its output; prints the summary line.
results=()
bench() {
  local name=$1 script=$2 url=$3 out
  echo "== $name"
  out=$(wrk -t"$threads" -c"$connections" -d"$duration" --latency -s "$here/$script" "$url")
  echo "$out"
  echo
  local rps p99 non2xx
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
  last_rps=$rps
  results+=("$(printf '%-40s %12s req/s   p99 %10s   non-2xx %s' "$name" "$rps" "$p99" "${non2xx:-0}")")
}

# The signed-in reads against a small public JSON route of the same server,
# alternated over the rounds: the ratios hold on a busy machine.
rounds=${BENCH_ROUNDS:-3}
ratios=()
for round in $(seq 1 "$rounds"); do
  bench "round $round: GET /health/live (anchor)" authed_get.lua "$base/health/live"
  anchor=$last_rps
  bench "round $round: GET /api/v1/me (bearer)" authed_get.lua "$base/api/v1/me"
  me=$last_rps
  bench "round $round: GET /api/v1/datasources (bearer)" authed_get.lua "$base/api/v1/datasources"
  ds=$last_rps
  ratios+=("$(awk -v r="$round" -v a="$anchor" -v m="$me" -v d="$ds" 'BEGIN {printf "round " r ": /me %.2fx, /datasources %.2fx of /health/live", m / a, d / a}')")
done
bench "POST /api/v1/auth/login (bcrypt)" login.lua "$base/api/v1/auth/login"

curl -fs -X POST -H "Authorization: Bearer $token" "$base/api/v1/admin/shutdown" >/dev/null || true
wait_exit "$pid" 200

echo "== summary ($(nproc) CPUs, $threads threads, $connections connections, $duration each)"
printf '%s\n' "${results[@]}"
printf '%s\n' "${ratios[@]}"
