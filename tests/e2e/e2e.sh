#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-3.0-or-later
# End to end: the framework's real host service runs our driver on the
# simulated sensor, and only the framework's own clients (biometric-auth-client
# and gdbus) drive it; each case checks what they report.
#
#   e2e.sh CASE    CASE is one of the case_* functions below; the driver comes
#                  from the build tree (see stack_up in scripts/lib/stack.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR/../.. source=scripts/lib/stack.sh
. "$here/../../scripts/lib/stack.sh"

stack_skip_unless_root

DEV=100        # the host's id for the first driver of its configuration
OTHER=daemon   # a second user that every Debian system has (uid 1)
SCALE=0.05     # the sensor's waits; the driver's own pauses are slept in full
export LC_ALL=C.UTF-8 # the clients' texts untranslated

# ---- what the clients report

# Runs the command line and keeps in OUT what it printed, one message per line
# (the client redraws its message line with carriage returns and ANSI codes,
# and pads its tables), and in RC its exit status.
run() {
  OUT=$("$@" 2>&1) && RC=0 || RC=$?
  OUT=$(printf '%s\n' "$OUT" | sed 's/\x1b\[[0-9]*[AK]//g' | tr '\r' '\n' | tr -s ' ' | sed '/^ *$/d')
}

client() {
  run biometric-auth-client "$@"
}

call() {
  run stack_call "$@"
}

# run_to FILE client|call ARGS...: for the background; OUT goes to FILE.
run_to() {
  "${@:2}"
  printf '%s\n' "$OUT" >"$1"
  return "$RC"
}

# collect PID FILE: waits for a run_to in the background and takes its OUT and RC.
collect() {
  wait "$1" && RC=0 || RC=$?
  OUT=$(cat "$2")
}

# Splits a table row "a ; b ; c" into the array F.
split_row() {
  mapfile -t F <<<"${1// ; /$'\n'}"
}

fail() {
  printf 'FAIL: %s\n' "$1" >&2
  printf '%s\n' "$OUT" | sed 's/^/  | /' >&2
  exit 1
}

# expect WHAT STATUS LINE...: the last command exited with STATUS and printed
# each LINE as a whole line.
expect() {
  local what=$1 status=$2 line
  shift 2
  [ "$RC" = "$status" ] || fail "$what: exit status $RC, expected $status"
  for line in "$@"; do
    grep -qxF -- "$line" <<<"$OUT" || fail "$what: no line \"$line\""
  done
}

# expect_last WHAT STATUS LINE: as expect, and LINE is the last one printed
# (the notification the operation ended with).
expect_last() {
  expect "$@"
  [ "$(tail -n 1 <<<"$OUT")" = "$3" ] || fail "$1: does not end with \"$3\""
}

# The device status the host reports (fourth value of UpdateStatus).
dev_status_is() {
  local out
  out=$(stack_call UpdateStatus "$DEV") || return 1
  [ "$(tr -d '(),' <<<"$out" | cut -d' ' -f4)" = "$1" ]
}

feature_row() { # USER UID INDEX NAME: a row of get-feature-list
  echo "| 1 | $2 | $1 | Finger Print | kvt35 | $3 | $4 |"
}

# ---- steps shared by the cases

presses() { # FINGER: the three presses of one enrollment, the second after two timeouts
  printf 'press %s\npress %s after 2 timeouts\npress %s\n' "$1" "$1" "$1"
}

enroll() { # USER FEATURE_NAME
  client enroll -d "$DEV" -u "$1" -n "$2"
  expect_last "enroll $2 for $1" 0 "已完成指纹注册第3/3次..."
}

enroll_two() { # root's thumb and OTHER's index, both as feature 0
  enroll root thumb
  enroll "$OTHER" index
}

# ---- the cases

case_lists() {
  stack_up
  stack_host_start "" "$SCALE"
  local list
  for list in get-driver-list get-device-list; do
    client "$list" -a
    expect "$list" 0 \
      "| 1 | $DEV | kvt35 | TAVREN kvt35 | Enable | Finger Print | OS | Eigen Value | Hardware | Mix | USB |"
  done
}

case_enroll() {
  stack_up
  stack_host_start "$(presses thumb; presses index)" "$SCALE"
  enroll root thumb
  client get-feature-list -d "$DEV"
  expect "root's features" 1 "$(feature_row root 0 0 thumb)"
  enroll "$OTHER" index
  client get-feature-list -d "$DEV" -u "$OTHER"
  expect "$OTHER's features" 1 "$(feature_row "$OTHER" 1 0 index)"
  client get-feature-list -d "$DEV"
  expect "root's features after $OTHER's enrollment" 1 "$(feature_row root 0 0 thumb)"
}

