#!/usr/bin/env bash
# Builds and runs the graph analytics benchmark against igraph.
#   bench/graph/run.sh [edges ...]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build_dir" graph_bench
"$build_dir/bench/graph/graph_bench" "$@"
