#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-3.0-or-later
# End to end through the framework's desktop manager: biometric-manager runs
# on a virtual X server against the real host service with our driver and the
# simulated sensor (tests/desktop/lib.sh on scripts/lib/stack.sh), is driven
# with clicks and keys, and each case checks what its window shows (through
# its accessibility tree) against what the host answers and stores.
#
#   desktop.sh CASE [SHOTS]  CASE is one of the case_* functions below; the
#                            screenshots of its decisive moments go to SHOTS
#   desktop.sh story SHOTS   every case's steps one after the other in one
#                            window (the demo's --desktop)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR/../.. source=scripts/lib/stack.sh
. "$here/../../scripts/lib/stack.sh"
# shellcheck source-path=SCRIPTDIR/../.. source=scripts/lib/languages.sh
. "$here/../../scripts/lib/languages.sh"
# shellcheck source=tests/desktop/lib.sh
. "$here/lib.sh"

stack_skip_unless_root

DEV=100      # the host's id for the first driver of its configuration
SCALE=0.05   # the sensor's waits; the driver's own pauses are slept in full
MAIN=BiometricManager  # the manager's main window
PROGRESS="Current Progress" # its dialog of a running operation
# The features a case needs are enrolled by the client on a host of their own
# whose clock runs this many times faster (STACK_CLOCK_RATE of
# scripts/lib/stack.sh): nothing there is timed but the client's answers.
CLIENT_CLOCK=10
# The host the window works with keeps real time (WINDOW_CLOCK 1): the
# window's texts follow the driver's pauses, and a step such as closing an
# enrollment in its pause must come within one.
WINDOW_CLOCK=1
# The stopped verify's press comes after this many of the sensor's waits of
# 500 ms, each lasting that long on the host's clock whatever SCALE is (the
# driver sleeps out what a wait that returns early leaves). The cancel case's
# host runs CANCEL_CLOCK times faster: 10 s of real time for the window's
# stop to arrive, and the next verify takes the press after what is left.
CANCEL_WAITS=60
CANCEL_CLOCK=3
SHOWN_MATCH='text Verify successfully\n\nthe window will be closed after two second'
SHOWN_NO_MATCH='text Not Match'
# The host's locale, which decides the language of the driver's texts, and
# those texts as the window shows them; the manager's own are English.
# (LANGUAGE goes: gettext takes it in C.UTF-8 too.)
HOST_LOCALE=C.UTF-8
unset LANGUAGE
SHOWN_PROMPT='text 正在进行指纹识别,请按压手指...\n'
TEXT_MATCH=比对成功
TEXT_NO_MATCH=比对失败，指纹不匹配

# ---- what the host answers

fail() {
  printf 'FAIL: %s\n' "$1" >&2
  [ -n "${DESKTOP_FROM:-}" ] || exit 1
  desktop_since_mark
  printf 'the window showed since the last step:\n%s\n' "$DESKTOP_SHOWN" | sed 's/^/  | /' >&2
  "${DESKTOP_UI[@]}" dump 2>/dev/null | sed 's/^/  # /' >&2 || true
  desktop_shot failure || true
  exit 1
}

# A wait of the stack that runs out fails the case, with what the window showed.
stack_die() {
  fail "$*"
}

# The names of root's features in the host's database, sorted, one per line.
stored_names() {
  local list
  list=$(stack_call GetFeatureList "$DEV" 0 0 -1) || fail "the host gives no feature list"
  grep -o "'kvt35', [0-9]*, '[^']*'" <<<"$list" | sed "s/^'kvt35', [0-9]*, '//; s/'\$//" | sort || true
}

# The window's feature list names the same features as the database, these,
# and its index column counts its rows from 1.
list_agrees() { # NAME...
  local want stored shown
  want=$(printf '%s\n' "$@" | sed '/^$/d' | sort)
  stored=$(stored_names)
  desktop_rows tree
  shown=$(cut -sf2 <<<"$DESKTOP_ROWS" | sort)
  [ "$stored" = "$want" ] || fail "the database holds \"$stored\", expected \"$want\""
  [ "$shown" = "$stored" ] || fail "the window lists \"$shown\", the database \"$stored\""
  [ "$(cut -sf1 <<<"$DESKTOP_ROWS")" = "$(seq "$(grep -c . <<<"$shown")")" ] ||
    fail "the list's index column does not count its rows: $DESKTOP_ROWS"
}

