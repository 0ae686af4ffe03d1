#!/usr/bin/env bash
# Writes the stored tool definitions through DUMP_TOOL and checks each
# parameters_json with the pinned ajv (validate-schemas.mjs).
#   validate.sh DUMP_TOOL WORK_DIR
# Exit 77 (skipped) when node or npm is not installed, outside CI only.
set -euo pipefail
tool=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  if [ "${CI:-}" = "true" ]; then
    echo "tool schema validation cannot run: node or npm is not installed" >&2
    exit 1
  fi
  echo "tool schema validation skipped: node or npm is not installed"
  exit 77
fi
mkdir -p "$work"
if ! cmp -s "$here/package-lock.json" "$work/node_modules/.installed-lock" 2>/dev/null; then
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  timeout 240 npm ci --prefix "$work" --ignore-scripts --no-audit --no-fund --loglevel=error
  cp "$here/package-lock.json" "$work/node_modules/.installed-lock"
fi

out=$(mktemp -d "${TMPDIR:-/tmp}/tool-schemas.XXXXXX")
trap 'rm -rf "$out"' EXIT
"$tool" "$out/definitions.json"
node "$here/validate-schemas.mjs" "$out/definitions.json" "$work/node_modules"
