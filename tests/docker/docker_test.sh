#!/bin/bash
# Docker Engine tests: a real dockerd drives the real plugin binary through
# whole volume lives, against the simulated storage stack with device-backed
# volumes, inside the harness's private mount namespace.
#
#   docker_test.sh --harness HARNESS --sim SIM --plugin TARNWEL
#
# re-runs itself inside the harness. Needs root; exits 77 (skip) without it.
set -u

here=$(cd "$(dirname "$0")" && pwd)
harness="" sim="" plugin="" inside=no
while [ $# -gt 0 ]; do
  case $1 in
    --harness) harness=$2; shift 2 ;;
    --sim) sim=$2; shift 2 ;;
    --plugin) plugin=$2; shift 2 ;;
    --inside) inside=yes; shift ;;
    *) echo "usage: $0 --harness HARNESS --sim SIM --plugin TARNWEL" >&2; exit 2 ;;
  esac
done

if [ "$inside" = no ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: the Docker Engine tests need root (a private mount namespace, dockerd, loop devices)"
    exit 77
  fi
  for tool in /usr/bin/docker /usr/sbin/dockerd /bin/busybox; do
    [ -x "$tool" ] || {
      echo "missing $tool: install docker.io and busybox-static (scripts/install-deps.sh)" >&2
      exit 1
    }
  done
  [ -x "$plugin" ] || { echo "no plugin binary at '$plugin'" >&2; exit 1; }
  [ -x "$sim" ] || { echo "no simulated stack at '$sim'" >&2; exit 1; }
  exec sh "$harness" --sim "$sim" -- bash "$here/docker_test.sh" --inside --plugin "$plugin"
fi

# docker.io's dockerd, containerd and runc, and the system's tools first.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
PLUGIN=$plugin
# Under /run, which the harness's private overlay root holds: nothing on the
# host can see or remove it while the engine uses it.
WORK=$(mktemp -d /run/tarnwel-docker.XXXXXX) || exit 1
# shellcheck source=lib.sh
. "$here/lib.sh"

cleanup() {
  plugin_stop TERM
  engine_stop
  umount -R "$WORK" 2>/dev/null
  rmdir "$WORK" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# The engine's data lives on a tmpfs of its own: overlay2 can't stack its
# layers on the harness's overlay root.
mount -t tmpfs -o mode=0700 tarnwel-docker "$WORK" || exit 1
export DOCKER_CONFIG=$WORK/cli
# dockerd would use a containerd that listens in /run/containerd, and the
# shims keep their sockets there: give this engine an empty one. (The
# harness's root is a private overlay, so this changes nothing on the host.)
mkdir -p /run/containerd && mount -t tmpfs tarnwel-containerd /run/containerd || exit 1
# The service opens its log here and never creates the directory.
mkdir -p /var/qz || exit 1

echo "== set-up"
# Device-backed volumes: real ext4 on loop devices, so data survives mounts.
qzsim-ctl dg-add dockerdg --loop && qzsim-ctl cache-area on || exit 1
engine_start || exit 1
# A tiny image from the static busybox: nothing is pulled from a registry.
# It has a /data, so Docker copies the image's content there into a new
# volume: one more mount and unmount at container create.
mkdir -p "$WORK/rootfs/bin" "$WORK/rootfs/data"
cp /bin/busybox "$WORK/rootfs/bin/busybox"
for applet in sh cat ls sleep true; do
  ln -s busybox "$WORK/rootfs/bin/$applet"
done
tar -C "$WORK/rootfs" -c . | "$DOCKER_CLI" -H "unix://$WORK/run/docker.sock" import - tiny:latest >/dev/null ||
  { echo "docker import of the busybox image failed" >&2; exit 1; }
plugin_start || exit 1

# --- scenarios -------------------------------------------------------------

CACHE_ADVICE="Cache area with noauto type needs to be created before enabling IO caching on a volume. You can create cache area using:
# jwcache create [-t qzfs] [size] daname[..] --noauto
Refer to jwcache create --help for more details."

run_tiny() {
  dk run --rm --network none "$@"
}

# expect_out_line LINE / expect_out_no_line LINE: one line of the output is
# exactly LINE, or none is.
expect_out_line() {
  grep -qxF -- "$1" <<<"$OUT" || fail "no output line is exactly: $1"
}

expect_out_no_line() {
  ! grep -qxF -- "$1" <<<"$OUT" || fail "an output line is exactly: $1"
}

not_mounted() {
  ! mountpoint -q "$1"
}

# The loop device (e.g. loop3) that backs a device node.
loop_of() {
  local numbers
  numbers=$(stat -Lc '%t:%T' "$1" 2>/dev/null) || return 1
  basename "$(readlink "/sys/dev/block/$((16#${numbers%:*})):$((16#${numbers#*:}))")"
}

loop_backing() {
  cat "/sys/block/$1/loop/backing_file" 2>/dev/null
}

# 1. A whole volume life: create, list, inspect, write, read back, remove.
sc_volume_life() {
  local dir=/dockerfs/v1_dockerdg dev=/dev/qz/dsk/dockerdg/v1 loop backing

  step "docker volume create -d tarnwel -o size=64m v1"
  mark
  dk volume create -d tarnwel -o size=64m v1
  expect_ok
  expect_out v1
  expect_ran_in_order "/usr/sbin/qzdg list dockerdg" \
    "/usr/sbin/qzassist -g dockerdg make v1 64m" "/usr/sbin/mkfs.qzfs $dev"
  expect_not_ran /etc/qz/bin/qzvolgrp
  expect_log debug "CreateVolume: Create volume request for v1"
  expect_log info "CreateVolume: Successfully created volume v1"
  expect_log info "CreateVolume: Successfully executed mkfs on $dev"
  check "$dir is a directory of mode 700" [ "$(stat -c %a "$dir" 2>/dev/null)" = 700 ]
  check "$dir is not mounted before a container needs it" not_mounted "$dir"

  step "docker volume ls lists v1 with its mount directory"
  dk volume ls --format '{{.Driver}} {{.Name}} {{.Mountpoint}}'
  expect_ok
  expect_out_line "tarnwel v1 $dir"

  step "docker volume inspect v1 shows its mount directory"
  dk volume inspect --format '{{.Name}} {{.Driver}} {{.Mountpoint}} {{.Scope}}' v1
  expect_ok
  expect_out "v1 tarnwel $dir local"

  # Docker mounts a container's volume twice: at create, to copy the image's
  # /data into it, and at start. Each mount is followed by an unmount.
  step "a container writes a file on v1"
  mark
  run_tiny -v v1:/data tiny:latest sh -c 'echo payload-v1 >/data/file && ls -a /data'
  expect_ok
  # "lost+found" of the fresh file system was removed at mount.
  expect_out "$(printf '.\n..\nfile')"
  expect_runs 2 "/usr/sbin/mount.qzfs $dev $dir -o rw"
  expect_not_ran /usr/sbin/jwcache
  expect_log_count 2 debug "MountVolume: Mount volume request for v1"
  expect_log_count 2 info "MountVolume: Successfully mounted volume on $dir"
  expect_log_count 2 info "UnmountVolume: Successfully executed umount for volume v1"
  check "v1 is unmounted once the container is gone" not_mounted "$dir"
  check "the mount directory stays after the unmount" [ -d "$dir" ]
  expect_no_leaked_descriptors

  step "a second container reads the file back"
  mark
  run_tiny -v v1:/data tiny:latest cat /data/file
  expect_ok
  expect_out payload-v1
  expect_runs 2 "/usr/sbin/mount.qzfs $dev $dir -o rw"
  expect_log_count 2 info "UnmountVolume: Successfully executed umount for volume v1"
  check "v1 is unmounted once the second container is gone" not_mounted "$dir"

  step "docker volume rm v1 removes the volume, its directory and its loop device"
  loop=$(loop_of "$dev") || fail "$dev is no loop device"
  backing=$(loop_backing "$loop")
  check "$loop backs v1" [ -n "$backing" ]
  mark
  dk volume rm v1
  expect_ok
  expect_out v1
  expect_ran "/usr/sbin/qzedit -g dockerdg -rf rm v1"
  expect_log debug "RemoveVolume: Remove volume request for v1"
  expect_log info "RemoveVolume: Successfully removed volume v1"
  check "$dir is gone" [ ! -e "$dir" ]
  check "$dev is gone" [ ! -e "$dev" ]
  check "$loop no longer holds v1's storage" [ "$(loop_backing "$loop")" != "$backing" ]
  dk volume ls --format '{{.Name}}'
  expect_ok
  expect_out_no_line v1
  sh_run /usr/sbin/qzprint -g dockerdg -v v1
  expect_failure "the volume manager still lists v1"
}

# 2. Create options reach the tools; I/O caching is switched on at mount.
sc_create_options() {
  local dir=/dockerfs/v2_dockerdg dev=/dev/qz/dsk/dockerdg/v2

  step "create v2 with size, layout, maxiops and iocache=on (a cache area exists)"
  mark
  dk volume create -d tarnwel -o size=64m -o layout=mirror -o maxiops=500 -o iocache=on v2
  expect_ok
  expect_out v2
  expect_ran_in_order "/usr/sbin/qzdg list dockerdg" "/usr/sbin/jwcache list" \
    "/usr/sbin/qzassist -g dockerdg make v2 64m layout=mirror tag=iocache=on" \
    "/etc/qz/bin/qzvolgrp -g dockerdg make v2_grp v2" \
    "/etc/qz/bin/qzvolgrp -g dockerdg set v2_grp maxiops=500" \
    "/usr/sbin/mkfs.qzfs $dev"
  expect_not_ran "/usr/sbin/jwcache enable"

  step "a container on v2: I/O caching is enabled at mount"
  mark
  run_tiny -v v2:/data tiny:latest sh -c 'echo cached >/data/file && cat /data/file'
  expect_ok
  expect_out cached
  expect_ran_in_order "/usr/sbin/mount.qzfs $dev $dir -o rw" \
    "/usr/sbin/qzassist -g dockerdg listtag v2" "/usr/sbin/jwcache enable $dir"
  expect_log info "isVolTagSet: Tag iocache=on is set on volume v2"
  expect_log info "MountVolume: Enabled IO caching on volume v2"
  check "v2 is unmounted once the container is gone" not_mounted "$dir"

  step "docker volume rm v2"
  dk volume rm v2
  expect_ok
  check "$dir is gone" [ ! -e "$dir" ]
}

# 3. A snapshot volume starts with its source's data.
sc_snapshot() {
  local length

  step "v3 gets a file"
  dk volume create -d tarnwel -o size=64m v3
  expect_ok
  run_tiny -v v3:/data tiny:latest sh -c 'echo from-v3 >/data/file'
  expect_ok
  sh_run /usr/sbin/qzprint -g dockerdg -v v3
  expect_ok
  length=$(awk 'NR == 2 { print $5 }' <<<"$OUT")
  check "the listing gives v3's length" [ -n "$length" ]

  step "docker volume create -d tarnwel -o sourcevol=v3 s3"
  mark
  dk volume create -d tarnwel -o sourcevol=v3 s3
  expect_ok
  expect_out s3
  # The cache size defaults to 30% of the source's listed length.
  expect_ran_in_order "/usr/sbin/qzdg list dockerdg" "/usr/sbin/qzsnap -g dockerdg prepare v3" \
    "/usr/sbin/qzsnap -g dockerdg make source=v3/newvol=s3/cachesize=$((length * 30 / 100))"
  expect_not_ran "/usr/sbin/qzassist -g dockerdg make"
  expect_not_ran /usr/sbin/mkfs.qzfs
  check "a snapshot gets no mount directory at create" [ ! -e /dockerfs/s3_dockerdg ]

  step "a container on s3 sees v3's file"
  run_tiny -v s3:/data tiny:latest sh -c 'cat /data/file && echo from-s3 >/data/file'
  expect_ok
  expect_out from-v3

  step "v3 keeps its own data"
  run_tiny -v v3:/data tiny:latest cat /data/file
  expect_ok
  expect_out from-v3

  step "docker volume rm s3 v3"
  dk volume rm s3 v3
  expect_ok
}

# 4. Failures reach the user with the plugin's text, and leave no more than
# the service documents.
sc_errors() {
  local advice text name

  step "a missing disk group: the advice to create it"
  mkdir -p "${DEFAULTS_FILE%/*}"
  echo diskgroup=nodg >"$DEFAULTS_FILE"
  mark
  dk volume create -d tarnwel -o size=64m e1
  rm -f "$DEFAULTS_FILE"
  expect_failure
  advice="Please create a diskgroup called nodg before running this command. You can create it using # qzdg -s init nodg <disk_1> <disk_2> ... <disk_n>"
  expect_err "Error response from daemon: create e1: VolumeDriver.Create: $advice"
  expect_log error "checkDgAvailable: $advice"
  expect_ran_in_order "/usr/sbin/qzdg list nodg" "/usr/sbin/qzdisk list"
  expect_not_ran "/usr/sbin/qzdg -s import"
  expect_not_ran /usr/sbin/qzassist
  check "no mount directory for e1" [ ! -e /dockerfs/e1_nodg ]
  dk volume ls --format '{{.Name}}'
  expect_ok
  expect_out_no_line e1

  step "iocache=on without a cache area: the cache-area advice"
  qzsim-ctl cache-area off || fail "qzsim-ctl cache-area off failed"
  mark
  dk volume create -d tarnwel -o iocache=on e2
  qzsim-ctl cache-area on
  expect_failure
  expect_err "Error response from daemon: create e2: VolumeDriver.Create: $CACHE_ADVICE"
  expect_log error "checkCacheArea: $CACHE_ADVICE"
  expect_ran "/usr/sbin/jwcache list"
  expect_not_ran /usr/sbin/qzassist
  sh_run /usr/sbin/qzprint -g dockerdg -v e2
  expect_failure "a volume e2 was made"

  # Docker hands these names to the plugin unchanged; the driver refuses them
  # before it runs anything or logs anything.
  for name in a/b -dash; do
    step "the driver refuses the volume name '$name'"
    mark
    dk volume create -d tarnwel -- "$name"
    expect_failure
    case $ERR in
      "Error response from daemon: create $name: VolumeDriver.Create: "*"$name"*) ;;
      *) fail "docker did not show the plugin's refusal of '$name'" ;;
    esac
    expect_journal_quiet
    expect_log_empty
  done

  step "a failing mkfs: its output reaches the user"
  qzsim-ctl fault mkfs.qzfs --stderr "mkfs.qzfs: injected failure" --exit 1 --once ||
    fail "qzsim-ctl fault failed"
  mark
  dk volume create -d tarnwel -o size=64m e3
  expect_failure
  text="Error occurred while building qzfs file system on volume e3
Internal error: mkfs.qzfs: injected failure"
  expect_err "Error response from daemon: create e3: VolumeDriver.Create: $text"
  expect_log error "CreateVolume: $text: exit status 1"
  expect_ran_in_order "/usr/sbin/qzassist -g dockerdg make e3 64m" \
    "/usr/sbin/mkfs.qzfs /dev/qz/dsk/dockerdg/e3"

  step "after the failing mkfs the volume stays, without a file system or directory"
  check "no mount directory for e3" [ ! -e /dockerfs/e3_dockerdg ]
  sh_run /usr/sbin/qzprint -g dockerdg -v e3
  expect_ok "the volume manager lists e3"
  sh_run blkid -p /dev/qz/dsk/dockerdg/e3
  [ "$RC" -eq 2 ] || fail "blkid finds a file system on e3"

  step "creating e3 again answers success at once; mounting it fails"
  mark
  dk volume create -d tarnwel e3
  expect_ok
  expect_not_ran /usr/sbin/qzassist
  expect_not_ran /usr/sbin/mkfs.qzfs
  dk run --name e3-user --network none -v e3:/data tiny:latest true
  expect_failure
  case $ERR in
    *"VolumeDriver.Mount: Error occurred while mounting volume e3 at /dockerfs/e3_dockerdg
Internal error: "*) ;;
    *) fail "docker did not show the plugin's mount error" ;;
  esac
  dk rm -f e3-user

  step "docker volume rm e3"
  dk volume rm e3
  expect_ok
  check "e3's mount directory is gone" [ ! -e /dockerfs/e3_dockerdg ]
  sh_run /usr/sbin/qzprint -g dockerdg -v e3
  expect_failure "the volume manager still lists e3"

  # A shell's echo would read "\c" in a name as "stop here" and glue the next
  # volume's line to it: zz1 would vanish and its directory be removed.
  step "a name holding a backslash escape hides no other volume"
  dk volume create -d tarnwel zz1
  expect_ok
  dk volume create -d tarnwel 'x\cy'
  expect_ok
  dk volume ls --format '{{.Driver}} {{.Name}} {{.Mountpoint}}'
  expect_ok
  expect_out_line "tarnwel zz1 /dockerfs/zz1_dockerdg"
  expect_out_line 'tarnwel x\cy /dockerfs/x\cy_dockerdg'
  dk volume inspect --format '{{.Name}} {{.Mountpoint}}' zz1
  expect_ok
  expect_out "zz1 /dockerfs/zz1_dockerdg"
  check "zz1's mount directory stays" [ -d /dockerfs/zz1_dockerdg ]
  dk volume rm zz1 'x\cy'
  expect_ok
}

# 5. The scope follows the disk group. Docker asks a plugin's capabilities
# once per engine run, hence the restarts.
sc_scope() {
  step "a disk group that isn't shared: scope local"
  # On start dockerd may look up the plugin of volumes it knows already.
  mark
  engine_restart || fail "dockerd did not restart"
  dk volume create -d tarnwel -o size=32m sc1
  expect_ok
  dk volume inspect --format '{{.Scope}} {{.Mountpoint}}' sc1
  expect_ok
  expect_out "local /dockerfs/sc1_dockerdg"
  expect_log info "GetVolumeScope: Scope of the volume is local"
  dk volume rm sc1
  expect_ok

  step "a shared disk group: scope global"
  qzsim-ctl dg-add shdg --shared --loop || fail "qzsim-ctl dg-add failed"
  mkdir -p "${DEFAULTS_FILE%/*}"
  echo diskgroup=shdg >"$DEFAULTS_FILE"
  mark
  engine_restart || fail "dockerd did not restart"
  dk volume create -d tarnwel -o size=32m sc2
  expect_ok
  expect_ran "/usr/sbin/qzassist -g shdg make sc2 32m"
  dk volume inspect --format '{{.Scope}} {{.Mountpoint}}' sc2
  expect_ok
  expect_out "global /dockerfs/sc2_shdg"
  expect_ran "/usr/sbin/qzdg list shdg"
  expect_log info "GetVolumeScope: Scope of the volume is global"
  dk volume rm sc2
  expect_ok
  rm -f "$DEFAULTS_FILE"
  engine_restart || fail "dockerd did not restart"
}

# 6. The plugin stops on SIGTERM and starts again; Docker goes on using it.
sc_restart() {
  local status

  step "two volumes, one in use by a running container"
  dk volume create -d tarnwel -o size=32m r1
  expect_ok
  dk volume create -d tarnwel -o size=32m r2
  expect_ok
  run_tiny -v r2:/data tiny:latest sh -c 'echo kept >/data/file'
  expect_ok
  dk run -d --name r1-user --network none -v r1:/data tiny:latest sleep 600
  expect_ok
  check "r1 is mounted for its container" mountpoint -q /dockerfs/r1_dockerdg

  step "SIGTERM ends the plugin with status 2 and leaves its socket file"
  plugin_stop TERM || fail "the plugin did not end within 10 s of SIGTERM"
  status=$(cat "$WORK/plugin.status")
  [ "$status" = 2 ] || fail "the plugin ended with status $status"
  check "the socket file is left behind" [ -S "$PLUGIN_SOCK" ]
  check "r1 stays mounted" mountpoint -q /dockerfs/r1_dockerdg

  step "the plugin starts again over the old socket file"
  mark
  plugin_start || fail "the plugin did not start again"
  expect_log debug "root group found. gid: 0"
  check "the socket is owned by root:root with mode 660" \
    [ "$(stat -c '%u:%g %a' "$PLUGIN_SOCK")" = "0:0 660" ]

  step "docker volume ls still lists the volumes"
  dk volume ls --format '{{.Driver}} {{.Name}} {{.Mountpoint}}'
  expect_ok
  expect_out_line "tarnwel r1 /dockerfs/r1_dockerdg"
  expect_out_line "tarnwel r2 /dockerfs/r2_dockerdg"

  step "a new container on an old volume"
  run_tiny -v r2:/data tiny:latest cat /data/file
  expect_ok
  expect_out kept

  step "the container that outlived the restart goes; its volume is unmounted"
  mark
  dk rm -f r1-user
  expect_ok
  wait_until 50 not_mounted /dockerfs/r1_dockerdg || fail "r1 is still mounted"
  expect_log info "UnmountVolume: Successfully executed umount for volume r1"
  dk volume rm r1 r2
  expect_ok
}

# 7. Twenty containers at once, each creating and using its own volume.
sc_load() {
  local i ids before idle all_mounts="" expected=""
  local -a names=()
  local -A pid_of

  ids=$(seq -w 1 20)
  step "the plugin's descriptors and threads before the load"
  sleep 1
  before="$(plugin_fds) $(plugin_threads)"
  echo "   descriptors and threads: $before"
  mark

  step "20 containers at once, each writing and checking its own volume"
  for i in $ids; do
    "$DOCKER_CLI" -H "unix://$WORK/run/docker.sock" run --rm --network none \
      --mount "type=volume,source=load$i,target=/data,volume-driver=tarnwel,volume-opt=size=32m" \
      tiny:latest sh -c "echo token-$i >/data/token && cat /data/token && ls /data" \
      >"$WORK/load$i.out" 2>"$WORK/load$i.err" &
    pid_of[$i]=$!
  done
  for i in $ids; do
    wait "${pid_of[$i]}"
    RC=$?
    CMD="docker run --mount type=volume,source=load$i,...,volume-driver=tarnwel,volume-opt=size=32m (one of 20 at once)"
    OUT=$(cat "$WORK/load$i.out")
    ERR=$(cat "$WORK/load$i.err")
    expect_ok "container load$i"
    expect_out "$(printf 'token-%s\ntoken' "$i")"
  done
  CMD=""

  step "each volume was made once, mounted twice (create, start), and is unmounted again"
  for i in $ids; do
    expect_runs 1 "/usr/sbin/qzassist -g dockerdg make load$i 32m"
    expect_runs 2 "/usr/sbin/mount.qzfs /dev/qz/dsk/dockerdg/load$i /dockerfs/load${i}_dockerdg -o rw"
    expect_log_count 2 info "UnmountVolume: Successfully executed umount for volume load$i"
    check "load$i is unmounted" not_mounted "/dockerfs/load${i}_dockerdg"
  done
  expect_no_leaked_descriptors

  step "one container with all 20 volumes reads each one's own data back"
  for i in $ids; do
    all_mounts="$all_mounts -v load$i:/v$i"
    expected="$expected${expected:+$'\n'}token-$i"
  done
  # shellcheck disable=SC2086
  run_tiny $all_mounts tiny:latest sh -c 'cat /v*/token'
  expect_ok
  expect_out "$expected"

  step "after the load the plugin holds no more descriptors or threads than before"
  # dockerd's plugin client keeps up to two idle keep-alive connections to the
  # plugin (Go's default MaxIdleConnsPerHost), and the plugin serves each open
  # connection with a descriptor and a thread: before and after may each hold
  # up to two such, so after may exceed before by two, never by more.
  wait_until 50 plugin_size_within "$before" 2 ||
    fail "descriptors and threads: $before before the load, $PLUGIN_SIZE after"
  echo "   descriptors and threads: $PLUGIN_SIZE"

  step "docker volume rm of the 20 volumes"
  for i in $ids; do names+=("load$i"); done
  dk volume rm "${names[@]}"
  expect_ok
  for i in $ids; do
    check "load$i's directory is gone" [ ! -e "/dockerfs/load${i}_dockerdg" ]
  done

  # Without dockerd no connection is open, so nothing may remain of the load.
  step "with dockerd stopped, the plugin is back to the size it had when idle"
  engine_stop
  idle=$(cat "$WORK/plugin.idle")
  wait_until 50 plugin_size_within "$idle" 0 ||
    fail "descriptors and threads: $idle when idle after start, $PLUGIN_SIZE now"
  engine_start || fail "dockerd did not start again"
}

failed=""
# Runs one scenario in a subshell, so that a failure ends only that scenario,
# after putting back what an earlier failure may have left changed.
scenario() {
  local began=$SECONDS
  rm -f "$DEFAULTS_FILE"
  qzsim-ctl clear-faults && qzsim-ctl cache-area on || echo "warning: qzsim-ctl failed" >&2
  engine_answers || engine_restart || echo "warning: dockerd does not answer" >&2
  plugin_listens || plugin_start || echo "warning: the plugin does not listen" >&2
  echo "== $1"
  if ( "$2" ); then
    echo "PASS $1 ($((SECONDS - began)) s)"
  else
    echo "FAIL $1"
    failed="$failed
  $1"
  fi
}

scenario "1. volume life: create, ls, inspect, write, read back, rm" sc_volume_life
scenario "2. create options: layout, maxiops, iocache" sc_create_options
scenario "3. snapshot from sourcevol" sc_snapshot
scenario "4. errors reach the user" sc_errors
scenario "5. scope local and global" sc_scope
scenario "6. plugin restart" sc_restart
scenario "7. load: 20 containers at once" sc_load

echo "== done"
if [ -n "$failed" ]; then
  echo "failed scenarios:$failed"
  exit 1
fi
echo "all Docker Engine scenarios passed"
