#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-3.0-or-later
# The scripts' apt steps (scripts/lib/packages.sh) while another process holds
# a package lock, one row per case: they say once that they wait, go on when
# the lock is let go, and give up at their deadline with the log's path. A
# small package of its own is installed from its file, the lists are updated
# from no sources, so nothing is downloaded. Run in tests/install/sandbox.
set -euo pipefail
src=$1
# shellcheck source=SCRIPTDIR/lib.sh
. "$(dirname "$0")/lib.sh"
# shellcheck source=../../scripts/lib/packages.sh
. "$src/scripts/lib/packages.sh"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/pkg/DEBIAN"
printf 'Package: kvt35-lock-test\nVersion: 1\nArchitecture: all\nMaintainer: kvt35 <t@example.org>\nDescription: lock test\n' \
  >"$dir/pkg/DEBIAN/control"
dpkg-deb -b "$dir/pkg" "$dir/kvt35-lock-test.deb" >/dev/null
printf 'Dir::Etc::SourceList "/dev/null";\nDir::Etc::SourceParts "%s/none";\n' "$dir" >"$dir/apt.conf"
export APT_CONFIG=$dir/apt.conf TMPDIR=$dir

# A lock "let go" is held until the step has said that it waits, so the
# rows do not depend on how soon apt starts; "kept" is held to the end.
# name                 | lock held                   | held     | wait (s) | result | says it waits
rows='
no lock                |                             | -        | 60       | ok     | no
dpkg lock, let go      | /var/lib/dpkg/lock-frontend | let go   | 60       | ok     | yes
lists lock, let go     | /var/lib/apt/lists/lock     | let go   | 60       | ok     | yes
dpkg lock, kept        | /var/lib/dpkg/lock-frontend | kept     | 3        | failed | -
'

trim() { local s=$1; s=${s#"${s%%[! ]*}"}; printf '%s' "${s%"${s##*[! ]}"}"; }
failures=0
while IFS='|' read -r name lock hold wait result says; do
  name=$(trim "$name")
  [ -n "$name" ] || continue
  lock=$(trim "$lock") hold=$(trim "$hold") result=$(trim "$result") says=$(trim "$says")
  dpkg -r kvt35-lock-test >/dev/null 2>&1 || true
  holder=""
  : >"$dir/out"
  if [ -n "$lock" ]; then
    # An fcntl lock, as apt and dpkg take them (flock(1) would not conflict),
    # let go once the step's output says it waits (at most after 120 s).
    python3 -c 'import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o640)
fcntl.lockf(fd, fcntl.LOCK_EX)
print("held", flush=True)
deadline = time.monotonic() + 120
while sys.argv[2] == "let go" and time.monotonic() < deadline:
    with open(sys.argv[3], errors="replace") as out:
        if "holds the package lock: waiting" in out.read():
            break
    time.sleep(0.1)
else:
    time.sleep(3600)' "$lock" "$hold" "$dir/out" >"$dir/held" &
    holder=$!
    until [ -s "$dir/held" ]; do sleep 0.1; done
  fi
  rc=0
  (unset kvt35_apt_updated; KVT35_APT_WAIT=$(trim "$wait") \
    packages_apt "installing kvt35-lock-test" install -y "$dir/kvt35-lock-test.deb") >"$dir/out" 2>&1 || rc=$?
  out=$(cat "$dir/out")
  [ -z "$holder" ] || { kill "$holder" 2>/dev/null || true; wait "$holder" 2>/dev/null || true; }
  rm -f "$dir/held"

  problems=()
  got_says=no
  [ "$(grep -c '^packages: another apt or dpkg holds the package lock: waiting' <<<"$out")" != 1 ] || got_says=yes
  [ "$says" = - ] || [ "$got_says" = "$says" ] || problems+=("says it waits: $got_says, want $says")
  if [ "$result" = ok ]; then
    [ "$rc" = 0 ] || problems+=("failed ($rc)")
    [ "$(dpkg-query -W -f='${db:Status-Status}' kvt35-lock-test 2>/dev/null)" = installed ] || problems+=("not installed")
    ! grep -q 'log in' <<<"$out" || problems+=("names a log")
  else
    log=$(sed -n 's/^packages: .* failed: the package lock stayed taken for [0-9]* s, log in \(.*\)$/\1/p' <<<"$out")
    [ "$rc" != 0 ] || problems+=("succeeded")
    [ -n "$log" ] && grep -q 'lock-frontend' "$log" ||
      problems+=("no log of the lock: '$log'" "$(cat "$log" 2>/dev/null)")
  fi
  # One line per step (the update, the install, the wait) and, failing, one more.
  [ "$(grep -vc '^packages: ' <<<"$out")" = 0 ] || problems+=("more than its own lines")
  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok   $name"
  else
    failures=$((failures + 1))
    echo "FAIL $name"
    printf '       %s\n' "${problems[@]}" "output:" "$out"
  fi
done <<<"$rows"
[ "$failures" -eq 0 ]
