#!/usr/bin/env bash
# Load on the brennic program under wrk (4 threads, 64 connections, 10 s
# each) over a 100,000-edge graph (20,000 nodes), alternated over
# BENCH_ROUNDS rounds (default 3) with the public /health route of the same
# server as the anchor:
#   (a) GET /api/v1/graph/nodes/:id/neighbors?depth=2 with a bearer token
#       (authentication, the classification read filter with its decision
#       trace, masking);
#   (b) GET /api/v1/analysis/graph/pagerank as the administrator, at 4
#       connections (each request ranks the whole graph).
# Prints requests per second and p99 of each, the server's CPU time per
# neighbours request and the ratios to the anchor. BENCH_BINARY runs that
# program instead of the build's (an older build, say); BENCH_PAGERANK=0
# leaves (b) out; BENCH_ANSWER names a file for the neighbours answer.
# With BENCH_CALLGRIND=N the server runs under valgrind's callgrind instead
# and the instructions of N neighbours requests and of N /health requests
# (one connection each, every thread counted) are printed, with their
# ratio; BENCH_TOP=K adds the K functions of most inclusive cost and
# BENCH_CALLGRIND_OUT names a file that keeps the neighbours counts;
# BENCH_AFTER_WRITE=1 also counts a neighbours request that follows a node
# write (N write and read pairs, less N writes; their counts are kept
# beside BENCH_CALLGRIND_OUT's, as .write-read and .write).
# Needs wrk (or valgrind), curl and python3.
#   bench/brennic/run.sh [build-dir]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-${BUILD_DIR:-$root/build}}
duration=${BENCH_DURATION:-10s}
connections=${BENCH_CONNECTIONS:-64}
threads=${BENCH_THREADS:-4}
nodes=${BENCH_NODES:-20000}
edges=${BENCH_EDGES:-100000}
. "$root/bench/lib/ports.sh"

callgrind=${BENCH_CALLGRIND:-}
if [ -n "$callgrind" ]; then need_tools valgrind callgrind_control curl python3; else need_tools wrk curl python3; fi
binary=${BENCH_BINARY:-$(build_program "$build" brennic)}

tmp=$(mktemp -d)
pid=""
cleanup() {
  stop_pid "$pid"
  rm -rf "$tmp"
}
trap cleanup EXIT
tries=4800
if [ -n "$callgrind" ]; then
  . "$root/bench/lib/callgrind.sh"
  cg_dir=$tmp
  binary=$(cg_wrap "$(realpath "$binary")")
  tries=24000
fi

port=$(free_port)
base="http://127.0.0.1:$port"
password="bench-$(random_hex 12)"
secret=$(random_hex 32)
mkdir -p "$tmp/work/temp"
python3 "$here/make_graph.py" "$tmp/work/temp/brennic_graph.json" "$nodes" "$edges"
cat >"$tmp/work/config.yaml" <<CONF
server:
  port: $port
security:
  secret_key: "$secret"
CONF

(cd "$tmp/work" && exec env -i PATH="$PATH" HOME="$tmp" DEFAULT_ADMIN_PASSWORD="$password" "$binary" run) \
  >"$tmp/brennic.log" 2>&1 &
pid=$!

# The file store reads a large snapshot slowly: allow a few minutes.
wait_ready "$base/health" "$pid" "$tmp/brennic.log" "$tries"

