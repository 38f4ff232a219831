#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-3.0-or-later
# End to end: a vendor library that changes the process it shares with the
# real host service (one of tests/sdkcheck's hostile libraries, in front of the
# simulator), and the driver putting back what it changed after each call:
# the host keeps its language, its log and its life, and its log says once
# per call what was put back.
#
#   sdk_process.sh CASE   locale | stdio | sigpipe | alarm; the driver comes
#                         from the build tree (scripts/lib/stack.sh), the
#                         hostile libraries from KVT35_HOSTILE_DIR (the build's
#                         tests/sdkcheck/hostile)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR/../.. source=scripts/lib/stack.sh
. "$here/../../scripts/lib/stack.sh"
# shellcheck source-path=SCRIPTDIR/../.. source=scripts/lib/languages.sh
. "$here/../../scripts/lib/languages.sh"

stack_skip_unless_root

DEV=100
export LC_ALL=C.UTF-8
unset LANGUAGE # (which gettext takes in C.UTF-8 too)

OUT=""
RC=0
run() { # as e2e.sh's: what the command printed, a message a line, in OUT; its status in RC
  OUT=$("$@" 2>&1) && RC=0 || RC=$?
  OUT=$(printf '%s\n' "$OUT" | sed 's/\x1b\[[0-9]*[AK]//g' | tr '\r' '\n' | tr -s ' ' | sed '/^ *$/d')
}

client() { run biometric-auth-client "$@"; }

fail() {
  printf 'FAIL: %s\n' "$1" >&2
  printf '%s\n' "$OUT" | sed 's/^/  | /' >&2
  exit 1
}

expect_last() { # WHAT STATUS LINE: the last command exited with STATUS and ended with LINE
  [ "$RC" = "$2" ] || fail "$1: exit status $RC, expected $2"
  [ "$(tail -n 1 <<<"$OUT")" = "$3" ] || fail "$1: does not end with \"$3\""
}

presses() { # FINGER: the three presses of one enrollment
  printf 'press %s\npress %s\npress %s\n' "$1" "$1" "$1"
}

# The host's SDK: the hostile library NAME, which forwards to the simulator.
hostile_sdk() {
  [ -n "${KVT35_HOSTILE_DIR:-}" ] || stack_die "KVT35_HOSTILE_DIR: the build's tests/sdkcheck/hostile"
  STACK_SIM_DIR=$(realpath -m "$KVT35_HOSTILE_DIR/$1")
  [ -f "$STACK_SIM_DIR/libkvtapi.so" ] || stack_die "no hostile library $1 in $KVT35_HOSTILE_DIR: build the project first"
}

# put_back_once LOG CALL NAMES: the log has the driver's line for what CALL
# changed once for every CALL the SDK answered, and no other such line.
put_back_once() {
  local log=$1 call=$2 names=$3 calls lines others
  calls=$(grep -c "^$call(" "$STACK_RECORD" || true)
  lines=$(grep -cxF "[ WARN] $call 更改了服务的进程状态，已恢复: $names" "$log" || true)
  others=$(grep -c '更改了服务的' "$log" || true)
  [ "$calls" -gt 0 ] || fail "the SDK was never asked $call"
  [ "$lines" = "$calls" ] || fail "$lines lines \"$call ... $names\" in the host's log for $calls calls of $call"
  [ "$others" = "$lines" ] || fail "the host's log names other things put back: $(grep '更改了服务的' "$log" | sort -u)"
  echo "$call: \"$names\" put back and logged once for each of its $calls calls"
}

host_pid_alive() { # WHAT: the first host still runs
  stack_host_alive || fail "$1: the host service ended"
}

# KT_Init sets the locale to C: the host in French keeps French, its own texts
# (GetOpsMesg, the framework's catalog) as well as the driver's.
case_locale() {
  stack_up
  languages_up fr_FR.UTF-8
  hostile_sdk setlocale_in_init
  in_locale fr_FR.UTF-8 stack_host_start "$(presses thumb; printf 'press thumb\npress ring\n')" 0.05
  client enroll -d "$DEV" -n thumb
  expect_last "enroll" 0 "Enregistrement de l'empreinte : pose 3/3 terminée..."
  client verify -d "$DEV" -i 0
  expect_last "verify" 0 "Empreinte reconnue"
  client verify -d "$DEV" -i 0
  expect_last "verify of another finger" 255 "Échec de la vérification, l'empreinte ne correspond pas"
  run stack_call GetOpsMesg "$DEV"
  [[ $OUT == "('Vérifier la fonctionnalité sans correspondance',"* ]] || fail "GetOpsMesg: not the framework's French"
  host_pid_alive "after the verifies"
  put_back_once "$STACK_DIR/host.log" KT_Init locale
}

fds_of() { # PID: where its descriptors 0, 1 and 2 lead
  local fd
  for fd in 0 1 2; do
    printf '%s=%s ' "$fd" "$(readlink "/proc/$1/fd/$fd" || echo closed)"
  done
}

