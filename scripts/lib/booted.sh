# shellcheck shell=bash
# SPDX-License-Identifier: LGPL-3.0-or-later
# A booted Debian 12 system for the graphical login cases: systemd, logind,
# lightdm with ukui-greeter, ukui-screensaver, the ukui polkit agent and the
# framework, in a container (systemd-nspawn) with no network. Logind needs a
# booted system: a chroot has no sessions, seats or screensaver backend.
# Source it from the repository's top folder; needs root and mmdebstrap.
#
#   booted_base
#       prints the folder of the system (mmdebstrap, minbase and
#       BOOTED_PACKAGES with their Recommends, as the README installs the
#       desktop: about 1,000 packages, in the folder's root/). Made once
#       (about a minute and a half, 2.2 GB) and kept in $KVT35_CHROOT_CACHE (default /var/cache/kvt35)
#       while the package list stays the same; one is kept.
#   booted_minimal_base PACKAGE...
#       the same for a minimal Debian 12 (minbase with systemd and nothing
#       else: BOOTED_MINIMAL_PACKAGES), whose apt has no network but a local
#       archive, /srv/kvt35-apt, of the PACKAGEs and what they need that the
#       system lacks (no Recommends), downloaded when the base is made: an
#       `apt-get install` of them in the container works as on a machine
#       with a mirror, after an `apt-get update`. Cached by both lists.
#   booted_enter SCRIPT ARGS...
#       runs the calling script again in private mount and pid namespaces
#       (everything it starts, the container too, ends with it), unless it
#       already runs there.
#   booted_mount BASE WORK, then booted_up
#       boots BASE's system as an overlay whose changes go to WORK/upper; the
#       caller has put its files in BOOTED_ROOT (WORK/merged/root) between
#       booted_mount and booted_up. Returns once systemd in it is running;
#       fails (status 1, nspawn's words in BOOTED_LOG) when nspawn ends
#       before it starts the container's init.
#   booted_run COMMAND...
#       runs COMMAND in the container (as root, in its namespaces).
#   booted_down
#       stops the container (SIGTERM to nspawn, which powers it off), then
#       fails when any process of it is left; removes WORK when none is.
#       Called by the EXIT trap too.
#
# The container's systemd-nspawn is its own (package systemd-container in
# BASE), run with the system's loader and libraries: it matches the systemd
# it boots and nothing is installed on the machine for it.

KVT35_CHROOT_CACHE=${KVT35_CHROOT_CACHE:-/var/cache/kvt35}
BOOTED_WAIT_S=${BOOTED_WAIT_S:-120} # bound of each wait for the container
BOOTED_NSPAWN_PID=""
BOOTED_LEADER=""

# What the system holds: systemd with logind and a system bus, polkit, the
# framework with its PAM module, the display manager with the greeter, the
# lock screen and the polkit agent, accountsservice (the greeter lists users
# through it), a virtual X server, a CJK font for the driver's texts, the
# locales for the service's language, xwd for the screenshots, xdotool for
# the polkit dialog's buttons, and nspawn itself.
BOOTED_PACKAGES=(systemd systemd-sysv systemd-container dbus libpam-systemd polkitd pkexec procps
  biometric-auth biometric-utils libpam-biometric locales
  lightdm ukui-greeter ukui-screensaver ukui-polkit accountsservice
  xvfb xauth fonts-wqy-microhei x11-apps xdotool)

# The minimal system: what boots (systemd as init) and the container's
# systemd-nspawn.
BOOTED_MINIMAL_PACKAGES=(systemd systemd-sysv systemd-container)

booted_base() {
  BOOTED_RECOMMENDS=1 booted_make login-bookworm "${BOOTED_PACKAGES[@]}" --
}

booted_minimal_base() {
  booted_make minimal-bookworm "${BOOTED_MINIMAL_PACKAGES[@]}" -- "$@"
}