token=$(curl -fs -H 'Content-Type: application/json' \
  -d "{\"username\":\"admin\",\"password\":\"$password\"}" "$base/api/v1/auth/login" |
  sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
[ -n "$token" ] || { echo "run.sh: sign-in failed" >&2; exit 1; }
export BRENNIC_TOKEN="$token"
curl -fs -H "Authorization: Bearer $token" "$base/api/v1/graph/stats"
echo
# BENCH_ANSWER: a file that receives the neighbours answer, to compare.
if [ -n "${BENCH_ANSWER:-}" ]; then
  curl -fs -H "Authorization: Bearer $token" "$base/api/v1/graph/nodes/n000042/neighbors?depth=2" >"$BENCH_ANSWER"
fi

if [ -n "$callgrind" ]; then
  # N requests of one URL over one connection.
  requests() {
    local urls=() i
    for ((i = 0; i < callgrind; i++)); do urls+=("$1"); done
    curl -fs -H "Authorization: Bearer $token" "${urls[@]}" >/dev/null
  }
  requests "$base/api/v1/graph/nodes/n000042/neighbors?depth=2"  # warm
  cg_zero "$pid"
  requests "$base/api/v1/graph/nodes/n000042/neighbors?depth=2"
  nb=$(cg_dump "$pid" neighbours)
  cg_zero "$pid"
  requests "$base/health"
  hl=$(cg_dump "$pid" health)
  if [ "${BENCH_AFTER_WRITE:-0}" != 0 ]; then
    # N of: a write of a node apart from the walk, and the neighbours read
    # after it when $1 is set.
    writes() {
      local args=() i
      for ((i = 0; i < callgrind; i++)); do
        args+=(-H "Authorization: Bearer $token" -H 'Content-Type: application/json'
          -d "{\"id\":\"bench:w\",\"type\":\"person\",\"label\":\"w$i\"}" "$base/api/v1/graph/nodes" --next)
        [ -z "${1:-}" ] || args+=(-H "Authorization: Bearer $token" "$base/api/v1/graph/nodes/n000042/neighbors?depth=2" --next)
      done
      unset 'args[${#args[@]}-1]'  # the last --next
      curl -fs "${args[@]}" >/dev/null
    }
    # The first write starts the journal with a whole snapshot.
    curl -fs -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
      -d '{"id":"bench:w","type":"person"}' "$base/api/v1/graph/nodes" >/dev/null
    cg_zero "$pid"
    writes read
    wr=$(cg_dump "$pid" write-read)
    cg_zero "$pid"
    writes
    w=$(cg_dump "$pid" write)
    [ -z "${BENCH_CALLGRIND_OUT:-}" ] || cp "$tmp/write-read.out" "$BENCH_CALLGRIND_OUT.write-read"
    [ -z "${BENCH_CALLGRIND_OUT:-}" ] || cp "$tmp/write.out" "$BENCH_CALLGRIND_OUT.write"
  fi
  [ -z "${BENCH_TOP:-}" ] || cg_top "$tmp/neighbours.out" "$BENCH_TOP"
  [ -z "${BENCH_CALLGRIND_OUT:-}" ] || cp "$tmp/neighbours.out" "$BENCH_CALLGRIND_OUT"
  curl -fs -X POST -H "Authorization: Bearer $token" "$base/api/v1/admin/shutdown" >/dev/null || true
  wait_exit "$pid" 2000
  awk -v n="$callgrind" -v a="$nb" -v b="$hl" 'BEGIN {
    printf "== callgrind: %d requests each\nneighbours depth 2: %.0f instructions a request\nGET /health: %.0f instructions a request\nratio (/health / neighbours): %.4f\n", n, a / n, b / n, b / a }'
  [ -z "${wr:-}" ] || awk -v n="$callgrind" -v a="$wr" -v b="$w" 'BEGIN {
    printf "neighbours depth 2 after a node write: %.0f instructions a request\n", (a - b) / n }'
  exit 0
fi

# The server's CPU seconds (user and system) so far.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$pid/stat"
}

results=()
bench() {
  local name=$1 conns=$2 url=$3 out
  echo "== $name"
  out=$(wrk -t"$threads" -c"$conns" -d"$duration" --latency -s "$here/authed_get.lua" "$url")
  echo "$out"
  echo
  local rps p99 non2xx
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
  last_rps=$rps
  results+=("$(printf '%-52s %12s req/s   p99 %10s   non-2xx %s' "$name" "$rps" "$p99" "${non2xx:-0}")")
}

rounds=${BENCH_ROUNDS:-3}
ratios=()
for round in $(seq 1 "$rounds"); do
  bench "round $round: GET /health (anchor)" "$connections" "$base/health"
  anchor=$last_rps
  cpu0=$(cpu_seconds)
  bench "round $round: neighbours depth 2 (bearer, c=$connections)" "$connections" \
    "$base/api/v1/graph/nodes/n000042/neighbors?depth=2"
  nb=$last_rps
  cpu=$(awk -v a="$cpu0" -v b="$(cpu_seconds)" -v n="$nb" -v d="${duration%s}" 'BEGIN {printf "%.1f", (b - a) / (n * d) * 1e6}')
  pr=0
  if [ "${BENCH_PAGERANK:-1}" != 0 ]; then
    bench "round $round: pagerank (administrator, c=4)" 4 "$base/api/v1/analysis/graph/pagerank"
    pr=$last_rps
  fi
  ratios+=("$(awk -v r="$round" -v a="$anchor" -v n="$nb" -v p="$pr" -v cpu="$cpu" \
    'BEGIN {printf "round " r ": neighbours %.4fx (%s us CPU each), pagerank %.5fx of /health", n / a, cpu, p / a}')")
done

curl -fs -X POST -H "Authorization: Bearer $token" "$base/api/v1/admin/shutdown" >/dev/null || true
wait_exit "$pid" 200

echo "== summary ($(nproc) CPUs, $threads threads, $duration each)"
printf '%s\n' "${results[@]}"
printf '%s\n' "${ratios[@]}"
