# shellcheck shell=bash
# SPDX-License-Identifier: LGPL-3.0-or-later
# The version of the packages built from this tree (source it from the
# repository's top folder):
#
#   kvt35_version
#       prints debian/changelog's version (the release) at the commit that
#       last changed debian/changelog, and RELEASE+gitN.HASH at every later
#       commit: N commits since that one (git rev-list --count, which grows
#       with every commit on top), HASH the commit's first 7 hex digits. The
#       same commit always gives the same version, and each newer build sorts
#       after the one before it and before the next release. Outside a git
#       checkout (an unpacked source package) the changelog's version, which
#       scripts/package wrote there.
#   kvt35_snapshot_entry VERSION
#       prints the debian/changelog entry of the snapshot VERSION, dated with
#       the commit's date, to go on top of the file.

kvt35_in_git() {
  [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ]
}

kvt35_version() {
  local release since n
  release=$(dpkg-parsechangelog -S Version) || return
  if ! kvt35_in_git || ! git rev-parse -q --verify HEAD >/dev/null; then
    echo "$release"
    return
  fi
  since=$(git log -1 --format=%H -- debian/changelog)
  if [ "$(git rev-parse --is-shallow-repository)" = true ]; then
    echo "version: a shallow clone: the count of commits since the release may be short" >&2
  fi
  if [ -z "$since" ]; then
    echo "$release"
    return
  fi
  n=$(git rev-list --count "$since..HEAD")
  if [ "$n" = 0 ]; then
    echo "$release"
  else
    echo "$release+git$n.$(git rev-parse HEAD | cut -c 1-7)"
  fi
}

kvt35_snapshot_entry() {
  local version=$1 release n
  release=$(dpkg-parsechangelog -S Version)
  n=${version#"$release"+git}
  n=${n%%.*}
  printf '%s (%s) %s; urgency=medium\n\n' "$(dpkg-parsechangelog -S Source)" "$version" \
    "$(dpkg-parsechangelog -S Distribution)"
  printf '  * Snapshot, %s commits after %s:\n    commit %s.\n\n' "$n" "$release" "$(git rev-parse HEAD)"
  printf ' -- %s  %s\n\n' "$(dpkg-parsechangelog -S Maintainer)" \
    "$(TZ=UTC LC_ALL=C date -R -d "@$(git log -1 --format=%ct HEAD)")"
}
