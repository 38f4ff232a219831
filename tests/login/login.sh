#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-3.0-or-later
# Logging in on the desktop with kvt35: a Debian 12 system booted in a
# container (scripts/lib/booted.sh) runs lightdm with ukui-greeter,
# ukui-screensaver and the ukui polkit agent against the framework's host
# service with our driver on the simulated sensor. Each case presses a wrong
# finger first, then the enrolled one, and checks what the user is shown (the
# component's own log, the screen) against what the host and the driver did
# (the host's log, the sensor's call record) and how it ended (the session,
# the unlock, pkexec's exit status).
#
#   login.sh CASE [SHOTS]   CASE is greeter, lock or polkit; the screenshots
#                           (at the prompt, after the refusal) go to SHOTS
#   login.sh demo SHOTS     the three one after the other in one system (the
#                           demo's --login)
# KVT35_LOGIN_WAITS (default 6) is the number of the sensor's waits before
# each press; 0 measures a finger that is ready at once.
# The driver, its catalogs and the simulated SDK come from the build tree
# (KVT35_DRIVER, KVT35_CATALOGS and KVT35_SIM_DIR, or KVT35_BUILD_DIR,
# default build/); the catalogs go to KVT35_LOCALEDIR, the folder the
# driver's build reads them from. The host service runs in en_US.UTF-8: the driver's texts
# are the English catalog's. KVT35_LOGIN_NEVER_MATCH=1
# presses a wrong finger wherever the enrolled one would come (but the login
# before a lock or pkexec case): every case must then fail.
# KVT35_LOGIN_OMIT=STEP,... leaves steps of the set-up out (see omitted).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
# shellcheck source=scripts/lib/booted.sh
. "$src/scripts/lib/booted.sh"

USER_NAME=kvtuser  # the one user of the system, uid 1000, an administrator (group sudo)
DEV=100            # the host's id for the first driver of its configuration
SCALE=1            # the sensor's waits in real time, as a user meets them
WAITS=${KVT35_LOGIN_WAITS:-6} # the sensor's waits of 500 ms before each press: the prompt stays 3 s
SHARED=/kvt35      # the folder the container shares with this script
# The driver's texts, as the service in en_US.UTF-8 shows them.
DRIVER_NO_MATCH="No matching user found"
DRIVER_MATCH="User matched, user ID: 1000"

skip() {
  echo "skipped: $*"
  exit 77
}

fail() {
  echo "FAIL: $*" >&2
  shot failure || true
  # What the container's systemd still waits for, and what failed there.
  if [ -n "${BOOTED_LEADER:-}" ]; then
    booted_run systemctl list-jobs --no-pager 2>&1 | head -n 20 | sed 's/^/  jobs | /' >&2 || true
    booted_run systemctl --failed --no-pager 2>&1 | head -n 20 | sed 's/^/  failed | /' >&2 || true
  fi
  local f
  for f in "$SH/host.log" "$BOOTED_ROOT$GREETER_LOG" "$BOOTED_ROOT$SAVER_LOG" "$BOOTED_ROOT$AGENT_LOG"; do
    [ -s "$f" ] || continue
    echo "---- $f, last 25 lines" >&2
    grep -v '^\[DEBUG\]\|~~~~' "$f" | tail -n 25 >&2
  done
  exit 1
}

booted_die() {
  fail "$*"
}

# ---- the system

# omitted STEP: KVT35_LOGIN_OMIT (a comma-separated list) leaves this step
# of prepare out, to show what it is needed for (docs/desktop.md).
omitted() {
  [[ ,${KVT35_LOGIN_OMIT:-}, == *,$1,* ]]
}

