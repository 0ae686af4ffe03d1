#!/usr/bin/env bash
# CPU time of the ostrel program per question with a zero-latency fake model
# (bench/nlq/fake_model.py), for a user with a long history (BENCH_HISTORY
# questions, default 10000) beside a user with a short one (100), alternated
# over BENCH_ROUNDS rounds (default 3) of BENCH_DURATION (default 5s) at one
# caller each. Prints the milliseconds of server CPU (user + system) per
# question of each and the min/median of the ratio long/short. The history
# is the short user's rows (query log, conversation memory) copied in
# SQLite. Needs wrk, curl, python3 and sqlite3.
#   bench/nlq/history.sh [build-dir]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(realpath -m "${1:-${BUILD_DIR:-$root/build}}")
duration=${BENCH_DURATION:-5s}
rounds=${BENCH_ROUNDS:-3}
history=${BENCH_HISTORY:-10000}
. "$root/bench/lib/ports.sh"

need_tools wrk curl python3 sqlite3
binary=${OSTREL_BINARY:-$(build_program "$build" ostrel)}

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
python3 "$here/fake_model.py" "$model_port" &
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

post() { curl -fs -H 'Content-Type: application/json' "${@:3}" -d "$2" "$base$1"; }
token_of() { sed -n 's/.*"token":"\([^"]*\)".*/\1/p'; }
admin=$(post /api/v1/auth/login "{\"username\":\"admin\",\"password\":\"$password\"}" | token_of)
[ -n "$admin" ] || { echo "history.sh: sign-in failed" >&2; exit 1; }
declare -A token
for u in short long; do
  post /api/v1/users "{\"username\":\"$u\",\"password\":\"$password\"}" -H "Authorization: Bearer $admin" >/dev/null
  token[$u]=$(post /api/v1/auth/login "{\"username\":\"$u\",\"password\":\"$password\"}" | token_of)
  [ -n "${token[$u]}" ] || { echo "history.sh: sign-in of $u failed" >&2; exit 1; }
  for _ in $(seq 1 100); do
    post /api/v1/chat '{"query":"各城市的销售额是多少"}' -H "Authorization: Bearer ${token[$u]}" >/dev/null
  done
done

# The long user's history: its rows copied until it has $history questions.
db="$tmp/work/data/platform.db"
long_id=$(sqlite3 "$db" "SELECT id FROM users WHERE username = 'long'")
copies=$((history / 100 - 1))
sqlite3 -cmd ".timeout 5000" "$db" <<SQL
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $copies)
INSERT INTO nlq_query_logs SELECT lower(hex(randomblob(16))) $(sqlite3 "$db" \
  "SELECT group_concat(', ' || name, '') FROM pragma_table_info('nlq_query_logs') WHERE name <> 'id'") \
  FROM nlq_query_logs, n WHERE user_id = '$long_id';
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $copies)
INSERT INTO onl_conversation_memory SELECT lower(hex(randomblob(16))) $(sqlite3 "$db" \
  "SELECT group_concat(', ' || name, '') FROM pragma_table_info('onl_conversation_memory') WHERE name <> 'id'") \
  FROM onl_conversation_memory, n WHERE user_id = '$long_id';
SQL
echo "history: $(sqlite3 "$db" "SELECT user_id = '$long_id', COUNT(*) FROM nlq_query_logs GROUP BY 1" | tr '\n' ' ')(long=1)"

cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
hz=$(getconf CLK_TCK)
# Milliseconds of server CPU per question of user $1 at one caller.
measure() {
  local before after out n
  before=$(cpu_ticks "$pid")
  out=$(OSTREL_TOKEN=${token[$1]} wrk -t1 -c1 -d"$duration" -s "$here/chat.lua" "$base/api/v1/chat")
  after=$(cpu_ticks "$pid")
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
  [ -z "$non2xx" ] || { echo "history.sh: $non2xx failed answers" >&2; exit 1; }
  awk -v t=$((after - before)) -v hz="$hz" -v n="$n" 'BEGIN { printf "%.3f\n", t / hz * 1000 / n }'
}

ratios=()
for round in $(seq 1 "$rounds"); do
  s=$(measure short)
  l=$(measure long)
  printf 'round %d: short history %6s ms CPU/question | long history %6s ms CPU/question\n' "$round" "$s" "$l"
  ratios+=("$(awk -v a="$l" -v b="$s" 'BEGIN {printf "%.3f", a / b}')")
done
sorted=$(printf '%s\n' "${ratios[@]}" | sort -g)
echo "CPU per question long/short history: min $(head -1 <<<"$sorted") median $(sed -n "$(( (rounds + 1) / 2 ))p" <<<"$sorted")"
curl -fs -X POST -H "Authorization: Bearer $admin" "$base/api/v1/admin/shutdown" >/dev/null || true
wait_exit "$pid" 200
