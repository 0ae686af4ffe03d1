#!/usr/bin/env bash
# Server CPU of the ostrel program per manual workflow run over HTTP: a
# published 10-node trigger/condition workflow run by POST
# /api/v1/workflows/:id/run (each run writes its execution and ten node
# records), against GET /api/v1/workflows/:id of the same workflow on the
# same server as anchor, alternated over BENCH_ROUNDS rounds (default 3) of
# BENCH_DURATION (default 10s) at 1 and 16 callers. Prints the milliseconds
# of server CPU (user + system, from /proc/<pid>/stat) per request of each,
# the throughput, and the min and median of the ratio run/GET of CPU per
# request. Needs wrk and curl.
#   bench/workflow/http_runs.sh [build-dir]
# With BENCH_CALLGRIND=N the server runs under valgrind's callgrind instead:
# N runs one after another are counted (after 20 uncounted ones) and the
# instructions per run are printed; the profile is left in
# BENCH_CALLGRIND_OUT (default callgrind.workflow-runs.out) for
# callgrind_annotate.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(realpath -m "${1:-${BUILD_DIR:-$root/build}}")
duration=${BENCH_DURATION:-10s}
rounds=${BENCH_ROUNDS:-3}
. "$root/bench/lib/ports.sh"

callgrind=${BENCH_CALLGRIND:-}
callgrind_out=$(realpath -m "${BENCH_CALLGRIND_OUT:-callgrind.workflow-runs.out}")
if [ -n "$callgrind" ]; then need_tools curl valgrind callgrind_control callgrind_annotate; else need_tools wrk curl; fi
binary=${OSTREL_BINARY:-$(build_program "$build" ostrel)}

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
log:
  level: warn
tandrel:
  local_listen: "127.0.0.1:$(free_port)"
CONF

wrap=()
tries=600
if [ -n "$callgrind" ]; then
  wrap=(valgrind --tool=callgrind --instr-atstart=no "--callgrind-out-file=$callgrind_out")
  tries=12000
fi
(cd "$tmp/work" && exec env -i PATH="$PATH" HOME="$tmp" DEFAULT_ADMIN_PASSWORD="$password" "${wrap[@]}" "$binary") \
  >"$tmp/ostrel.log" 2>&1 &
