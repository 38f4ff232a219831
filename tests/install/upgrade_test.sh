#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-3.0-or-later
# The packages' life on a booted Debian 12 (scripts/lib/booted.sh, the login
# cases' system) whose host service runs all along, as a user of apt meets it:
#   1. the previous landed commit's packages (previous_packages.sh), the
#      sensor discovered, the administrator's CapturePause and comments in
#      the [kvt35] group and after it, a finger enrolled;
#   2. today's packages over them with apt-get install: the newer version,
#      every file of both packages today's, the service restarted by the
#      package onto today's driver and SDK, the finger still matching, the
#      configuration byte for byte as it was; the simulator alone
#      reinstalled restarts it too; under a prompt that waits for a finger,
#      the restart waits for the prompt's end;
#   3. remove, reinstall, purge of the driver, each with what stays and what
#      goes (the configuration, the service's driver, the fingerprints), and
#      the README's commands that delete the fingerprints, before the purge
#      and (the purge's own) after it.
# Builds today's packages without their unit tests into WORKDIR.
#   upgrade_test.sh WORKDIR
# Root and mmdebstrap; exits 77 (skipped) where the system cannot be made or
# booted, or the previous commit is not in this clone.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
# shellcheck source=scripts/lib/booted.sh
. "$src/scripts/lib/booted.sh"
# shellcheck source=SCRIPTDIR/lib.sh
. "$here/lib.sh"

skip() {
  echo "skipped: $*"
  exit 77
}

DEV=100 # the host's id for the first driver of its configuration
SHARED=/kvt35
conf=/etc/biometric-auth/biometric-drivers.conf
db=/var/lib/biometric-auth/biometric.db

if [ -z "${KVT35_BOOTED_INSIDE:-}" ]; then
  [ "$(id -u)" = 0 ] || skip "the booted system needs root (mounts, systemd-nspawn)"
  command -v mmdebstrap >/dev/null || skip "mmdebstrap is missing (LOGIN_PACKAGES of scripts/lib/packages.sh)"
  command -v sqlite3 >/dev/null || skip "sqlite3 is missing (PACKAGE_TEST_PACKAGES of scripts/lib/packages.sh)"
  work_dir=$(realpath -m "$1")
  rc=0
  previous=$("$here/previous_packages.sh") || rc=$?
  [ "$rc" != 77 ] || skip "$previous"
  [ "$rc" = 0 ] || fail "the previous commit's packages: $previous"
  rm -rf "$work_dir/today"
  mkdir -p "$work_dir"
  made=$(cd "$src" && DEB_BUILD_OPTIONS=nocheck KVT35_PACKAGE_DIR=$work_dir/today scripts/package -Pnocheck 2>&1) ||
    fail "scripts/package failed:"$'\n'"$made"
  export KVT35_UPGRADE_PREVIOUS=$previous KVT35_UPGRADE_TODAY=$work_dir/today
fi
booted_enter "$0" "$@"

# ---- in the container

run() { booted_run "$@"; }

# apt_in WHAT ARG...: apt-get ARG... in the container; its output in SH/apt.out.
apt_in() {
  local what=$1
  shift
  run env DEBIAN_FRONTEND=noninteractive apt-get -y -q "$@" >"$SH/apt.out" 2>&1 ||
    fail "$what: apt-get $*:"$'\n'"$(tail -n 30 "$SH/apt.out")"
}

version_of() { run dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo none; }
deb_version() { dpkg-deb -f "$1" Version; }

host_pid() { run systemctl show -p MainPID --value biometric-authentication.service; }

# The host answers on the bus, with the device when $1 is 1 (none when 0).
host_answers() {
  local list
  list=$(run gdbus call --system --dest org.ukui.Biometric --object-path /org/ukui/Biometric \
    --method org.ukui.Biometric.GetDevList 2>/dev/null) || return 1
  if [ "$1" = 1 ]; then grep -q "'kvt35'" <<<"$list"; else ! grep -q "'kvt35'" <<<"$list"; fi
}

