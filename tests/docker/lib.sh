# shellcheck shell=bash
# Shared pieces of the Docker Engine tests: a private dockerd, the plugin
# process, and a small assertion library whose failures name the step, show
# what docker printed and the tail of the plugin's log.
#
# Sourced by docker_test.sh inside the harness's mount namespace. Expects
# WORK (a private temporary directory) and PLUGIN (the service binary).

DOCKER_CLI=/usr/bin/docker
PLUGIN_SOCK=/run/docker/plugins/tarnwel.sock
PLUGIN_LOG=/var/qz/docker.log
# shellcheck disable=SC2034 # used by the scenarios
DEFAULTS_FILE=/etc/qz/docker/qzkorvalent-default.conf

STEP="(start)"
CMD=""
OUT=""
ERR=""
RC=0
LOG_MARK=0
JOURNAL_MARK=0

# --- reporting -------------------------------------------------------------

step() {
  STEP=$1
  echo "-- $STEP"
}

# Ends the running scenario (each runs in a subshell) with a report that lets
# a reader see what went wrong without rerunning anything.
fail() {
  {
    echo "FAIL in step: $STEP"
    echo "  why: $*"
    if [ -n "$CMD" ]; then
      echo "  last command: $CMD (exit status $RC)"
      echo "  its standard output:"
      printf '%s\n' "$OUT" | sed 's/^/    | /'
      echo "  its standard error:"
      printf '%s\n' "$ERR" | sed 's/^/    | /'
    fi
    echo "  plugin log (last 25 lines of $PLUGIN_LOG):"
    tail -n 25 "$PLUGIN_LOG" 2>/dev/null | sed 's/^/    | /'
    if [ -s "$WORK/plugin.out" ]; then
      echo "  plugin standard output and error (last 10 lines):"
      tail -n 10 "$WORK/plugin.out" | sed 's/^/    | /'
    fi
    echo "  dockerd log (last 5 lines):"
    tail -n 5 "$WORK/dockerd.log" 2>/dev/null | sed 's/^/    | /'
  } >&2
  exit 1
}

# --- running commands ------------------------------------------------------

# Runs the docker CLI against the private engine; keeps what it printed.
dk() {
  CMD="docker $*"
  OUT=$("$DOCKER_CLI" -H "unix://$WORK/run/docker.sock" "$@" 2>"$WORK/stderr")
  RC=$?
  ERR=$(cat "$WORK/stderr")
}

# Runs any other command the same way, for checks on the host side.
sh_run() {
  CMD="$*"
  OUT=$("$@" 2>"$WORK/stderr")
  RC=$?
  ERR=$(cat "$WORK/stderr")
}

expect_ok() {
  [ "$RC" -eq 0 ] || fail "expected success${1:+: $1}"
}

expect_failure() {
  [ "$RC" -ne 0 ] || fail "expected a failure${1:+: $1}"
}

expect_out() {
  [ "$OUT" = "$1" ] || fail "standard output is not exactly: $1"
}

expect_err() {
  [ "$ERR" = "$1" ] || fail "standard error is not exactly: $1"
}

# Asserts that a shell condition holds, e.g. check "no mount" ! mountpoint -q D.
check() {
  local what=$1
  shift
  "$@" || fail "$what"
}

# Polls a command for up to $1 tenths of a second.
wait_until() {
  local tenths=$1
  shift
  while ! "$@"; do
    tenths=$((tenths - 1))
    [ "$tenths" -gt 0 ] || return 1
    sleep 0.1
  done
}

# --- the simulated stack's journal ----------------------------------------

# The journal as one line per tool run: the program and its arguments, each
# argument in shell quotes when it holds anything but plain characters.
journal_words() {
  qzsim-ctl journal --words
}

journal_mark() {
  JOURNAL_MARK=$(journal_words | wc -l)
}

journal_since_mark() {
  journal_words | tail -n +"$((JOURNAL_MARK + 1))"
}

# expect_ran PROGRAM ARG...: that exact run happened since the mark.
expect_ran() {
  journal_since_mark | grep -qxF -- "$*" || fail "the storage stack never ran: $*
  it ran since the step began:
$(journal_since_mark | sed 's/^/    | /')"
}