# KT_Free closes descriptors 0, 1 and 2: the host's standard input, output and
# error lead where they did after each operation, and its log goes on.
case_stdio() {
  STACK_CLOCK_RATE=10
  stack_up
  hostile_sdk closes_stdio_in_free
  stack_host_start "$(presses thumb; printf 'press thumb\npress ring\n')" 1
  local fds ops=0 log="$STACK_DIR/host.log"
  fds=$(fds_of "$STACK_HOST_PID")
  [[ $fds == *"1=$log 2=$log "* ]] || fail "the host's log is not its standard output and error: $fds"
  for op in "enroll -n thumb ; 0" "verify -i 0 ; 0" "verify -i 0 ; 255"; do
    read -ra cmd <<<"${op% ; *}"
    client "${cmd[0]}" -d "$DEV" "${cmd[@]:1}"
    [ "$RC" = "${op#* ; }" ] || fail "${op% ; *}: exit status $RC"
    ops=$((ops + 1))
    stack_wait "the close after ${op% ; *}" closes_logged "$ops"
    [ "$(fds_of "$STACK_HOST_PID")" = "$fds" ] ||
      fail "${op% ; *}: the host's descriptors 0-2 are now $(fds_of "$STACK_HOST_PID"), were $fds"
  done
  # Each operation's lines came after the previous one's KT_Free: the log
  # went on, in the file it always was.
  [ "$(grep -cx '\[ INFO\] kvt35_ops_verify 1' "$log")" = 2 ] || fail "the verifies are not in the host's log"
  awk '/更改了服务的进程状态/ { put = 1 } put && /kvt35_ops_verify 1$/ { n++ } END { exit n != 2 }' "$log" ||
    fail "the host's log does not go on after the first KT_Free"
  put_back_once "$log" KT_Free "stdin stdout stderr"
}

closes_logged() { # N: the host's log has N closes of the device
  [ "$(grep -c 'kvt35_ops_close 1$' "$STACK_DIR/host.log" || true)" -ge "$1" ]
}

sigpipe_ignored() { # PID: SIGPIPE (13) is in the process's ignored set
  local mask
  mask=$(sed -n 's/^SigIgn:\t//p' "/proc/$1/status")
  (((16#$mask >> 12) & 1))
}

# KT_Init sets SIGPIPE back to its default. The host starts as systemd starts
# it, SIGPIPE ignored and its log a stream, here a pipe to a reader: SIGPIPE
# is still ignored after the operation, and when the reader has gone the host
# lives on and answers.
case_sigpipe() {
  STACK_CLOCK_RATE=10
  stack_up
  hostile_sdk sigpipe_default_in_init
  local log="$STACK_DIR/host.log" copy="$STACK_DIR/host.stream" reader
  mkfifo "$log"
  stack_background cat "$log" >"$copy"
  reader=$!
  trap '' PIPE
  stack_host_start "$(presses thumb; printf 'press thumb\npress thumb\n')" 1
  trap - PIPE
  local host=$STACK_HOST_PID
  sigpipe_ignored "$host" || fail "the host does not start with SIGPIPE ignored"
  client enroll -d "$DEV" -n thumb
  expect_last "enroll" 0 "已完成指纹注册第3/3次..."
  sigpipe_ignored "$host" || fail "SIGPIPE is no longer ignored after the enrollment"
  stack_wait "the close in the host's stream" grep -q 'kvt35_ops_close 1$' "$copy"
  # The reader goes: every line the host writes now meets a closed pipe.
  kill "$reader"
  wait "$reader" || true
  client verify -d "$DEV" -i 0
  expect_last "verify with the log's reader gone" 0 "比对成功"
  client verify -d "$DEV" -i 0
  expect_last "a second verify with the log's reader gone" 0 "比对成功"
  host_pid_alive "after the verifies with the log's reader gone"
  [ "$STACK_HOST_PID" = "$host" ] || fail "another host answered"
  sigpipe_ignored "$host" || fail "SIGPIPE is no longer ignored after the verifies"
  put_back_once_signals "$copy"
}

# The stream has the driver's line for the enrollment's KT_Init (the reader
# saw that one only).
put_back_once_signals() {
  local lines
  lines=$(grep -cxF "[ WARN] KT_Init 更改了服务的信号处理，已恢复: SIGPIPE" "$1" || true)
  [ "$lines" = 1 ] || fail "$lines lines \"KT_Init ... SIGPIPE\" in the host's stream for its one KT_Init"
  echo "KT_Init: SIGPIPE put back and logged; the host lived on without a reader of its log"
}

# KT_Init calls alarm(1) (the hostile library's HOSTILE_SECONDS): the host
# outlives it. No test clock decides: each operation lasts longer than the
# alarm by its own waits (the enrollment's 2 s pauses, the verify's prompt
# pauses and the sensor's four 500 ms waits), slept on the real clock, on
# which the alarm runs too; a slower machine only makes them longer.
case_alarm() {
  stack_up
  hostile_sdk alarm_in_init
  export HOSTILE_SECONDS=1
  stack_host_start "$(presses thumb; printf 'press thumb after 4 timeouts\npress ring\n')" 1
  local host=$STACK_HOST_PID
  client enroll -d "$DEV" -n thumb
  expect_last "enroll" 0 "已完成指纹注册第3/3次..."
  client verify -d "$DEV" -i 0
  expect_last "verify after four waits" 0 "比对成功"
  client verify -d "$DEV" -i 0
  expect_last "verify of another finger" 255 "比对失败，指纹不匹配"
  host_pid_alive "after its operations"
  [ "$STACK_HOST_PID" = "$host" ] || fail "another host answered"
  put_back_once "$STACK_DIR/host.log" KT_Init ITIMER_REAL
}

if [ $# != 1 ] || ! declare -F "case_$1" >/dev/null; then
  echo "usage: $0 CASE (one of: $(declare -F | sed -n 's/^declare -f case_//p' | tr '\n' ' '))" >&2
  exit 2
fi
stack_enter "$0" "$@"
"case_$1"