# The running host has FILE mapped, the installed one (same inode, not deleted).
maps_installed() { # FILE
  local pid ino line
  pid=$(host_pid)
  ino=$(stat -c %i "$BOOTED_ROOT$1")
  line=$(run cat "/proc/$pid/maps" 2>/dev/null | grep -F " $1" | head -n 1) || true
  [ -n "$line" ] || fail "the host (pid $pid) has no $1 mapped"
  [ "$(awk '{ print $5 }' <<<"$line")" = "$ino" ] && ! grep -qF '(deleted)' <<<"$line" ||
    fail "the host (pid $pid) runs another $1 than the installed one: $line (installed: inode $ino)"
}

# restarted WHAT OLD_PID DEVICE: the package restarted the host (another pid,
# running, on the bus) with the device (1) or without it (0).
restarted() {
  booted_wait "$1: the host service restarted (pid $2 before)" new_host "$2" "$3"
  # (a second restart, from the same apt run's trigger, comes before anything goes on)
  booted_wait "$1: the package's restarts done" no_restart_waits
  host_answers "$3" || fail "$1: the host is not on the bus after the package's restarts"
}

no_restart_waits() {
  ! run systemctl list-units --quiet --plain --state=active,activating 'kvt35-driver-restart-*' | grep -q .
}

new_host() { # OLD_PID DEVICE
  local pid
  pid=$(host_pid)
  [ "$pid" != 0 ] && [ "$pid" != "$1" ] && host_answers "$2"
}

verify() { # WANT: the client's exit status of a verify of index 0
  local rc=0
  run biometric-auth-client verify -d "$DEV" -i 0 >"$SH/verify.out" 2>&1 || rc=$?
  [ "$rc" = "$1" ] || fail "verify: exit status $rc, expected $1: $(tr '\r' '\n' <"$SH/verify.out" | tail -n 3)"
}

templates() { # the kvt35 rows of the framework's database
  sqlite3 "$BOOTED_ROOT$db" "SELECT count(*) FROM EIGEN_INFO WHERE Driver = 'kvt35'"
}

# Every file of the package as installed is the one in DEB, and dpkg's own
# check agrees.
installed_from() { # PACKAGE DEB
  local x f
  x=$WORK/deb.$1
  rm -rf "$x"
  mkdir "$x"
  dpkg-deb -x "$2" "$x"
  while IFS= read -r f; do
    cmp -s "$x/$f" "$BOOTED_ROOT/$f" || fail "$1: /$f is not the one of $2"
  done < <(cd "$x" && find . -type f | sed 's|^\./||')
  run dpkg --verify "$1" >"$SH/verify-files.out" 2>&1 || fail "dpkg --verify $1: $(cat "$SH/verify-files.out")"
  [ ! -s "$SH/verify-files.out" ] || fail "dpkg --verify $1: $(cat "$SH/verify-files.out")"
}

# The sensor's script, which each new host process reads from its start:
# the enrolled finger for every press.
presses() {
  for _ in 1 2 3 4 5 6 7 8; do echo "press thumb"; done >"$SH/scenario"
}

device_status() { # the kvt35 device's status, as the host answers it
  run busctl call org.ukui.Biometric /org/ukui/Biometric org.ukui.Biometric UpdateStatus i "$DEV" |
    awk '{ print $5 }'
}

identify_under_way() { [ "$(device_status)" = 4 ]; }

