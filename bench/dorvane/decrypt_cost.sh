#!/usr/bin/env bash
# Instructions a request of POST /api/v1/secrets/:id/decrypt and of
# GET /api/v1/me cost the dorvane program under callgrind (every thread,
# audit writers included), over BENCH_REQUESTS (default 300) requests each
# on one connection after a warm-up; repeatable on a loaded machine. The
# second line of each leaves out the audit writers and the WAL checkpointer,
# whose share follows how many rows each of their commits happens to take
# (a timing matter: it varies from run to run, not with the build). With
# BENCH_TOP set, prints the functions of most inclusive cost of each.
# BENCH_BINARY runs that executable instead of the build's; BENCH_KEEP
# names a folder to keep the counts in (me.out, decrypt.out, for
# callgrind_annotate). Needs valgrind and curl.
#   bench/dorvane/decrypt_cost.sh [build-dir]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-${BUILD_DIR:-$root/build}}
requests=${BENCH_REQUESTS:-300}
. "$root/bench/lib/ports.sh"
. "$root/bench/lib/callgrind.sh"
. "$here/program.sh"

need_tools valgrind callgrind_control curl
real=${BENCH_BINARY:-$(build_program "$build" dorvane)}

tmp=$(mktemp -d)
pid=""
cleanup() {
  stop_pid "$pid"
  rm -rf "$tmp"
}
trap cleanup EXIT

cg_dir=$tmp
binary=$(cg_wrap "$real")
start_dorvane
auth="Authorization: Bearer $token"
project=$(curl -fs -H "$auth" -H 'Content-Type: application/json' -d '{"name":"bench"}' "$base/api/v1/projects" |
  sed -n 's/.*"data":{"id":\([0-9]*\).*/\1/p')
id=$(curl -fs -H "$auth" -H 'Content-Type: application/json' -d '{"name":"db","plaintext":"bench-value"}' \
  "$base/api/v1/projects/$project/secrets" | sed -n 's/.*"data":{"id":\([0-9]*\).*/\1/p')
[ -n "$id" ] || { echo "decrypt_cost.sh: secret creation failed" >&2; exit 1; }

# n requests on one connection.
run() {
  local method=$1 url=$2 n=$3 urls=()
  for ((i = 0; i < n; i++)); do urls+=("$url"); done
  curl -fs -X "$method" -H "$auth" "${urls[@]}" >/dev/null
}

# The inclusive count of the writer threads' loops in a callgrind file.
background_ir() {
  callgrind_annotate --inclusive=yes "$1" 2>/dev/null |
    awk 'BEGIN { k[1] = "auditService::writerLoop\\(std::stop_token\\)"
                 k[2] = "access::AuditService::Work\\(std::stop_token\\)"
                 k[3] = "WalCheckpointer::Run\\(\\)" }
         /=>/ {next}
         { for (i = 1; i <= 3; i++)
             if (!seen[i] && $0 ~ (k[i] "( \\[.*\\])?$")) { seen[i] = 1; gsub(",", "", $1); n += $1 } }
         END { print n + 0 }'
}

measure() {
  local name=$1 method=$2 url=$3 ir
  run "$method" "$url" 20
  sleep 1
  cg_zero "$pid"
  run "$method" "$url" "$requests"
  sleep 1  # the audit writers' share
  ir=$(cg_dump "$pid" "$name")
  printf '%-10s %12d instructions a request\n' "$name" "$((ir / requests))"
  printf '%-10s %12d of them outside the audit writers and the checkpointer\n' "$name" \
    "$(((ir - $(background_ir "$tmp/$name.out")) / requests))"
  if [ -n "${BENCH_TOP:-}" ]; then cg_top "$tmp/$name.out" "$BENCH_TOP"; fi
  if [ -n "${BENCH_KEEP:-}" ]; then mkdir -p "$BENCH_KEEP" && cp "$tmp/$name.out" "$BENCH_KEEP/"; fi
}

measure me GET "$base/api/v1/me"
measure decrypt POST "$base/api/v1/secrets/$id/decrypt"
