# shellcheck shell=bash
# SPDX-License-Identifier: LGPL-3.0-or-later
# Throw-away Debian chroots for the builds of other releases and architectures.
# Source it from the repository's top folder; needs root and mmdebstrap.
#
#   chroot_base NAME SUITE ARCHS BUILD_ARCH PACKAGES...
#       prints the folder of a buildd chroot of SUITE (mmdebstrap
#       --variant=buildd, in the folder's root/) for the architectures ARCHS
#       (comma separated, the native one first) with PACKAGES and the
#       Build-Depends of debian/control for BUILD_ARCH installed. Made once and
#       kept in $KVT35_CHROOT_CACHE (default /var/cache/kvt35) while SUITE,
#       ARCHS, the packages and debian/control stay the same; one per NAME is
#       kept (about 1 GB each).
#   chroot_run BASE WORK [--root-mount] COMMAND...
#       runs COMMAND chrooted into BASE's chroot, in private mount and pid
#       namespaces with /proc and /dev mounted, so that nothing stays mounted
#       when it ends. BASE stays as it is: the chroot is an overlay whose
#       changes go to WORK/upper (the chroot's files are WORK/upper/root/...).
#       Its / is a folder inside the overlay, not a mount point, as in a
#       pbuilder or sbuild chroot; with --root-mount it is one (a bind mount
#       onto itself), as in a container.

KVT35_CHROOT_CACHE=${KVT35_CHROOT_CACHE:-/var/cache/kvt35}

chroot_base() {
  local name=$1 suite=$2 archs=$3 build_arch=$4
  shift 4
  local key base log
  key=$(printf '%s\n' "$suite" "$archs" "$build_arch" "$@" | cat - debian/control | sha256sum | cut -c 1-16)
  base=$KVT35_CHROOT_CACHE/$name-$key
  if [ -d "$base/root" ]; then
    echo "$base"
    return 0
  fi
  mkdir -p "$KVT35_CHROOT_CACHE"
  # One run makes it, another one waits for that.
  local lock
  exec {lock}>"$KVT35_CHROOT_CACHE/$name.lock"
  flock "$lock"
  if [ -d "$base/root" ]; then
    exec {lock}>&-
    echo "$base"
    return 0
  fi
  # The cache holds what the builds of today's tree need, nothing older.
  rm -rf "$KVT35_CHROOT_CACHE/$name"-*
  mkdir -p "$base.part"
  log=$KVT35_CHROOT_CACHE/$name.log
  local control=$PWD/debian/control
  local include
  include=$(IFS=,; echo "$*")
  # The apt lists stay, so that apt in the chroot (autopkgtest) can install.
  if ! mmdebstrap --variant=buildd --architectures="$archs" --include="$include" \
    --skip=cleanup/apt/lists \
    --customize-hook="mkdir -p \"\$1/tmp/kvt35/debian\" && cp '$control' \"\$1/tmp/kvt35/debian/\"" \
    --customize-hook="chroot \"\$1\" env DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -q --no-install-recommends --host-architecture '$build_arch' /tmp/kvt35" \
    --customize-hook='rm -r "$1/tmp/kvt35"' \
    "$suite" "$base.part/root" >"$log" 2>&1; then
    rm -rf "$base.part"
    exec {lock}>&-
    echo "chroot: mmdebstrap of $suite ($archs) failed, log in $log" >&2
    return 1
  fi
  mv "$base.part" "$base"
  exec {lock}>&-
  rm -f "$log"
  echo "$base"
}

chroot_run() {
  local base=$1 work=$2
  shift 2
  local bind=:
  if [ "${1-}" = --root-mount ]; then
    bind='mount --bind "$root" "$root"'
    shift
  fi
  mkdir -p "$work/upper" "$work/work" "$work/merged"
  unshare --mount --pid --fork --propagation private sh -ec "
    base=\$1 work=\$2 root=\$2/merged/root; shift 2
    mount -t overlay -o \"lowerdir=\$base,upperdir=\$work/upper,workdir=\$work/work\" overlay \"\$work/merged\"
    $bind
    mount -t proc proc \"\$root/proc\"
    mount --rbind /dev \"\$root/dev\"
    exec chroot \"\$root\" \"\$@\"" sh "$base" "$work" "$@"
}
