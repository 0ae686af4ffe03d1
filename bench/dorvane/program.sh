# Sourced by the dorvane benches after bench/lib/ports.sh. start_dorvane
# starts $binary in $tmp/work (made afresh) on a free port with a random
# signing key and administrator password, in a clean environment (the
# calling shell's variables do not configure it; the words of the array
# extra_env, when set, are added), waits until it answers and signs in as
# the administrator. It sets pid, base and token.
start_dorvane() {
  local port password secret
  port=$(free_port)
  base="http://127.0.0.1:$port"
  password="bench-$(random_hex 12)"
  secret=$(random_hex 32)
  rm -rf "$tmp/work"
  mkdir -p "$tmp/work"
  printf 'server:\n  port: %s\nsecurity:\n  secret_key: "%s"\n' "$port" "$secret" >"$tmp/work/config.yaml"
  (cd "$tmp/work" && exec env -i PATH="$PATH" HOME="$tmp" DEFAULT_ADMIN_PASSWORD="$password" \
    ${extra_env[@]+"${extra_env[@]}"} "$binary") >"$tmp/dorvane.log" 2>&1 &
  pid=$!
  wait_ready "$base/health" "$pid" "$tmp/dorvane.log" 600
  token=$(curl -fs -H 'Content-Type: application/json' \
    -d "{\"username\":\"admin\",\"password\":\"$password\"}" "$base/api/v1/auth/login" |
    sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
  [ -n "$token" ] || { echo "$(basename "$0"): sign-in failed" >&2; exit 1; }
}
