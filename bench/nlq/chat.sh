#!/usr/bin/env bash
# Chat requests per second and p99 of the ostrel program with a zero-latency
# fake model (bench/nlq/fake_model.py): the system's own overhead of one
# question (intent, retrieval, schema guard, SQL guard and row/column
# rewrite, read-only execution, chart and summary, audit and memory) at 1
# caller (the administrator) and 16 (16 users holding one role, one
# connection each: a user may have only 3 questions in flight), against the
# signed-in GET /api/v1/me of the same server and the same callers as
# anchor, alternated over BENCH_ROUNDS rounds (default 3); prints the min
# and median ratios, and the milliseconds of server CPU (user + system, from
# /proc/<pid>/stat) per question and per anchor request, min and median
# over the rounds. OSTREL_BINARY runs a given executable; BENCH_ANSWER=file
# keeps the administrator's and a user's first answers there (to compare
# two builds). BENCH_CALLGRIND=N instead counts the instructions a question
# and a GET /api/v1/me cost under valgrind's callgrind (every thread, audit
# writers included), over N of each at one caller after a warm-up of
# BENCH_WARMUP requests (default 5; some 40 questions bring the session's
# memory to the steady state of the timed runs, where no older round is
# left to summarize), and keeps the counts in BENCH_KEEP when set (chat.out,
# me.out). Needs wrk, curl and python3 (and valgrind for BENCH_CALLGRIND).
#   bench/nlq/chat.sh [build-dir]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-${BUILD_DIR:-$root/build}}
duration=${BENCH_DURATION:-10s}
rounds=${BENCH_ROUNDS:-3}
. "$root/bench/lib/ports.sh"

need_tools wrk curl python3
binary=${OSTREL_BINARY:-$(build_program "$build" ostrel)}

tmp=$(mktemp -d)
if [ -n "${BENCH_CALLGRIND:-}" ]; then
  . "$root/bench/lib/callgrind.sh"
  cg_dir=$tmp
  binary=$(cg_wrap "$binary")
fi
pid=""
model_pid=""
cleanup() {
  stop_pid "$pid"
  stop_pid "$model_pid"
  rm -rf "$tmp"
}
trap cleanup EXIT

model_port=$(free_port)
python3 "$here/fake_model.py" "$model_port" &
model_pid=$!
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
[ -n "$token" ] || { echo "chat.sh: sign-in failed" >&2; exit 1; }
export OSTREL_TOKEN="$token"
answer=$(curl -fs -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  -d '{"query":"各城市的销售额是多少"}' "$base/api/v1/chat") || { echo "chat.sh: the question failed" >&2; exit 1; }
grep -q '"returned_rows":3' <<<"$answer" || { echo "chat.sh: unexpected answer: $answer" >&2; exit 1; }
admin_answer=$answer

if [ -n "${BENCH_CALLGRIND:-}" ]; then
  # n requests on one connection.
  run() {
    local n=$1 urls=()
    shift
    for ((i = 0; i < n; i++)); do urls+=("$base$1"); done
    shift
    curl -fs -H "Authorization: Bearer $token" "$@" "${urls[@]}" >/dev/null
  }
  measure() {
    local name=$1 ir
    shift
    run "${BENCH_WARMUP:-5}" "$@"
    sleep 1
    cg_zero "$pid"
    run "$BENCH_CALLGRIND" "$@"
    sleep 1  # the audit writers' share
    ir=$(cg_dump "$pid" "$name")
    printf '%-6s %12d instructions a request\n' "$name" "$((ir / BENCH_CALLGRIND))"
    if [ -n "${BENCH_KEEP:-}" ]; then mkdir -p "$BENCH_KEEP" && cp "$tmp/$name.out" "$BENCH_KEEP/"; fi
  }
  measure me /api/v1/me
  measure chat /api/v1/chat -H 'Content-Type: application/json' -d '{"query":"各城市的销售额是多少"}'
  exit 0
fi

