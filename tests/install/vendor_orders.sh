#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-3.0-or-later
# The vendor's libkvtapi.so and kvt35-sim, in every order: a row per order of
# installing the simulator, copying a vendor file into the SDK folder (as the
# README's install -m 644 line does), upgrading and removing or purging the
# simulator, and what the SDK folder holds at the end: the vendor's file,
# byte for byte with its mode, or nothing of the simulator. Run as root in
# tests/install/sandbox, with kvt35-driver installed or not.
#   vendor_orders.sh KVT35_SIM_DEB
set -euo pipefail
sim=$1
# shellcheck source=SCRIPTDIR/lib.sh
. "$(dirname "$0")/lib.sh"
lib=$sdk_dir/libkvtapi.so

apt_quiet() {
  local log
  log=$(DEBIAN_FRONTEND=noninteractive apt-get -y "$@" 2>&1) || fail "apt-get $*:"$'\n'"$log"
}

# The SDK folder's libkvtapi files: name, mode, content, one a line.
sdk_files() {
  local f
  for f in "$sdk_dir"/libkvtapi.so*; do
    [ -e "$f" ] || continue
    printf '%s %s %s\n' "${f##*/}" "$(stat -c %a "$f")" "$(head -c 40 "$f" | tr -c '[:alnum:] \n' '?')"
  done
}

# step ACTION: one thing an administrator does.
step() {
  case $1 in
    vendor) printf 'vendor SDK 1\n' >"$lib.new" && chmod 751 "$lib.new" && mv "$lib.new" "$lib" ;;
    vendor2) install -m 644 /dev/stdin "$lib" <<<"vendor SDK 2" ;;
    install) apt_quiet install "$sim" ;;
    reinstall) apt_quiet install --reinstall "$sim" ;;
    remove) apt_quiet remove kvt35-sim ;;
    purge) apt_quiet purge kvt35-sim ;;
    *) fail "no step $1" ;;
  esac
}

# row NAME STEPS AFTER: the steps (space separated) in order from an SDK
# folder without libkvtapi files, then the folder holds AFTER (sdk_files).
row() {
  local name=$1 steps=$2 after=$3 s got
  mkdir -p "$sdk_dir"
  rm -f "$sdk_dir"/libkvtapi.so*
  for s in $steps; do step "$s"; done
  got=$(sdk_files)
  [ "$got" = "$after" ] || fail "$name ($steps): the SDK folder holds"$'\n'"$got"$'\n'"instead of"$'\n'"$after"
  [ -z "$(dpkg-divert --list "$lib")" ] || fail "$name: a diversion is left: $(dpkg-divert --list "$lib")"
  [ "$(dpkg-query -W -f='${db:Status-Status}' kvt35-sim 2>/dev/null || echo not-installed)" != installed ] ||
    fail "$name: kvt35-sim is still installed"
  echo "ok: $name"
}

v1="libkvtapi.so 751 vendor SDK 1"
v2="libkvtapi.so 644 vendor SDK 2"
row "no vendor file, removed" "install remove" ""
row "no vendor file, purged" "install purge" ""
row "no vendor file, removed, then purged" "install remove purge" ""
row "the vendor's first, removed" "vendor install remove" "$v1"
row "the vendor's first, purged" "vendor install purge" "$v1"
row "the simulator first, the vendor's over it, removed" "install vendor remove" "$v1"
row "the simulator first, the vendor's over it, purged" "install vendor purge" "$v1"
row "the simulator first, the vendor's over it, upgraded, removed" "install vendor reinstall remove" "$v1"
row "the vendor's first, upgraded, removed" "vendor install reinstall remove" "$v1"
row "the vendor's, the simulator, another vendor file over it, purged" "vendor install vendor2 purge" \
  "$v2"$'\n'"libkvtapi.so.vendor.old 751 vendor SDK 1"
