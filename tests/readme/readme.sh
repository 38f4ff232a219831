#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-3.0-or-later
# The README's steps, run as they are written, on a minimal Debian 12 booted
# in a container (scripts/lib/booted.sh) from the built packages.
#
#   readme.sh [DEB...]   the packages kvt35-driver and kvt35-sim (default:
#                        build-package/ of this version)
#
# The README marks each block it runs with a comment line before the block:
#   <!-- test: NAME -->            the ```sh block after it is run, as root,
#                                  in the folder that holds build-package/
#   <!-- test: NAME terminal -->   the same, on a terminal (a pseudo-terminal)
#   <!-- test: NAME output -->     the ``` block after it: lines the block
#                                  NAME prints, in this order
# Each block runs as one shell script with -e: every command must succeed.
# A comment of the block that says prints "TEXT" is a text its output must
# hold (where a line ends in it, as a space). What a person types is fed: Enter at each question (apt's "Do you
# want to continue?"); debconf asks nothing (DEBIAN_FRONTEND=noninteractive).
# The blocks run in the README's order, in one system; the test knows which
# blocks there must be (REQUIRED) and checks after some what the README says
# they leave (after_NAME).
#
# What the README's steps take from the machine, the test provides: the
# vendor's SDK at /path/to/vendor/libkvtapi.so (and a new one at
# /path/to/new/) is the simulator's library; the user alice exists; apt's
# package lists are read (apt-get update) from the container's local archive,
# which holds every package the README's blocks install and what the driver
# depends on (downloaded when the base is made: the base is made again when
# that list changes).
#
# KVT35_README names another README (a changed copy: the test follows it).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
# shellcheck source=scripts/lib/booted.sh
. "$src/scripts/lib/booted.sh"

README=$(realpath "${KVT35_README:-$src/README.md}")
REQUIRED=(install vendor-sdk simulator discover enroll capture-pause sdk-check recording pam
  terminal-login language remove purge)
BLOCK_TIMEOUT_S=900 # bound of one block (the SDK check on the simulator takes about a minute)
DIR=/root/readme    # the README's folder in the container, with build-package/