# expect_not_ran TEXT: no run since the mark holds TEXT (a program path, or a
# program and its first arguments).
expect_not_ran() {
  ! journal_since_mark | grep -qF -- "$*" || fail "the storage stack ran: $(journal_since_mark | grep -F -- "$*" | head -n 1)"
}

# expect_ran_in_order LINE...: each run happened, in this order.
expect_ran_in_order() {
  local want
  for want in "$@"; do expect_ran "$want"; done
  journal_since_mark | WANT=$(printf '%s\n' "$@") awk '
    BEGIN { n = split(ENVIRON["WANT"], want, "\n"); k = 1 }
    k <= n && $0 == want[k] { k++ }
    END { exit(k <= n) }' ||
    fail "the storage stack did not run these in this order:$(printf '\n    %s' "$@")"
}

expect_journal_quiet() {
  [ -z "$(journal_since_mark)" ] || fail "the storage stack ran: $(journal_since_mark | head -n 5)"
}

# expect_runs COUNT PROGRAM ARG...: that exact run happened COUNT times since
# the mark.
expect_runs() {
  local want=$1 got
  shift
  got=$(journal_since_mark | grep -cxF -- "$*")
  [ "$got" = "$want" ] || fail "the storage stack ran this $got times, not $want: $*
  it ran since the step began:
$(journal_since_mark | sed 's/^/    | /')"
}

# Every tool run since the mark inherited exactly the descriptors 0, 1 and 2
# (field 4 of the raw journal, which has one line per run like the words).
expect_no_leaked_descriptors() {
  local leaked
  leaked=$(qzsim-ctl journal | tail -n +"$((JOURNAL_MARK + 1))" | awk -F'\t' '$4 != "0,1,2"')
  [ -z "$leaked" ] || fail "tool runs inherited descriptors beyond 0, 1 and 2:
$(printf '%s\n' "$leaked" | head -n 5 | sed 's/^/    | /')"
}

# --- the plugin's log ------------------------------------------------------

# Remembers where the log ends, so that a step looks only at its own records.
log_mark() {
  LOG_MARK=$(stat -c %s "$PLUGIN_LOG" 2>/dev/null || echo 0)
}

log_since_mark() {
  tail -c +"$((LOG_MARK + 1))" "$PLUGIN_LOG" 2>/dev/null
}

