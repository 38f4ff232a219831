# shellcheck shell=bash
# SPDX-License-Identifier: LGPL-3.0-or-later
# The framework's whole stack around our driver, for the end-to-end tests and
# the demo: a private system bus, polkitd on it, the real host service with the
# kvt35 driver, and the simulated sensor, scripted through the host's
# environment. It all runs in namespaces of its own, so that nothing of the
# machine is seen or changed:
#   mount  tests/isolate's tmpfs over /etc/biometric-auth and /var/lib/biometric-auth,
#          one over /tmp, where the host keeps a locked pid file, and one over
#          /dev/shm
#   pid    what the caller leaves behind dies with the namespace, even when
#          the caller itself is killed (a ctest timeout)
#
# Use: source it; stack_enter "$0" "$@" re-runs the caller inside the
# namespaces; there stack_up, stack_host_start, the clients; an EXIT trap
# stops everything and fails when anything is left.

STACK_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
STACK_PIDS=()      # every process started, for stack_down
STACK_HOST_PID=""
STACK_WAIT_S=${STACK_WAIT_S:-60} # bound of every readiness poll: a deadline, never a pace

stack_die() {
  echo "stack: $*" >&2
  exit 1
}

stack_require_root() {
  [ "$(id -u)" = 0 ] ||
    stack_die "$(basename "$0") needs root: it starts a system bus, polkitd and the framework's host service. Run it with sudo."
}

# For tests: as another user, reported to ctest as skipped (exit 77).
stack_skip_unless_root() {
  [ "$(id -u)" = 0 ] && return 0
  echo "skipped: the stack (system bus, polkitd, host service) needs root"
  exit 77
}

# Runs the calling script again inside the namespaces, unless it already is.
stack_enter() {
  if [ "${KVT35_STACK_INSIDE:-}" = 1 ]; then
    # As the namespace's first process the shell would ignore these signals
    # without a handler; with one, they stop the stack through the EXIT trap.
    trap 'exit 130' INT
    trap 'exit 143' TERM
    return 0
  fi
  stack_require_root
  local script
  script=$(realpath "$1")
  shift
  KVT35_STACK_INSIDE=1 exec "$STACK_SRC/tests/isolate" \
    unshare --pid --kill-child --mount-proc bash "$script" "$@"
}

# Polls until the command succeeds, for at most STACK_WAIT_S seconds.
stack_wait() {
  local what=$1 deadline=$((SECONDS + STACK_WAIT_S))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || stack_die "$what: not ready after ${STACK_WAIT_S} s"
    sleep 0.05
  done
}

