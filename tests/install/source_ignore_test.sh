#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-3.0-or-later
# What dpkg-source leaves out of the source package with debian/source/options:
# the build trees of a checkout, and nothing else whose name merely starts
# like theirs. One row per path of a small tree packed with the real debian/.
set -euo pipefail
src=$1 dir=$2
# shellcheck source=SCRIPTDIR/lib.sh
. "$(dirname "$0")/lib.sh"

# packed | path
rows='
no  | build/CMakeCache.txt
no  | build-asan/tests/unit_test
no  | build-package/kvt35_0.1.0_amd64.deb
no  | obj-x86_64-linux-gnu/Makefile
no  | obj-aarch64-linux-gnu/tests/sim_test
no  | .git/HEAD
yes | scripts/lib/build.sh
yes | scripts/lib/builder.sh
yes | tests/building/case.txt
yes | docs/obj.md
yes | debian/control
'

rm -rf "$dir"
tree=$dir/kvt35-1.0
mkdir -p "$tree"
cp -r "$src/debian" "$tree/"
printf 'kvt35 (1.0) unstable; urgency=medium\n\n  * Test.\n\n -- T <t@example.org>  Fri, 18 Dec 2026 14:30:00 +0000\n' >"$tree/debian/changelog"
while IFS='|' read -r _ path; do
  path=$(tr -d ' ' <<<"$path")
  [ -z "$path" ] || [ -e "$tree/$path" ] || { mkdir -p "$tree/$(dirname "$path")"; echo x >"$tree/$path"; }
done <<<"$rows"
(cd "$dir" && dpkg-source -b kvt35-1.0 >/dev/null) || fail "dpkg-source -b failed"
packed=$(tar -tf "$dir/kvt35_1.0.tar.xz")

failures=0
while IFS='|' read -r want path; do
  want=$(tr -d ' ' <<<"$want") path=$(tr -d ' ' <<<"$path")
  [ -n "$path" ] || continue
  got=no
  grep -qxF "kvt35-1.0/$path" <<<"$packed" && got=yes
  if [ "$got" = "$want" ]; then
    echo "ok   $path packed: $got"
  else
    failures=$((failures + 1))
    echo "FAIL $path packed: $got, want $want"
  fi
done <<<"$rows"
rm -rf "$dir"
[ "$failures" -eq 0 ]
