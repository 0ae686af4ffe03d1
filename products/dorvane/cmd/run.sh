# Sourced by scripts/run in a subshell inside run/dorvane/, with bin,
# SECURITY_SECRET_KEY, DEFAULT_ADMIN_PASSWORD and port set and exported.
export SECRET_KEY="$SECURITY_SECRET_KEY"
export SECURITY_SECRET_KEY
export SERVER_PORT="$port"
export DEFAULT_ADMIN_PASSWORD
exec "$bin"
