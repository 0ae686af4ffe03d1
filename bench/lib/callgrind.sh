# shellcheck shell=bash
# Instruction counts of a program under valgrind's callgrind, counted over
# a stretch of requests (every thread summed); sourced, not run.
#   cg_dir=DIR             the folder of the launcher and the counts
#   cg_wrap BINARY         prints a launcher (in cg_dir) that runs BINARY
#                          under callgrind, counting off until cg_zero
#   cg_zero PID            starts counting afresh
#   cg_dump PID NAME       writes the counts since cg_zero to cg_dir/NAME.out and
#                          prints their instruction total
#   cg_top FILE [N]        the N (default 15) functions of most inclusive cost
cg_wrap() {
  local launcher="$cg_dir/cg-launch.sh"
  printf '#!/bin/sh\nexec valgrind --tool=callgrind --callgrind-out-file=%s/cg.%%p.out --instr-atstart=no "%s" "$@"\n' \
    "$cg_dir" "$1" >"$launcher"
  chmod +x "$launcher"
  echo "$launcher"
}

cg_zero() {
  callgrind_control -i on "$1" >/dev/null 2>&1
  callgrind_control -z "$1" >/dev/null 2>&1
}

cg_dump() {
  local f
  callgrind_control -d "$2" "$1" >/dev/null 2>&1
  f=$(ls -t "$cg_dir"/cg."$1".out.* | head -1)
  mv "$f" "$cg_dir/$2.out"
  awk '/^summary:/ {print $2}' "$cg_dir/$2.out"
}

cg_top() {
  callgrind_annotate --inclusive=yes "$1" 2>/dev/null |
    awk -v n="${2:-15}" '/^Ir/ {on++} on >= 2 && shown < n + 2 {print; shown++}'

}