# A tmpfs over /tmp, with the folders of the real /tmp that the given paths
# are in (a build tree or a clone there) bound back in.
stack_private_tmp() {
  local old p top
  exec {old}</tmp
  mount -t tmpfs -o mode=1777 none /tmp
  for p in "$@"; do
    case $p in
      /tmp/?*)
        top=${p#/tmp/}
        top=${top%%/*}
        [ -e "/tmp/$top" ] && continue
        mkdir "/tmp/$top"
        # Through the descriptor: mount must not resolve the path to the new /tmp.
        mount --no-canonicalize --bind "/proc/$$/fd/$old/$top" "/tmp/$top"
        ;;
    esac
  done
  exec {old}<&-
}

# stack_up: the bus, polkitd and the host's configuration; stack_host_start
# starts the host. The driver and the simulated SDK come from the build tree
# KVT35_BUILD_DIR (default build/ of the source tree); KVT35_DRIVER and
# KVT35_SIM_DIR name others (the installed driver, say).
stack_up() {
  [ "${KVT35_STACK_INSIDE:-}" = 1 ] || stack_die "stack_up outside the namespaces: call stack_enter first"
  local build=${KVT35_BUILD_DIR:-$STACK_SRC/build}
  STACK_DRIVER=$(realpath -m "${KVT35_DRIVER:-$build/driver/kvt35.so}")
  STACK_SIM_DIR=$(realpath -m "${KVT35_SIM_DIR:-$build/sim}")
  [ -f "$STACK_DRIVER" ] || stack_die "no driver at $STACK_DRIVER: build the project first"
  [ -f "$STACK_SIM_DIR/libkvtapi.so" ] || stack_die "no simulated SDK in $STACK_SIM_DIR"

  stack_private_tmp "$STACK_SRC" "$STACK_DRIVER" "$STACK_SIM_DIR"
  # libfaketime keeps a shared-memory file per process there
  # (faketime_shm_PID), which a host ended by a signal never removes: they go
  # with this tmpfs.
  mount -t tmpfs -o mode=1777 none /dev/shm || stack_die "cannot mount a private /dev/shm"
  # The host keeps its locked pid file in root's runtime folder instead of
  # /tmp when that folder exists (a root login has one): a private one, so
  # that a host of the machine or of another stack there is not seen.
  if [ -d /run/user/0 ]; then mount -t tmpfs -o mode=700 none /run/user/0; fi
  trap stack_on_exit EXIT
  STACK_DIR=$(mktemp -d)
  chmod 755 "$STACK_DIR" # polkitd, under a user of its own, must reach the bus socket

  cat >"$STACK_DIR/bus.conf" <<EOF
<busconfig>
  <type>system</type>
  <listen>unix:path=$STACK_DIR/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
EOF
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$STACK_DIR/bus"
  stack_background dbus-daemon --config-file="$STACK_DIR/bus.conf" --nofork --nopidfile \
    >"$STACK_DIR/bus.log" 2>&1
  stack_wait "system bus" stack_bus_call GetId

  stack_background /usr/lib/polkit-1/polkitd --no-debug >"$STACK_DIR/polkit.log" 2>&1
  stack_wait "polkitd" stack_polkit_answers

  stack_config true
}

# Writes the host's configuration, the kvt35 group enabled (true) or not,
# with the lines of STACK_GROUP_LINES (say, CapturePause=0) added to the group.
stack_config() {
  cat >/etc/biometric-auth/biometric-drivers.conf <<EOF
[kvt35]
Enable=$1
Driver=$STACK_DRIVER
EOF
  [ -z "${STACK_GROUP_LINES:-}" ] || printf '%s\n' "$STACK_GROUP_LINES" >>/etc/biometric-auth/biometric-drivers.conf
}

# stack_call METHOD ARGS...: a method of the host service, through gdbus.
stack_call() {
  gdbus call --system --dest org.ukui.Biometric --object-path /org/ukui/Biometric \
    --method "org.ukui.Biometric.$1" -- "${@:2}"
}

stack_bus_call() {
  gdbus call --system --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method "org.freedesktop.DBus.$1" "${@:2}" >"$STACK_DIR/bus.reply" 2>/dev/null
}

stack_polkit_answers() {
  gdbus introspect --system --dest org.freedesktop.PolicyKit1 \
    --object-path /org/freedesktop/PolicyKit1/Authority >/dev/null 2>&1
}

stack_host_alive() {
  [ -n "$STACK_HOST_PID" ] && kill -0 "$STACK_HOST_PID" 2>/dev/null
}

stack_host_ready() {
  stack_host_alive || stack_die "the host service ended"
  stack_bus_call NameHasOwner org.ukui.Biometric && grep -q true "$STACK_DIR/bus.reply"
}

# stack_host_start SCENARIO_TEXT [TIME_SCALE]: the host service, with the
# sensor scripted by the text (see sim/kvtsim.h) at the time scale (default 1);
# returns once the host answers on the bus. The simulator writes every SDK
# call of this host to the file STACK_RECORD.
#
# STACK_CLOCK_RATE=N (a whole number, default 1) runs the host's clocks N
# times faster than real time, and only the host's (see stack_clock_env).
stack_host_start() {
  stack_host_alive && stack_die "the host service is already running"
  local n=${#STACK_PIDS[@]}
  STACK_RECORD="$STACK_DIR/sdk-calls.$n"
  printf '%s\n' "$1" >"$STACK_DIR/scenario.$n"
  stack_clock_env "${STACK_CLOCK_RATE:-1}"
  stack_background env "${STACK_CLOCK_ENV[@]}" LD_LIBRARY_PATH="$STACK_SIM_DIR" KVTSIM_SCENARIO="$STACK_DIR/scenario.$n" \
    KVTSIM_TIME_SCALE="${2:-1}" KVTSIM_RECORD="$STACK_RECORD" BIO_PRINT_LEVEL=7 \
    /usr/lib/biometric-authentication/biometric-authenticationd >>"$STACK_DIR/host.log" 2>&1
  STACK_HOST_PID=${STACK_PIDS[-1]}
  stack_wait "host service" stack_host_ready
  [ ${#STACK_CLOCK_ENV[@]} = 0 ] || grep -q '/libfaketimeMT\.so\.1$' "/proc/$STACK_HOST_PID/maps" ||
    stack_die "the host service runs without libfaketime: its clock is not ${STACK_CLOCK_RATE}x"
}

# stack_clock_env RATE: the environment that runs a program's clocks RATE
# times faster, in the array STACK_CLOCK_ENV (empty for 1), through libfaketime:
# CLOCK_MONOTONIC and the realtime clock, clock_nanosleep, nanosleep, poll and
# so GLib's main loop timeouts, all at one rate, so that the driver's pauses,
# the rest of a wait that it sleeps out and the simulator's own waits (at time
# scale 1 its sleeps are on the same clock) all shrink alike and a long
# scenario takes a fraction of its time. What stays in real time is whatever
# runs outside the host: the clients' D-Bus timeouts, the desktop manager's
# timers, polkitd, the tests' own polls. Inside the host a span of real time
# becomes RATE times longer: StopOps's wait, counted on the host's clock, gives
# an operation 1/RATE of it in real time to end, and a D-Bus call of the
# host's own with GLib's default timeout (25 s) times out after 25/RATE s of
# real time. Futex waits with a timeout are not sped up (GLib's
# g_cond_wait_until, with which its thread pools end idle threads).
stack_clock_env() {
  local rate=$1 lib
  STACK_CLOCK_ENV=()
  [[ $rate =~ ^[1-9][0-9]*$ ]] || stack_die "STACK_CLOCK_RATE \"$rate\" is not a whole number from 1"
  [ "$rate" = 1 ] && return 0
  # The multi-threaded variant: the host's operations, D-Bus calls and main
  # loops run on threads of their own that all read the clock.
  lib=$(dpkg-query -L "libfaketime:$(dpkg --print-architecture)" 2>/dev/null | grep '/libfaketimeMT\.so\.1$') ||
    stack_die "a host clock at ${rate}x needs libfaketime (scripts/lib/packages.sh installs it)"
  # Files' times are left as they are (NO_FAKE_STAT): the database's, and the
  # sysfs of umockdev's test bed, whose preload library may come after.
  STACK_CLOCK_ENV=(LD_PRELOAD="$lib${LD_PRELOAD:+:$LD_PRELOAD}" FAKETIME="+0 x$rate" NO_FAKE_STAT=1)
}

stack_host_stop() {
  stack_host_alive && stack_kill "$STACK_HOST_PID"
  STACK_HOST_PID=""
}

# For a host service that has ended by itself: keeps its exit status (128 +
# the signal that ended it) in STACK_HOST_STATUS and forgets it, so that
# another may be started. Not in a subshell: only this shell can wait for it.
# shellcheck disable=SC2034 # STACK_HOST_STATUS is for the caller
stack_host_reap() {
  stack_host_alive && stack_die "the host service is still running"
  STACK_HOST_STATUS=0
  wait "$STACK_HOST_PID" || STACK_HOST_STATUS=$?
  STACK_HOST_PID=""
}

# Runs the command in the background and keeps its process for stack_down;
# $! is its pid.
stack_background() {
  "$@" &
  STACK_PIDS+=($!)
}

# Ends a process and waits for it, by force if it does not end in 5 s.
stack_kill() {
  local i
  kill "$1" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# Stops everything started, newest first; fails when any process but this
# shell is left in the pid namespace.
stack_down() {
  local i p left=()
  trap - EXIT
  for ((i = ${#STACK_PIDS[@]} - 1; i >= 0; i--)); do
    stack_kill "${STACK_PIDS[i]}"
  done
  STACK_PIDS=()
  STACK_HOST_PID=""
  for p in /proc/[0-9]*; do
    p=${p#/proc/}
    [ "$p" = $$ ] || left+=("$p $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)")
  done
  [ ${#left[@]} = 0 ] && return 0
  printf 'stack: still running after tear-down: %s\n' "${left[@]}" >&2
  return 1
}

stack_on_exit() {
  local rc=$?
  stack_down || rc=1
  if [ "$rc" != 0 ] && [ -s "$STACK_DIR/host.log" ]; then
    echo "---- host service log, last 40 lines" >&2
    tail -n 40 "$STACK_DIR/host.log" >&2
  fi
  exit "$rc"
}
