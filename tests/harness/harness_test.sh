#!/bin/sh
# Tests of the harness: it runs commands on a private copy of the machine and
# leaves the host as it found it (files, mounts, loop devices), also when two
# runs overlap, when the command leaves processes, mounts and loop devices
# behind, and when the harness itself is stopped.
#
# usage: harness_test.sh HARNESS QZSIM
set -u
harness=$(readlink -f -- "$1")
sim=$(readlink -f -- "$2")
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

check() {  # check DESCRIPTION EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then
    echo "ok: $1"
  else
    fail "$1: expected [$2], got [$3]"
  fi
}

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root" >&2
  exit 77
fi

scratch=$(mktemp -d /tmp/qzsim-harness-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# --- Without root it skips, saying why ---------------------------------------
cp "$harness" "$scratch/harness.sh"
chmod 0755 "$scratch"
chmod 0644 "$scratch/harness.sh"
out=$(setpriv --reuid=65534 --regid=65534 --clear-groups sh "$scratch/harness.sh" -- true 2>&1)
check "non-root run is skipped" 77 $?
case $out in
  *"needs root"*) echo "ok: non-root run says why" ;;
  *) fail "non-root run message: $out" ;;
esac

# --- What the command sees ----------------------------------------------------
# The working directory and environment, descriptors 0 to 2 only (ls adds
# its own 3), no ignored signals, the tools, the private tmpfs mounts, and a
# PID namespace of its own.
here=$scratch/cwd
mkdir "$here"
out=$(cd "$here" && QZSIM_PROBE=value sh "$harness" --sim "$sim" -- sh -c '
  pwd
  echo "$QZSIM_PROBE"
  grep "^SigIgn:" /proc/self/status | tr -d "\t"
  ls /proc/self/fd | tr "\n" " "; echo
  for tool in /usr/sbin/qzassist /usr/sbin/qzprint /usr/sbin/qzdg /usr/sbin/qzdisk \
      /usr/sbin/qzedit /usr/sbin/qzsnap /etc/qz/bin/qzvolgrp /usr/sbin/jwcache \
      /opt/MOLQ/bin/kytmntadm /opt/MOLQ/bin/kytmount /opt/MOLQ/bin/kytumount \
      /usr/sbin/mkfs.qzfs /usr/sbin/mount.qzfs /usr/sbin/qzsim-ctl; do
    [ -x "$tool" ] || echo "missing $tool"
  done
  for dir in /dockerfs /run/docker /dev/qz /var/lib/qzsim; do
    mountpoint -q "$dir" || echo "not a mount: $dir"
  done
  ls -A /dockerfs /run/docker | tr -d "\n"; echo
  tr "\0" "\n" < /proc/1/cmdline | sed -n 3p
' 9>/dev/null)
check "status of a good run" 0 $?
check "what the command sees" "$here
value
SigIgn:0000000000000000
0 1 2 3 
/dockerfs:/run/docker:
--inner" "$out"

# --- Exit statuses --------------------------------------------------------------
sh "$harness" --sim "$sim" -- sh -c 'exit 3'
check "exit status passes through" 3 $?
sh "$harness" --sim "$sim" -- sh -c 'kill -TERM $$'
check "death by a signal" 143 $?
sh "$harness" -- sh -c 'test ! -e /usr/sbin/qzprint && mountpoint -q /dockerfs'
check "without --sim: namespace only" 0 $?

# --- --bind and --tmpfs ---------------------------------------------------------
bound=$(mktemp -d /var/tmp/qzsim-bind.XXXXXX)
sh "$harness" --bind "$bound" --tmpfs /srv/qzsim-t -- sh -c "
  echo inside > '$bound/f' && mountpoint -q /srv/qzsim-t && touch /srv/qzsim-t/x"
check "--bind and --tmpfs" 0 $?
check "--bind writes reach the host" inside "$(cat "$bound/f" 2>/dev/null)"
rm -rf "$bound"
[ -e /srv/qzsim-t ] && fail "--tmpfs left /srv/qzsim-t on the host"

# --- The host stays as it was ---------------------------------------------------
# Loop device nodes that the kernel adds on demand are left out: the loop
# driver keeps them once made, whoever asked.
host_state() {
  find / -xdev -maxdepth 1
  find /usr/sbin /etc /opt /var /run -xdev
  ls -A /dev | grep -v '^loop[0-9]'
  cut -d' ' -f5,9,10 /proc/self/mountinfo | sort
}

host_state > "$scratch/before"

# A run that changes everything it can, in the private copy, and leaves a
# process, a mount and loop devices behind.
messy_run() {
  sh "$harness" --sim "$sim" -- sh -c '
    set -e
    touch /usr/sbin/qzsim-junk /etc/qzsim-junk /opt/qzsim-junk /var/qzsim-junk /qzsim-junk \
      /dev/qzsim-junk /run/qzsim-junk
    mkdir -p /var/lib/docker/x /dockerfs/x
    qzsim-ctl dg-add dockerdg --loop
    qzsim-ctl vol-add dockerdg vol1 --size 64m
    /usr/sbin/qzassist -g dockerdg make vol2 32m
    /usr/sbin/mkfs -t qzfs /dev/qz/dsk/dockerdg/vol2
    mkdir /dockerfs/vol1_dockerdg
    mount -t qzfs /dev/qz/dsk/dockerdg/vol1 /dockerfs/vol1_dockerdg
    echo data > /dockerfs/vol1_dockerdg/f
    mount -t tmpfs none /mnt
    sleep 300 &
    token=$(cat /var/lib/qzsim/harness)
    grep -l "$token" /sys/block/loop*/loop/backing_file | wc -l
    echo "$token"
  '
}

# Two runs at once, then one alone; their work directories go to our own
# TMPDIR, to see that they are removed.
mkdir "$scratch/tmp"
export TMPDIR="$scratch/tmp"
messy_run > "$scratch/run1" 2>&1 &
first=$!
messy_run > "$scratch/run2" 2>&1
check "second overlapping run" 0 $?
wait $first
check "first overlapping run" 0 $?
messy_run > "$scratch/run3" 2>&1
check "third run" 0 $?

host_state > "$scratch/after"
if diff "$scratch/before" "$scratch/after" > "$scratch/diff"; then
  echo "ok: host files and mounts unchanged"
else
  fail "host changed:"
  cat "$scratch/diff" >&2
fi

# No loop device of ours is left: their backing files carry the run's token.
for run in run1 run2 run3; do
  token=$(tail -n 1 "$scratch/$run")
  case $token in
    qzsim*) ;;
    *) fail "$run printed no token: $(cat "$scratch/$run")"; continue ;;
  esac
  check "$run had two loop devices" 2 "$(tail -n 2 "$scratch/$run" | head -n 1)"
  if grep -l "$token" /sys/block/loop*/loop/backing_file 2>/dev/null; then
    fail "$run left a loop device attached"
  else
    echo "ok: $run released its loop devices"
  fi
