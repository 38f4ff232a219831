#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-3.0-or-later
# ./scripts/package builds kvt35-driver, kvt35-sim and their -dbgsym packages;
# lintian finds nothing to report on them; apt-get installs them from their
# files, the framework's discovery then finds the simulated sensor; apt-get
# removes them, keeping the [kvt35] group of the configuration, and purges
# them without a trace, the group too (also when biometric-utils goes first),
# giving back a vendor SDK that the simulator moved aside, in every order
# (vendor_orders.sh); the source package holds the whole tree. Run in
# tests/install/sandbox.
set -euo pipefail
src=$1 out=$2
here=$(dirname "$0")
# shellcheck source=SCRIPTDIR/lib.sh
. "$here/lib.sh"

made=$(KVT35_PACKAGE_DIR=$out "$src/scripts/package" 2>&1) || fail "scripts/package failed:"$'\n'"$made"
built() { grep -E "/$1_[^/_]+_[^/_]+\.deb\$" <<<"$made" || fail "scripts/package made no $1:"$'\n'"$made"; }
driver=$(built kvt35-driver)
sim=$(built kvt35-sim)
driver_dbg=$(built kvt35-driver-dbgsym)
sim_dbg=$(built kvt35-sim-dbgsym)
[ "$(grep -c '\.deb$' <<<"$made")" = 4 ] || fail "scripts/package made"$'\n'"$made"
changes=$(grep '\.changes$' <<<"$made") || fail "scripts/package made no .changes:"$'\n'"$made"
dsc=$(grep '\.dsc$' <<<"$made") || fail "scripts/package made no .dsc:"$'\n'"$made"

# The source package has every file of the tree (what git tracks or would
# track) but git's own (.gitignore, which dpkg-source leaves out), and nothing
# else.
if git -C "$src" rev-parse --show-toplevel >/dev/null 2>&1; then
  want=$(cd "$src" && git ls-files --cached --others --exclude-standard |
    while IFS= read -r f; do if [ -e "$f" ] || [ -L "$f" ]; then echo "$f"; fi; done |
    grep -Ev '(^|/)\.git(ignore|attributes|modules)$' | sort)
  got=$(tar -tf "${dsc%.dsc}.tar.xz" | grep -v '/$' | sed 's|^[^/]*/||' | sort)
  [ "$got" = "$want" ] || fail "the source package differs from the tree (< tree, > package):"$'\n'"$(diff <(echo "$want") <(echo "$got") | grep '^[<>]')"
else
  echo "not a git checkout: the source package's files are not compared with the tree's"
fi

field() { dpkg-deb -f "$1" "$2"; }
files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | grep -Ev '^usr/share/(doc|lintian)/' | sort; }
[ "$(field "$driver" Package)" = kvt35-driver ] || fail "$driver is $(field "$driver" Package)"
[ "$(field "$sim" Package)" = kvt35-sim ] || fail "$sim is $(field "$sim" Package)"
depends=$(field "$driver" Depends | tr ',' '\n' | awk '{ print $1 }')
for dep in biometric-auth libbiometric0; do
  grep -qx "$dep" <<<"$depends" || fail "kvt35-driver does not depend on $dep"