up() {
  local base r
  base=$(booted_base) || skip "the system could not be made (mmdebstrap of bookworm), see above"
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/kvt35-upgrade.XXXXXX")
  trap 'rm -rf "$WORK"' EXIT
  booted_mount "$base" "$WORK" 2>"$WORK/mount.err" ||
    skip "this machine cannot mount the system's overlay: $(cat "$WORK/mount.err")"
  trap booted_on_exit EXIT
  SH=$WORK/shared
  mkdir -m 755 "$SH" "$SH/previous" "$SH/today"
  cp "$KVT35_UPGRADE_PREVIOUS"/kvt35-driver_*.deb "$KVT35_UPGRADE_PREVIOUS"/kvt35-sim_*.deb "$SH/previous/"
  cp "$KVT35_UPGRADE_TODAY"/kvt35-driver_*.deb "$KVT35_UPGRADE_TODAY"/kvt35-sim_*.deb "$SH/today/"
  presses
  r=$BOOTED_ROOT
  # No greeter: nothing but this test asks the host for a finger.
  rm -f "$r/etc/systemd/system/display-manager.service"
  mkdir -p "$r/etc/systemd/system/biometric-authentication.service.d"
  # (systemd refuses a sixth start within 10 s, as this test's restarts come)
  cat >"$r/etc/systemd/system/biometric-authentication.service.d/kvtsim.conf" <<EOF2
[Unit]
StartLimitIntervalSec=0
[Service]
Environment=KVTSIM_SCENARIO=$SHARED/scenario KVTSIM_TIME_SCALE=0.02
StandardOutput=append:$SHARED/host.log
StandardError=append:$SHARED/host.log
EOF2
  BOOTED_NSPAWN_ARGS=(--bind="$SH:$SHARED")
  echo "upgrade: booting the system; each wait, the power-off too, bounded by $BOOTED_WAIT_S s"
  booted_up || skip "this machine cannot boot the container: $(grep -v '^$' "$BOOTED_LOG" | tail -n 3 | tr '\n' ' ')"
  booted_wait "the host service on the bus" host_answers 0
}

up
previous_driver=$(ls "$SH"/previous/kvt35-driver_*.deb)
previous_sim=$(ls "$SH"/previous/kvt35-sim_*.deb)
today_driver=$(ls "$SH"/today/kvt35-driver_*.deb)
today_sim=$(ls "$SH"/today/kvt35-sim_*.deb)
dpkg --compare-versions "$(deb_version "$today_driver")" gt "$(deb_version "$previous_driver")" ||
  fail "today's version $(deb_version "$today_driver") is not newer than $(deb_version "$previous_driver")"

# 1. The previous release, set up as the README says.
apt_in "the previous packages" install "$SHARED/previous/${previous_driver##*/}" "$SHARED/previous/${previous_sim##*/}"
run biometric-device-discover -t usb -w >"$SH/discover.out" 2>&1 || fail "discovery: $(cat "$SH/discover.out")"
run biometric-config-tool set-key kvt35 CapturePause 0 >/dev/null || fail "set-key CapturePause 0"
# The administrator's comments: one inside the group, one after it, and
# another driver's group after that.
sed -i 's|^CapturePause=0$|# the administrator: no pause before the sensor is read\n&|' "$BOOTED_ROOT$conf"
printf '\n# the administrator: the next group is not ours\n[other]\nEnable=false\nDriver=/nowhere/other.so\n' >>"$BOOTED_ROOT$conf"
grep -qx '# the administrator: no pause before the sensor is read' "$BOOTED_ROOT$conf" &&
  grep -qx 'CapturePause=0' "$BOOTED_ROOT$conf" || fail "the configuration is not set up:"$'\n'"$(cat "$BOOTED_ROOT$conf")"
configured=$(cat "$BOOTED_ROOT$conf")
run systemctl restart biometric-authentication.service
booted_wait "the host with the previous driver" host_answers 1
run biometric-auth-client enroll -d "$DEV" -n thumb >"$SH/enroll.out" 2>&1 ||
  fail "the enrollment failed: $(tr '\r' '\n' <"$SH/enroll.out" | tail -n 3)"
[ "$(templates)" = 1 ] || fail "the enrollment stored $(templates) templates"
verify 0
maps_installed /usr/lib/biometric-authentication/drivers/kvt35.so
echo "ok: the previous packages $(version_of kvt35-driver), a finger enrolled"