pid=$!
wait_ready "$base/health/live" "$pid" "$tmp/ostrel.log" "$tries"
token=$(curl -fs -H 'Content-Type: application/json' \
  -d "{\"username\":\"admin\",\"password\":\"$password\"}" "$base/api/v1/auth/login" |
  sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
[ -n "$token" ] || { echo "http_runs.sh: sign-in failed" >&2; exit 1; }
export OSTREL_TOKEN="$token"

# t -> c1 -> (x1 | y1), x1 -> c2 -> (x2 | y2), x2 -> c3 -> (x3 | y3).
cond() { echo "{\"id\":\"c$1\",\"type\":\"condition\",\"config\":{\"condition_template\":\"{{.trigger.kind}} == big\",\"true_branch\":\"x$1\",\"false_branch\":\"y$1\"}}"; }
nodes="{\"id\":\"t\",\"type\":\"trigger\"}"
edges="{\"from\":\"t\",\"to\":\"c1\"}"
for i in 1 2 3; do
  nodes="$nodes,$(cond $i),{\"id\":\"x$i\",\"type\":\"trigger\"},{\"id\":\"y$i\",\"type\":\"trigger\"}"
  edges="$edges,{\"from\":\"c$i\",\"to\":\"x$i\"},{\"from\":\"c$i\",\"to\":\"y$i\"}"
  [ "$i" -lt 3 ] && edges="$edges,{\"from\":\"x$i\",\"to\":\"c$((i + 1))\"}"
done
created=$(curl -fs -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  -d "{\"name\":\"bench-10\",\"definition\":{\"nodes\":[$nodes],\"edges\":[$edges]}}" "$base/api/v1/workflows")
id=$(sed -n 's/.*"data":{"id":"\([^"]*\)".*/\1/p' <<<"$created")
[ -n "$id" ] || { echo "http_runs.sh: create failed: $created" >&2; exit 1; }
curl -fs -X POST -H "Authorization: Bearer $token" "$base/api/v1/workflows/$id/publish" >/dev/null
answer=$(curl -fs -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  -d '{"params":{"kind":"big"}}' "$base/api/v1/workflows/$id/run") || { echo "http_runs.sh: the run failed" >&2; exit 1; }
grep -q '"status":"completed"' <<<"$answer" || { echo "http_runs.sh: unexpected answer: $answer" >&2; exit 1; }

if [ -n "$callgrind" ]; then
  run_once() {
    curl -fs -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
      -d '{"params":{"kind":"big"}}' "$base/api/v1/workflows/$id/run" >/dev/null
  }
  for _ in $(seq 1 20); do run_once; done
  callgrind_control -i on "$pid" >/dev/null
  for _ in $(seq 1 "$callgrind"); do run_once; done
  callgrind_control -i off "$pid" >/dev/null
  curl -fs -X POST -H "Authorization: Bearer $token" "$base/api/v1/admin/shutdown" >/dev/null || true
  wait_exit "$pid" 6000
  callgrind_annotate "$callgrind_out" >"$tmp/annotate.txt" 2>/dev/null
  total=$(awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1; exit}' "$tmp/annotate.txt")
  echo "== callgrind: $callgrind runs, $total instructions, $(awk -v t="$total" -v n="$callgrind" 'BEGIN {printf "%.0f", t / n}') a run ($callgrind_out)"
  exit 0
fi

cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
hz=$(getconf CLK_TCK)
results=()
last_cpu=0
# One wrk pass; sets last_cpu to the milliseconds of server CPU per request.
bench() {
  local name=$1 script=$2 url=$3 callers=$4 out threads before after
  threads=$(( callers < 4 ? callers : 4 ))
  before=$(cpu_ticks "$pid")
  out=$(wrk -t"$threads" -c"$callers" -d"$duration" --latency -s "$script" "$url")
  after=$(cpu_ticks "$pid")
  local rps p99 non2xx n
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
  [ -z "$non2xx" ] || { echo "http_runs.sh: $non2xx failed answers to $url" >&2; exit 1; }
  last_cpu=$(awk -v t=$((after - before)) -v hz="$hz" -v n="$n" 'BEGIN { printf "%.4f", t / hz * 1000 / n }')
  results+=("$(printf '%-52s %8s ms CPU/req %10s req/s   p99 %9s' "$name" "$last_cpu" "$rps" "$p99")")
}

for callers in 1 16; do
  ratios=()
  for round in $(seq 1 "$rounds"); do
    bench "round $round, $callers callers: GET /api/v1/workflows/:id (anchor)" "$root/bench/nlq/get.lua" \
      "$base/api/v1/workflows/$id" "$callers"
    anchor=$last_cpu
    bench "round $round, $callers callers: POST /api/v1/workflows/:id/run" "$here/run.lua" \
      "$base/api/v1/workflows/$id/run" "$callers"
    ratios+=("$(awk -v a="$anchor" -v c="$last_cpu" 'BEGIN {printf "%.3f", c / a}')")
  done
  sorted=$(printf '%s\n' "${ratios[@]}" | sort -g)
  results+=("$callers callers: run/GET CPU per request ratio min $(head -1 <<<"$sorted") median $(sed -n "$(( (rounds + 1) / 2 ))p" <<<"$sorted")")
done

curl -fs -X POST -H "Authorization: Bearer $token" "$base/api/v1/admin/shutdown" >/dev/null || true
wait_exit "$pid" 200
echo "== summary ($(nproc) CPUs, $duration each)"
printf '%s\n' "${results[@]}"