list_has() { # NAME
  desktop_rows tree
  cut -sf2 <<<"$DESKTOP_ROWS" | grep -qxF -- "$1"
}

# The result of the device's last operation (fifth value of UpdateStatus).
ops_result_is() {
  local out
  out=$(stack_call UpdateStatus "$DEV") || return 1
  [ "$(tr -d '(),' <<<"$out" | cut -d' ' -f5)" = "$1" ]
}

# The number of KT_GetImage calls the sensor has answered.
image_waits() {
  grep -c '^KT_GetImage' "$STACK_RECORD" 2>/dev/null || true
}

waits_beyond() { # N
  [ "$(image_waits)" -gt "$1" ]
}

sim_finger() { # NAME: the simulator's finger for a feature name
  echo "${1// /-}"
}

# ---- the steps, each with the presses it takes from the sensor

presses_enroll() { # NAME: three presses, the second after two timeouts
  local f
  f=$(sim_finger "$1")
  printf 'press %s\npress %s after 2 timeouts\npress %s\n' "$f" "$f" "$f"
}

# A feature enrolled by the client, before the manager starts.
enroll_by_client() { # NAME
  biometric-auth-client enroll -d "$DEV" -n "$1" >/dev/null || fail "the client could not enroll $1"
}

dashboard_lists() { # NAME STATUS: a row of the dashboard's device table
  desktop_rows table
  grep -q "^$1"$'\t'"$2"$'\t' <<<"$DESKTOP_ROWS"
}

step_device() {
  stack_wait "kvt35 connected on the dashboard" dashboard_lists kvt35 Connected
  desktop_click "push button" FingerPrint
  stack_wait "kvt35 in the FingerPrint tab" desktop_find "list item" kvt35
  # caption ; what the host reports
  local fields=(
    "Device Short Name: ; kvt35"
    "Device Full Name: ; TAVREN kvt35"
    "Bus Type: ; USB"
    "Device Status: ; Connected"
    "Driver Status: ; Opened"
  )
  local row
  for row in "${fields[@]}"; do
    desktop_field "${row%% ; *}"
    [ "$DESKTOP_VALUE" = "${row#* ; }" ] ||
      fail "${row%% ; *} shows \"$DESKTOP_VALUE\", expected \"${row#* ; }\""
  done
  desktop_shot device
}

# How many of the enrollment's waits of the sensor ended with CODE so far
# (0: an image, -107: a timeout).
enroll_waits() { # CODE
  grep -cxF "KT_GetImage(1, 1000) = $1" "$STACK_RECORD" || true
}

step_enroll() { # NAME: through the Enroll button, the name typed into its dialog
  local before images timeouts n
  mapfile -t before < <(stored_names)
  images=$(enroll_waits 0)
  timeouts=$(enroll_waits -107)
  desktop_mark
  desktop_click "push button" Enroll
  desktop_click text "" "New Feature"
  desktop_type "$1"
  desktop_click "push button" OK "New Feature"
  desktop_wait_shown "text Enroll successfully\n\nthe window will be closed after two second"
  desktop_shot "enroll-$(sim_finger "$1")"
  [ "$(enroll_waits 0)" = $((images + 3)) ] || fail "enroll: not three images taken"
  [ "$(enroll_waits -107)" = $((timeouts + 2)) ] || fail "enroll: the sensor did not time out twice"
  # The last press's progress is announced just before the enrollment ends,
  # too late for the window.
  for n in 1 2; do
    desktop_showed "text 已完成指纹注册第$n/3次..." || fail "enroll: no progress $n/3 shown"
  done
  desktop_wait_shown "hidden $PROGRESS"
  stack_wait "$1 in the list" list_has "$1"
  list_agrees "${before[@]}" "$1"
}

presses_verify() {
  printf 'press right-thumb\npress right-thumb\n'
}

# verify NAME TEXT SHOWN RESULT [SHOT]: verifies the selected feature; the
# window shows the driver's TEXT (the moment of the screenshot SHOT), then
# SHOWN, and the host's result is RESULT.
verify() {
  desktop_click "table cell" "$1" "$MAIN"
  desktop_mark
  desktop_click "push button" Verify
  desktop_wait_shown "text $2"
  [ -z "${5:-}" ] || desktop_shot "$5"
  desktop_wait_shown "$3"
  stack_wait "the verify's end" ops_result_is "$4"
  desktop_showed "$SHOWN_PROMPT" || fail "verify $1: no press prompt shown"
}

