# shellcheck shell=bash
# SPDX-License-Identifier: LGPL-3.0-or-later
# Installs Debian packages for the scripts (root, or sudo), one line on the
# screen per step; apt's own output goes to a log whose path is printed when a
# step fails. apt waits up to $KVT35_APT_WAIT seconds (default 600) for
# another apt or dpkg to let go of the package lock, and says so once.
#
#   ensure_packages NAME...   installs those of the packages named that are
#                             missing (each name once)
#   packages_apt TEXT ARG...  apt-get ARG... after one update of the lists,
#                             announced as TEXT (e.g. a build-dep)

KVT35_APT_WAIT=${KVT35_APT_WAIT:-600}

ensure_packages() {
  local missing=() p
  for p in $(printf '%s\n' "$@" | awk 'NF && !seen[$0]++'); do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  packages_apt "installing ${missing[*]}" install -y --no-install-recommends "${missing[@]}"
}

packages_apt() {
  local text=$1
  shift
  if [ -z "${kvt35_apt_updated-}" ]; then
    kvt35_apt_step "updating the package lists" update || return 1
    kvt35_apt_updated=1
  fi
  kvt35_apt_step "$text" "$@"
}

# kvt35_apt_step TEXT ARG...: one apt-get run. Its install waits for the dpkg
# lock itself (DPkg::Lock::Timeout); the lists' lock of an update it does not
# wait for, so a refused update is tried again until the same deadline.
kvt35_apt_step() {
  local text=$1
  shift
  local sudo=() log out pid rc said="" deadline=$((SECONDS + KVT35_APT_WAIT))
  [ "$(id -u)" = 0 ] || sudo=(sudo)
  log=$(mktemp "${TMPDIR:-/tmp}/kvt35-apt.XXXXXX.log")
  out=$log.step
  echo "packages: $text"
  while :; do
    # (there before the poll below reads it)
    : >"$out"
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout="$KVT35_APT_WAIT" "$@" >"$out" 2>&1 &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
      if [ -z "$said" ] && grep -q '^Waiting for cache lock' "$out"; then
        echo "packages: another apt or dpkg holds the package lock: waiting for it, up to $KVT35_APT_WAIT s"
        said=1
      fi
      sleep 1
    done
    rc=0
    wait "$pid" || rc=$?
    cat "$out" >>"$log"
    if [ "$rc" != 0 ] && [ "$SECONDS" -lt "$deadline" ] && grep -q '^E: Could not get lock' "$out"; then
      if [ -z "$said" ]; then
        echo "packages: another apt or dpkg holds the package lock: waiting for it, up to $KVT35_APT_WAIT s"
        said=1
      fi
      sleep 2
      continue
    fi
    rm -f "$out"
    if [ "$rc" != 0 ]; then
      if grep -q 'Could not get lock\|Unable to acquire the dpkg frontend lock' "$log"; then
        echo "packages: $text failed: the package lock stayed taken for $KVT35_APT_WAIT s, log in $log" >&2
      else
        echo "packages: $text failed, log in $log" >&2
      fi
      return 1
    fi
    rm -f "$log"
    return 0
  done
}

# What building and testing the driver needs.
BUILD_PACKAGES=(cmake g++ make pkg-config util-linux
  libbiometric-dev libglib2.0-dev libusb-1.0-0-dev libsqlite3-dev libfprint-2-dev
  googletest libgtest-dev nlohmann-json3-dev python3
  dpkg-dev biometric-auth biometric-utils gettext)

# What the end-to-end tests and the demo run: the framework's host service and
# clients, a system bus with polkit, gdbus, unshare and mount for the
# namespaces, libfaketime for a host whose clock runs faster, and the
# locales' sources for localedef (the languages case).
E2E_PACKAGES=(biometric-auth biometric-utils dbus-daemon polkitd libglib2.0-bin util-linux mount
  libfaketime locales)

# What the desktop tests and the demo's --desktop mode run besides E2E_PACKAGES:
# the framework's desktop manager under a virtual X server, driven by xdotool
# and read through its accessibility tree (AT-SPI), a CJK font for the driver's
# texts, xprop and xwininfo, and xwd with netpbm for the screenshots.
DESKTOP_PACKAGES=(ukui-biometric-manager xvfb xdotool fonts-wqy-zenhei
  at-spi2-core gir1.2-atspi-2.0 python3-gi x11-apps x11-utils netpbm)

# The PAM end-to-end case: the framework's PAM module with its bioauth helper,
# and pamtester to run the sudo service from a shell (not for the demo).
E2E_PAM_PACKAGES=(libpam-biometric pamtester)

# The hotplug cases: umockdev's preload library and test bed, through its
# Python bindings, emulate the sensor's USB device leaving and arriving.
E2E_HOTPLUG_PACKAGES=(umockdev gir1.2-umockdev-1.0 python3-gi)

# The graphical login cases (tests/login) and the demo's --login: mmdebstrap
# makes the Debian 12 system they boot (its own packages, systemd-nspawn among
# them, come from the mirror into it), nsenter (util-linux) reaches into it,
# netpbm turns its screenshots into PNG.
LOGIN_PACKAGES=(mmdebstrap util-linux netpbm)

# What scripts/host-limits/search-no-match --chroot needs to make a Debian 13
# system (run by hand, not by the tests).
HOST_LIMITS_CHROOT_PACKAGES=(mmdebstrap)

# What ./scripts/package needs to check debian/control's Build-Depends; it
# installs those itself.
PACKAGE_PACKAGES=(dpkg-dev)
# What the package test needs besides BUILD_PACKAGES: the Build-Depends that
# list lacks, and lintian; the upgrade test sqlite3 (what the purge tells an
# administrator to delete the fingerprints with), and mmdebstrap
# (LOGIN_PACKAGES) for its booted system.
PACKAGE_TEST_PACKAGES=(dpkg-dev debhelper lintian sqlite3)

# What the autopkgtest run of ./scripts/test needs (the tests' own Depends are
# installed by autopkgtest).
AUTOPKGTEST_PACKAGES=(autopkgtest)

# What scripts/chroot-builds needs on the machine: mmdebstrap for its chroots
# and qemu-user for the arm64 programs.
CHROOT_PACKAGES=(mmdebstrap qemu-user-static)
# What its Debian 13 chroot gets besides the Build-Depends, E2E_PACKAGES and
# E2E_PAM_PACKAGES: autopkgtest and lintian, and readelf for the discover test.
CHROOT_TEST_PACKAGES=(autopkgtest lintian binutils)
# What its arm64 chroot gets besides the arm64 Build-Depends: the cross
# compilers, and the C++ library where dpkg-shlibdeps and the loader look.
CROSS_PACKAGES=(crossbuild-essential-arm64 libstdc++6:arm64)
