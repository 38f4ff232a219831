#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-3.0-or-later
# cmake --install of a build tree: with DESTDIR it stages exactly the driver,
# the discover tool, the SDK check, the recorder and the driver's SDK process
# (kvt35-sdk-worker) in the SDK folder and the
# driver's catalogs in the locale folder (the simulator only when the build
# opted in); installed to / it is what the framework's own discovery finds.
# Run in tests/install/sandbox.
#
#   install_test.sh BUILD SIM INSTALL_SIM LOCALEDIR LANG...
set -euo pipefail
build=$1 sim=$2 install_sim=$3 localedir=$4
shift 4
here=$(dirname "$0")
# shellcheck source=SCRIPTDIR/lib.sh
. "$here/lib.sh"

stage=$(mktemp -d)
DESTDIR=$stage cmake --install "$build" >/dev/null
files=("${framework_dir#/}/discover-tools/usb-kvt35" "${framework_dir#/}/drivers/kvt35.so"
  "${sdk_dir#/}/recorder/libkvtapi.so" "${sdk_dir#/}/kvt35-sdk-worker" usr/bin/kvt35-sdk-check)
for lang in "$@"; do files+=("${localedir#/}/$lang/LC_MESSAGES/kvt35.mo"); done
case $install_sim in
  ON | on | TRUE | true | 1) files+=("${sdk_dir#/}/libkvtapi.so") ;;
esac
want=$(printf '%s\n' "${files[@]}" | sort)
got=$(cd "$stage" && find . -type f -printf '%P\n' -o -type d -empty -printf '%P/\n' | sort)
[ "$got" = "$want" ] || fail "DESTDIR install has"$'\n'"$got"$'\n'"want"$'\n'"$want"
rm -r "$stage"

cmake --install "$build" >/dev/null
# The integrator's step: the SDK goes into its folder (here the simulator,
# standing in for the vendor's).
cp "$sim" "$sdk_dir/libkvtapi.so"
check_elf "$framework_dir/drivers/kvt35.so" "$framework_dir/discover-tools/usb-kvt35" /usr/bin/kvt35-sdk-check \
  "$sdk_dir/kvt35-sdk-worker"
check_discover
echo ok