# Debian 13's host (biometric-auth 0.9.72) dies of SIGSEGV in libgio when it
# answers a search that found nothing (docs/host-limits.md), after the driver
# has returned. That is the host's fault only if the driver's log shows the
# whole search: started, ended with no match (no list returned) and the device
# closed; then the host died of that signal. Anything else is a fault here.
# WHAT LOG_OFFSET: the search and where its host's log began.
search_killed_host() {
  stack_host_reap
  OUT=$(tail -c +"$(($2 + 1))" "$STACK_DIR/host.log")
  [ "$STACK_HOST_STATUS" = 139 ] || fail "$1: the host service ended with status $STACK_HOST_STATUS"
  awk 'BEGIN { want[1] = "[ INFO] kvt35_ops_search"; want[2] = "[ INFO] No specified features were found"
               want[3] = "[ INFO] kvt35_ops_close 1"; n = 1 }
       n <= 3 && $0 == want[n] { n++ } END { exit n <= 3 }' <<<"$OUT" ||
    fail "$1: the host service died before the driver's search had ended with no match and closed the device"
  echo "$1: the driver ended the search with no match and closed the device, then the host service died of SIGSEGV: the host's known crash (docs/host-limits.md), not the driver's; going on with a new host"
}

case_match() {
  # finger pressed ; command line ; exit status ; a line it prints
  local checks=(
    "thumb ; client verify -d $DEV -i 0 ; 0 ; 比对成功"
    "ring ; client verify -d $DEV -i 0 ; 255 ; 比对失败，指纹不匹配"
    "index ; client verify -d $DEV -u $OTHER -i 0 ; 0 ; 比对成功"
    "index ; call Identify $DEV -1 0 -1 ; 0 ; (0, 1)"
    "thumb ; call Identify $DEV -1 0 -1 ; 0 ; (0, 0)"
    "index ; call Identify $DEV 0 0 -1 ; 0 ; (-1, -1)"
    "ring ; call Identify $DEV -1 0 -1 ; 0 ; (-1, -1)"
    "thumb ; client search -d $DEV ; 1 ; | 1 | 0 | root | 0 | thumb |"
    "index ; client search -d $DEV ; 1 ; | 1 | 1 | $OTHER | 0 | index |"
    "ring ; client search -d $DEV ; 0 ; No specified features were found"
  )
  # The sensor's script from row I on, and then the capture's: a feature size
  # the driver has no constant for, so that capture must return exactly what
  # the sensor extracted.
  rows_from() {
    local i
    for ((i = $1; i < ${#checks[@]}; i++)); do
      split_row "${checks[i]}"
      echo "press ${F[0]}"
    done
    printf 'press ring\nfeature_size 300\n'
  }
  local i cmd what from

  stack_up
  stack_host_start "$(presses thumb; presses index; rows_from 0)" "$SCALE"
  enroll_two
  for ((i = 0; i < ${#checks[@]}; i++)); do
    split_row "${checks[i]}"
    read -ra cmd <<<"${F[1]}"
    what="${cmd[*]:1} with ${F[0]}"
    from=$(stat -c %s "$STACK_DIR/host.log")
    "${cmd[@]}"
    if [ "${cmd[1]}" = search ] && ! stack_host_alive; then
      search_killed_host "$what" "$from"
      stack_host_start "$(rows_from $((i + 1)))" "$SCALE"
      continue
    fi
    expect "$what" "${F[2]}" "${F[3]}"
  done

  client capture -d "$DEV"
  expect "capture" 0
  local text
  text=$(sed -n 's/^.*Character string: //p' <<<"$OUT")
  [[ $text =~ ^[A-Za-z0-9+/]+=*$ ]] || fail "capture: no Base64 text"
  [ "$(base64 -d <<<"$text" | wc -c)" = 300 ] || fail "capture: the text is not the 300-byte feature"
}

# sudo-style authentication: pamtester runs the sudo service through the
# framework's PAM module, which has bioauth identify the user through the host.
# What is asserted is the driver's identify result in the host's log: on
# Debian 12 bioauth aborts after the identify ("terminate called without an
# active exception"), so the module falls back to the password step even after
# a match, and PAM's answer for the right finger says nothing about the driver.
case_pam() {
  # finger pressed ; the driver's result ; the host's ; PAM's answer (a wrong
  # finger is refused, also another user's; the right one may be either)
  local checks=(
    "thumb ; 匹配用户成功，用户ID: 0 ; Identify Result: UID = 0 ; either"
    "index ; 匹配用户失败 ; Identify Result: No Match ; refused"
    "ring ; 匹配用户失败 ; Identify Result: No Match ; refused"
  )
  local row scenario from line pam_out pam_rc
  scenario="$(presses thumb; presses index)"
  for row in "${checks[@]}"; do
    split_row "$row"
    scenario+=$'\npress '"${F[0]}"
  done

  stack_up
  stack_host_start "$scenario" "$SCALE"
  enroll_two
  printf '[General]\nEnableAuth=true\nDefaultDevice=kvt35\n' >/etc/biometric-auth/ukui-biometric.conf
  # The machine's PAM services stay unseen: a private /etc/pam.d with the sudo
  # service as pam-auth-update writes it for libpam-biometric, the password
  # step replaced by a refusal (no one types a password here).
  mount -t tmpfs none /etc/pam.d
  cat >/etc/pam.d/sudo <<'EOF'
auth [success=1 default=ignore] pam_biometric.so
auth requisite pam_deny.so
auth required pam_permit.so
EOF
  host_log_since() { tail -c +"$((from + 1))" "$STACK_DIR/host.log"; }
  identify_logged() { host_log_since | grep -q '^\[ INFO\] Identify Result: '; }
  for row in "${checks[@]}"; do
    split_row "$row"
    from=$(stat -c %s "$STACK_DIR/host.log")
    run pamtester sudo root authenticate </dev/null
    pam_out=$OUT pam_rc=$RC
    stack_wait "the host's identify result for ${F[0]}" identify_logged
    OUT=$(host_log_since)
    for line in "kvt35_ops_identify 1" "${F[1]}" "${F[2]}"; do
      grep -qxF -- "[ INFO] $line" <<<"$OUT" || fail "pam with ${F[0]}: the host's log has no \"$line\""
    done
    OUT=$pam_out
    case ${F[3]},$pam_rc in
      refused,0) fail "pam with ${F[0]}: authenticated" ;;
      either,0) echo "pam with ${F[0]}: the driver matched root, PAM authenticated" ;;
      either,*) echo "pam with ${F[0]}: the driver matched root; PAM fell back to the password step (bioauth aborted)" ;;
    esac
  done
}

case_stop() {
  # At time scale 1 an enroll waits a second per call: the first enrollment's
  # press comes after three waits, time enough to stop it, and the next
  # enrollment gets it after what is left. The identify is stopped during the
  # driver's pauses before its first wait, which then ends it.
  stack_up
  stack_host_start "press thumb after 3 timeouts
press thumb
press thumb
press thumb after 1 timeouts" 1
  local steps=(
    "201 ; client enroll -d $DEV -n first ; 254 ; The operation was interrupted by the user"
    "4 ; call Identify $DEV -1 0 -1 ; 0 ; (-2, -1)"
  )
  local row cmd pid
  for row in "${steps[@]}"; do
    split_row "$row"
    read -ra cmd <<<"${F[1]}"
    stack_background run_to "$STACK_DIR/op.out" "${cmd[@]}"
    pid=$!
    stack_wait "${cmd[*]:1} running" dev_status_is "${F[0]}"
    call StopOps "$DEV" 3
    expect "StopOps during ${cmd[*]:1}" 0 "(0,)"
    collect "$pid" "$STACK_DIR/op.out"
    expect "stopped ${cmd[*]:1}" "${F[2]}" "${F[3]}"
    call GetNotifyMesg "$DEV"
    [[ $OUT == "('The operation was interrupted by the user',"* ]] ||
      fail "stopped ${cmd[*]:1}: the host's message is not the interruption"

    if [ "${cmd[1]}" = enroll ]; then
      client get-feature-list -d "$DEV"
      expect "features after the stopped enroll" 0
      enroll root thumb
    else
      call Identify "$DEV" -1 0 -1
      expect "identify after the stopped one" 0 "(0, 0)"
    fi
  done
}

case_failures() {
  stack_up
  stack_host_start "press thumb
error -5" "$SCALE"
  client enroll -d "$DEV" -n thumb
  expect_last "enroll with a sensor error" 254 "Enroll feature failed"
  grep -qxF "KT_GetImage(1, 1000) = -5" "$STACK_RECORD" || fail "enroll: the sensor error was never reached"
  client get-feature-list -d "$DEV"
  expect "features after the failed enroll" 0

  stack_host_stop
  stack_config false
  stack_host_start "" "$SCALE"
  client get-driver-list
  expect "driver list" 0 "| 1 | $DEV | kvt35 | Disable | USB |"
  client get-device-list
  expect "device list" 0
  ! grep -q kvt35 <<<"$OUT" || fail "device list: shows the disabled device"
  # client command ; exit status (the feature list reports its count, none)
  local refusals=("enroll -n thumb ; 252" "verify -i 0 ; 252" "search ; 252" "capture ; 252"
    "clean -i -1 ; 252" "get-feature-list ; 0")
  local row op
  for row in "${refusals[@]}"; do
    split_row "$row"
    read -ra op <<<"${F[0]}"
    client "${op[0]}" -d "$DEV" "${op[@]:1}"
    expect "${op[0]} on the disabled device" "${F[1]}" "No such device"
  done
  call Identify "$DEV" -1 0 -1
  expect "identify on the disabled device" 0 "(-4, -1)"
  # The first host's record showed the sensor error: this one's would show any call.
  OUT=$(cat "$STACK_RECORD" 2>/dev/null || true)
  [ -z "$OUT" ] || fail "the disabled device's host called the SDK"
}

# The number of KT_GetImage calls the current host's sensor has answered.
image_waits() {
  grep -c '^KT_GetImage' "$STACK_RECORD" 2>/dev/null || true
}

waits_beyond() { # N: more than N calls answered
  [ "$(image_waits)" -gt "$1" ]
}

case_no_feature() {
  # A verify whose capture gives no feature compares nothing: stopped or with a
  # sensor error, it is not reported as a finger that does not match. No press
  # is pending while the first host's verifies wait, so they are stopped in the
  # sensor's waits, which a StopOps then always reaches.
  stack_up
  stack_host_start "$(presses thumb)" "$SCALE"
  enroll root thumb
  # command line ; exit status ; a line it prints
  local stops=(
    "client verify -d $DEV -i 0 ; 254 ; Verify operation was interrupted by the user"
    "call Verify $DEV 0 0 ; 0 ; (-2,)"
  )
  local row cmd pid before
  for row in "${stops[@]}"; do
    split_row "$row"
    read -ra cmd <<<"${F[0]}"
    before=$(image_waits)
    stack_background run_to "$STACK_DIR/op.out" "${cmd[@]}"
    pid=$!
    stack_wait "${cmd[*]:1} waiting for a finger" waits_beyond "$before"
    call StopOps "$DEV" 3
    expect "StopOps during ${cmd[*]:1}" 0 "(0,)"
    collect "$pid" "$STACK_DIR/op.out"
    expect_last "stopped ${cmd[*]:1}" "${F[1]}" "${F[2]}"
  done

  stack_host_stop
  stack_host_start "error -5
error -5
press thumb" "$SCALE"
  local errors=(
    "client verify -d $DEV -i 0 ; 254 ; An error was encountered during verifying"
    "call Verify $DEV 0 0 ; 0 ; (-2,)"
    "client verify -d $DEV -i 0 ; 0 ; 比对成功"
  )
  for row in "${errors[@]}"; do
    split_row "$row"
    read -ra cmd <<<"${F[0]}"
    "${cmd[@]}"
    expect_last "${cmd[*]:1} after the sensor's error" "${F[1]}" "${F[2]}"
  done
  [ "$(grep -c '^KT_GetImage(1, 500) = -5$' "$STACK_RECORD")" = 2 ] ||
    fail "the verifies did not both meet the sensor's error"
}

case_clean() {
  stack_up
  stack_host_start "$(presses thumb; presses index)" "$SCALE"
  enroll_two
  client clean -d "$DEV" -u "$OTHER" -i -1
  expect_last "clean $OTHER" 0 "Clean feature successful"
  call GetFeatureList "$DEV" -1 0 -1
  expect "features of all users" 0 "(1, [<(0, 0, 'kvt35', 0, 'thumb')>])"
}

case_restart() {
  stack_up
  stack_host_start "$(presses thumb)" "$SCALE"
  enroll root thumb
  stack_host_stop
  stack_host_start "press thumb
press ring" "$SCALE"
  client verify -d "$DEV" -i 0
  expect_last "verify after the restart" 0 "比对成功"
  client verify -d "$DEV" -i 0
  expect_last "verify another finger after the restart" 255 "比对失败，指纹不匹配"
}

if [ $# != 1 ] || ! declare -F "case_$1" >/dev/null; then
  echo "usage: $0 CASE (one of: $(declare -F | sed -n 's/^declare -f case_//p' | tr '\n' ' '))" >&2
  exit 2
fi
stack_enter "$0" "$@"
"case_$1"
