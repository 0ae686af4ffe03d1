# Sourced by the e2e scripts that run a Node program with the npm packages
# of their package-lock.json:
#   . testing/node/prepare.sh
#   node_prepare <label> <script dir> <work dir> <program file>
# Installs the packages into <work dir> on first use and copies the program
# there (ES modules resolve packages beside the script). Several tests of one
# program run at once: the install and the copy are done under one lock, and
# an install counts as done only once npm has finished it. Without node or
# the packages the check is skipped (exit 77), except in CI, where it fails.
node_prepare() {
  local label=$1 here=$2 work=$3 program=$4
  node_skip() {
    if [ "${CI:-}" = "true" ]; then
      echo "$label cannot run: $1"
      exit 1
    fi
    echo "$label skipped: $1"
    exit 77
  }
  command -v node >/dev/null 2>&1 || node_skip "node is not installed"
  mkdir -p "$work"
  exec 9>"$work/.prepare.lock"
  flock 9
  # .installed is the lock file of the last install that finished.
  if ! cmp -s "$here/package-lock.json" "$work/.installed" || [ ! -d "$work/node_modules" ]; then
    command -v npm >/dev/null 2>&1 || node_skip "npm is not installed"
    rm -f "$work/.installed"
    cp "$here/package.json" "$here/package-lock.json" "$work/"
    if ! (cd "$work" && timeout 240 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >npm-ci.log 2>&1); then
      node_skip "npm ci failed: $(tail -n 3 "$work/npm-ci.log")"
    fi
    cp "$here/package-lock.json" "$work/.installed"
  fi
  cp "$here/$program" "$work/$program.next"
  mv "$work/$program.next" "$work/$program"
  flock -u 9
  exec 9>&-
}
