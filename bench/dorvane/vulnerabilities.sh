#!/usr/bin/env bash
# GET /api/v1/projects/:id/vulnerabilities of the dorvane program over
# BENCH_ARTIFACTS (default 1000) scanned artifacts, against one SQL join of
# the same figures (every artifact with its newest report and that report's
# findings) run by the sqlite3 tool on the program's database file. Each
# side is timed over BENCH_REPEAT calls (default 20) per round, the sides
# alternated over BENCH_ROUNDS rounds (default 3); prints milliseconds per
# call and the min/median ratios ours / sqlite3. Needs curl and sqlite3.
#   bench/dorvane/vulnerabilities.sh [build-dir]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-${BUILD_DIR:-$root/build}}
artifacts=${BENCH_ARTIFACTS:-1000}
repeat=${BENCH_REPEAT:-20}
rounds=${BENCH_ROUNDS:-3}
. "$root/bench/lib/ports.sh"
. "$here/program.sh"

need_tools curl sqlite3
binary=$(build_program "$build" dorvane)

tmp=$(mktemp -d)
pid=""
cleanup() {
  stop_pid "$pid"
  rm -rf "$tmp"
}
trap cleanup EXIT

start_dorvane
auth="Authorization: Bearer $token"
project=$(curl -fs -H "$auth" -H 'Content-Type: application/json' -d '{"name":"bench"}' "$base/api/v1/projects" |
  sed -n 's/.*"data":{"id":\([0-9]*\).*/\1/p')
[ -n "$project" ] || { echo "vulnerabilities.sh: project creation failed" >&2; exit 1; }

# Half the artifacts carry a critical advisory; none has a digest (a low
# finding each). Registered and scanned through the API, eight at a time.
echo "registering and scanning $artifacts artifacts ..."
seq 1 "$artifacts" | xargs -P 8 -I{} sh -c '
  i={}
  if [ $((i % 2)) -eq 0 ]; then name=nginx; version=1.22.0.$i; else name=pkg-$i; version=1.0; fi
  id=$(curl -fs -H "$1" -H "Content-Type: application/json" \
    -d "{\"name\":\"$name\",\"version\":\"$version\"}" "$2/api/v1/projects/$3/artifacts" |
    sed -n "s/.*\"data\":{\"id\":\([0-9]*\).*/\1/p")
  curl -fs -o /dev/null -X POST -H "$1" "$2/api/v1/artifacts/$id/scan"
' _ "$auth" "$base" "$project"

db="$tmp/work/data/dorvane_platform.db"
join="SELECT a.id, a.name, a.version, a.vulnerability_scan_status, r.id, r.status, f.id, f.vuln_id, f.severity
FROM artifacts a
LEFT JOIN vulnerability_reports r ON r.id = (SELECT MAX(id) FROM vulnerability_reports WHERE artifact_id = a.id)
LEFT JOIN vulnerability_findings f ON f.report_id = r.id
WHERE a.project_id = $project ORDER BY a.id, f.id"

answer=$(curl -fs -H "$auth" "$base/api/v1/projects/$project/vulnerabilities")
count=$(sed -n 's/.*"artifact_count":\([0-9]*\).*/\1/p' <<<"$answer")
critical=$(sed -n 's/.*"totals":{"critical":\([0-9]*\).*/\1/p' <<<"$answer")
rows=$(sqlite3 -json "$db" "$join" | grep -c '"id":' || true)
echo "answer: $count artifacts, $critical critical findings, ${#answer} bytes; sqlite3 join: $rows rows"

now_ns() { date +%s%N; }
time_ours() {
  local start end
  start=$(now_ns)
  for _ in $(seq 1 "$repeat"); do curl -fs -o /dev/null -H "$auth" "$base/api/v1/projects/$project/vulnerabilities"; done
  end=$(now_ns)
  awk -v d=$((end - start)) -v n="$repeat" 'BEGIN {printf "%.2f", d / n / 1e6}'
}
time_anchor() {
  local start end
  start=$(now_ns)
  for _ in $(seq 1 "$repeat"); do sqlite3 -json "$db" "$join" >/dev/null; done
  end=$(now_ns)
  awk -v d=$((end - start)) -v n="$repeat" 'BEGIN {printf "%.2f", d / n / 1e6}'
}

ratios=()
for round in $(seq 1 "$rounds"); do
  anchor=$(time_anchor)
  ours=$(time_ours)
  ratio=$(awk -v a="$anchor" -v o="$ours" 'BEGIN {printf "%.2f", o / a}')
  ratios+=("$ratio")
  printf 'round %d: ours %8s ms/call   sqlite3 join %8s ms/call   ratio %s\n' "$round" "$ours" "$anchor" "$ratio"
done
sorted=$(printf '%s\n' "${ratios[@]}" | sort -g)
printf 'ratio ours / sqlite3: min %s  median %s  (goal: within 5x)\n' "$(head -1 <<<"$sorted")" \
  "$(sed -n "$(((rounds + 1) / 2))p" <<<"$sorted")"
