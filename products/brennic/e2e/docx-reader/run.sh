#!/usr/bin/env bash
# Runs read.mjs with the npm packages of package-lock.json, installed into
# <work dir> on first use. Without node or the packages the check is skipped
# (exit 77), except in CI, where it fails.
#   run.sh <work dir> <docx file>
set -uo pipefail
work=$1
here=$(cd "$(dirname "$0")" && pwd)

. "$here/../../../../testing/node/prepare.sh"
node_prepare "docx reader" "$here" "$work" read.mjs
exec timeout 120 node "$work/read.mjs" "$2"
