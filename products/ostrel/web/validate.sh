#!/usr/bin/env bash
# Serves the API document and its page through DUMP_TOOL and checks them with
# the pinned npm validator (validate-docs.mjs).
#   validate.sh DUMP_TOOL WORK_DIR
# Exit 77 (skipped) when node is not installed, outside CI only.
set -euo pipefail
tool=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)

if ! command -v node >/dev/null 2>&1; then
  if [ "${CI:-}" = "true" ]; then
    echo "ostrel docs validation cannot run: node is not installed" >&2
    exit 1
  fi
  echo "ostrel docs validation skipped: node is not installed"
  exit 77
fi
CI=true bash "$here/install.sh" "$work"

out=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-docs.XXXXXX")
trap 'rm -rf "$out"' EXIT
OSTREL_SWAGGER_UI_DIR="$work/node_modules/swagger-ui-dist" "$tool" "$out"
node "$here/validate-docs.mjs" "$out" "$work/node_modules"
