#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-3.0-or-later
# What the driver package's postrm leaves of the framework's driver
# configuration: the [kvt35] group's header and keys go, every other byte
# stays, the file's last lines too. One row per configuration file; run in
# tests/isolate, over an empty /etc/biometric-auth.
set -euo pipefail
postrm=$1
# shellcheck source=SCRIPTDIR/lib.sh
. "$(dirname "$0")/lib.sh"
conf=/etc/biometric-auth/biometric-drivers.conf
discovered=$'[kvt35]\nEnable=true\nDriver=/usr/lib/biometric-authentication/drivers/kvt35.so\n'

# row NAME BEFORE AFTER: the file holds BEFORE, and AFTER once the postrm ran.
row() {
  local name=$1 before=$2 after=$3 action got
  for action in remove purge; do
    printf '%s' "$before" >"$conf"
    chmod 0640 "$conf"
    sh "$postrm" "$action" || fail "$name: postrm $action exited with $?"
    got=$(cat "$conf" && echo .)
    [ "${got%.}" = "$after" ] ||
      fail "$name: postrm $action left (between the lines)"$'\n---\n'"${got%.}"$'\n---\n'"instead of"$'\n---\n'"$after"$'\n---'
    [ "$(stat -c %a "$conf")" = 640 ] || fail "$name: the file's mode is now $(stat -c %a "$conf")"
  done
}

row "kvt35 first" "$discovered"$'\n[other]\nEnable=true\n' $'\n[other]\nEnable=true\n'
row "kvt35 last" $'[other]\nEnable=true\n\n'"$discovered" $'[other]\nEnable=true\n\n'
row "kvt35 alone" "$discovered" ""
row "kvt35 between groups with comments" \
  $'# drivers\n[before]\nEnable=false\n\n# found by discovery\n[kvt35]\nEnable=true\n# the driver\nDriver=/x/kvt35.so\n\n# the after group: keep me\n[after]\nEnable=true\n\n\n' \
  $'# drivers\n[before]\nEnable=false\n\n# found by discovery\n\n# the after group: keep me\n[after]\nEnable=true\n\n\n'
row "kvt35 last, the file's last lines after it" \
  $'[other]\nEnable=true\n'"$discovered"$'\n# end\n\n' $'[other]\nEnable=true\n\n# end\n\n'
row "kvt35 first, no newline at the end" $'  [kvt35] \nEnable=true\n[other]\nEnable=true' \
  $'[other]\nEnable=true'
row "kvt35 twice" "$discovered"$'[other]\nEnable=true\n'"$discovered" $'[other]\nEnable=true\n'
row "kvt35 absent" $'# mine\n[kvt35-extra]\nEnable=true\n[other]\n\n\n' $'# mine\n[kvt35-extra]\nEnable=true\n[other]\n\n\n'

rm -f "$conf"
sh "$postrm" remove || fail "the file absent: postrm remove exited with $?"
[ ! -e "$conf" ] || fail "the file absent: postrm remove made $conf"
echo ok
