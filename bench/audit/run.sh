#!/usr/bin/env bash
# Audit trail throughput and LogEvent latency on SQLite and PostgreSQL:
# starts the test database servers under a temp folder (unless
# VANTRI_TEST_PG_DSN is set already) and runs audit_bench on both.
#   bench/audit/run.sh [build-dir] [events] [producers]
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${BUILD_DIR:-$root/build}}
events=${2:-20000}
producers=${3:-16}

if [ ! -x "$build/bench/audit/audit_bench" ]; then
  ninja -C "$build" audit_bench >/dev/null
fi

servers=""
cleanup() {
  if [ -n "$servers" ]; then
    "$root/testing/servers" stop "$servers" || true
    rm -rf "$servers"
  fi
}
trap cleanup EXIT
if [ -z "${VANTRI_TEST_PG_DSN:-}" ]; then
  servers=$(mktemp -d /tmp/vantri-bench-servers.XXXXXX)
  chmod 755 "$servers"
  eval "$("$root/testing/servers" start "$servers")"
fi

"$build/bench/audit/audit_bench" sqlite "$events" "$producers"
"$build/bench/audit/audit_bench" postgres "$events" "$producers"
