# shellcheck shell=bash
# Process and loopback port helpers of the bench scripts; sourced, not run.

# Stops the background process $1 (if any, and still running) and reaps it.
stop_pid() {
  if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}

# A free loopback port: nothing answers there. Below the range of outgoing
# connections, whose closed ones hold their ports for a minute.
free_port() {
  local p
  while true; do
    p=$(( (RANDOM % 12000) + 20000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return
    fi
  done
}

# Fails unless every named tool is on PATH.
need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$(basename "$0"): $tool is not installed" >&2; exit 1; }
  done
}

# Builds the program $2 in the build folder $1 (configured first when it is
# new) and prints the path of its executable.
build_program() {
  if [ ! -f "$1/build.ninja" ]; then
    cmake -S "$root" -B "$1" -G Ninja >/dev/null
  fi
  ninja -C "$1" "$2" >/dev/null
  echo "$1/products/$2/cmd/$2"
}

# $1 random bytes as hexadecimal text.
random_hex() {
  od -An -N"$1" -tx1 /dev/urandom | tr -d ' \n'
}

# Waits until $1 answers, at most $4 tries 50 ms apart; when the process $2
# ends first, prints its log $3 and fails.
wait_ready() {
  local i
  for ((i = 0; i < $4; i++)); do
    curl -fs "$1" >/dev/null 2>&1 && return 0
    if ! kill -0 "$2" 2>/dev/null; then
      echo "$(basename "$0"): the program exited:" >&2
      cat "$3" >&2
      exit 1
    fi
    sleep 0.05
  done
  curl -fs "$1" >/dev/null || { echo "$(basename "$0"): the program is not live" >&2; exit 1; }
}

# Waits at most $2 tries 50 ms apart for the process $1 to end.
wait_exit() {
  local i
  for ((i = 0; i < $2; i++)); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.05
  done
}
