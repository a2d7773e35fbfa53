#!/bin/sh
# Runs a command on a private copy of this machine, with the simulated
# Korvalent storage stack installed at the tools' real paths, and leaves the
# machine as it was.
#
# usage: harness.sh [--sim QZSIM] [--bind DIR]... [--tmpfs DIR]... [--] COMMAND [ARG...]
#   --sim QZSIM   the simulated stack's program (tests/sim's qzsim): it is
#                 installed at every tool's path and torn down at the end
#   --bind DIR    make DIR (an existing directory) writable at the same path
#                 inside; give the build and source directories of a test
#   --tmpfs DIR   mount an empty tmpfs on DIR inside
#
# The command runs in its own mount and PID namespaces, chrooted into an
# overlay of / whose writes go to a tmpfs, with:
#   - a fresh /proc, the host's /sys, and a private /dev (a tmpfs holding
#     copies of the host's device nodes, so /dev/qz stays private);
#   - the host's /tmp and /work (and every --bind) writable at the same paths;
#   - empty tmpfs on /run/docker, /dockerfs, /dev/qz and /var/lib/qzsim.
# It keeps the environment and the working directory. When it ends, every
# process it left is killed, the volumes are unmounted and the loop devices
# released; the namespaces take every mount with them. The harness exits
# with the command's status, or 77 (skip) when it can't run here (no root,
# no namespaces, no overlayfs).
set -u

nl='
'

die() {
  echo "harness: $*" >&2
  exit 1
}

skip() {
  echo "harness: skipped: $*" >&2
  exit 77
}

