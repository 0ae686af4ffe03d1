#!/usr/bin/env bash
# Compares the HTTP layer with nginx on loopback: http_bench_server's JSON
# route against nginx serving the same bytes as a static file, each with wrk
# (4 threads, 64 connections, 10 s). Needs wrk and nginx (nginx-light).
#   bench/http/run.sh [build-dir]
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${BUILD_DIR:-$root/build}}
duration=${BENCH_DURATION:-10s}
. "$root/bench/lib/ports.sh"

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is not installed" >&2; exit 1; }
done
if [ ! -x "$build/bench/http/http_bench_server" ]; then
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
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "run.sh: nothing listens on port $1" >&2
  return 1
}

app_port=$(free_port)
nginx_port=$(free_port)
while [ "$nginx_port" = "$app_port" ]; do nginx_port=$(free_port); done

"$build/bench/http/http_bench_server" "$app_port" >"$tmp/server.log" 2>&1 &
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
  }
}
CONF
nginx -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/logs/error.log" &
nginx_pid=$!

wait_port "$app_port"
wait_port "$nginx_port"

echo "== http_bench_server (platform/http), GET /json"
wrk -t4 -c64 -d"$duration" "http://127.0.0.1:$app_port/json"
echo
echo "== nginx, static file with the same body"
wrk -t4 -c64 -d"$duration" "http://127.0.0.1:$nginx_port/json"
