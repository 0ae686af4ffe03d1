# Sourced by scripts/run inside pellory's working folder, with bin, port,
# SECURITY_SECRET_KEY and DEFAULT_ADMIN_PASSWORD set.
export SECRET_KEY="$SECURITY_SECRET_KEY"
export PELLORY_PORT="$port"
export DEFAULT_ADMIN_PASSWORD
exec "$bin" run
