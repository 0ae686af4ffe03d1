#!/usr/bin/env bash
# Latency of one evidence answer (POST /api/v1/decision/answer: five steps,
# one retrieval, the entity lookup, a query on the demonstration warehouse,
# four model calls and the writes) against one question of POST
# /api/v1/chat on the same question and server, with the zero-latency fake
# model of bench/nlq; one caller, alternated over BENCH_ROUNDS rounds
# (default 3); prints the answer/chat latency ratio, min and median. Needs
# wrk, curl and python3.
#   bench/decision/answer.sh [build-dir]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-${BUILD_DIR:-$root/build}}
duration=${BENCH_DURATION:-10s}
rounds=${BENCH_ROUNDS:-3}
. "$root/bench/lib/ports.sh"

need_tools wrk curl python3
binary=$(build_program "$build" ostrel)

tmp=$(mktemp -d)
pid=""
model_pid=""
cleanup() {
  stop_pid "$pid"
  stop_pid "$model_pid"
  rm -rf "$tmp"
}
trap cleanup EXIT

model_port=$(free_port)
python3 "$root/bench/nlq/fake_model.py" "$model_port" &
model_pid=$!
port=$(free_port)
base="http://127.0.0.1:$port"
password="bench-$(random_hex 12)"
mkdir -p "$tmp/work"
cat >"$tmp/work/config.yaml" <<CONF
server:
  port: $port
security:
  secret_key: "$(random_hex 32)"
vector_store:
  backend: disk
  disk_path: temp/vector_store.json
log:
  level: warn
llm:
  rate_limit:
    enabled: false
  api_keys:
    deepseek: bench-key
    deepseek_base_url: "http://127.0.0.1:$model_port"
tandrel:
  local_listen: "127.0.0.1:$(free_port)"
CONF

(cd "$tmp/work" && exec env -i PATH="$PATH" HOME="$tmp" DEFAULT_ADMIN_PASSWORD="$password" "$binary") \
  >"$tmp/ostrel.log" 2>&1 &
pid=$!
wait_ready "$base/health/live" "$pid" "$tmp/ostrel.log" 600
token=$(curl -fs -H 'Content-Type: application/json' \
  -d "{\"username\":\"admin\",\"password\":\"$password\"}" "$base/api/v1/auth/login" |
  sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
[ -n "$token" ] || { echo "answer.sh: sign-in failed" >&2; exit 1; }
export OSTREL_TOKEN="$token"
answer=$(curl -fs -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  -d '{"question":"各城市的销售额是多少"}' "$base/api/v1/decision/answer") || { echo "answer.sh: the answer failed" >&2; exit 1; }
grep -q '"status":"done"' <<<"$answer" && grep -q '"nlq":3' <<<"$answer" ||
  { echo "answer.sh: unexpected answer: $answer" >&2; exit 1; }

results=()
last_latency=0
bench() {
  local name=$1 script=$2 url=$3 out rps latency
  out=$(wrk -t1 -c1 -d"$duration" --latency -s "$script" "$url")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  # Mean latency from the throughput of one caller, in milliseconds.
  latency=$(awk -v r="$rps" 'BEGIN {printf "%.3f", 1000 / r}')
  last_latency=$latency
  results+=("$(printf '%-48s %10s req/s   %8s ms   p99 %s' "$name" "$rps" "$latency" "$(awk '$1 == "99%" {print $2}' <<<"$out")")")
}

ratios=()
for round in $(seq 1 "$rounds"); do
  bench "round $round: POST /api/v1/chat (anchor)" "$root/bench/nlq/chat.lua" "$base/api/v1/chat"
  anchor=$last_latency
  bench "round $round: POST /api/v1/decision/answer" "$here/answer.lua" "$base/api/v1/decision/answer"
  ratios+=("$(awk -v a="$anchor" -v d="$last_latency" 'BEGIN {printf "%.3f", d / a}')")
done
sorted=$(printf '%s\n' "${ratios[@]}" | sort -g)

curl -fs -X POST -H "Authorization: Bearer $token" "$base/api/v1/admin/shutdown" >/dev/null || true
wait_exit "$pid" 200
echo "== summary ($(nproc) CPUs, $duration each, one caller)"
printf '%s\n' "${results[@]}"
echo "answer/chat latency ratio min $(head -1 <<<"$sorted") median $(sed -n "$(( (rounds + 1) / 2 ))p" <<<"$sorted") (goal <= 2)"
