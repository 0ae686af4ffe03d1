# Sourced by scripts/run in a subshell inside ostrel's working folder (run/),
# with bin, SECURITY_SECRET_KEY and DEFAULT_ADMIN_PASSWORD set, and port set
# when OSTREL_PORT chose one. config.yaml names server.port, so that
# SERVER_PORT applies over it.
if [ -n "$port" ]; then export SERVER_PORT="$port"; fi
exec "$bin"