# booted_make NAME INCLUDE... -- ARCHIVE...: the base NAME-KEY, its system in
# root/, made with mmdebstrap if it is not there yet; with BOOTED_RECOMMENDS=1
# the packages come with what they recommend.
booted_make() {
  local name=$1 include=() archive=() key base log lock
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do include+=("$1"); shift; done
  [ $# = 0 ] || shift
  archive=("$@")
  local recommends=${BOOTED_RECOMMENDS:-0}
  key=$(printf '%s\n' bookworm minbase "recommends=$recommends" "${include[@]}" -- "${archive[@]}" |
    sha256sum | cut -c 1-16)
  base=$KVT35_CHROOT_CACHE/$name-$key
  if [ -d "$base/root" ]; then
    echo "$base"
    return 0
  fi
  mkdir -p "$KVT35_CHROOT_CACHE"
  # One run makes it, another one waits for that.
  exec {lock}>"$KVT35_CHROOT_CACHE/$name.lock"
  flock "$lock"
  if [ ! -d "$base/root" ]; then
    rm -rf "$KVT35_CHROOT_CACHE/$name"-*
    mkdir -p "$base.part"
    log=$KVT35_CHROOT_CACHE/$name.log
    echo "booted: making the system $name with mmdebstrap (about a minute, in $base), log in $log" >&2
    local hooks=()
    [ "$recommends" = 0 ] || hooks=(--aptopt='APT::Install-Recommends "true"')
    if [ ${#archive[@]} -gt 0 ]; then
      # The packages into the system's own apt cache (apt run from outside
      # with the system's configuration), then into an archive of its own
      # that its apt reads instead of the mirror. ($1 is mmdebstrap's: the root)
      # shellcheck disable=SC2016
      hooks+=(--customize-hook="APT_CONFIG=\$MMDEBSTRAP_APT_CONFIG apt-get install --download-only -y --no-install-recommends ${archive[*]}"
        --customize-hook='mkdir -p "$1/srv/kvt35-apt" && mv "$1"/var/cache/apt/archives/*.deb "$1/srv/kvt35-apt/"'
        --customize-hook='cd "$1/srv/kvt35-apt" && dpkg-scanpackages . >Packages 2>/dev/null'
        --customize-hook='rm -f "$1"/etc/apt/sources.list.d/* && echo "deb [trusted=yes] file:/srv/kvt35-apt ./" >"$1/etc/apt/sources.list"')
    fi
    if ! mmdebstrap --variant=minbase --include="$(IFS=,; echo "${include[*]}")" "${hooks[@]}" \
      bookworm "$base.part/root" >"$log" 2>&1; then
      rm -rf "$base.part"
      exec {lock}>&-
      echo "booted: mmdebstrap of the system $name failed, log in $log" >&2
      return 1
    fi
    mv "$base.part" "$base"
    rm -f "$log"
  fi
  exec {lock}>&-
  echo "$base"
}

booted_enter() {
  if [ "${KVT35_BOOTED_INSIDE:-}" = 1 ]; then
    # As the namespace's first process the shell would ignore these signals
    # without a handler; with one, they stop the container through the EXIT trap.
    trap 'exit 130' INT
    trap 'exit 143' TERM
    return 0
  fi
  local script
  script=$(realpath "$1")
  shift
  KVT35_BOOTED_INSIDE=1 exec unshare --mount --pid --fork --kill-child --mount-proc \
    --propagation private bash "$script" "$@"
}

# booted_mount BASE WORK: the overlay of BASE, in BOOTED_ROOT (WORK/merged/root);
# fails where overlays cannot be mounted.
booted_mount() {
  local base=$1 work=$2
  mkdir -p "$work/upper" "$work/work" "$work/merged"
  mount -t overlay -o "lowerdir=$base,upperdir=$work/upper,workdir=$work/work" overlay "$work/merged" || return 1
  BOOTED_WORK=$work
  BOOTED_ROOT=$work/merged/root
  BOOTED_LOG=$work/nspawn.log
}

# The container's init: the child of nspawn that runs systemd (nspawn's
# first child only sets up the namespaces and ends).
booted_leader() {
  local p
  BOOTED_LEADER=""
  # shellcheck disable=SC2013 # one line of pids
  for p in $(cat "/proc/$BOOTED_NSPAWN_PID/task/$BOOTED_NSPAWN_PID/children" 2>/dev/null); do
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = systemd ] && BOOTED_LEADER=$p
  done
  [ -n "$BOOTED_LEADER" ]
}

booted_running() {
  kill -0 "$BOOTED_NSPAWN_PID" 2>/dev/null || booted_die "systemd-nspawn ended, its log: $(tail -n 20 "$BOOTED_LOG")"
  local state
  state=$(booted_run systemctl is-system-running 2>/dev/null) || true
  [ "$state" = running ] || [ "$state" = degraded ]
}

booted_die() {
  echo "booted: $*" >&2
  exit 1
}

# booted_wait WHAT COMMAND...: polls until the command succeeds, for at most
# BOOTED_WAIT_S seconds (a failure deadline, far beyond what it takes).
booted_wait() {
  local what=$1 deadline=$((SECONDS + BOOTED_WAIT_S))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || booted_die "$what: not after ${BOOTED_WAIT_S} s"
    sleep 0.1
  done
}

booted_up() {
  local r=$BOOTED_ROOT
  trap booted_on_exit EXIT
  # --register=no --keep-unit: the machine need not run systemd (no system
  # bus to register on, no unit to make).
  "$r/lib64/ld-linux-x86-64.so.2" \
    --library-path "$r/usr/lib/x86_64-linux-gnu/systemd:$r/lib/x86_64-linux-gnu:$r/usr/lib/x86_64-linux-gnu" \
    "$r/usr/bin/systemd-nspawn" -D "$r" -b --register=no --keep-unit --private-network \
    --console=passive --machine="${BOOTED_MACHINE:-kvt35-login}" "${BOOTED_NSPAWN_ARGS[@]}" >"$BOOTED_LOG" 2>&1 &
  BOOTED_NSPAWN_PID=$!
  local deadline=$((SECONDS + BOOTED_WAIT_S))
  until booted_leader; do
    # nspawn gave up before starting init: this machine cannot run it.
    kill -0 "$BOOTED_NSPAWN_PID" 2>/dev/null || return 1
    [ "$SECONDS" -lt "$deadline" ] || booted_die "the container's init: not after ${BOOTED_WAIT_S} s"
    sleep 0.1
  done
  booted_wait "systemd running in the container" booted_running
}

booted_run() {
  nsenter --target "$BOOTED_LEADER" --mount --uts --ipc --net --pid --root --wd=/ -- "$@"
}

booted_down() {
  trap - EXIT
  local p left=() i from=$SECONDS booted=$BOOTED_NSPAWN_PID
  if [ -n "$BOOTED_NSPAWN_PID" ]; then
    kill -TERM "$BOOTED_NSPAWN_PID" 2>/dev/null || true
    for ((i = 0; i < BOOTED_WAIT_S * 10; i++)); do
      kill -0 "$BOOTED_NSPAWN_PID" 2>/dev/null || break
      sleep 0.1
    done
    # nspawn killed or stuck: its init, and with it the container, by force.
    if kill -0 "$BOOTED_NSPAWN_PID" 2>/dev/null; then
      echo "booted: the container did not power off within $BOOTED_WAIT_S s, killed" >&2
      [ -z "$BOOTED_LEADER" ] || kill -KILL "$BOOTED_LEADER" 2>/dev/null || true
      kill -KILL "$BOOTED_NSPAWN_PID" 2>/dev/null || true
    fi
    wait "$BOOTED_NSPAWN_PID" 2>/dev/null || true
    BOOTED_NSPAWN_PID=""
  fi
  for p in /proc/[0-9]*; do
    p=${p#/proc/}
    [ "$p" = $$ ] || [ "$p" = "$BASHPID" ] || left+=("$p $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)")
  done
  if [ ${#left[@]} = 0 ]; then
    # The overlay's changes (logs, the journal: some 20 MB) go with it.
    if [ -n "${BOOTED_WORK:-}" ] && umount "$BOOTED_WORK/merged"; then rm -rf "$BOOTED_WORK"; fi
    [ -z "$booted" ] ||
      echo "booted: the container powered off in $((SECONDS - from)) s (bound $BOOTED_WAIT_S s), no process of it left"
    return 0
  fi
  printf 'booted: still running after the power-off: %s\n' "${left[@]}" >&2
  return 1
}

booted_on_exit() {
  local rc=$?
  booted_down || rc=1
  exit "$rc"
}
