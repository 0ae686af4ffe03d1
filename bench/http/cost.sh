#!/usr/bin/env bash
# Instructions a request of http_bench_server's GET /json costs under
# callgrind (every thread), over BENCH_REQUESTS (default 2000) requests on
# BENCH_CONNECTIONS (default 4) keep-alive connections side by side, after
# a warm-up; repeatable on a loaded machine. BENCH_TOP=N prints the N
# functions of most inclusive cost; BENCH_KEEP=dir keeps the counts there
# (json.out). Needs valgrind and curl.
#   bench/http/cost.sh [build-dir]
#   HTTP_BENCH_SERVER=/path/to/http_bench_server bench/http/cost.sh   (another build)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${BUILD_DIR:-$root/build}}
requests=${BENCH_REQUESTS:-2000}
connections=${BENCH_CONNECTIONS:-4}
. "$root/bench/lib/ports.sh"
. "$root/bench/lib/callgrind.sh"

need_tools valgrind callgrind_control curl
server_bin=${HTTP_BENCH_SERVER:-$build/bench/http/http_bench_server}
if [ -z "${HTTP_BENCH_SERVER:-}" ] && [ ! -x "$server_bin" ]; then
  ninja -C "$build" http_bench_server >/dev/null
fi

tmp=$(mktemp -d)
pid=""
cleanup() {
  stop_pid "$pid"
  rm -rf "$tmp"
}
trap cleanup EXIT

cg_dir=$tmp
port=$(free_port)
"$(cg_wrap "$server_bin")" "$port" >"$tmp/server.log" 2>&1 &
pid=$!
wait_ready "http://127.0.0.1:$port/json" "$pid" "$tmp/server.log" 600

# n requests on each of the connections.
run() {
  local n=$1 urls=() c pids=()
  for ((i = 0; i < n; i++)); do urls+=("http://127.0.0.1:$port/json"); done
  for ((c = 0; c < connections; c++)); do
    curl -fs "${urls[@]}" >/dev/null &
    pids+=($!)
  done
  wait "${pids[@]}"
}

run 20
cg_zero "$pid"
run $((requests / connections))
ir=$(cg_dump "$pid" json)
printf 'GET /json %12d instructions a request\n' "$((ir / requests))"
if [ -n "${BENCH_TOP:-}" ]; then cg_top "$tmp/json.out" "$BENCH_TOP"; fi
if [ -n "${BENCH_KEEP:-}" ]; then mkdir -p "$BENCH_KEEP" && cp "$tmp/json.out" "$BENCH_KEEP/"; fi
