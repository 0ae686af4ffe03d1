# Sourced by scripts/run in a subshell inside run/dorvane/, with bin,
# SECURITY_SECRET_KEY and DEFAULT_ADMIN_PASSWORD set, and port set when
# DORVANE_PORT chose one. config.yaml names server.port, so that
# SERVER_PORT applies over it.
if [ -n "$port" ]; then export SERVER_PORT="$port"; fi
export SECURITY_SECRET_KEY
# Read when config.yaml cannot be loaded.
export SECRET_KEY="$SECURITY_SECRET_KEY"
export DEFAULT_ADMIN_PASSWORD
exec "$bin"
