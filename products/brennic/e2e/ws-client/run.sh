#!/usr/bin/env bash
# Runs ws-client.mjs with the npm packages of package-lock.json, installed into
# <work dir> on first use. Without node or the packages the check is skipped
# (exit 77), except in CI, where it fails.
#   run.sh <work dir> <ws-client.mjs arguments...>
set -uo pipefail
work=$1
here=$(cd "$(dirname "$0")" && pwd)

skip() {
  if [ "${CI:-}" = "true" ]; then
    echo "ws client cannot run: $1"
    exit 1
  fi
  echo "ws client skipped: $1"
  exit 77
}

command -v node >/dev/null 2>&1 || skip "node is not installed"
mkdir -p "$work"
if ! cmp -s "$here/package-lock.json" "$work/package-lock.json" || [ ! -d "$work/node_modules" ]; then
  command -v npm >/dev/null 2>&1 || skip "npm is not installed"
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  if ! (cd "$work" && timeout 240 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >npm-ci.log 2>&1); then
    rm -f "$work/package-lock.json"
    skip "npm ci failed: $(tail -n 3 "$work/npm-ci.log")"
  fi
fi
cp "$here/ws-client.mjs" "$work/ws-client.mjs"
exec timeout 120 node "$work/ws-client.mjs" "${@:2}"