# The dialog of a match closes itself; the others are closed by their button.
close_progress() {
  desktop_showed "$SHOWN_MATCH" || desktop_click "push button" "" "$PROGRESS"
  desktop_wait_shown "hidden $PROGRESS"
}

step_verify() {
  # selected feature ; the driver's text ; what the window shows at the end ;
  # the host's result ; screenshot
  local checks=(
    "right thumb ; $TEXT_MATCH ; $SHOWN_MATCH ; 300 ; verify-match"
    "left index ; $TEXT_NO_MATCH ; $SHOWN_NO_MATCH ; 301 ; verify-no-match"
  )
  local row f
  for row in "${checks[@]}"; do
    mapfile -t f <<<"${row// ; /$'\n'}"
    verify "${f[@]}"
    close_progress
  done
}

presses_cancel() {
  printf 'press right-thumb after %s timeouts\n' "$CANCEL_WAITS"
}

step_cancel() {
  local before
  desktop_click "table cell" "right thumb" "$MAIN"
  desktop_mark
  before=$(image_waits)
  desktop_click "push button" Verify
  desktop_wait_shown "$SHOWN_PROMPT"
  stack_wait "the verify waiting for a finger" waits_beyond "$before"
  desktop_shot verify-waiting
  desktop_click "push button" "" "$PROGRESS"
  stack_wait "the stopped verify's end" ops_result_is 303
  # How much of its margin the window's stop took, for a slow machine's log.
  echo "cancel: the verify ended stopped after $(($(image_waits) - before)) of the sensor's $CANCEL_WAITS waits"
  desktop_shot verify-cancelled
  desktop_wait_shown "hidden $PROGRESS"
  ! desktop_showed "$SHOWN_NO_MATCH" || fail "the cancelled verify shows a non-match"
  stack_call GetOpsMesg "$DEV" | grep -qF "('Verify operation was interrupted by the user'," ||
    fail "the host's result message is not the interruption"

  verify "right thumb" "$TEXT_MATCH" "$SHOWN_MATCH" 300 verify-after-cancel
  close_progress
}

# The enrollment whose dialog is closed in the pause after its first press
# takes that press; the next one takes three of its own.
presses_reenroll() {
  printf 'press first-try\n'
  presses_enroll "right thumb"
}

# The dialog of an enrollment closed during the pause after its first press,
# and Enroll clicked again at once: the new enrollment starts, is not refused
# as busy, and is the only one stored.
step_reenroll() {
  local images
  images=$(enroll_waits 0)
  desktop_mark
  desktop_click "push button" Enroll
  desktop_click text "" "New Feature"
  desktop_type "first try"
  desktop_click "push button" OK "New Feature"
  desktop_wait_shown "text 已完成指纹注册第1/3次..."
  desktop_shot enroll-paused
  desktop_click "push button" "" "$PROGRESS"
  desktop_wait_shown "hidden $PROGRESS"
  [ "$(enroll_waits 0)" = $((images + 1)) ] || fail "the closed enrollment did not end in its first pause"
  step_enroll "right thumb"
  list_agrees "right thumb"
}

presses_manage() {
  printf 'press left-index\n'
}

step_manage() {
  desktop_mark
  desktop_click "push button" Search
  desktop_wait_shown "text Search Result"
  stack_wait "the search's end" desktop_find "table cell" "left index" "$PROGRESS"
  desktop_rows tree "$PROGRESS"
  [ "$DESKTOP_ROWS" = "1	left index" ] || fail "search found \"$DESKTOP_ROWS\", not the pressed left index"
  desktop_shot search
  desktop_click "push button" "" "$PROGRESS"
  desktop_wait_shown "hidden $PROGRESS"

  # button ; its confirmation ; what the result shows ; its window ; what is left
  local steps=(
    "Delete ; Confirm Delete ; text left index: Delete successfully ; Delete ; right thumb"
    "Clean ; Confirm Clean ; text Clean successfully ; Clean Result ; "
  )
  local row f
  for row in "${steps[@]}"; do
    mapfile -t f <<<"${row// ; /$'\n'}"
    [ "${f[0]}" = Clean ] || desktop_click "table cell" "left index" "$MAIN"
    desktop_mark
    desktop_click "push button" "${f[0]}"
    desktop_click "push button" OK "${f[1]}"
    desktop_wait_shown "${f[2]}"
    desktop_shot "$(tr '[:upper:]' '[:lower:]' <<<"${f[0]}")"
    desktop_click "push button" OK "${f[3]}"
    desktop_wait_shown "hidden ${f[3]}"
    list_agrees "${f[4]}"
  done
}