done
# The kernel ends a namespace's processes with its first one; give a busy
# machine a moment before calling a survivor a leak (a leak lives 300 s).
left=""
for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
  left=$(ps -eo pid,ppid,stat,args | grep ' sleep 300$' || true)
  [ -z "$left" ] && break
  sleep 0.25
done
if [ -n "$left" ]; then
  fail "a process of a run outlived it:"
  printf '%s\n' "$left" >&2
  for pid in $(printf '%s\n' "$left" | awk '{print $1}'); do
    echo "pid $pid: namespace $(readlink "/proc/$pid/ns/pid" 2>/dev/null), ours $(readlink /proc/self/ns/pid)" >&2
  done
fi
check "work directories removed" "" "$(ls -A "$scratch/tmp")"

# --- Stopping the harness stops and cleans up the run ---------------------------
sh "$harness" --sim "$sim" -- sh -c '
  qzsim-ctl dg-add dockerdg --loop && qzsim-ctl vol-add dockerdg vol1 --size 32m &&
  mkdir /dockerfs/v && mount -t qzfs /dev/qz/dsk/dockerdg/vol1 /dockerfs/v &&
  cat /var/lib/qzsim/harness && exec sleep 301' > "$scratch/stopped" 2>&1 &
job=$!
for i in $(seq 100); do
  [ -s "$scratch/stopped" ] && break
  sleep 0.1
done
kill -TERM $job
for i in $(seq 100); do
  kill -0 $job 2>/dev/null || break
  sleep 0.1
done
if kill -0 $job 2>/dev/null; then
  fail "the harness did not stop on TERM"
  kill -KILL $job
fi
wait $job
check "status after TERM" 143 $?
token=$(head -n 1 "$scratch/stopped")
if grep -q "${token:-no-token}" /sys/block/loop*/loop/backing_file 2>/dev/null; then
  fail "a stopped run left its loop device attached"
else
  echo "ok: a stopped run released its loop device"
fi
ps -eo args | grep -q '^sleep 301$' && fail "a stopped run left its process"

[ "$failures" -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "all harness tests passed"