skip() {
  echo "skipped: $*"
  [ -z "${KVT35_SKIPPED:-}" ] || echo "the README's steps: $*" >>"$KVT35_SKIPPED"
  exit 0
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

booted_die() {
  fail "$*"
}

# ---- reading the README

# parse README OUT: the marked blocks into OUT: OUT/list ("N NAME OPTION"
# a line), OUT/N.sh each run block, OUT/NAME.output each output block.
parse() {
  awk -v out="$2" '
    function fence(l) { return l ~ /^```/ }
    /^<!-- test: .* -->$/ {
      line = $0; sub(/^<!-- test: */, "", line); sub(/ *-->$/, "", line)
      split(line, w, " "); name = w[1]; opt = w[2]; want = 1; next
    }
    want && fence($0) {
      want = 0; inside = 1
      if (opt == "output") file = out "/" name ".output"
      else { n++; file = out "/" n ".sh"; print n, name, opt > (out "/list") }
      printf "" > file
      next
    }
    want && NF { print "a test marker for " name " not followed by a block" > "/dev/stderr"; exit 2 }
    inside && fence($0) { inside = 0; close(file); next }
    inside { print > file }
  ' "$1"
}

# The texts a block says it prints: each prints "TEXT" of its comments.
promised() { # FILE
  grep -o '#.*' "$1" | grep -o 'prints "[^"]*"' | sed 's/^prints "\(.*\)"$/\1/' || true
}

# What the blocks install from the archive: the names after apt-get install.
installed_names() { # BLOCKS_DIR
  local f
  for f in "$1"/*.sh; do
    sed -n 's/^ *apt-get install\( .*\)$/\1/p' "$f" | sed 's/#.*//' | tr ' ' '\n' |
      grep -v '^-\|^\./\|^$' || true
  done
}

# The packages a .deb depends on, by name.
depends_of() { # DEB
  dpkg-deb -f "$1" Depends | tr ',|' '\n' | sed 's/(.*)//; s/:.*//' | awk 'NF { print $1 }'
}

# ---- checks after the blocks, of what the README says they leave

conf_has_group() {
  grep -q '^\[kvt35\]' "$BOOTED_ROOT/etc/biometric-auth/biometric-drivers.conf" 2>/dev/null
}

after_discover() {
  conf_has_group || fail "discover: no [kvt35] group in biometric-drivers.conf"
}

after_capture-pause() {
  grep -qx 'CapturePause=0' "$BOOTED_ROOT/etc/biometric-auth/biometric-drivers.conf" ||
    fail "capture-pause: no CapturePause=0 in biometric-drivers.conf"
}

after_recording() {
  local d=$BOOTED_ROOT/etc/systemd/system/biometric-authentication.service.d s
  s=$(find "$BOOTED_ROOT/var/log" -maxdepth 1 -name 'kvt35-*.session' -size +0 | head -n 1)
  [ -n "$s" ] || fail "recording: no session written in /var/log"
  grep -qF '"call":"KT_GetImage"' "$s" || fail "recording: the session $s records no KT_GetImage"
  [ ! -e "$d/kvt35-recorder.conf" ] || fail "recording: the recorder's drop-in is still there"
  [ -e "$d/kvt35-sim.conf" ] || fail "recording: the simulator's drop-in went with the recorder's"
  grep -qF '"call":"KT_GenTemplateWithImage"' "$s" || fail "recording: the session $s records no enrollment"
}

after_remove() {
  conf_has_group || fail "remove: the [kvt35] group went with the package"
  after_capture-pause
  local p
  for p in kvt35-driver kvt35-sim; do
    # shellcheck disable=SC2016 # dpkg-query's own format
    [ "$(booted_run dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" = config-files ] ||
      fail "remove: $p is not removed with its configuration kept"
  done
}

after_purge() {
  ! conf_has_group || fail "purge: the [kvt35] group is still in biometric-drivers.conf"
  local p
  for p in kvt35-driver kvt35-sim; do
    # shellcheck disable=SC2016 # dpkg-query's own format
    [ -z "$(booted_run dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" ] ||
      fail "purge: dpkg still knows $p"
  done
}

# ---- running them

# The output as a person reads it: carriage returns as line ends, without
# the clients' cursor codes, runs of blanks as one.
readable() { # FILE
  sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$1" | tr '\r' '\n' | tr -s ' ' | sed '/^ *$/d'
}

run_block() { # N NAME OPTION
  local n=$1 name=$2 opt=$3 out=$WORK/out/$1 rc=0 text
  echo "readme: block $n, $name$([ -z "$opt" ] || echo " ($opt)")"
  local env=(env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
    TERM=xterm DEBIAN_FRONTEND=noninteractive)
  # The block's commands traced into a file of their own (fd 5), its
  # output alone compared.
  local script="cd $DIR && exec 5>>blocks/$n.trace && BASH_XTRACEFD=5 && set -x && . blocks/$n.sh"
  if [ "$opt" = terminal ]; then
    # A terminal whose keyboard stays silent (its input open, nothing typed).
    # shellcheck disable=SC2016 # the inner shell's
    booted_run "${env[@]}" timeout "$BLOCK_TIMEOUT_S" bash -c \
      'exec 3< <(exec sleep infinity); script -qec "bash -e -o pipefail -c \"$1\"" /dev/null <&3; rc=$?; exit $rc' \
      sh "$script" >"$out" 2>&1 || rc=$?
  else
    # shellcheck disable=SC2016 # the inner shell's
    booted_run "${env[@]}" timeout "$BLOCK_TIMEOUT_S" bash -c \
      'yes "" | bash -e -o pipefail -c "$1"' sh "$script" >"$out" 2>&1 || rc=$?
  fi
  readable "$out" >"$out.text"
  # (and as one line, for a text that a report wraps)
  tr '\n' ' ' <"$out.text" | tr -s ' ' >"$out.line"
  if [ "$rc" != 0 ]; then
    echo "---- the block's commands (the last one failed)" >&2
    tail -n 15 "$BOOTED_ROOT$DIR/blocks/$n.trace" >&2 || true
    echo "---- its output, last 30 lines" >&2
    tail -n 30 "$out.text" >&2
    echo "---- the system's failed units and the journal's last 40 lines" >&2
    booted_run systemctl --failed --no-pager >&2 || true
    booted_run journalctl -b -n 40 --no-pager >&2 || true
    fail "the README's block $name exited with status $rc"
  fi
  while IFS= read -r text; do
    [ -n "$text" ] || continue
    grep -qF -- "$text" "$out.line" || {
      tail -n 30 "$out.text" >&2
      fail "the README's block $name does not print \"$text\""
    }
  done < <(promised "$BLOCKS/$n.sh")
  if [ -f "$BLOCKS/$name.output" ]; then
    awk 'NR == FNR { if (NF) want[++n] = $0; next }
      i < n && index($0, want[i + 1]) { i++ } END { exit i < n }' "$BLOCKS/$name.output" "$out.text" || {
      tail -n 30 "$out.text" >&2
      fail "the README's block $name does not print, in this order: $(tr '\n' '|' <"$BLOCKS/$name.output")"
    }
  fi
  ! declare -F "after_$name" >/dev/null || "after_$name"
  echo "readme: block $name: ok"
}

main() {
  [ "$(id -u)" = 0 ] || skip "the booted system needs root (mounts, systemd-nspawn)"
  command -v mmdebstrap >/dev/null || skip "mmdebstrap is missing (README_PACKAGES of scripts/lib/packages.sh)"
  local debs=("$@") version arch
  if [ ${#debs[@]} = 0 ]; then
    version=$(cd "$src" && . scripts/lib/version.sh && kvt35_version)
    arch=$(dpkg --print-architecture)
    debs=("$src/build-package/kvt35-driver_${version}_$arch.deb" "$src/build-package/kvt35-sim_${version}_$arch.deb")
  fi
  local driver="" sim="" d
  for d in "${debs[@]}"; do
    case $(basename "$d") in
      kvt35-driver_*.deb) driver=$(realpath "$d") ;;
      kvt35-sim_*.deb) sim=$(realpath "$d") ;;
    esac
  done
  { [ -f "$driver" ] && [ -f "$sim" ]; } || fail "no kvt35-driver and kvt35-sim packages (./scripts/package makes them): ${debs[*]}"

  WORK=$(mktemp -d "${TMPDIR:-/tmp}/kvt35-readme.XXXXXX")
  trap 'rm -rf "$WORK"' EXIT
  BLOCKS=$WORK/blocks
  mkdir -p "$BLOCKS" "$WORK/out"
  parse "$README" "$BLOCKS" || fail "the README's test markers: see above"
  [ -s "$BLOCKS/list" ] || fail "the README marks no block to run"
  local name
  for name in "${REQUIRED[@]}"; do
    grep -q "^[0-9]* $name\( \|$\)" "$BLOCKS/list" || fail "the README has no block marked \"test: $name\""
  done
  local archive
  mapfile -t archive < <({ installed_names "$BLOCKS"; depends_of "$driver"; depends_of "$sim"; } | sort -u)
  echo "readme: $(wc -l <"$BLOCKS/list") blocks of $README; the archive: ${archive[*]}"

  local base
  base=$(booted_minimal_base "${archive[@]}") || skip "the minimal system could not be made (mmdebstrap of bookworm), see above"
  # The overlay's folders beside the blocks: the folder goes with the overlay
  # once the container has powered off.
  booted_mount "$base" "$WORK" 2>"$WORK/mount.err" ||
    skip "this machine cannot mount the system's overlay: $(cat "$WORK/mount.err")"
  trap booted_on_exit EXIT
  local r=$BOOTED_ROOT sdk
  mkdir -p "$r$DIR/build-package" "$r$DIR/blocks" "$r/path/to/vendor" "$r/path/to/new"
  cp "$driver" "$sim" "$r$DIR/build-package/"
  cp "$BLOCKS"/*.sh "$r$DIR/blocks/"
  sdk=$(dpkg-deb --fsys-tarfile "$sim" | tar -t | grep '/libkvtapi\.so$')
  dpkg-deb --fsys-tarfile "$sim" | tar -xOf - "$sdk" >"$r/path/to/vendor/libkvtapi.so"
  cp "$r/path/to/vendor/libkvtapi.so" "$r/path/to/new/libkvtapi.so"
  chroot "$r" useradd -m -s /bin/bash alice
  BOOTED_MACHINE=kvt35-readme
  echo "readme: booting the minimal system; each wait, the power-off too, bounded by $BOOTED_WAIT_S s"
  booted_up || skip "this machine cannot boot the container: $(grep -v '^$' "$BOOTED_LOG" | tail -n 3 | tr '\n' ' ')"
  booted_run apt-get -q update >"$WORK/apt-update.log" 2>&1 || fail "apt-get update in the container: $(tail -n 5 "$WORK/apt-update.log")"

  local n opt started
  while read -r n name opt; do
    started=$SECONDS
    run_block "$n" "$name" "${opt:-}"
    echo "readme: block $name took $((SECONDS - started)) s"
  done <"$BLOCKS/list"
  echo "readme: every block of the README ran as written and printed what it says"
}

booted_enter "$0" "$@"
main "$@"