# ---- the cases: a stack each, the features they need enrolled by the client

# start SCENARIO FEATURE...: the stack, the features enrolled by the client
# on a fast host (CLIENT_CLOCK), the host for the window (WINDOW_CLOCK) with
# the sensor scripted by SCENARIO, the manager on its FingerPrint tab.
start() {
  local presses=$1 scenario="" name
  shift
  stack_up
  if [ "$HOST_LOCALE" = C.UTF-8 ]; then languages_up; else languages_up "$HOST_LOCALE"; fi
  if [ $# != 0 ]; then
    for name in "$@"; do
      scenario+="$(presses_enroll "$name")"$'\n'
    done
    # On its own clock the simulator's waits are whole (time scale 1).
    STACK_CLOCK_RATE=$CLIENT_CLOCK in_locale "$HOST_LOCALE" stack_host_start "$scenario" 1
    for name in "$@"; do
      enroll_by_client "$name"
    done
    stack_host_stop
  fi
  STACK_CLOCK_RATE=$WINDOW_CLOCK in_locale "$HOST_LOCALE" stack_host_start "$presses" "$SCALE"
  desktop_up
  [ $# = 0 ] || desktop_click "push button" FingerPrint
}

case_device() {
  start ""
  step_device
}

case_enroll() {
  start "$(presses_enroll "right thumb")"
  desktop_click "push button" FingerPrint
  step_enroll "right thumb"
  desktop_shot fingers
}

case_verify() {
  start "$(presses_verify)" "right thumb" "left index"
  step_verify
}

# The verify dialog with the host in an English locale: the driver's texts in
# English beside the manager's (which the manager shows in English in any
# locale but Chinese).
case_verify_english() {
  HOST_LOCALE=en_US.UTF-8
  SHOWN_PROMPT='text Recognizing the fingerprint, please press your finger...\n'
  TEXT_MATCH="Fingerprint matched"
  TEXT_NO_MATCH="Verification failed, the fingerprint does not match"
  start "$(presses_verify)" "right thumb" "left index"
  step_verify
}

case_cancel() {
  WINDOW_CLOCK=$CANCEL_CLOCK
  start "$(presses_cancel)" "right thumb" "left index"
  step_cancel
}

case_reenroll() {
  start "$(presses_reenroll)"
  desktop_click "push button" FingerPrint
  step_reenroll
}

case_manage() {
  start "$(presses_manage)" "right thumb" "left index"
  step_manage
}

say() {
  printf '\n== %s\n' "$*"
}

# Every step in one window, each told in a line: the device, two enrollments
# through the window, the verifies, the cancelled verify, search, delete and
# clean.
case_story() {
  # Its one host keeps real time throughout (its enrollments go through the
  # window): ten waits, five seconds, for the stop of its cancelled verify.
  local CANCEL_WAITS=10
  say "Starting the host service with kvt35 on the simulated sensor, and the desktop manager"
  start "$(presses_enroll "right thumb"; presses_enroll "left index"; presses_verify
    presses_cancel; presses_manage)"
  say "The dashboard and the FingerPrint tab show kvt35: TAVREN kvt35, USB, connected, opened"
  step_device
  say "Enroll \"right thumb\" and \"left index\": a name typed, three presses each, one after two timeouts"
  step_enroll "right thumb"
  step_enroll "left index"
  desktop_shot fingers
  say "Verify \"right thumb\" with the right thumb (a match), then \"left index\" with it (no match)"
  step_verify
  say "A verify closed from its window while it waits for a finger is stopped; the next one matches"
  step_cancel
  say "Search with the left index finger, delete \"left index\", clean all: the list follows the database"
  step_manage
  say "Stopping the manager, its X server and buses, the host service, polkitd and the system bus"
}

if [ $# -lt 1 ] || [ $# -gt 2 ] || ! declare -F "case_$1" >/dev/null; then
  echo "usage: $0 CASE [SHOTS] (CASE one of: $(declare -F | sed -n 's/^declare -f case_//p' | tr '\n' ' '))" >&2
  exit 2
fi
[ -z "${2:-}" ] || DESKTOP_SHOTS=$(realpath -m "$2")
desktop_enter "$0" "$@"
"case_$1"
