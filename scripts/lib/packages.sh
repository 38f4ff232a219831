# SPDX-License-Identifier: LGPL-3.0-or-later
# Installs the Debian packages named, if any is missing (needs root for that).
ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" = 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# What building and testing the driver needs.
BUILD_PACKAGES=(cmake g++ make pkg-config util-linux
  libbiometric-dev libglib2.0-dev libusb-1.0-0-dev libsqlite3-dev libfprint-2-dev
  googletest libgtest-dev nlohmann-json3-dev python3
  dpkg-dev biometric-auth biometric-utils)

# What the end-to-end tests and the demo run: the framework's host service and
# clients, a system bus with polkit, gdbus, and unshare and mount for the namespaces.
E2E_PACKAGES=(biometric-auth biometric-utils dbus-daemon polkitd libglib2.0-bin util-linux mount)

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

# What scripts/host-limits/search-no-match --chroot needs to make a Debian 13
# system (run by hand, not by the tests).
HOST_LIMITS_CHROOT_PACKAGES=(mmdebstrap)

# What ./scripts/package needs to check debian/control's Build-Depends; it
# installs those itself.
PACKAGE_PACKAGES=(dpkg-dev)
# What the package test needs besides BUILD_PACKAGES: the Build-Depends that
# list lacks, and lintian.
PACKAGE_TEST_PACKAGES=(dpkg-dev debhelper lintian)

# What the autopkgtest run of ./scripts/test needs (the tests' own Depends are
# installed by autopkgtest).
AUTOPKGTEST_PACKAGES=(autopkgtest)