usage() {
  sed -n '6,11p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

# Waits for the background job $1 and sets $status to its exit status; a
# trapped signal interrupts `wait`, so wait again until the job is gone.
wait_job() {
  while :; do
    wait "$1"
    status=$?
    kill -0 "$1" 2>/dev/null || break
  done
}

# --- Inside the namespaces: build the private root, run, clean up ---------
# Arguments: WORKDIR [--sim QZSIM] [--bind DIR]... [--tmpfs DIR]... -- COMMAND...
inner() {
  work=$1
  shift
  sim=""
  binds=""
  tmpfses=""
  while [ $# -gt 0 ]; do
    case $1 in
      --sim) sim=$2; shift 2 ;;
      --bind) binds="$binds$2$nl"; shift 2 ;;
      --tmpfs) tmpfses="$tmpfses$2$nl"; shift 2 ;;
      --) shift; break ;;
      *) die "internal: unexpected $1" ;;
    esac
  done
  [ "$$" -eq 1 ] || die "not in a new PID namespace"
  # A stop (from the harness outside) ends the command, then we clean up.
  job=""
  stopped=""
  trap 'stopped=1; [ -n "$job" ] && kill -TERM "$job" 2>/dev/null' TERM INT HUP

  mount -t tmpfs -o mode=0755 qzsim-harness "$work" || die "cannot mount a tmpfs on $work"
  mkdir "$work/upper" "$work/work" "$work/root" || die "cannot prepare $work"
  root=$work/root
  mount -t overlay qzsim-root -o "lowerdir=/,upperdir=$work/upper,workdir=$work/work" "$root" \
    || skip "overlayfs over / is not available"

  mount -t proc proc "$root/proc" || die "cannot mount /proc"
  mount --rbind /sys "$root/sys" || die "cannot bind /sys"

  # A private /dev: copies of the host's nodes on a tmpfs, so that new
  # entries (/dev/qz, loop nodes) never reach the host's devtmpfs.
  mount -t tmpfs -o mode=0755,nosuid qzsim-dev "$root/dev" || die "cannot mount /dev"
  (
    set --
    for node in /dev/*; do
      if [ -c "$node" ] || [ -b "$node" ] || [ -L "$node" ]; then
        set -- "$@" "$node"
      fi
    done
    [ $# -eq 0 ] || cp -a "$@" "$root/dev/"
  ) || die "cannot copy the device nodes"
  mkdir -p "$root/dev/pts" "$root/dev/shm"
  mount --bind /dev/pts "$root/dev/pts" || die "cannot bind /dev/pts"
  mount -t tmpfs -o mode=1777,nosuid,nodev qzsim-shm "$root/dev/shm" || die "cannot mount /dev/shm"

  # Plain binds, not recursive: the harness's own mounts under /tmp stay out.
  for dir in /tmp /work; do
    if [ -d "$dir" ]; then
      mount --bind "$dir" "$root$dir" || die "cannot bind $dir"
    fi
  done
  old_ifs=$IFS
  IFS=$nl
  for dir in $binds; do
    [ -d "$dir" ] || die "--bind $dir: no such directory"
    { mkdir -p "$root$dir" && mount --bind "$dir" "$root$dir"; } || die "cannot bind $dir"
  done
  for dir in /run/docker /dockerfs /dev/qz /var/lib/qzsim $tmpfses; do
    { mkdir -p "$root$dir" && mount -t tmpfs -o mode=0755 qzsim-tmpfs "$root$dir"; } \
      || die "cannot mount a tmpfs on $dir"
  done
  IFS=$old_ifs

  if [ -n "$sim" ]; then
    chroot "$root" "$sim" install || die "cannot install the simulated stack"
  fi

  # The command starts with descriptors 0 to 2 and default signal handling,
  # not with what this background job would give it (SIGINT and SIGQUIT
  # ignored).
  status=143
  if [ -z "$stopped" ]; then
    if [ -n "$sim" ]; then
      chroot "$root" "$sim" exec "$PWD" "$@" &
    else
      chroot "$root" env --default-signal /bin/sh -c 'cd "$1" 2>/dev/null || cd /; shift; exec "$@"' \
        qzsim-harness "$PWD" "$@" &
    fi
    job=$!
    # A stop that came just before the job existed.
    [ -n "$stopped" ] && kill -TERM "$job" 2>/dev/null
    wait_job "$job"
  fi
  trap - TERM INT HUP

  # Whatever the command left running goes now; as PID 1 of the namespace
  # this reaches only the namespace's processes. Then the volumes.
  kill -KILL -1 2>/dev/null
  if [ -n "$sim" ]; then
    chroot "$root" "$sim" teardown || echo "harness: warning: teardown was incomplete" >&2
  fi
  exit "$status"
}

if [ "${1-}" = "--inner" ]; then
  shift
  inner "$@"
fi

# --- Outside: checks, the work directory, the namespaces -------------------
sim=""
binds=""
tmpfses=""
while [ $# -gt 0 ]; do
  case $1 in
    --sim)
      [ $# -ge 2 ] || usage
      sim=$(readlink -f -- "$2") && [ -f "$sim" ] && [ -x "$sim" ] || die "--sim $2: no such program"
      # Reachable inside also when it lies outside the root file system.
      binds="$binds${sim%/*}$nl"
      shift 2
      ;;
    --bind)
      [ $# -ge 2 ] || usage
      dir=$(readlink -f -- "$2") && [ -d "$dir" ] || die "--bind $2: no such directory"
      binds="$binds$dir$nl"
      shift 2
      ;;
    --tmpfs)
      [ $# -ge 2 ] || usage
      case $2 in /*) ;; *) die "--tmpfs $2: not an absolute path" ;; esac
      tmpfses="$tmpfses$2$nl"
      shift 2
      ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || usage

[ "$(id -u)" -eq 0 ] || skip "needs root (mount namespaces, overlayfs, loop devices)"
unshare --mount --pid --fork true 2>/dev/null || skip "cannot create mount and PID namespaces here"

# The inner call's arguments: options first, then the command (rotated to
# the end, since POSIX sh can only append).
count=$#
set -- "$@" --inner ""
[ -n "$sim" ] && set -- "$@" --sim "$sim"
old_ifs=$IFS
IFS=$nl
for dir in $binds; do set -- "$@" --bind "$dir"; done
for dir in $tmpfses; do set -- "$@" --tmpfs "$dir"; done
IFS=$old_ifs
set -- "$@" --
while [ "$count" -gt 0 ]; do
  set -- "$@" "$1"
  shift
  count=$((count - 1))
done

work=$(mktemp -d "${TMPDIR:-/tmp}/qzsim-harness.XXXXXX") || die "cannot make a work directory"
# The work directory's place in the inner arguments ("--inner" "").
shift 2
set -- --inner "$work" "$@"

# unshare waits for the namespace's first process and doesn't pass signals
# on, so a stop goes to that process itself; if unshare dies, the process
# gets TERM from the kernel. Either way it ends the command and cleans up.
unshare --mount --pid --fork --propagation private --kill-child=TERM sh "$0" "$@" &
job=$!
trap 'for pid in $(cat "/proc/$job/task/$job/children" 2>/dev/null); do kill -TERM "$pid"; done' \
  TERM INT HUP
wait_job "$job"
rmdir "$work" 2>/dev/null
exit "$status"