# 2. Today's packages over them, the service running.
pid=$(host_pid)
apt_in "the upgrade" install "$SHARED/today/${today_driver##*/}" "$SHARED/today/${today_sim##*/}"
for p in kvt35-driver kvt35-sim; do
  grep -qF "Unpacking $p ($(deb_version "$today_driver")) over ($(deb_version "$previous_driver"))" "$SH/apt.out" ||
    fail "the upgrade: apt did not unpack today's $p over the previous one:"$'\n'"$(cat "$SH/apt.out")"
done
installed_from kvt35-driver "$today_driver"
installed_from kvt35-sim "$today_sim"
restarted "the upgrade" "$pid" 1
maps_installed /usr/lib/biometric-authentication/drivers/kvt35.so
maps_installed /usr/lib/biometric-authentication/drivers/extra/kvt35/libkvtapi.so
[ "$(cat "$BOOTED_ROOT$conf")" = "$configured" ] ||
  fail "the upgrade changed the configuration:"$'\n'"$(diff <(echo "$configured") "$BOOTED_ROOT$conf")"
verify 0
# The simulator alone (a changed SDK): its files trigger the driver's
# package, which restarts the service onto it.
pid=$(host_pid)
apt_in "the simulator's reinstall" install --reinstall "$SHARED/today/${today_sim##*/}"
restarted "the simulator's reinstall" "$pid" 1
maps_installed /usr/lib/biometric-authentication/drivers/extra/kvt35/libkvtapi.so
echo "ok: upgraded to $(version_of kvt35-driver) with apt-get install; the service restarted onto it, the finger matches, the configuration as it was"

# A prompt waiting for a finger (an identify, with no finger on the sensor
# of a new host process): the package restarts the service only once it has
# ended, here by its user's cancel (StopOps), and the prompt gets the host's
# own answer, not a lost connection.
: >"$SH/scenario"
run systemctl restart biometric-authentication.service
booted_wait "the host with no finger" host_answers 1
presses
pid=$(host_pid)
booted_run sh -c "cd / && gdbus call --system --dest org.ukui.Biometric --object-path /org/ukui/Biometric \
  --method org.ukui.Biometric.Identify -- $DEV -1 0 -1 >$SHARED/identify.out 2>&1; echo \$? >$SHARED/identify.rc" &
prompt=$!
booted_wait "the identify under way" identify_under_way
apt_in "the reinstall under a waiting prompt" install --reinstall "$SHARED/today/${today_driver##*/}"
run systemctl list-units --quiet --plain --state=active 'kvt35-driver-restart-*' | grep -q . ||
  fail "no restart waits for the prompt: $(run systemctl list-units --all 'kvt35-driver-*' 2>&1 | head -n 5)"
[ "$(host_pid)" = "$pid" ] && identify_under_way || fail "the service was restarted under the waiting prompt"
run gdbus call --system --dest org.ukui.Biometric --object-path /org/ukui/Biometric \
  --method org.ukui.Biometric.StopOps -- "$DEV" 3 >/dev/null
booted_wait "the identify's answer" test -s "$SH/identify.rc"
[ "$(cat "$SH/identify.rc")" = 0 ] && [ "$(cat "$SH/identify.out")" = "(-2, -1)" ] ||
  fail "the stopped identify: exit $(cat "$SH/identify.rc"): $(cat "$SH/identify.out")"
restarted "the restart after the prompt" "$pid" 1
wait "$prompt"
echo "ok: an upgrade under a waiting prompt: the service restarted once the prompt ended, not under it"

# 3. Remove, reinstall, purge.
pid=$(host_pid)
apt_in "the removal" remove kvt35-driver
restarted "the removal" "$pid" 0
[ "$(cat "$BOOTED_ROOT$conf")" = "$configured" ] ||
  fail "the removal changed the configuration:"$'\n'"$(diff <(echo "$configured") "$BOOTED_ROOT$conf")"
