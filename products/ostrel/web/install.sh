#!/usr/bin/env bash
# Installs the pinned npm packages of this folder into WORK_DIR (npm ci, no
# install scripts) and, when ASSETS_DIR is given, copies the documentation
# page's viewer files there.
#   install.sh WORK_DIR [ASSETS_DIR]
# Without npm, or when npm ci fails, the page goes without its viewer: a
# warning (exit 0) outside CI, a failure in CI.
set -euo pipefail
work=$1
assets=${2:-}
here=$(cd "$(dirname "$0")" && pwd)

soft_fail() {
  if [ "${CI:-}" = "true" ]; then
    echo "ostrel web: $1" >&2
    exit 1
  fi
  echo "ostrel web: warning: $1; the documentation page serves its static list only" >&2
  exit 0
}

mkdir -p "$work"
if ! cmp -s "$here/package-lock.json" "$work/node_modules/.installed-lock" 2>/dev/null; then
  command -v npm >/dev/null 2>&1 || soft_fail "npm is not installed"
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  if ! SCARF_ANALYTICS=false timeout 240 npm ci --prefix "$work" --ignore-scripts --no-audit --no-fund \
      --loglevel=error >"$work/npm-ci.log" 2>&1; then
    soft_fail "npm ci failed: $(tail -n 3 "$work/npm-ci.log")"
  fi
  cp "$here/package-lock.json" "$work/node_modules/.installed-lock"
fi

if [ -n "$assets" ]; then
  dist="$work/node_modules/swagger-ui-dist"
  rm -rf "$assets.tmp"
  mkdir -p "$assets.tmp"
  cp "$dist/swagger-ui.css" "$dist/swagger-ui-bundle.js" "$dist/LICENSE" "$assets.tmp/"
  rm -rf "$assets"
  mv "$assets.tmp" "$assets"
fi
touch "$work/install.stamp"
