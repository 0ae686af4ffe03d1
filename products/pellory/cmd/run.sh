# Sourced by scripts/run inside pellory's working folder, with bin,
# SECURITY_SECRET_KEY and DEFAULT_ADMIN_PASSWORD set, and port set when
# PELLORY_PORT chose one (pellory reads that variable over server.port of
# config.yaml).
export SECRET_KEY="$SECURITY_SECRET_KEY"
if [ -n "$port" ]; then export PELLORY_PORT="$port"; fi
export DEFAULT_ADMIN_PASSWORD
exec "$bin" run
