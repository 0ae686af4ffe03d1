#!/usr/bin/env bash
# Compares the HTTP layer with nginx on loopback: http_bench_server's JSON
# route against nginx serving the same bytes as a static file and from
# memory (`return 200`), each with wrk
# (4 threads, 64 connections, 10 s), alternated over 3 rounds. Prints
# requests per second and CPU time per request (user + system of the server
# processes) of each, and the min/median ratios ours/nginx. Needs wrk and
# nginx (nginx-light).
#   bench/http/run.sh [build-dir]
#   HTTP_BENCH_SERVER=/path/to/http_bench_server bench/http/run.sh   (another build)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${BUILD_DIR:-$root/build}}
duration=${BENCH_DURATION:-10s}
rounds=${BENCH_ROUNDS:-3}
. "$root/bench/lib/ports.sh"

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is not installed" >&2; exit 1; }
done
server_bin=${HTTP_BENCH_SERVER:-$build/bench/http/http_bench_server}
if [ -z "${HTTP_BENCH_SERVER:-}" ] && [ ! -x "$server_bin" ]; then
  ninja -C "$build" http_bench_server >/dev/null
fi

tmp=$(mktemp -d)
server_pid=""
nginx_pid=""
cleanup() {
  stop_pid "$server_pid"
  stop_pid "$nginx_pid"
  rm -rf "$tmp"
}
trap cleanup EXIT

wait_port() {
  for _ in $(seq 1 400); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "run.sh: nothing listens on port $1" >&2
  return 1
}

# CPU ticks (user + system) of a process and its children's threads.
cpu_ticks() {
  local total=0 p
  for p in "$@" $(pgrep -P "$1" 2>/dev/null || true); do
    [ -r "/proc/$p/stat" ] || continue
    # Fields 14 and 15 after the command name in parentheses.
    total=$((total + $(sed 's/^.*) //' "/proc/$p/stat" | awk '{print $12 + $13}')))
  done
  echo "$total"
}

app_port=$(free_port)
nginx_port=$(free_port)
while [ "$nginx_port" = "$app_port" ]; do nginx_port=$(free_port); done

"$server_bin" "$app_port" >"$tmp/server.log" 2>&1 &
server_pid=$!

mkdir -p "$tmp/www" "$tmp/logs"
printf '{"message":"hello","n":42}' >"$tmp/www/json"
user_line=""
[ "$(id -u)" = 0 ] && user_line="user root;"
cat >"$tmp/nginx.conf" <<CONF
$user_line
daemon off;
worker_processes 4;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/www;
    location = /memory { return 200 '{"message":"hello","n":42}'; }
  }
}
CONF
nginx -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/logs/error.log" &
nginx_pid=$!

wait_port "$app_port"
wait_port "$nginx_port"
hz=$(getconf CLK_TCK)

# One wrk run; prints "rps us_cpu_per_request".
measure() {
  local pid=$1 url=$2 before after out rps
  before=$(cpu_ticks "$pid")
  out=$(wrk -t4 -c64 -d"$duration" "$url")
  after=$(cpu_ticks "$pid")
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  awk -v r="$rps" -v t=$((after - before)) -v hz="$hz" -v d="${duration%s}" \
    'BEGIN { printf "%.0f %.2f\n", r, (t / hz) * 1e6 / (r * d) }'
}

ours_rps=() nginx_rps=() ours_cpu=() nginx_cpu=() mem_rps=() mem_cpu=()
for round in $(seq 1 "$rounds"); do
  read -r r c < <(measure "$server_pid" "http://127.0.0.1:$app_port/json")
  ours_rps+=("$r") ours_cpu+=("$c")
  read -r r2 c2 < <(measure "$nginx_pid" "http://127.0.0.1:$nginx_port/json")
  nginx_rps+=("$r2") nginx_cpu+=("$c2")
  read -r r3 c3 < <(measure "$nginx_pid" "http://127.0.0.1:$nginx_port/memory")
  mem_rps+=("$r3") mem_cpu+=("$c3")
  printf 'round %d: ours %8s req/s %6s us CPU/req | nginx file %8s req/s %6s us CPU/req | nginx memory %8s req/s %6s us CPU/req\n' \
    "$round" "$r" "$c" "$r2" "$c2" "$r3" "$c3"
done

# min and median of the per-round ratios a[i]/b[i].
ratios() {
  local -n a=$1 b=$2
  for i in "${!a[@]}"; do awk -v x="${a[$i]}" -v y="${b[$i]}" 'BEGIN { printf "%.3f\n", x / y }'; done |
    sort -n | awk '{ v[NR] = $1 } END { printf "min %.3f median %.3f\n", v[1], v[int((NR + 1) / 2)] }'
}
echo "throughput ours/nginx file: $(ratios ours_rps nginx_rps)"
echo "CPU per request ours/nginx file: $(ratios ours_cpu nginx_cpu)"
echo "throughput ours/nginx memory: $(ratios ours_rps mem_rps)"
echo "CPU per request ours/nginx memory: $(ratios ours_cpu mem_cpu)"
