# Sourced by scripts/run in a subshell inside run/dorvane/, with bin,
# SECURITY_SECRET_KEY, DEFAULT_ADMIN_PASSWORD and port set and exported.
# The configuration names the port and the signing key (without its value),
# so that SERVER_PORT and SECURITY_SECRET_KEY from the environment apply.
if [[ ! -e config.yaml ]]; then
  printf 'server:\n  port: %s\nsecurity:\n  secret_key:\n' "$port" > config.yaml
fi
export SERVER_PORT="$port"
export SECURITY_SECRET_KEY
# Read when config.yaml cannot be loaded.
export SECRET_KEY="$SECURITY_SECRET_KEY"
export DEFAULT_ADMIN_PASSWORD
exec "$bin"
