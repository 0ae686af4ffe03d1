# shellcheck shell=bash
# Process and loopback port helpers of the bench scripts; sourced, not run.

# Stops the background process $1 (if any, and still running) and reaps it.
stop_pid() {
  if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}

# A free loopback port: nothing answers there.
free_port() {
  local p
  while true; do
    p=$(( (RANDOM % 20000) + 30000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return
    fi
  done
}
