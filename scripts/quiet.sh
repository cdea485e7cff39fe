# Quiet steps for the set-up scripts: each step says in one line what it does, the commands'
# own output (apt's and dpkg's progress, the compiler's lines) goes to a log file, and a step
# that fails shows the log's last lines and where the whole log is. Sourced, not run:
#
#   . scripts/quiet.sh setup          # lines begin "setup: "; the log is $BRIMLOW_LOG
#   say "installing flite"
#   quietly apt-get install -y flite  # on failure: the log's tail, then exit
#
# A script that calls another shares its log: the first one to run sets BRIMLOW_LOG.

quiet_who=$1
if [ -z "${BRIMLOW_LOG:-}" ]; then
  export BRIMLOW_LOG="${TMPDIR:-/tmp}/brimlow-$quiet_who.log"
  : >"$BRIMLOW_LOG"
fi

# Steps may say what they do from inside quietly: their lines go to the standard error the
# script started with.
exec {quiet_err}>&2
say() { echo "$quiet_who: $*" >&"$quiet_err"; }

quietly() {
  local status
  # The step runs with errexit of its own: a function called as `f || handle` would run with
  # errexit off and carry on past a failed command.
  set +e
  (
    set -e
    "$@"
  ) </dev/null >>"$BRIMLOW_LOG" 2>&1
  status=$?
  set -e
  [ "$status" -eq 0 ] && return
  say "failed (exit status $status): $*"
  say "the log's last lines:"
  tail -n 25 "$BRIMLOW_LOG" | sed 's/^/  | /' >&"$quiet_err"
  say "the whole log: $BRIMLOW_LOG"
  exit "$status"
}