# The 16 callers: users of their own, with a role (a caller without one has
# no data access).
api() { curl -fs -H "Authorization: Bearer $token" -H 'Content-Type: application/json' "$@"; }
role=$(api -d '{"role_name":"bench_chat"}' "$base/api/v1/roles" | sed -n 's/.*"role":{"id":\([0-9]*\).*/\1/p')
[ -n "$role" ] || { echo "chat.sh: role creation failed" >&2; exit 1; }
user_tokens=()
for i in $(seq 1 16); do
  uid=$(api -d "{\"username\":\"bench_user_$i\",\"password\":\"$password\"}" "$base/api/v1/users" |
    sed -n 's/.*"user":{"id":"\([^"]*\)".*/\1/p')
  [ -n "$uid" ] || { echo "chat.sh: user creation failed" >&2; exit 1; }
  api -d "{\"role_id\":$role}" "$base/api/v1/users/$uid/roles" >/dev/null ||
    { echo "chat.sh: role assignment failed" >&2; exit 1; }
  t=$(curl -fs -H 'Content-Type: application/json' -d "{\"username\":\"bench_user_$i\",\"password\":\"$password\"}" \
    "$base/api/v1/auth/login" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
  [ -n "$t" ] || { echo "chat.sh: user sign-in failed" >&2; exit 1; }
  user_tokens+=("$t")
done
answer=$(curl -fs -H "Authorization: Bearer ${user_tokens[0]}" -H 'Content-Type: application/json' \
  -d '{"query":"各城市的销售额是多少"}' "$base/api/v1/chat") || { echo "chat.sh: a user's question failed" >&2; exit 1; }
grep -q '"returned_rows":3' <<<"$answer" || { echo "chat.sh: unexpected answer to a user: $answer" >&2; exit 1; }
if [ -n "${BENCH_ANSWER:-}" ]; then printf '%s\n%s\n' "$admin_answer" "$answer" >"$BENCH_ANSWER"; fi

cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
hz=$(getconf CLK_TCK)
results=()
last_rps=0
last_cpu=0
bench() {
  local name=$1 script=$2 url=$3 callers=$4 out tokens
  # One thread, one connection and one user per caller.
  if [ "$callers" = 1 ]; then tokens=$token; else tokens="${user_tokens[*]:0:$callers}"; fi
  local before after n
  before=$(cpu_ticks "$pid")
  out=$(OSTREL_TOKENS=$tokens wrk -t"$callers" -c"$callers" -d"$duration" --latency -s "$here/$script" "$url")
  after=$(cpu_ticks "$pid")
  local rps p99 non2xx
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  last_cpu=$(awk -v t=$((after - before)) -v hz="$hz" -v n="$n" 'BEGIN { printf "%.3f", t / hz * 1000 / n }')
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
  last_rps=$rps
  results+=("$(printf '%-44s %10s req/s   p99 %9s   %7s ms CPU/req   non-2xx %s' "$name" "$rps" "$p99" \
    "$last_cpu" "${non2xx:-0}")")
}

# The min and median of the numbers given.
min_median() {
  local sorted
  sorted=$(printf '%s\n' "$@" | sort -g)
  echo "min $(head -1 <<<"$sorted") median $(sed -n "$(( ($# + 1) / 2 ))p" <<<"$sorted")"
}

for callers in 1 16; do
  ratios=()
  chat_cpu=()
  anchor_cpu=()
  for round in $(seq 1 "$rounds"); do
    bench "round $round, $callers callers: GET /api/v1/me (anchor)" get.lua "$base/api/v1/me" "$callers"
    anchor=$last_rps
    anchor_cpu+=("$last_cpu")
    bench "round $round, $callers callers: POST /api/v1/chat" chat.lua "$base/api/v1/chat" "$callers"
    chat_cpu+=("$last_cpu")
    ratios+=("$(awk -v a="$anchor" -v c="$last_rps" 'BEGIN {printf "%.4f", c / a}')")
  done
  results+=("$callers callers: chat/anchor throughput ratio $(min_median "${ratios[@]}")")
  results+=("$callers callers: server CPU ms per question $(min_median "${chat_cpu[@]}"), per anchor request $(min_median "${anchor_cpu[@]}")")
done

curl -fs -X POST -H "Authorization: Bearer $token" "$base/api/v1/admin/shutdown" >/dev/null || true
wait_exit "$pid" 200
echo "== summary ($(nproc) CPUs, $duration each)"
printf '%s\n' "${results[@]}"