# A log value as the service writes it: bare when it is made only of letters,
# digits, "-" and ".", else in double quotes with \, " and line feeds escaped.
log_value() {
  case $1 in
    *[!A-Za-z0-9.-]*)
      local v=${1//\\/\\\\}
      v=${v//\"/\\\"}
      v=${v//$'\n'/\\n}
      printf '"%s"' "$v"
      ;;
    *) printf '%s' "$1" ;;
  esac
}

# expect_log LEVEL MESSAGE: a record with exactly that level and message was
# written since the mark.
expect_log() {
  local want
  want=" level=$1 msg=$(log_value "$2") "
  log_since_mark | grep -qF -- "$want" ||
    fail "plugin log lacks the record:$want"
}

# expect_log_count COUNT LEVEL MESSAGE: that record was written COUNT times
# since the mark.
expect_log_count() {
  local want got
  want=" level=$2 msg=$(log_value "$3") "
  got=$(log_since_mark | grep -cF -- "$want")
  [ "$got" = "$1" ] || fail "plugin log has $got, not $1, of the record:$want"
}

expect_log_empty() {
  [ -z "$(log_since_mark)" ] || fail "plugin log has new records: $(log_since_mark)"
}

# Marks the log and the journal: what a step asserts on starts here.
mark() {
  log_mark
  journal_mark
}

# --- the private engine ----------------------------------------------------

# True while the process exists and is not a zombie.
process_alive() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

engine_answers() {
  "$DOCKER_CLI" -H "unix://$WORK/run/docker.sock" version >/dev/null 2>&1
}

# Starts dockerd with its own data and exec roots, no networking set-up, and
# an empty configuration file, so that nothing of a host engine is used.
engine_start() {
  mkdir -p "$WORK/data" "$WORK/exec" "$WORK/run"
  [ -f "$WORK/daemon.json" ] || echo '{}' >"$WORK/daemon.json"
  /usr/sbin/dockerd --config-file "$WORK/daemon.json" \
    --data-root "$WORK/data" --exec-root "$WORK/exec" \
    -H "unix://$WORK/run/docker.sock" --pidfile "$WORK/run/docker.pid" \
    --iptables=false --bridge=none --ip-masq=false --storage-driver=overlay2 \
    >>"$WORK/dockerd.log" 2>&1 &
  echo $! >"$WORK/dockerd.pid"
  wait_until 300 engine_answers || {
    echo "dockerd did not answer within 30 s; its log ends:" >&2
    tail -n 30 "$WORK/dockerd.log" >&2
    return 1
  }
}

# SIGTERM, then up to 30 s for dockerd to stop its containers and exit.
engine_stop() {
  local pid
  pid=$(cat "$WORK/dockerd.pid" 2>/dev/null) || return 0
  kill -TERM "$pid" 2>/dev/null
  if ! wait_until 300 eval '! process_alive '"$pid"; then
    echo "dockerd did not stop within 30 s; killing it" >&2
    kill -KILL "$pid" 2>/dev/null
    wait_until 50 eval '! process_alive '"$pid"
  fi
  rm -f "$WORK/dockerd.pid"
}

engine_restart() {
  engine_stop && engine_start
}

# --- the plugin ------------------------------------------------------------

plugin_pid() {
  cat "$WORK/plugin.pid"
}

# Connects to the plugin's socket: true once the plugin listens on it. The
# socket file alone proves nothing, since a stopped plugin leaves it behind.
# (Perl's socket module comes with perl-base, which every Debian system has.)
plugin_listens() {
  perl -MIO::Socket::UNIX -e 'exit(IO::Socket::UNIX->new(Peer => $ARGV[0]) ? 0 : 1)' \
    "$PLUGIN_SOCK" 2>/dev/null
}

# Starts the service binary in the background. A wrapper subshell waits for
# it and writes its exit status to plugin.status, so that any scenario can
# read how it ended.
plugin_start() {
  rm -f "$WORK/plugin.status" "$WORK/plugin.pid"
  (
    sh -c 'echo $$ >"$1"; exec "$2"' sh "$WORK/plugin.pid" "$PLUGIN" \
      >>"$WORK/plugin.out" 2>&1 </dev/null
    echo $? >"$WORK/plugin.status"
  ) &
  if ! wait_until 100 test -s "$WORK/plugin.pid" || ! wait_until 100 plugin_listens; then
    echo "the plugin did not listen on $PLUGIN_SOCK within 10 s" >&2
    tail -n 20 "$WORK/plugin.out" "$PLUGIN_LOG" >&2 2>/dev/null
    return 1
  fi
  # Its size with no connection open, for the leak check of the load test.
  sleep 0.5
  echo "$(plugin_fds) $(plugin_threads)" >"$WORK/plugin.idle"
}

# Sends a signal and waits for the wrapper to record the exit status.
plugin_stop() {
  local pid
  pid=$(plugin_pid 2>/dev/null) || return 0
  process_alive "$pid" || return 0
  kill -"${1:-TERM}" "$pid"
  wait_until 100 test -s "$WORK/plugin.status"
}

# Open descriptors and threads of the plugin process (entries with numeric
# names, so ls counts them right).
# shellcheck disable=SC2012
plugin_fds() {
  ls "/proc/$(plugin_pid)/fd" | wc -l
}

# shellcheck disable=SC2012
plugin_threads() {
  ls "/proc/$(plugin_pid)/task" | wc -l
}

# plugin_size_within "FDS THREADS" SLACK: the plugin holds at most SLACK more
# descriptors and threads than given. PLUGIN_SIZE keeps what it holds now.
plugin_size_within() {
  PLUGIN_SIZE="$(plugin_fds) $(plugin_threads)"
  [ "${PLUGIN_SIZE% *}" -le $((${1% *} + $2)) ] && [ "${PLUGIN_SIZE#* }" -le $((${1#* } + $2)) ]
}
