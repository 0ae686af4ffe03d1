# Sourced by scripts/run in a subshell inside brennic's working folder, with
# bin, SECURITY_SECRET_KEY, DEFAULT_ADMIN_PASSWORD and port set.
# The environment overrides only keys the configuration file names, so the
# file names the port and the signing key; their values come from the
# environment.
if [ ! -f config.yaml ]; then
  printf 'server:\n  port: %s\nsecurity:\n  secret_key: ""\n' "$port" > config.yaml
fi
export SERVER_PORT="$port"
export SECURITY_SECRET_KEY
export DEFAULT_ADMIN_PASSWORD
exec "$bin" run
