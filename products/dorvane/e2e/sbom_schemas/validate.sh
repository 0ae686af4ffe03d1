#!/usr/bin/env bash
# Validates bills of materials with the pinned ajv (validate.mjs), the npm
# packages of package-lock.json installed into WORK_DIR on first use.
#   validate.sh WORK_DIR FILE...
# Exit 77 (skipped) when node or npm is not installed, outside CI only.
set -euo pipefail
work=$1
shift
here=$(cd "$(dirname "$0")" && pwd)

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  if [ "${CI:-}" = "true" ]; then
    echo "bill of materials validation cannot run: node or npm is not installed" >&2
    exit 1
  fi
  echo "bill of materials validation skipped: node or npm is not installed"
  exit 77
fi
mkdir -p "$work"
if ! cmp -s "$here/package-lock.json" "$work/node_modules/.installed-lock" 2>/dev/null; then
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  timeout 240 npm ci --prefix "$work" --ignore-scripts --no-audit --no-fund --loglevel=error
  cp "$here/package-lock.json" "$work/node_modules/.installed-lock"
fi
node "$here/validate.mjs" "$work/node_modules" "$@"