done
! grep -qx kvt35-sim <<<"$depends" || fail "kvt35-driver depends on the simulator"
# grep without -q reads all it is given: one that stops at its match can end
# dpkg-deb by SIGPIPE, which pipefail turns into a failure.
field "$driver" Description | grep -F "$sdk_dir/" >/dev/null || fail "kvt35-driver does not say where the vendor SDK goes"
field "$sim" Description | sed -n 1p | grep -i simulat >/dev/null || fail "kvt35-sim is not described as a simulator"
# The catalogs: one for each po/LANG.po (tests/po checks that the build compiles each).
catalogs=$(cd "$src/po" && printf '%s\n' *.po | sed 's|^\(.*\)\.po$|usr/share/locale/\1/LC_MESSAGES/kvt35.mo|')
[ "$(files "$driver")" = "usr/bin/kvt35-sdk-check
${framework_dir#/}/discover-tools/usb-kvt35
${sdk_dir#/}/kvt35-sdk-worker
${sdk_dir#/}/recorder/libkvtapi.so
${framework_dir#/}/drivers/kvt35.so
$catalogs
usr/share/man/man1/kvt35-sdk-check.1.gz" ] || fail "kvt35-driver has"$'\n'"$(files "$driver")"
[ "$(files "$sim")" = "${sdk_dir#/}/libkvtapi.so" ] || fail "kvt35-sim has"$'\n'"$(files "$sim")"
dpkg-deb -c "$driver" | grep " \./${sdk_dir#/}/$" >/dev/null || fail "kvt35-driver has no folder $sdk_dir for the SDK"
for p in "$driver" "$sim"; do
  dpkg-deb -c "$p" | grep ' \./usr/share/doc/[^/]*/copyright$' >/dev/null || fail "$p has no copyright file"
done

# Each binary's debug symbols are in its -dbgsym package, found by build id.
unpacked=$(mktemp -d)
for pair in "$driver $driver_dbg" "$sim $sim_dbg"; do
  read -r deb dbg <<<"$pair"
  rm -rf "${unpacked:?}"/*
  dpkg-deb -x "$deb" "$unpacked"
  want=$(find "$unpacked" -type f ! -path '*/usr/share/*' -exec readelf -n {} + |
    sed -n 's|^ *Build ID: \(..\)\(.*\)$|usr/lib/debug/.build-id/\1/\2.debug|p' | sort)
  # (dwz's common part of the package's debug files aside)
  [ -n "$want" ] && [ "$(files "$dbg" | grep -v '^usr/lib/debug/\.dwz/')" = "$want" ] ||
    fail "$dbg has"$'\n'"$(files "$dbg")"$'\n'"want"$'\n'"$want"
done
rm -r "$unpacked"

# lintian: nothing but what debian/*.lintian-overrides justifies. Its ELF
# index leaves Berkeley DB files (mldbm-elf-*) in TMPDIR: a folder of its own.
lintian_tmp=$(mktemp -d)
hints=$(TMPDIR=$lintian_tmp lintian --pedantic --fail-on error,warning,pedantic "$changes" 2>&1 |
  grep -vx 'running with root privileges is not recommended!') || true
rm -rf "$lintian_tmp"
[ -z "$hints" ] || fail "lintian --pedantic $changes:"$'\n'"$hints"

apt_get() {
  local log
  log=$(DEBIAN_FRONTEND=noninteractive apt-get -y "$@" 2>&1) || fail "apt-get $*:"$'\n'"$log"
  # (but dpkg's note that the SDK folder stays, for the vendor SDK in it)
  ! grep -v "directory '$sdk_dir' not empty so not removed" <<<"$log" | grep -Ei '^(W|E):|warning' ||
    fail "apt-get $*:"$'\n'"$log"
}
status() { dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null || echo not-installed; }
conf=/etc/biometric-auth/biometric-drivers.conf
no_group() {
  ! grep -q '^\[kvt35\]' "$conf" || fail "$1 left the [kvt35] group in biometric-drivers.conf:"$'\n'"$(cat "$conf")"
  ! grep -q '^CapturePause=' "$conf" || fail "$1 left the group's CapturePause in biometric-drivers.conf:"$'\n'"$(cat "$conf")"
}
# Packages installed on the machine beneath the sandbox go first.
for p in kvt35-sim kvt35-driver; do
  [ "$(status $p)" = not-installed ] || apt_get purge "$p"
done
# A vendor SDK put into the SDK folder by hand: the simulator moves it aside
# and gives it back.
mkdir -p "$sdk_dir"
printf 'vendor SDK\n' >"$sdk_dir/libkvtapi.so"
before=$(find "$framework_dir" | sort)

apt_get install "$driver" "$sim"
for p in kvt35-driver kvt35-sim; do
  [ "$(status $p)" = installed ] || fail "$p is $(status $p)"
done
cmp -s "$sdk_dir/libkvtapi.so" <(dpkg-deb --fsys-tarfile "$sim" | tar -xOf - "./${sdk_dir#/}/libkvtapi.so") ||
  fail "the SDK folder does not have the simulator"
[ "$(cat "$sdk_dir/libkvtapi.so.vendor")" = "vendor SDK" ] || fail "the vendor SDK was not kept aside"
check_elf "$framework_dir/drivers/kvt35.so" "$framework_dir/discover-tools/usb-kvt35" /usr/bin/kvt35-sdk-check \
  "$sdk_dir/kvt35-sdk-worker"
check_discover
# A key the integrator added to the group (the README's CapturePause) stays
# through another discovery and goes with the group.
biometric-config-tool set-key kvt35 CapturePause 0 >/dev/null || fail "biometric-config-tool set-key kvt35 CapturePause 0 failed"
one=$(mktemp)
printf 'devices 1\n' >"$one"
KVTSIM_SCENARIO=$one biometric-device-discover -t usb -w >/dev/null
rm "$one"
grep -qx 'CapturePause=0' "$conf" || fail "another discovery dropped the group's CapturePause:"$'\n'"$(cat "$conf")"

# The group that discovery wrote, with the integrator's key and comments,
# stays at removal, byte for byte, and a reinstall finds it again; it goes at
# the purge, first with the framework's tools still there, then without them.
printf '# the integrator'"'"'s comment\n' >>"$conf"
configured=$(cat "$conf")
apt_get remove kvt35-driver kvt35-sim
[ "$(find "$framework_dir" | sort)" = "$before" ] || fail "removal left"$'\n'"$(find "$framework_dir")"
[ "$(cat "$sdk_dir/libkvtapi.so")" = "vendor SDK" ] || fail "the vendor SDK is not back after removing the simulator"
[ -z "$(dpkg-divert --list '*libkvtapi*')" ] || fail "removal left a diversion: $(dpkg-divert --list '*libkvtapi*')"
[ "$(cat "$conf")" = "$configured" ] || fail "removal changed biometric-drivers.conf:"$'\n'"$(cat "$conf")"
apt_get install "$driver" "$sim"
[ "$(cat "$conf")" = "$configured" ] || fail "the reinstall changed biometric-drivers.conf:"$'\n'"$(cat "$conf")"
# The maintainer scripts and the configuration are all that a removal keeps,
# until the purge.
apt_get remove kvt35-driver kvt35-sim
apt_get purge kvt35-driver kvt35-sim
for p in kvt35-driver kvt35-sim; do
  [ "$(status $p)" = not-installed ] || fail "$p is $(status $p) after removal"
done
[ "$(cat "$sdk_dir/libkvtapi.so")" = "vendor SDK" ] || fail "the vendor SDK is gone after the purge"
no_group "apt-get purge kvt35-driver kvt35-sim"
grep -qx "# the integrator's comment" "$conf" || fail "the purge took the comment after the group:"$'\n'"$(cat "$conf")"

apt_get install "$driver" "$sim"
check_discover
# Whatever else goes with biometric-utils (its dependents) goes too: the sandbox is thrown away.
apt_get remove biometric-utils kvt35-driver
[ "$(status biometric-utils)" != installed ] || fail "biometric-utils is still installed"
grep -q '^\[kvt35\]' "$conf" || fail "apt-get remove biometric-utils kvt35-driver took the [kvt35] group"
apt_get purge kvt35-driver
no_group "apt-get purge kvt35-driver, without biometric-utils"
apt_get purge kvt35-sim

# The vendor's file against the simulator, in every order.
"$here/vendor_orders.sh" "$sim"
echo ok
