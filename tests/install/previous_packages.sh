#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-3.0-or-later
# Prints the folder that holds the packages of the commit named in
# tests/install/previous-commit (the previous landed one, the start of the
# upgrade test): kvt35-driver_*.deb and kvt35-sim_*.deb, built from that
# commit's own source (git archive) with that commit's scripts/package,
# without its unit tests. Built once and kept in $KVT35_CHROOT_CACHE (default
# /var/cache/kvt35) as previous-packages-COMMIT/; a new commit replaces it.
# Exits 77 where the commit is not in this repository (a clone without the
# history), 1 when the build fails. Root (apt-get for the Build-Depends).
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
commit=$(cat "$src/tests/install/previous-commit")
cache=${KVT35_CHROOT_CACHE:-/var/cache/kvt35}
name=previous-packages
dir=$cache/$name-$commit
if [ -d "$dir" ]; then
  echo "$dir"
  exit 0
fi
git -C "$src" cat-file -e "$commit^{commit}" 2>/dev/null || {
  echo "skipped: the previous commit $commit is not in this clone (a clone with its history has it)"
  exit 77
}
mkdir -p "$cache"
# One run builds them, another one waits for that.
exec {lock}>"$cache/$name.lock"
flock "$lock"
if [ ! -d "$dir" ]; then
  rm -rf "$cache/$name"-*
  tree=$cache/$name.tree
  rm -rf "$tree"
  mkdir -p "$tree" "$dir.part"
  git -C "$src" archive "$commit" | tar -xf - -C "$tree"
  echo "previous packages: building those of $commit (about a minute), into $dir" >&2
  if ! (cd "$tree" && DEB_BUILD_OPTIONS=nocheck KVT35_PACKAGE_DIR="$dir.part" ./scripts/package -Pnocheck) >"$cache/$name.log" 2>&1; then
    echo "previous packages: the build of $commit failed, log in $cache/$name.log" >&2
    rm -rf "$tree" "$dir.part"
    exit 1
  fi
  # The packages only: the source tree and the build's logs go.
  find "$dir.part" -mindepth 1 -maxdepth 1 ! -name 'kvt35-driver_*.deb' ! -name 'kvt35-sim_*.deb' -exec rm -rf {} +
  mv "$dir.part" "$dir"
  rm -rf "$tree" "$cache/$name.log"
fi
echo "$dir"
