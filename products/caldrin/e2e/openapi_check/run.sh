#!/usr/bin/env bash
# Runs check.mjs against a running caldrin program with the npm packages of
# package-lock.json, installed into <work dir> on first use. Without node or
# the packages the check is skipped (exit 77), except in CI, where it fails.
#   run.sh <work dir> <base url>
set -uo pipefail
work=$1
here=$(cd "$(dirname "$0")" && pwd)

. "$here/../../../../testing/node/prepare.sh"
node_prepare "openapi check" "$here" "$work" check.mjs
cd "$work" && REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true exec timeout 240 node check.mjs "$2"
