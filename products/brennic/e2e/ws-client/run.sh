#!/usr/bin/env bash
# Runs ws-client.mjs with the npm packages of package-lock.json, installed into
# <work dir> on first use. Without node or the packages the check is skipped
# (exit 77), except in CI, where it fails.
#   run.sh <work dir> <ws-client.mjs arguments...>
set -uo pipefail
work=$1
here=$(cd "$(dirname "$0")" && pwd)

. "$here/../../../../testing/node/prepare.sh"
node_prepare "ws client" "$here" "$work" ws-client.mjs
exec timeout 120 node "$work/ws-client.mjs" "${@:2}"