# The files that make the system a fingerprint desktop, in the overlay before
# it boots (see the README's "Logging in with kvt35" for which are needed).
prepare() {
  local r=$BOOTED_ROOT
  install -D -m 644 "$DRIVER" "$r/usr/lib/biometric-authentication/drivers/kvt35.so"
  install -D -m 644 "$SIM_DIR/libkvtapi.so" "$r/usr/local/lib/kvtsim/libkvtapi.so"
  # The driver's catalogs where it reads them, and the locale the service
  # runs in, as the README's Languages says.
  local mo
  for mo in "$CATALOGS"/*/LC_MESSAGES/kvt35.mo; do
    install -D -m 644 "$mo" "$r$LOCALEDIR/${mo#"$CATALOGS"/}"
  done
  echo 'en_US.UTF-8 UTF-8' >>"$r/etc/locale.gen"
  chroot "$r" locale-gen >/dev/null
  cat >"$r/etc/biometric-auth/biometric-drivers.conf" <<EOF
[kvt35]
Enable=true
Driver=/usr/lib/biometric-authentication/drivers/kvt35.so
EOF
  sed -i 's/^EnableAuth=.*/EnableAuth=true/' "$r/etc/biometric-auth/ukui-biometric.conf"
  omitted default-device ||
    sed -i 's/^DefaultDevice=.*/DefaultDevice=kvt35/' "$r/etc/biometric-auth/ukui-biometric.conf"
  # (accountsservice is in the system; left out, its service is masked)
  if omitted accountsservice; then ln -sf /dev/null "$r/etc/systemd/system/accounts-daemon.service"; fi
  # The host service on the simulated sensor, its log and the sensor's call
  # record in the shared folder. Its log stops at the info level: the debug
  # level prints the start of each stored template.
  mkdir -p "$r/etc/systemd/system/biometric-authentication.service.d"
  cat >"$r/etc/systemd/system/biometric-authentication.service.d/kvtsim.conf" <<EOF
[Service]
Environment=LD_LIBRARY_PATH=/usr/local/lib/kvtsim KVTSIM_SCENARIO=$SHARED/scenario
Environment=KVTSIM_RECORD=$SHARED/sdk-calls KVTSIM_TIME_SCALE=$SCALE BIO_PRINT_LEVEL=6
Environment=LANG=en_US.UTF-8
StandardOutput=append:$SHARED/host.log
StandardError=append:$SHARED/host.log
EOF
  # lightdm starts once a finger is enrolled (the greeter asks for the
  # devices and features when it starts).
  rm -f "$r/etc/systemd/system/display-manager.service"
  # Samba's name service (the desktop recommends samba) waits 90 s for a
  # network the container has not, holding the boot up: left out.
  ln -sf /dev/null "$r/etc/systemd/system/nmbd.service"

  # lightdm's X server: Xvfb, given only the display and the authority file
  # of lightdm's arguments (the others are for a seat with VTs).
  cat >"$r/usr/local/bin/kvt35-xvfb" <<'EOF'
#!/bin/sh
display=$1 auth=
shift
while [ $# -gt 0 ]; do
  [ "$1" = -auth ] && auth=$2
  shift
done
exec Xvfb "$display" -auth "$auth" -screen 0 1280x800x24 -nolisten tcp
EOF
  chmod 755 "$r/usr/local/bin/kvt35-xvfb"
  mkdir -p "$r/etc/lightdm/lightdm.conf.d"
  {
    echo "[LightDM]"
    omitted lock-memory || echo "lock-memory=false"
    echo "[Seat:*]"
    if omitted xvfb-wrapper; then echo "xserver-command=Xvfb"; else echo "xserver-command=/usr/local/bin/kvt35-xvfb"; fi
    echo "greeter-session=ukui-greeter"
    omitted hide-users || echo "greeter-hide-users=false"
    echo "user-session=$SESSION"
  } >"$r/etc/lightdm/lightdm.conf.d/50-kvt35.conf"
  # The seat has no VTs: a session with XDG_VTNR set gets none from logind.
  echo 'XDG_VTNR OVERRIDE=' >"$r/etc/security/kvt35-novt.conf"
  omitted vtnr || sed -i 's|^@include common-session|session required pam_env.so conffile=/etc/security/kvt35-novt.conf\n&|' \
    "$r/etc/pam.d/lightdm"

  # The session: what a desktop's session manager starts for the lock screen
  # and the polkit agent, on a session bus of its own; it marks its start
  # (session_started).
  cat >"$r/usr/share/xsessions/kvt35.desktop" <<'EOF'
[Desktop Entry]
Name=kvt35
Exec=/usr/local/bin/kvt35-session
Type=Application
EOF
  # Commands for the session come through a pipe (in_session): run there,
  # they belong to its logind session, as polkit needs of pkexec's caller.
  cat >"$r/usr/local/bin/kvt35-session" <<EOF
#!/bin/sh
exec dbus-run-session -- sh -c '
  ukui-screensaver-backend &
  /usr/lib/x86_64-linux-gnu/ukui-polkit/polkit-ukui-authentication-agent-1 &
  : >"\$HOME/.session-started"
  while :; do
    while read -r n cmd; do
      (sh -c "\$cmd" >$SHARED/session/\$n.out 2>&1; echo \$? >$SHARED/session/\$n.rc) &
    done <$SHARED/session/in
  done'
EOF
  chmod 755 "$r/usr/local/bin/kvt35-session"

  chroot "$r" useradd -m -u 1000 -G sudo -s /bin/bash "$USER_NAME"
  echo "$USER_NAME:kvt35" | chroot "$r" chpasswd
}

# The sensor's script: three presses to enroll, then the cases' presses
# (with KVT35_LOGIN_NEVER_MATCH=1, another finger for each enrolled one but
# "login", the enrolled finger that logs in before a lock or pkexec case).
scenario() {
  local p
  for p in thumb thumb thumb; do
    printf 'press %s after %s timeouts\n' "$p" "$WAITS"
  done >"$SH/scenario"
  for p in "$@"; do
    [ "${KVT35_LOGIN_NEVER_MATCH:-}" = 1 ] && [ "$p" = thumb ] && p=ring
    [ "$p" = login ] && p=thumb
    printf 'press %s after %s timeouts\n' "$p" "$WAITS"
  done >>"$SH/scenario"
}

# ---- what happened, from the logs

identifies_started() { # N: the host has started N identifies
  [ "$(grep -c '^\[ INFO\] kvt35_ops_identify 1$' "$SH/host.log")" -ge "$1" ]
}

# The sensor's waits so far (each KT_GetImage call).
sensor_waits() {
  grep -c '^KT_GetImage' "$SH/sdk-calls" 2>/dev/null || true
}

waits_beyond() { # N
  [ "$(sensor_waits)" -gt "$1" ]
}

# shot NAME: the screen, from xwd inside the container, as SHOTS/NAME.png.
shot() {
  [ -n "${SHOTS:-}" ] && [ -n "${BOOTED_LEADER:-}" ] || return 0
  booted_run env XAUTHORITY=/var/run/lightdm/root/:0 xwd -root -silent -display :0 >"$SH/screen.xwd" || return 1
  xwdtopnm "$SH/screen.xwd" 2>/dev/null | pnmtopng >"$SHOTS/$1.png" 2>/dev/null
  rm -f "$SH/screen.xwd"
}

# shot_on_prompt NAME WAITS: once the sensor waits for the finger of the
# current identify (the driver's prompt is up), the screen.
shot_on_prompt() {
  booted_wait "the sensor waiting for the finger" waits_beyond "$2"
  shot "$1"
}

session_started() {
  if [ "$SESSION" = kvt35 ]; then
    [ -e "$BOOTED_ROOT/home/$USER_NAME/.session-started" ]
  else
    logind_session
  fi
}

# in_session NAME COMMAND: runs the shell command in the session, as its
# user, in the background; its output goes to SH/session/NAME.out, its exit
# status to NAME.rc (see session_ended).
in_session() {
  # shellcheck disable=SC2016 # the inner shell's arguments
  timeout "$BOOTED_WAIT_S" sh -c 'printf "%s %s\n" "$1" "$2" >"$3"' sh "$1" "$2" "$SH/session/in" ||
    fail "the session takes no command"
}

session_ended() { # NAME
  [ -s "$SH/session/$1.rc" ]
}

logind_session() { # the user's graphical session, active
  booted_run loginctl show-user "$USER_NAME" -p State --value 2>/dev/null | grep -qx active
}

# ---- the cases

# Boots the system with the scenario's presses; the finger enrolled.
up() {
  local base
  base=${KVT35_LOGIN_BASE:-}
  [ -n "$base" ] || base=$(booted_base) || skip "the login system could not be made (mmdebstrap of bookworm), see above"
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/kvt35-login.XXXXXX")
  trap 'rm -rf "$WORK"' EXIT
  booted_mount "$base" "$WORK" 2>"$WORK/mount.err" ||
    skip "this machine cannot mount the system's overlay: $(cat "$WORK/mount.err")"
  # From here the overlay is unmounted and WORK removed at the end.
  trap booted_on_exit EXIT
  SH=$WORK/shared
  mkdir -m 755 "$SH" "$SH/session"
  mkfifo "$SH/session/in"
  chown -R 1000:1000 "$SH/session" 2>/dev/null ||
    skip "uid 1000 cannot own files here (a user namespace without it): the system's user cannot be"
  : >"$SH/host.log"
  scenario "$@"
  prepare
  BOOTED_NSPAWN_ARGS=(--bind="$SH:$SHARED")
  echo "login: booting the system; each wait, the power-off too, bounded by $BOOTED_WAIT_S s"
  if ! booted_up; then
    skip "this machine cannot boot the container: $(grep -v '^$' "$BOOTED_LOG" | tail -n 3 | tr '\n' ' ')"
  fi
  booted_wait "the host service on the bus" grep -qF "Acquired bus name: org.ukui.Biometric" "$SH/host.log"
  booted_run biometric-auth-client enroll -d "$DEV" -u "$USER_NAME" -n thumb >"$SH/enroll.out" 2>&1 ||
    fail "the enrollment failed: $(tr '\r' '\n' <"$SH/enroll.out" | tail -n 3)"
}

# ---- the components' logs

GREETER_LOG=/var/log/lightdm/seat0-greeter.log         # ukui-greeter's standard error
SAVER_LOG=/home/$USER_NAME/.cache/ukui-screensaver/screensaver_0.log
AGENT_LOG=/home/$USER_NAME/.xsession-errors            # the polkit agent's, in the session's

log_of() { # FILE in the container
  cat "$BOOTED_ROOT$1" 2>/dev/null || true
}

# How many of the log's lines hold TEXT.
count_in() { # FILE TEXT
  log_of "$1" | grep -cF -- "$2" || true
}

# The seconds of the day at which the log's first line holding TEXT after
# N others was written, from the component's own stamp "[MM-DD HH:MM:SS.mmm]".
stamp_of() { # FILE TEXT [N]
  log_of "$1" | grep -F -- "$2" | sed -n "$((${3:-0} + 1))p" |
    sed -n 's/.* \([0-9][0-9]\):\([0-9][0-9]\):\([0-9][0-9]\.[0-9]*\)\].*/\1 \2 \3/p' |
    awk '{ printf "%.3f", $1 * 3600 + $2 * 60 + $3 }'
}

clock_now() { # seconds of the day, as the stamps
  date -u +'%H %M %S.%N' | awk '{ printf "%.3f", $1 * 3600 + $2 * 60 + $3 }'
}

seconds() { # FROM TO
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'
}

# wait_for WHAT FILE TEXT N [REFUSALS]: until the log holds TEXT N times;
# fails at once when the component has refused more often than REFUSALS
# (a finger that should have matched did not), instead of waiting out its
# retries.
wait_for() {
  booted_wait "$1" logged "$@"
}

logged() { # as wait_for
  local what=$1 file=$2 text=$3 n=$4 refusals=${5:-}
  if [ -n "$refusals" ] && [ "$(count_in "$file" "Identify failed")" -gt "$refusals" ]; then
    fail "$what: refused $(count_in "$file" "Identify failed") times, expected $refusals"
  fi
  [ "$(count_in "$file" "$text")" -ge "$n" ]
}

# in_order WHAT FILE LINE...: the lines (fixed texts) come in this order.
in_order() {
  local what=$1 file=$2
  shift 2
  printf '%s\n' "$@" | awk 'NR == FNR { want[NR] = $0; n = NR; next }
    i < n && index($0, want[i + 1]) { i++ } END { exit i < n }' - <(cat "$file") ||
    fail "$what: not in this order: $(printf '"%s" ' "$@")"
}

# host_identified RESULT...: the host's identifies of the user so far, each
# refused (miss) or matched (match) by the driver, in this order; the
# sensor's verifies answered as much.
host_identified() {
  local r host_lines=() want=""
  for r in "$@"; do
    host_lines+=("[ INFO] kvt35_ops_identify 1")
    if [ "$r" = miss ]; then
      host_lines+=("[ INFO] $DRIVER_NO_MATCH" "[ INFO] Identify Result: No Match")
      want+="KT_Verify() = 1 "
    else
      host_lines+=("[ INFO] $DRIVER_MATCH" "[ INFO] Identify Result: UID = 1000")
      want+="KT_Verify() = 0 "
    fi
  done
  in_order "the host's log" "$SH/host.log" "${host_lines[@]}"
  [ "$(grep -c '^\[ INFO\] kvt35_ops_identify 1$' "$SH/host.log")" = $# ] ||
    fail "the host's log has not $# identifies"
  local verifies
  verifies=$(grep '^KT_Verify' "$SH/sdk-calls" | tr '\n' ' ')
  [ "$verifies" = "$want" ] || fail "the sensor's verifies: \"$verifies\", expected \"$want\""
}

timing() { # WHAT SECONDS
  printf 'timing: %s: %s s\n' "$1" "$2"
}

# ---- the cases

# lightdm up, the greeter's identify for the user under way: REFUSALS
# refusals (each with the greeter's retry), then the session. The first
# prompt and the refusal are photographed as NAME-prompt and NAME-refused.
greeter_login() { # REFUSALS [NAME]
  local refusals=$1 name=${2:-}
  # Until systemd-user-sessions has run, pam_nologin refuses every login
  # ("System is booting up"), the greeter's too.
  booted_wait "logins allowed" booted_run test ! -e /run/nologin
  booted_run systemctl start lightdm
  wait_for "the greeter's identify" "$GREETER_LOG" "Identify:[drvid: $DEV, uid: 1000]" 1
  [ -z "$name" ] || shot_on_prompt "$name-prompt" "$(sensor_waits)"
  if [ "$refusals" -gt 0 ]; then
    wait_for "the greeter's refusal" "$GREETER_LOG" "Identify failed" 1
    [ -z "$name" ] || shot "$name-refused"
    wait_for "the greeter's next try" "$GREETER_LOG" "Identify:[drvid: $DEV, uid: 1000]" 2
  fi
  wait_for "the greeter's match" "$GREETER_LOG" "Identify success" 1 "$refusals"
  booted_wait "the session" session_started
  booted_wait "the user's logind session" logind_session
}

# Each step adds the identifies it makes to HISTORY (match or miss, see
# host_identified), which the host's log must show in full.
HISTORY=()

greeter_steps() {
  greeter_login 1 greeter
  HISTORY+=(miss match)
  log_of "$GREETER_LOG" >"$SH/greeter.log"
  in_order "the greeter's log" "$SH/greeter.log" \
    "[ 100 \"kvt35\" \"TAVREN kvt35\" 0 1 1 ]" "Identify:[drvid: 100, uid: 1000]" "Identify failed" \
    "max auto retry:" "Identify:[drvid: 100, uid: 1000]" "Identify success" "authentication success" \
    "start session"
  host_identified "${HISTORY[@]}"
  log_of /var/log/lightdm/lightdm.log >"$SH/lightdm.log"
  in_order "lightdm's log" "$SH/lightdm.log" "Greeter stopped, running session" \
    "Running command /etc/X11/Xsession /usr/local/bin/kvt35-session" "Activating login1 session"
  timing "greeter, prompt to session (one refusal)" \
    "$(seconds "$(stamp_of "$GREETER_LOG" "Identify:[drvid")" "$(stamp_of "$GREETER_LOG" "start session")")"
  timing "greeter, refusal to the next try" \
    "$(seconds "$(stamp_of "$GREETER_LOG" "Identify failed")" "$(stamp_of "$GREETER_LOG" "Identify:[drvid" 1)")"
  timing "greeter, identify (refused)" \
    "$(seconds "$(stamp_of "$GREETER_LOG" "Identify:[drvid")" "$(stamp_of "$GREETER_LOG" "Identify failed")")"
  echo "greeter: the refused finger, the greeter's own retry, the enrolled finger: session $(booted_run loginctl show-user "$USER_NAME" -p Sessions --value) of $USER_NAME active"
}

# saver_says active|inactive: the lock screen's backend answers so.
QUERIES=0
saver_says() {
  QUERIES=$((QUERIES + 1))
  in_session "query.$QUERIES" "ukui-screensaver-command --query"
  booted_wait "the lock screen's answer" session_ended "query.$QUERIES"
  grep -q "^The screensaver is $1" "$SH/session/query.$QUERIES.out"
}

lock_steps() {
  booted_wait "the lock screen's backend" saver_says inactive
  local asked
  asked=$(clock_now)
  in_session lock "ukui-screensaver-command --lock"
  wait_for "the lock screen's prompt" "$SAVER_LOG" "show biometric authentication widget" 1
  shot_on_prompt lock-prompt "$(sensor_waits)"
  saver_says active || fail "locked, the backend does not say so: $(cat "$SH/session/query.$QUERIES.out")"
  wait_for "the lock screen's refusal" "$SAVER_LOG" "Identify failed" 1
  shot lock-refused
  # (its log has no line for the next try: the host's third identify is it)
  booted_wait "the lock screen's next try" identifies_started $((${#HISTORY[@]} + 2))
  local next
  next=$(clock_now)
  wait_for "the unlock" "$SAVER_LOG" "auth-pam.cpp:163: result:  0" 1 1
  log_of "$SAVER_LOG" >"$SH/saver.log"
  in_order "the lock screen's log" "$SH/saver.log" "prompt:  \"BIOMETRIC_PAM\"" \
    "[ 100 \"kvt35\" \"TAVREN kvt35\" 0 1 1 ]" "show biometric authentication widget" "Identify failed" \
    "Identify success" "auth-pam.cpp:163: result:  0" "FullBackgroundWidget::closeEvent"
  HISTORY+=(miss match)
  host_identified "${HISTORY[@]}"
  booted_wait "the lock screen gone" saver_says inactive
  timing "lock screen, lock request to prompt" \
    "$(seconds "$asked" "$(stamp_of "$SAVER_LOG" "show biometric authentication widget")")"
  timing "lock screen, prompt to unlock (one refusal)" \
    "$(seconds "$(stamp_of "$SAVER_LOG" "show biometric authentication widget")" "$(stamp_of "$SAVER_LOG" "FullBackgroundWidget::closeEvent")")"
  timing "lock screen, refusal to the next try" \
    "$(seconds "$(stamp_of "$SAVER_LOG" "Identify failed")" "$next")"
  echo "lock: locked, the refused finger, the lock screen's own retry, the enrolled finger: unlocked"
}

# The polkit dialog's buttons, from its top left corner (its size is fixed:
# 380 x 569 on this screen, with the fonts of the system).
RETRY_AT=(288 479)
CANCEL_AT=(324 545)

x_run() { # COMMAND...: on the display, as root
  booted_run env XAUTHORITY=/var/run/lightdm/root/:0 DISPLAY=:0 "$@"
}

# The polkit dialog on screen: its corner in DIALOG_AT.
dialog_shown() {
  local id g
  DIALOG_AT=()
  for id in $(x_run xdotool search --onlyvisible --name Authentication 2>/dev/null); do
    g=$(x_run xdotool getwindowgeometry --shell "$id") || continue
    eval "$(grep -E '^(X|Y|WIDTH|HEIGHT)=' <<<"$g")"
    # shellcheck disable=SC2153 # set by the eval
    [ "$WIDTH" = 380 ] && [ "$HEIGHT" = 569 ] && DIALOG_AT=("$X" "$Y")
  done
  [ ${#DIALOG_AT[@]} = 2 ]
}

dialog_click() { # DX DY: a click there in the dialog
  booted_wait "the polkit dialog" dialog_shown
  x_run xdotool mousemove "$((DIALOG_AT[0] + $1))" "$((DIALOG_AT[1] + $2))" click 1
}

# pkexec_ended NAME MISSES: pkexec has ended, and the agent has refused no
# more than MISSES fingers meanwhile.
pkexec_ended() {
  [ "$(count_in "$AGENT_LOG" "Identify complete:  -1")" = "$2" ] ||
    fail "the enrolled finger after Retry: refused"
  session_ended "$1"
}

# pkexec_refused NAME: pkexec /bin/true in the session, up to the agent's
# refusal of the wrong finger; photographed as NAME-prompt and NAME-refused.
pkexec_refused() { # NAME N: the Nth pkexec of the case
  in_session "$1" "pkexec /bin/true"
  wait_for "the polkit agent's identify" "$AGENT_LOG" "[BIOMETRIC] start biometric verification" "$2"
  [ "$2" != 1 ] || shot_on_prompt polkit-prompt "$(sensor_waits)"
  wait_for "the polkit agent's refusal" "$AGENT_LOG" "Identify complete:  -1   -1" "$2"
  wait_for "the driver's words in the dialog" "$AGENT_LOG" "[BIOMETRIC] \"$DRIVER_NO_MATCH\"" "$2"
  booted_wait "the polkit dialog" dialog_shown
  [ "$2" != 1 ] || shot polkit-refused
}

polkit_steps() {
  wait_for "the polkit agent" "$AGENT_LOG" "Listener /org/ukui/PolicyKit1/AuthenticationAgent registered." 1
  local asked
  asked=$(clock_now)
  pkexec_refused pkexec 1
  # The agent waits for Retry: no identify of its own after the refusal.
  [ "$(grep -c '^\[ INFO\] kvt35_ops_identify 1$' "$SH/host.log")" = $((${#HISTORY[@]} + 1)) ] ||
    fail "the agent tried again by itself"
  dialog_click "${RETRY_AT[@]}"
  booted_wait "pkexec's end" pkexec_ended pkexec "$(count_in "$AGENT_LOG" "Identify complete:  -1")"
  [ "$(cat "$SH/session/pkexec.rc")" = 0 ] ||
    fail "pkexec /bin/true after Retry: exit status $(cat "$SH/session/pkexec.rc"): $(cat "$SH/session/pkexec.out")"
  HISTORY+=(miss match)
  host_identified "${HISTORY[@]}"
  echo "polkit: the refused finger, the dialog's Retry, the enrolled finger: pkexec /bin/true exit 0"

  pkexec_refused cancelled 2
  dialog_click "${CANCEL_AT[@]}"
  booted_wait "pkexec's end after Cancel" session_ended cancelled
  if [ "$(cat "$SH/session/cancelled.rc")" != 127 ] || ! grep -qF "Not authorized" "$SH/session/cancelled.out"; then
    fail "pkexec after Cancel: exit status $(cat "$SH/session/cancelled.rc"): $(cat "$SH/session/cancelled.out")"
  fi
  log_of "$AGENT_LOG" | grep -F '[ukui-polkit]' >"$SH/agent.log"
  in_order "the polkit agent's log" "$SH/agent.log" "identities:  (\"$USER_NAME\")" \
    "start authenticate user  \"unix-user:$USER_NAME\"" "default device:  \"kvt35\"" \
    "[BIOMETRIC] start biometric verification" "[BIOMETRIC] \"$DRIVER_NO_MATCH\"" "Identify complete:  -1   -1" \
    "[BIOMETRIC] start biometric verification" "Identify complete:  0   1000" \
    "[BIOMETRIC] start biometric verification" "[BIOMETRIC] \"$DRIVER_NO_MATCH\"" "Identify complete:  -1   -1"
  echo "polkit: the refused finger, then Cancel: pkexec exit 127, \"$(grep -F "Not authorized" "$SH/session/cancelled.out")\""
  timing "polkit, pkexec to prompt" \
    "$(seconds "$asked" "$(stamp_of "$AGENT_LOG" "[BIOMETRIC] start biometric verification")")"
  timing "polkit, Retry to authorized" \
    "$(seconds "$(stamp_of "$AGENT_LOG" "[BIOMETRIC] start biometric verification" 1)" "$(stamp_of "$AGENT_LOG" "Identify complete:  0")")"
}

case_greeter() {
  up index thumb
  greeter_steps
}

# The lock and pkexec cases start in a session that the enrolled finger opened.
case_lock() {
  up login index thumb
  greeter_login 0
  HISTORY=(match)
  lock_steps
}

case_polkit() {
  up login index thumb index
  greeter_login 0
  HISTORY=(match)
  polkit_steps
}

case_demo() {
  up index thumb index thumb index thumb index
  greeter_steps
  lock_steps
  polkit_steps
}

# ---- the host's thread stacks, as the desktop meets them

# The host service's mappings: it keeps a thread stack, two mappings, for
# every D-Bus call it has answered (docs/host-limits.md).
host_maps() {
  local pid
  pid=$(booted_run systemctl show -p MainPID --value biometric-authentication.service)
  booted_run sh -c "wc -l </proc/$pid/maps"
}

MAPS_LAST=""
maps_step() { # WHAT: the mappings now, and how many more than at the last step
  local now
  now=$(host_maps)
  echo "maps: $1: $now${MAPS_LAST:+ (+$((now - MAPS_LAST)))}"
  MAPS_LAST=$now
}

# as_user COMMAND...: in the user's graphical session (its bus and display).
as_user() {
  booted_run runuser -u "$USER_NAME" -- env DISPLAY=:0 XDG_RUNTIME_DIR=/run/user/1000 \
    DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus "$@"
}

# What the desktop costs the host in mappings: the greeter's prompt and
# login, the session idle for KVT35_LOGIN_IDLE_MIN minutes (default 5), one
# lock and unlock. Measured by hand (login.sh stacks), with
# KVT35_LOGIN_BASE=DIR a system with the whole desktop and
# KVT35_LOGIN_SESSION=ukui its session.
case_stacks() {
  local idle=${KVT35_LOGIN_IDLE_MIN:-5} i
  up login thumb
  maps_step "booted, a finger enrolled"
  greeter_login 0
  maps_step "the greeter: its start, one prompt, the match"
  booted_wait "the session" session_started
  maps_step "the session started"
  for ((i = 1; i <= idle; i++)); do
    sleep 60
    maps_step "the session idle, minute $i"
  done
  local before
  before=$(count_in "$SAVER_LOG" "Identify success")
  if [ "$SESSION" = kvt35 ]; then
    in_session lock "ukui-screensaver-command --lock"
  else
    as_user ukui-screensaver-command --lock >/dev/null 2>&1 &
  fi
  wait_for "the unlock" "$SAVER_LOG" "Identify success" $((before + 1))
  sleep 5
  maps_step "the lock screen: one prompt, the match, unlocked"
  # The desktop's manager, where the system has it: opened twice, each left
  # a minute, then closed.
  if booted_run test -x /usr/bin/biometric-manager; then
    local pid
    for i in 1 2; do
      as_user /usr/bin/biometric-manager >/dev/null 2>&1 &
      booted_wait "the manager" booted_run pgrep -f -u "$USER_NAME" '^/usr/bin/biometric-manager'
      sleep 10
      maps_step "the manager opened ($i)"
      sleep 60
      maps_step "the manager open, a minute later"
      pid=$(booted_run pgrep -f -u "$USER_NAME" '^/usr/bin/biometric-manager')
      booted_run kill "$pid"
    done
  fi
  echo "identifies: $(grep -c '^\[ INFO\] kvt35_ops_identify 1$' "$SH/host.log")"
}

if [ $# = 0 ] || ! declare -F "case_$1" >/dev/null; then
  echo "usage: $0 greeter|lock|polkit|demo|stacks [SHOTS]" >&2
  exit 2
fi
if [ -z "${KVT35_BOOTED_INSIDE:-}" ]; then
  [ "$(id -u)" = 0 ] || skip "the booted login system needs root (mounts, systemd-nspawn)"
  command -v mmdebstrap >/dev/null || skip "mmdebstrap is missing (LOGIN_PACKAGES of scripts/lib/packages.sh)"
fi
DRIVER=$(realpath -m "${KVT35_DRIVER:-${KVT35_BUILD_DIR:-$src/build}/driver/kvt35.so}")
SIM_DIR=$(realpath -m "${KVT35_SIM_DIR:-${KVT35_BUILD_DIR:-$src/build}/sim}")
CATALOGS=$(realpath -m "${KVT35_CATALOGS:-${KVT35_BUILD_DIR:-$src/build}/po/locale}")
LOCALEDIR=${KVT35_LOCALEDIR:-/usr/local/share/locale} # where the driver reads them (its build's)
SESSION=${KVT35_LOGIN_SESSION:-kvt35} # the session lightdm starts: ours, or the desktop's (ukui)
SHOTS=${2:+$(realpath -m "$2")}
[ -z "$SHOTS" ] || mkdir -p "$SHOTS"
booted_enter "$0" "$@"
"case_$1"
