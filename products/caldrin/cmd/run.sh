# caldrin, the data platform: sourced by scripts/run in a subshell inside
# the program's working folder, with bin, SECURITY_SECRET_KEY and
# DEFAULT_ADMIN_PASSWORD set, and port set when CALDRIN_PORT chose one.
# config.yaml names server.port, so that SERVER_PORT applies over it; the
# key comes from the environment (SECURITY_SECRET_KEY, or SECRET_KEY when
# the file cannot be used).
export SECURITY_SECRET_KEY
export SECRET_KEY="$SECURITY_SECRET_KEY"
if [ -n "$port" ]; then export SERVER_PORT="$port"; fi
export DEFAULT_ADMIN_PASSWORD
exec "$bin"
