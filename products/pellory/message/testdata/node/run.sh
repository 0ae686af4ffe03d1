#!/usr/bin/env bash
# Runs judge.mjs over freshly generated messages.
#   run.sh SAMPLES_BINARY WORK_DIR
# Exit 77 (skipped) when Node.js or the npm packages cannot be had outside CI.
set -euo pipefail
samples=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)

skip() {
  if [[ -n "${CI:-}" ]]; then
    echo "error: $1" >&2
    exit 1
  fi
  echo "skipped: $1"
  exit 77
}

command -v node >/dev/null 2>&1 || skip "node not installed"
command -v npm >/dev/null 2>&1 || skip "npm not installed"

mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here/judge.mjs" "$work/"
if ! cmp -s "$here/package-lock.json" "$work/node_modules/.installed-lock" 2>/dev/null; then
  if ! timeout 240 npm ci --prefix "$work" --no-audit --no-fund --loglevel=error >"$work/npm.log" 2>&1; then
    cat "$work/npm.log" >&2
    skip "npm ci failed (offline?)"
  fi
  cp "$here/package-lock.json" "$work/node_modules/.installed-lock"
fi

rm -rf "$work/samples"
"$samples" "$work/samples"
node "$work/judge.mjs" "$work/samples"
