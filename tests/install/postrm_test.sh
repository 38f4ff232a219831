#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-3.0-or-later
# What the driver package's maintainer scripts do to the framework's driver
# configuration and its service. Remove leaves the file as it was; purge takes
# the [kvt35] group's header and keys out and keeps every other byte, the
# file's last lines too: one row per configuration file. Then which actions
# restart a running host service (and none where systemd does not run), and
# what the purge says of the fingerprints in the framework's database. Run in
# tests/isolate, over an empty /etc/biometric-auth and /var/lib/biometric-auth.
set -euo pipefail
postrm=$1 postinst=$2
# shellcheck source=SCRIPTDIR/lib.sh
. "$(dirname "$0")/lib.sh"
conf=/etc/biometric-auth/biometric-drivers.conf
db=/var/lib/biometric-auth/biometric.db
discovered=$'[kvt35]\nEnable=true\nDriver=/usr/lib/biometric-authentication/drivers/kvt35.so\n'

# The scripts run with a stand-in for deb-systemd-invoke that writes down
# its arguments, and with systemd's run-time folder, which tells them that
# systemd runs, moved into this test's folder: the machine's own service is
# never asked anything.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
printf '#!/bin/sh\necho "$*" >>"%s"\n' "$work/invoked" >"$work/bin/deb-systemd-invoke"
chmod 755 "$work/bin/deb-systemd-invoke"
export PATH=$work/bin:$PATH
for s in postrm postinst; do
  [ "$(grep -c '/run/systemd/system' "${!s}")" = 1 ] || fail "$s: not one test of /run/systemd/system"
  sed "s|/run/systemd/system|$work/systemd-running|" "${!s}" >"$work/$s"
done
postrm=$work/postrm
postinst=$work/postinst

# row NAME BEFORE AFTER: the file holds BEFORE, and AFTER once the postrm's
# purge ran; BEFORE still after its remove.
row() {
  local name=$1 before=$2 after=$3 action got want
  for action in remove purge; do
    printf '%s' "$before" >"$conf"
    chmod 0640 "$conf"
    sh "$postrm" "$action" 2>/dev/null || fail "$name: postrm $action exited with $?"
    got=$(cat "$conf" && echo .)
    if [ "$action" = remove ]; then want=$before; else want=$after; fi
    [ "${got%.}" = "$want" ] ||
      fail "$name: postrm $action left (between the lines)"$'\n---\n'"${got%.}"$'\n---\n'"instead of"$'\n---\n'"$want"$'\n---'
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

row "kvt35 with the administrator's key and comments, a comment after it" \
  $'[kvt35]\n# mine: no pause\nEnable=true\nCapturePause=0\n# the driver\nDriver=/x/kvt35.so\n# after the group\n' \
  $'# after the group\n'

for action in remove purge; do
  rm -f "$conf"
  sh "$postrm" "$action" 2>/dev/null || fail "the file absent: postrm $action exited with $?"
  [ ! -e "$conf" ] || fail "the file absent: postrm $action made $conf"
done

# restarts SCRIPT ACTION RUNNING WANT: with systemd running (yes) or not (no),
# SCRIPT ACTION asks deb-systemd-invoke for WANT (nothing: no call at all).
restarts() {
  local script=$1 action=$2 running=$3 want=$4
  rm -f "$work/invoked"
  rm -rf "$work/systemd-running"
  [ "$running" = no ] || mkdir "$work/systemd-running"
  sh "$work/$script" "$action" 2>/dev/null || fail "$script $action exited with $?"
  [ "$(cat "$work/invoked" 2>/dev/null)" = "$want" ] ||
    fail "$script $action, systemd running: $running: deb-systemd-invoke \"$(cat "$work/invoked" 2>/dev/null)\", expected \"$want\""
}
restart=(try-restart biometric-authentication.service)
restarts postinst configure yes "${restart[*]}"
restarts postinst triggered yes "${restart[*]}"
restarts postrm remove yes "${restart[*]}"
for running in yes no; do
  restarts postinst abort-upgrade "$running" ""
  restarts postrm purge "$running" ""
  restarts postrm upgrade "$running" ""
done
for pair in "postinst configure" "postinst triggered" "postrm remove"; do
  read -r script action <<<"$pair"
  restarts "$script" "$action" no ""
done

# The purge keeps the templates in the framework's database, byte for byte,
# and says so, with the command that deletes them; without a database it says
# nothing.
rm -f "$db"
said=$(sh "$postrm" purge 2>&1) || fail "purge without a database exited with $?"
[ -z "$said" ] || fail "purge without a database says: $said"
printf 'a database\n' >"$db"
said=$(sh "$postrm" purge 2>&1) || fail "purge with a database exited with $?"
[ "$(cat "$db")" = "a database" ] || fail "purge changed the database"
grep -qF "the fingerprints enrolled with the kvt35 driver are not deleted" <<<"$said" &&
  grep -qF "$db" <<<"$said" && grep -qxF "  sqlite3 $db \"DELETE FROM EIGEN_INFO WHERE Driver = 'kvt35'\"" <<<"$said" ||
  fail "purge with a database says:"$'\n'"$said"
echo ok