[ "$(templates)" = 1 ] || fail "the removal left $(templates) templates"
echo "ok: removed: the configuration as it was, the service restarted without the driver"

pid=$(host_pid)
apt_in "the reinstall" install "$SHARED/today/${today_driver##*/}"
restarted "the reinstall" "$pid" 1
maps_installed /usr/lib/biometric-authentication/drivers/kvt35.so
[ "$(cat "$BOOTED_ROOT$conf")" = "$configured" ] || fail "the reinstall changed the configuration"
verify 0
echo "ok: reinstalled: the group found again, the finger matches"

# The README's ways to delete the fingerprints: the framework's client
# before the purge (here for root), the purge's own command after it.
readme_clean=$(sed -n 's/^ *`\(biometric-auth-client clean -d 100 -u USER -i -1\)` for each user.*/\1/p' "$src/README.md")
readme_sqlite=$(sed -n 's/^ *`\(sqlite3 [^`]*\)`$/\1/p' "$src/README.md")
[ -n "$readme_clean" ] && [ -n "$readme_sqlite" ] ||
  fail "the README's section on the purge names no command to delete the fingerprints"
# shellcheck disable=SC2086 # the command's words
run ${readme_clean/USER/root} >"$SH/clean.out" 2>&1 || fail "$readme_clean: $(tr '\r' '\n' <"$SH/clean.out" | tail -n 3)"
[ "$(templates)" = 0 ] || fail "$readme_clean left $(templates) templates"
run biometric-auth-client enroll -d "$DEV" -n thumb >"$SH/enroll.out" 2>&1 ||
  fail "the enrollment failed: $(tr '\r' '\n' <"$SH/enroll.out" | tail -n 3)"
[ "$(templates)" = 1 ] || fail "the enrollment stored $(templates) templates"

apt_in "the purge" purge kvt35-driver
# The group goes, every other line stays: the administrator's comment after
# it and the other group.
want=$(printf '%s\n' "$configured" | grep -vxF -e '[kvt35]' -e Enable=true -e "Driver=$framework_dir/drivers/kvt35.so" \
  -e '# the administrator: no pause before the sensor is read' -e CapturePause=0)
[ "$(cat "$BOOTED_ROOT$conf")" = "$want" ] ||
  fail "the purge left"$'\n'"$(diff <(echo "$want") "$BOOTED_ROOT$conf")"
grep -qF "the fingerprints enrolled with the kvt35 driver are not deleted" "$SH/apt.out" ||
  fail "the purge does not say where the fingerprints stay:"$'\n'"$(cat "$SH/apt.out")"
[ "$(templates)" = 1 ] || fail "the purge left $(templates) templates, not the one enrolled"
delete=$(tr -d '\r' <"$SH/apt.out" | sed -n 's/^  \(sqlite3 .*\)$/\1/p')
[ -n "$delete" ] || fail "the purge names no command that deletes the fingerprints"
[ "$delete" = "$readme_sqlite" ] || fail "the purge says \"$delete\", the README \"$readme_sqlite\""
echo "ok: purged: the group gone, the rest of the file as it was, the fingerprint kept and said so"

# The purge's command deletes them (run here on the container's database).
eval "${delete/$db/$BOOTED_ROOT$db}"
[ "$(templates)" = 0 ] || fail "the purge's command left $(templates) templates"
pid=$(host_pid)
apt_in "the install after the purge" install "$SHARED/today/${today_driver##*/}"
restarted "the install after the purge" "$pid" 0
run biometric-device-discover -t usb -w >"$SH/discover.out" 2>&1 || fail "discovery: $(cat "$SH/discover.out")"
run systemctl restart biometric-authentication.service
booted_wait "the host with the driver" host_answers 1
verify 255
echo "ok: the purge's command deleted the fingerprint: no match after a new install"
