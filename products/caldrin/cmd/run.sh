# caldrin, the data platform: sourced by scripts/run in a subshell inside
# the program's working folder, with bin, SECURITY_SECRET_KEY,
# DEFAULT_ADMIN_PASSWORD and port set. A config.yaml of the folder takes
# the key and the port through its environment overrides
# (security.secret_key, server.port); without one the program runs on the
# environment alone, with SECRET_KEY, on its fixed port 18081.
export SECURITY_SECRET_KEY
export SECRET_KEY="$SECURITY_SECRET_KEY"
export SERVER_PORT="$port"
export DEFAULT_ADMIN_PASSWORD
exec "$bin"
