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

# The scripts run with stand-ins for the service manager's tools, and with
# systemd's run-time folder, which tells them that systemd runs, moved into
# this test's folder: the machine's own services are never asked anything.
# The stand-ins write down what was asked (work/invoked): systemd-run runs
# its command at once; busctl answers as the host would, the kvt35 device
# (id 100) with the statuses of work/statuses ("ENABLE STATUS" a line, one
# line a call; idle once they are used up), or no device (work/no-device), or
# nothing, as a host that is not running (work/no-host);
# systemctl the service's process id from work/pids (a line a call, then
# 42); sleep returns at once.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
stand_in() { # NAME BODY
  printf '#!/bin/sh\nwork=%s\n%s\n' "$work" "$2" >"$work/bin/$1"
  chmod 755 "$work/bin/$1"
}
stand_in deb-systemd-invoke 'echo "deb-systemd-invoke $*" >>"$work/invoked"'
stand_in systemctl 'case "$*" in
  "show -p MainPID --value biometric-authentication.service")
    line=$(sed -n 1p "$work/pids" 2>/dev/null)
    sed -i 1d "$work/pids" 2>/dev/null || true
    echo "${line:-42}" ;;
  *) echo "systemctl $*" >>"$work/invoked" ;;
esac'
stand_in systemd-run 'while [ "$1" != /bin/sh ]; do
  case $1 in --unit=kvt35-driver-restart-[0-9]*) echo "systemd-run kvt35-driver-restart-PID" >>"$work/invoked" ;; esac
  shift
done
exec "$@"'
stand_in busctl 'case "$*" in
  "call org.ukui.Biometric /org/ukui/Biometric org.ukui.Biometric GetDevList")
    [ ! -e "$work/no-host" ] || exit 1
    [ -e "$work/no-device" ] || echo "iav 1 1 (issiiiiiiiiii) 100 \"kvt35\" \"TAVREN kvt35\" 1 1 0 1 1 0 2 1 0 0" ;;
  "call org.ukui.Biometric /org/ukui/Biometric org.ukui.Biometric UpdateStatus i 100")
    echo poll >>"$work/invoked"
    line=$(sed -n 1p "$work/statuses" 2>/dev/null)
    sed -i 1d "$work/statuses" 2>/dev/null || true
    set -- ${line:-1 0}
    echo "iiiiiixxxxxx 0 $1 1 $2 0 0 1 2 3 4 5 6" ;;
  *) echo "busctl $*" >>"$work/invoked"; exit 1 ;;
esac'
stand_in sleep ':'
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

# restarts SCRIPT ACTION SYSTEMD POLLS: with systemd running or not (SYSTEMD
# yes or no), SCRIPT ACTION restarts the service (try-restart) after POLLS
# readings of the device's status (none: no restart at all, nothing asked).
restarts() {
  local script=$1 action=$2 running=$3 polls=$4 want="" i
  rm -f "$work/invoked"
  rm -rf "$work/systemd-running"
  [ "$running" = no ] || mkdir "$work/systemd-running"
  sh "$work/$script" "$action" 2>/dev/null || fail "$script $action exited with $?"
  if [ "$polls" != none ]; then
    want="systemd-run kvt35-driver-restart-PID"
    for ((i = 0; i < polls; i++)); do want+=$'\npoll'; done
    want+=$'\ndeb-systemd-invoke try-restart biometric-authentication.service'
  fi
  [ "$(cat "$work/invoked" 2>/dev/null)" = "$want" ] ||
    fail "$script $action, systemd: $running${case_name:+, $case_name}"$'\n'"asked"$'\n'"$(cat "$work/invoked" 2>/dev/null)"$'\n'"instead of"$'\n'"$want"
}
: >"$work/statuses"
for pair in "postinst configure" "postinst triggered" "postrm remove"; do
  read -r script action <<<"$pair"
  restarts "$script" "$action" yes 3
  restarts "$script" "$action" no none
done
for running in yes no; do
  restarts postinst abort-upgrade "$running" none
  restarts postrm purge "$running" none
  restarts postrm upgrade "$running" none
done

# waits NAME STATUSES POLLS: the restart comes after POLLS readings of the
# device's status when the host answers STATUSES ("ENABLE STATUS,...").
waits() {
  case_name="$1 ($2)"
  tr ',' '\n' <<<"$2" >"$work/statuses"
  restarts postinst configure yes "$3"
  case_name=""
}
waits "nothing under way" "1 0,1 0,1 0" 3
waits "an identify under way (the driver's status 4), then idle" "1 4,1 4,1 0" 5
waits "a greeter trying again a second after a refusal" "1 4,1 0,1 4,1 0" 6
waits "an enrollment (201)" "1 201,1 201" 5
waits "a search (6), a capture (501), a feature list (8), an open (101)" "1 6,1 501,1 8,1 101" 7
waits "the host's own busy status (1)" "1 1" 4
waits "an identify stopped (402): nothing under way" "1 402,1 402,1 402" 3
waits "a verify and a clean stopped (302, 702)" "1 302,1 702" 3
waits "the device disabled" "0 3,0 3,0 3" 3
# The service restarted by someone else while the identify ran: no second restart.
printf '1 4\n1 4\n1 4\n' >"$work/statuses"
printf '42\n42\n42\n43\n' >"$work/pids"
rm -f "$work/invoked"
mkdir -p "$work/systemd-running"
sh "$work/postinst" configure 2>/dev/null || fail "postinst configure exited with $?"
[ "$(cat "$work/invoked")" = $'systemd-run kvt35-driver-restart-PID\npoll\npoll' ] ||
  fail "the service restarted meanwhile: asked"$'\n'"$(cat "$work/invoked")"
rm -f "$work/statuses" "$work/pids"
: >"$work/no-device"
restarts postinst configure yes 0
restarts postrm remove yes 0
rm -f "$work/no-device"
: >"$work/no-host"
restarts postinst configure yes 0
rm -f "$work/no-host"
# Where systemd-run fails, the restart comes at once.
stand_in systemd-run 'exit 1'
rm -f "$work/invoked"
sh "$work/postinst" configure 2>/dev/null || fail "postinst configure exited with $?"
[ "$(cat "$work/invoked")" = "deb-systemd-invoke try-restart biometric-authentication.service" ] ||
  fail "systemd-run failing: asked"$'\n'"$(cat "$work/invoked")"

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
