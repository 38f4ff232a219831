#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-3.0-or-later
# tests/isolate, one row per state of the framework's folders on the machine:
# inside, both are empty private tmpfs folders the command can write, and so
# is the framework's folder in root's home; after, the machine's folders are
# as they were (a missing one still missing, a kept file unchanged), the one in
# root's home too. Run in tests/install/sandbox, which may remove the first
# two (the home is the machine's: only read).
set -euo pipefail
isolate=$1
# shellcheck source=SCRIPTDIR/lib.sh
. "$(dirname "$0")/lib.sh"
dirs=(/etc/biometric-auth /var/lib/biometric-auth)
home_dir=$(getent passwd 0 | cut -d: -f6)/.biometric_auth
home_state() { ls -A "$home_dir" 2>/dev/null; cat "$home_dir"/* 2>/dev/null; }

# name            | missing folders
rows='
both there        |
no configuration  | /etc/biometric-auth
no database       | /var/lib/biometric-auth
neither           | /etc/biometric-auth /var/lib/biometric-auth
'

# The sandbox has an empty tmpfs over each: a folder of the lower layer
# (the overlay of /etc, /var) to remove or fill instead.
for d in "${dirs[@]}"; do umount "$d"; done
state() { local d; for d in "${dirs[@]}"; do if [ -d "$d" ]; then echo "$d: $(ls -A "$d" | tr '\n' ' ')"; else echo "$d: missing"; fi; done; }
failures=0
while IFS='|' read -r name missing; do
  name=$(sed 's/ *$//' <<<"$name")
  [ -n "$name" ] || continue
  for d in "${dirs[@]}"; do
    rm -rf "$d"
    mkdir -p "$d"
    echo machine >"$d/kept"
  done
  for d in $missing; do rm -r "$d"; done
  before=$(state)
  home_before=$(home_state)
  problems=()
  inside=$("$isolate" bash -c 'for d in "$@"; do
      echo "$d $(findmnt -n -o FSTYPE --mountpoint "$d") $(ls -A "$d" | wc -l)"
      touch "$d/written"
    done' sh "${dirs[@]}" "$home_dir" 2>&1) || problems+=("tests/isolate failed: $inside")
  [ "$inside" = "/etc/biometric-auth tmpfs 0
/var/lib/biometric-auth tmpfs 0
$home_dir tmpfs 0" ] || problems+=("inside: $inside")
  [ "$(state)" = "$before" ] || problems+=("after: $(state), before: $before")
  [ "$(home_state)" = "$home_before" ] || problems+=("$home_dir after: $(home_state), before: $home_before")
  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok   $name"
  else
    failures=$((failures + 1))
    echo "FAIL $name"
    printf '       %s\n' "${problems[@]}"
  fi
done <<<"$rows"
[ "$failures" -eq 0 ]
