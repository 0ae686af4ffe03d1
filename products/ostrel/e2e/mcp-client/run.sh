#!/usr/bin/env bash
# Runs client.mjs with the npm packages of package-lock.json, installed into
# <work dir> on first use. Without node or the packages the check is skipped
# (exit 77), except in CI, where it fails.
#   run.sh <work dir> <endpoint address>
set -uo pipefail
work=$1
here=$(cd "$(dirname "$0")" && pwd)

. "$here/../../../../testing/node/prepare.sh"
node_prepare "mcp client" "$here" "$work" client.mjs
exec timeout 120 node "$work/client.mjs" "$2"
