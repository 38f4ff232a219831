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
# shellcheck source-path=SCRIPTDIR/../.. source=scripts/lib/languages.sh
. "$here/../../scripts/lib/languages.sh"

stack_skip_unless_root

DEV=100        # the host's id for the first driver of its configuration
OTHER=daemon   # a second user that every Debian system has (uid 1)
SCALE=0.05     # the sensor's waits; the driver's own pauses are slept in full
# The host's and the clients' texts untranslated (but in case_languages):
# gettext takes LANGUAGE in C.UTF-8 too, only C and POSIX ignore it.
export LC_ALL=C.UTF-8
unset LANGUAGE

# For a case whose steps wait for nothing but the clients' answers: the host's
# clock runs ten times faster (STACK_CLOCK_RATE of scripts/lib/stack.sh), and
# the sensor's waits on it are whole (time scale 1), so that the driver's
# pauses and long scenarios take a tenth of their time. The stop, no_feature
# and pam cases keep real time: their steps come inside the driver's pauses
# and waits, or count on StopOps's wait, which are spans of the host's clock.
fast_clock() {
  STACK_CLOCK_RATE=10
  SCALE=1
}

# ---- what the clients report

# Runs the command line and keeps in OUT what it printed, one message per line
# (the client redraws its message line with carriage returns and ANSI codes,
# and pads its tables; bioauth colours its lines and ends each with a reset,
# so that the line after it, pamtester's too, starts with one), and in RC its
# exit status.
run() {
  OUT=$("$@" 2>&1) && RC=0 || RC=$?
  OUT=$(printf '%s\n' "$OUT" | sed 's/\x1b\[[0-9;]*[AKm]//g' | tr '\r' '\n' | tr -s ' ' | sed '/^ *$/d')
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
  printf '%s\n' "${OUT-}" | sed 's/^/  | /' >&2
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
  fast_clock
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
  fast_clock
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
# has returned, before or just after its answer reaches the client. That is the host's fault only if the driver's log shows the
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
  # finger pressed ; command line ; exit status ; a line it prints. The press
  # after 60 waits of 500 ms comes after 30 s of the host's clock, more than
  # gdbus's call timeout (25 s), which counts real time: answered all the same.
  local checks=(
    "thumb ; client verify -d $DEV -i 0 ; 0 ; 比对成功"
    "ring ; client verify -d $DEV -i 0 ; 255 ; 比对失败，指纹不匹配"
    "index ; client verify -d $DEV -u $OTHER -i 0 ; 0 ; 比对成功"
    "index ; call Identify $DEV -1 0 -1 ; 0 ; (0, 1)"
    "thumb ; call Identify $DEV -1 0 -1 ; 0 ; (0, 0)"
    "thumb after 60 timeouts ; call Identify $DEV -1 0 -1 ; 0 ; (0, 0)"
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

  fast_clock
  stack_up
  stack_host_start "$(presses thumb; presses index; rows_from 0)" "$SCALE"
  enroll_two
  for ((i = 0; i < ${#checks[@]}; i++)); do
    split_row "${checks[i]}"
    read -ra cmd <<<"${F[1]}"
    what="${cmd[*]:1} with ${F[0]}"
    from=$(stat -c %s "$STACK_DIR/host.log")
    "${cmd[@]}"
    # The crash comes as the host answers, or some time after the answer: after
    # a search this host is ended either way and a new one started, so that
    # no row depends on when it would die.
    if [ "${cmd[1]}" = search ]; then
      if stack_host_alive; then
        expect "$what" "${F[2]}" "${F[3]}"
        stack_host_stop
      else
        search_killed_host "$what" "$from"
      fi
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

# in_order WHAT LINE...: OUT holds the lines in this order (others between).
in_order() {
  local what=$1
  shift
  printf '%s\n' "$@" | awk 'NR == FNR { want[NR] = $0; n = NR; next }
    i < n && $0 == want[i + 1] { i++ } END { exit i < n }' - <(printf '%s\n' "$OUT") ||
    fail "$what: not in this order: $(printf '"%s" ' "$@")"
}

# Logging in at a terminal: pamtester runs a service through the framework's
# PAM module on a pseudo-terminal (terminal.py), as sudo or a console login
# runs it; the module has bioauth identify the user through the host, and
# bioauth reads the user's keys from the terminal. The private /etc/pam.d has
# the module as pam-auth-update writes it for libpam-biometric, then a
# message standing for the password step and a refusal (no one types a
# password here), so that every way out of the biometric step shows.
case_pam() {
  # bioauth's configuration: the machine's own (read before the private
  # /etc/biometric-auth hid it), the module enabled for the driver.
  [ -n "${E2E_BIOAUTH_CONF:-}" ] || fail "no /etc/biometric-auth/ukui-biometric.conf (libpam-biometric)"
  local max_failed
  max_failed=$(sed -n 's/^MaxFailedTimes=\([0-9][0-9]*\)$/\1/p' <<<"$E2E_BIOAUTH_CONF")
  [ -n "$max_failed" ] || fail "ukui-biometric.conf sets no MaxFailedTimes"

  # service ; fingers pressed ; a key typed, WHEN=KEYS (terminal.py) ; how it
  # ends ("-": none). "wrong" is MaxFailedTimes + 1 presses of fingers not
  # root's, each answered with "Try it again" but the last, answered with
  # "Cancel". "no terminal" and "aborted": standard input not a terminal,
  # for pamtester and for bioauth itself. The cancelled logins come last,
  # when no press is left: their identify waits on the sensor.
  local runs=(
    "sudo ; thumb ; - ; authenticated"
    "sudo ; wrong ; - ; refused"
    "login ; thumb ; - ; authenticated"
    "su ; thumb ; - ; authenticated"
    "sudo ; thumb ; - ; no terminal"
    "sudo ; thumb ; - ; aborted"
    "sudo ; - ; sdk:KT_GetImage(1, 500) = -107=q ; cancelled"
    "sudo ; - ; sdk:KT_GetImage(1, 500) = -107=\x1b ; cancelled"
    "login ; - ; sdk:KT_GetImage(1, 500) = -107=q ; cancelled"
  )
  local wrong=() i
  for ((i = 0; i <= max_failed; i++)); do
    wrong+=("$([ $((i % 2)) = 0 ] && echo index || echo ring)")
  done
  local row scenario
  scenario="$(presses thumb; presses index)"
  for row in "${runs[@]}"; do
    split_row "$row"
    case ${F[1]} in
      -) ;;
      wrong) scenario+=$(printf '\npress %s' "${wrong[@]}") ;;
      *) scenario+=$'\npress '"${F[1]}" ;;
    esac
  done

  stack_up
  stack_host_start "$scenario" "$SCALE"
  enroll_two
  sed -e 's/^EnableAuth=.*/EnableAuth=true/' -e 's/^DefaultDevice=.*/DefaultDevice=kvt35/' \
    <<<"$E2E_BIOAUTH_CONF" >/etc/biometric-auth/ukui-biometric.conf
  mount -t tmpfs none /etc/pam.d
  local service
  for service in sudo login su; do
    cat >"/etc/pam.d/$service" <<'PAM'
auth [success=2 default=ignore] pam_biometric.so
auth optional pam_echo.so the password step
auth requisite pam_deny.so
auth required pam_permit.so
PAM
  done

  local from keys key events what n
  host_log_since() { tail -c +"$((from + 1))" "$STACK_DIR/host.log"; }
  # N identifies over (the host closes the device after each) before the next
  # login starts: a cancelled one ends after bioauth has.
  identify_closed() {
    host_log_since | awk -v n="$1" '/kvt35_ops_identify 1$/ { on = 1 }
      on && /kvt35_ops_close 1$/ { closed++; on = 0 } END { exit closed < n }'
  }
  for row in "${runs[@]}"; do
    split_row "$row"
    service=${F[0]}
    what="$service, ${F[3]}"
    keys=()
    key=""
    if [ "${F[2]}" != - ]; then
      key=${F[2]##*=}
      keys+=(--key "${F[2]%=*}" "$key")
    fi
    n=1
    if [ "${F[1]}" = wrong ]; then
      n=${#wrong[@]}
      for ((i = 1; i < n; i++)); do keys+=(--key "term:Choose the option" '1\r'); done
      keys+=(--key "term:Choose the option" '2\r')
    fi
    from=$(stat -c %s "$STACK_DIR/host.log")
    if [ "${F[3]}" = "no terminal" ]; then
      run pamtester -v "$service" root authenticate </dev/null
    elif [ "${F[3]}" = aborted ]; then
      run bioauth --service "$service" --user root </dev/null
    else
      events=$("$here/terminal.py" --record "$STACK_RECORD" "${keys[@]}" --bound 60 -- \
        pamtester -v "$service" root authenticate)
      OUT=$(sed -n 's/^[0-9.]* term //p' <<<"$events")
      RC=$(sed -n 's/^[0-9.]* exit //p' <<<"$events")
    fi
    stack_wait "$what: the identify's end" identify_closed "$n"
    case ${F[3]} in
      authenticated)
        expect "$what" 0 "=== BIOMETRIC AUTHENTICATION ===" "Press Q or Esc to cancel" \
          "匹配用户成功，用户ID: 0" "=== AUTHENTICATION SUCCESS ===" "pamtester: successfully authenticated"
        ! grep -qxF "the password step" <<<"$OUT" || fail "$what: PAM went on to the password step"
        login_latency "$service" "$events"
        OUT=$(host_log_since)
        in_order "$what: the host's log" "[ INFO] kvt35_ops_identify 1" "[ INFO] 匹配用户成功，用户ID: 0" \
          "[ INFO] Identify Result: UID = 0"
        ;;
      refused)
        expect "$what" 1 "=== BIOMETRIC AUTHENTICATION END ===" "the password step" "pamtester: Authentication failure"
        [ "$(grep -cxF "=== AUTHENTICATION FAILED ===" <<<"$OUT")" = "$n" ] ||
          fail "$what: not $n failures for $n presses"
        [ "$(grep -cxF "匹配用户失败" <<<"$OUT")" = "$n" ] || fail "$what: not $n times the driver's no-match"
        OUT=$(host_log_since)
        [ "$(grep -cxF "[ INFO] Identify Result: No Match" <<<"$OUT")" = "$n" ] ||
          fail "$what: the host's log has not $n identifies without a match"
        ! grep -qF "Identify Result: UID" <<<"$OUT" || fail "$what: the host's log has a match"
        echo "$what: $n wrong presses refused (MaxFailedTimes=$max_failed), bioauth offering another try after each"
        ;;
      cancelled)
        expect "$what" 1 "=== AUTHENTICATION CANCELED ===" "the password step" "pamtester: Authentication failure"
        OUT=$(sed 's/^[0-9.]* //' <<<"$events")
        in_order "$what: the key during the sensor's wait, then the password step" \
          "sdk KT_GetImage(1, 500) = -107" "key $key" "term === AUTHENTICATION CANCELED ===" "term the password step"
        OUT=$(host_log_since)
        in_order "$what: the host's log" "[ INFO] kvt35_ops_identify 1" \
          "[ INFO] Device kvt35[100] received interrupt request" "[ INFO] 获取指纹图像被用户终止结束" \
          "[ERROR] The operation was interrupted by the user" "[ INFO] kvt35_ops_close 1"
        ;;
      "no terminal" | aborted)
        # bioauth's key watcher aborts it after the match, or bioauth ends
        # first and succeeds: a race of its own threads (1 of 5 runs succeeded
        # on a busy machine). Alone, on two busy cores, it once also printed
        # its success and exited 1. Each is bioauth's; the driver's part is
        # the same.
        if [ "$RC" = 0 ]; then
          [ "${F[3]}" = aborted ] || expect "$what" 0 "pamtester: successfully authenticated"
          echo "$what: bioauth ended before its key watcher aborted it, and succeeded"
        elif [ "${F[3]}" = aborted ] && [ "$RC" = 1 ]; then
          grep -qF "=== AUTHENTICATION SUCCESS ===" <<<"$OUT" || fail "$what: exit status 1 without its success"
          echo "$what: bioauth printed its success and exited 1"
        elif [ "${F[3]}" = aborted ]; then
          expect "$what" 134 "terminate called without an active exception"
        else
          expect "$what" 1 "the password step" "pamtester: Authentication failure"
        fi
        OUT=$(host_log_since)
        in_order "$what: the host's log" "[ INFO] kvt35_ops_identify 1" "[ INFO] 匹配用户成功，用户ID: 0" \
          "[ INFO] Identify Result: UID = 0"
        ;;
    esac
  done
}

# login_latency SERVICE EVENTS: from the press (the sensor's read that gave
# the image) to PAM's answer, in its parts, and from bioauth's prompt on the
# terminal ("Press Q or Esc to cancel") to the first read and to PAM's answer,
# from terminal.py's moments. (The driver's own prompt is not always shown:
# with no prompt pauses its text may be replaced before bioauth asks for it.)
login_latency() {
  local line
  line=$(awk -v service="$1" -v q="'" '
    /term Press Q or Esc to cancel$/ && !prompt { prompt = $1 }
    $2 == "sdk" && $3 ~ /^KT_GetImage\(/ && !first { first = $1 }
    $2 == "sdk" && /KT_GetImage\(.*\) = 0$/ { press = $1 }
    press && $2 == "sdk" && $3 ~ /^KT_Extract\(/ && !extract { extract = $1 }
    press && $2 == "sdk" && $3 ~ /^KT_Verify\(/ { verify = $1 }
    press && $2 == "sdk" && $3 ~ /^KT_CloseDevice\(/ && !closed { closed = $1 }
    /term === AUTHENTICATION SUCCESS ===$/ { success = $1 }
    $2 == "exit" { answer = $1 }
    END {
      if (!prompt || !press || !extract || !verify || !closed || !success || !answer) exit 1
      printf "%s: login latency: to the first read of the sensor %.0f ms; press to PAM%ss answer %.0f ms: capture %.0f, search %.0f, to the close of the device %.0f, to bioauth%ss success line %.0f, to PAM%ss answer %.0f; bioauth%ss prompt to the first read %.0f ms, to PAM%ss answer %.0f ms\n",
        service, first * 1000, q, (answer - press) * 1000, (extract - press) * 1000, (verify - extract) * 1000,
        (closed - verify) * 1000, q, (success - closed) * 1000, q, (answer - success) * 1000,
        q, (first - prompt) * 1000, q, (answer - prompt) * 1000
    }' <<<"$2") || fail "$1: no prompt, press, capture, search or answer in the terminal's moments"
  echo "$line"
}

# Where the operation of a stop row is when StopOps comes.
in_enroll() { dev_status_is 201; }   # its waits for a finger (1 s each at time scale 1)
in_identify() { dev_status_is 4; }   # the identify's pauses before its first wait
in_pause() {                         # the 2 s pause after an enrollment's press
  [ "$(grep -c '^KT_RawToBMP' "$STACK_RECORD" 2>/dev/null || true)" -gt "$BMPS" ]
}

case_stop() {
  # At time scale 1 an enroll waits a second per call. The presses: the first
  # comes after three waits, time enough to stop the first enrollment; the
  # paused enrollment gets it after what is left and is stopped in the pause
  # after it; the next one comes after three waits again; the last
  # enrollment gets it and the two after it, and the last identify its own.
  stack_up
  stack_host_start "press thumb after 3 timeouts
press thumb after 3 timeouts
press thumb
press thumb
press thumb after 1 timeouts" 1

  call StopOps "$DEV" 3
  expect "StopOps with nothing running" 0 "(0,)"
  # where ; command line ; StopOps's wait (s) ; its answer ; the sensor's
  # waits that may end after it ; the operation's exit status ; its last line.
  # A stop in a pause ends it without another wait; a stop with no time to
  # wait is answered as not (yet) done, and still ends the operation.
  local steps=(
    "in_enroll ; client enroll -d $DEV -n first ; 3 ; (0,) ; 1 ; 254 ; The operation was interrupted by the user"
    "in_identify ; call Identify $DEV -1 0 -1 ; 3 ; (0,) ; 0 ; 0 ; (-2, -1)"
    "in_pause ; client enroll -d $DEV -n paused ; 3 ; (0,) ; 0 ; 254 ; The operation was interrupted by the user"
    "in_enroll ; client enroll -d $DEV -n hurried ; 0 ; (-2,) ; 1 ; 254 ; The operation was interrupted by the user"
  )
  local row cmd pid waits
  for row in "${steps[@]}"; do
    split_row "$row"
    read -ra cmd <<<"${F[1]}"
    BMPS=$(grep -c '^KT_RawToBMP' "$STACK_RECORD" 2>/dev/null || true)
    stack_background run_to "$STACK_DIR/op.out" "${cmd[@]}"
    pid=$!
    stack_wait "${cmd[*]:1} ${F[0]#in_}" "${F[0]}"
    waits=$(image_waits)
    call StopOps "$DEV" "${F[2]}"
    expect "StopOps ${F[2]} during ${cmd[*]:1}" 0 "${F[3]}"
    collect "$pid" "$STACK_DIR/op.out"
    expect_last "stopped ${cmd[*]:1}" "${F[5]}" "${F[6]}"
    [ "$(image_waits)" -le $((waits + F[4])) ] ||
      fail "stopped ${cmd[*]:1}: the sensor waited $(($(image_waits) - waits)) times after the stop"
    call GetNotifyMesg "$DEV"
    [[ $OUT == "('The operation was interrupted by the user',"* ]] ||
      fail "stopped ${cmd[*]:1}: the host's message is not the interruption"
  done

  client get-feature-list -d "$DEV"
  expect "features after the stopped enrollments" 0
  enroll root thumb
  call Identify "$DEV" -1 0 -1
  expect "identify after the stopped ones" 0 "(0, 0)"
}

case_failures() {
  fast_clock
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

  # A CapturePause the driver refuses, in the group the host hands it: said
  # once in the host's log, and the device works with the full pauses.
  stack_host_stop
  STACK_GROUP_LINES="CapturePause=soon" stack_config true
  stack_host_start "press thumb" "$SCALE"
  client capture -d "$DEV"
  expect "capture with CapturePause=soon" 0
  [ "$(grep -cxF "[ERROR] kvt35: CapturePause=\"soon\" is not a whole number of milliseconds from 0 to 1000; the capture's prompt pauses stay 1000 ms" \
    "$STACK_DIR/host.log")" = 1 ] || fail "CapturePause=soon: not refused once in the host's log"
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
  fast_clock
  stack_up
  stack_host_start "$(presses thumb; presses index)" "$SCALE"
  enroll_two
  client clean -d "$DEV" -u "$OTHER" -i -1
  expect_last "clean $OTHER" 0 "Clean feature successful"
  call GetFeatureList "$DEV" -1 0 -1
  expect "features of all users" 0 "(1, [<(0, 0, 'kvt35', 0, 'thumb')>])"
}

case_restart() {
  fast_clock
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

# Which locale decides the language of the driver's texts, and that in the C
# locale they are what they always were: the host service runs in a locale,
# the client in another (scripts/lib/languages.sh).
case_languages() {
  # the host's locale ; the client's ; the prompt for the enrollment's second
  # press (which comes after two of the sensor's waits, so the client reads it) ;
  # its last line ; a verify's match ; a verify's refusal ; the framework's own
  # text for that refusal (GetOpsMesg: its catalog has French, no English)
  local runs=(
    "C.UTF-8 ; C.UTF-8 ; 正在进行指纹注册,请用同一根手指按压第2/3次... ; 已完成指纹注册第3/3次... ; 比对成功 ; 比对失败，指纹不匹配 ; Verify feature no match"
    "en_US.UTF-8 ; C.UTF-8 ; Enrolling the fingerprint, please press the same finger (2/3)... ; Fingerprint enrollment: press 3/3 done... ; Fingerprint matched ; Verification failed, the fingerprint does not match ; Verify feature no match"
    "C.UTF-8 ; en_US.UTF-8 ; 正在进行指纹注册,请用同一根手指按压第2/3次... ; 已完成指纹注册第3/3次... ; 比对成功 ; 比对失败，指纹不匹配 ; Verify feature no match"
    "C.UTF-8 ; fr_FR.UTF-8 ; 正在进行指纹注册,请用同一根手指按压第2/3次... ; 已完成指纹注册第3/3次... ; 比对成功 ; 比对失败，指纹不匹配 ; Verify feature no match"
    "fr_FR.UTF-8 ; C.UTF-8 ; Enregistrement de l'empreinte, veuillez poser le même doigt (2/3)... ; Enregistrement de l'empreinte : pose 3/3 terminée... ; Empreinte reconnue ; Échec de la vérification, l'empreinte ne correspond pas ; Vérifier la fonctionnalité sans correspondance"
  )
  stack_up
  languages_up en_US.UTF-8 fr_FR.UTF-8
  local row i=0
  for row in "${runs[@]}"; do
    split_row "$row"
    in_locale "${F[0]}" stack_host_start "$(presses thumb; printf 'press thumb\npress ring\n')" "$SCALE"
    in_locale "${F[1]}" client enroll -d "$DEV" -n "thumb$i"
    expect_last "enroll, host in ${F[0]}, client in ${F[1]}" 0 "${F[3]}"
    expect "enroll, host in ${F[0]}, client in ${F[1]}" 0 "${F[2]}"
    in_locale "${F[1]}" client verify -d "$DEV" -i "$i"
    expect_last "verify, host in ${F[0]}, client in ${F[1]}" 0 "${F[4]}"
    in_locale "${F[1]}" client verify -d "$DEV" -i "$i"
    expect_last "verify of another finger, host in ${F[0]}, client in ${F[1]}" 255 "${F[5]}"
    in_locale "${F[1]}" call GetOpsMesg "$DEV"
    [[ $OUT == "('${F[6]}',"* ]] || fail "GetOpsMesg, host in ${F[0]}, client in ${F[1]}: not \"${F[6]}\""
    echo "host in ${F[0]}, client in ${F[1]}: \"${F[4]}\", \"${F[5]}\""
    stack_host_stop
    i=$((i + 1))
  done
}

# ---- SdkProcess=separate: each SDK session in a process of its own

# No kvt35-sdk-worker in this pid namespace: each ends with its session.
no_worker() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(cat "$p/comm" 2>/dev/null)" != kvt35-sdk-worker ] || return 1
  done
}

host_status_field() { # NAME: a field of the host's /proc status (VmRSS in kB, Threads)
  awk -v f="$1:" '$1 == f { print $2 }' "/proc/$STACK_HOST_PID/status"
}

host_descriptors() {
  find "/proc/$STACK_HOST_PID/fd" -mindepth 1 | wc -l
}

log_lines() { # LINE: how often the host's log has it
  grep -cxF -- "$1" "$STACK_DIR/host.log" || true
}

identify_root() { # N: N identifies of root's thumb
  local i
  for ((i = 0; i < $1; i++)); do
    call Identify "$DEV" -1 0 -1
    expect "identify $i" 0 "(0, 0)"
  done
}

# With the key, a vendor library that misbehaves in its calls leaves the host
# running, its log and its resources as they were, and the next operation
# works; without it, the same crash ends the host (the reason for the key).
# Each library (tests/sdkcheck/hostile_sdk.c) forwards to the simulator, so
# the templates enrolled with the simulator match under every one. They come
# from a build tree (KVT35_HOSTILE_DIR); against the installed packages only
# the well-behaved part runs.
case_sdk_process() {
  local hostile=${KVT35_HOSTILE_DIR:-}
  local crash_line="[ERROR] kvt35: the SDK process ended during KT_GetImage (killed by SIGSEGV (Segmentation fault)); the operation fails"
  local sessions=20 before n
  STACK_GROUP_LINES="SdkProcess=separate
CapturePause=0"
  stack_up
  # The libraries below misbehave while this file exists.
  export HOSTILE_ARMED="$STACK_DIR/armed"

  # Each worker reads the sensor's script anew: every session gets the thumb.
  stack_host_start "$(presses thumb)" "$SCALE"
  [ "$(log_lines "[ INFO] kvt35: SdkProcess=separate: each SDK session runs in a process of its own")" = 1 ] ||
    fail "the host's log does not say that the key is taken"
  enroll root thumb
  client verify -d "$DEV" -i 0
  expect_last "verify with the SDK in its process" 0 "比对成功"
  identify_root 1
  stack_wait "the SDK processes to end" no_worker
  stack_host_stop
  if [ ! -d "$hostile" ]; then
    echo "the misbehaving libraries are not built here (KVT35_HOSTILE_DIR): only the well-behaved SDK ran"
    return 0
  fi

  touch "$HOSTILE_ARMED"
  STACK_SIM_DIR=$hostile/crash_in_get_image stack_host_start "$(presses thumb)" "$SCALE"
  client verify -d "$DEV" -i 0
  expect_last "verify, KT_GetImage crashing" 254 "An error was encountered during verifying"
  stack_host_alive || fail "the crash in KT_GetImage ended the host"
  [ "$(log_lines "$crash_line")" = 1 ] || fail "the crash is not said once in the host's log"
  rm "$HOSTILE_ARMED"
  client verify -d "$DEV" -i 0
  expect_last "verify after the crash" 0 "比对成功"
  stack_host_stop

  # alarm(1) in KT_Free: in process SIGALRM would end the host a second later.
  touch "$HOSTILE_ARMED"
  STACK_SIM_DIR=$hostile/alarm_in_free stack_host_start "$(presses thumb)" "$SCALE"
  identify_root 1
  rm "$HOSTILE_ARMED"
  sleep 3 # the alarm's second, and more, for the signal to come if it were armed here
  stack_host_alive || fail "the alarm armed in KT_Free ended the host"
  identify_root 1
  stack_host_stop

  # Descriptors 0-2 closed in KT_Free: the host's log goes on.
  touch "$HOSTILE_ARMED"
  STACK_SIM_DIR=$hostile/closes_stdio_in_free stack_host_start "$(presses thumb)" "$SCALE"
  identify_root 1
  before=$(log_lines "[ INFO] kvt35_ops_identify 1")
  identify_root 1
  n=$(log_lines "[ INFO] kvt35_ops_identify 1")
  [ "$n" -gt "$before" ] || fail "the host's log stopped after KT_Free closed descriptors 0-2"
  stack_host_stop

  # A thread spinning from KT_Init on: gone with its worker.
  STACK_SIM_DIR=$hostile/spins stack_host_start "$(presses thumb)" "$SCALE"
  before=$(host_status_field Threads)
  identify_root 3
  stack_wait "the SDK processes to end" no_worker
  [ "$(host_status_field Threads)" -le "$before" ] || fail "the host has more threads after the spinning SDK"
  stack_host_stop

  # 10 descriptors and 4 MB per session: none of them in the host.
  STACK_SIM_DIR=$hostile/leaks_descriptors stack_host_start "$(presses thumb)" "$SCALE"
  identify_root 1
  before=$(host_descriptors)
  identify_root "$sessions"
  stack_wait "the SDK processes to end" no_worker
  n=$(host_descriptors)
  [ "$n" -le "$before" ] || fail "the host has $n descriptors after $sessions sessions, $before before"
  stack_host_stop
  STACK_SIM_DIR=$hostile/leaks_memory stack_host_start "$(presses thumb)" "$SCALE"
  identify_root 1
  before=$(host_status_field VmRSS)
  identify_root "$sessions"
  n=$(host_status_field VmRSS)
  # In process the host would hold 80 MB more.
  [ $((n - before)) -lt 16384 ] || fail "the host grew from $before kB to $n kB in $sessions sessions"
  stack_host_stop

  # The host's SIGPIPE ignored, as systemd starts it: setting it back to its
  # default in KT_Init would make the host die at its next write to a closed
  # log stream. The host's locale: setlocale(LC_ALL, "C") in KT_Init would
  # turn every login's texts back into the source's.
  local pipe_bit=$((1 << (13 - 1)))
  touch "$HOSTILE_ARMED"
  trap '' PIPE # inherited by the host
  STACK_SIM_DIR=$hostile/sigpipe_default_in_init stack_host_start "$(presses thumb)" "$SCALE"
  trap - PIPE
  sigpipe_ignored() { [ $((0x$(host_status_field SigIgn) & pipe_bit)) != 0 ]; }
  sigpipe_ignored || fail "the host was not started with SIGPIPE ignored"
  identify_root 2
  sigpipe_ignored || fail "KT_Init in its process reset the host's SIGPIPE"
  stack_host_stop
  languages_up en_US.UTF-8
  STACK_SIM_DIR=$hostile/setlocale_in_init in_locale en_US.UTF-8 stack_host_start "$(presses thumb)" "$SCALE"
  client enroll -d "$DEV" -n english
  expect_last "enroll, KT_Init setting the C locale in its process" 0 "Fingerprint enrollment: press 3/3 done..."
  client verify -d "$DEV" -i 1
  expect_last "verify after it" 0 "Fingerprint matched"
  stack_host_stop

  # Without the key: in process the driver puts the locale back after
  # KT_Init (process_guard.h), and says so; the crash takes the host with it.
  STACK_GROUP_LINES="CapturePause=0" stack_config true
  STACK_SIM_DIR=$hostile/setlocale_in_init in_locale en_US.UTF-8 stack_host_start "$(presses thumb)" "$SCALE"
  client verify -d "$DEV" -i 1
  expect_last "verify in process, KT_Init setting the C locale" 0 "Fingerprint matched"
  [ "$(log_lines "[ WARN] KT_Init 更改了服务的进程状态，已恢复: locale")" = 1 ] ||
    fail "in process the locale put back is not said once in the host's log"
  stack_host_stop
  touch "$HOSTILE_ARMED"
  STACK_SIM_DIR=$hostile/crash_in_get_image stack_host_start "$(presses thumb)" "$SCALE"
  client verify -d "$DEV" -i 0
  stack_wait "the host to end" eval '! stack_host_alive'
  stack_host_reap
  [ "$STACK_HOST_STATUS" = $((128 + 11)) ] || fail "without the key the host ended with status $STACK_HOST_STATUS, not SIGSEGV's"
}

if [ $# != 1 ] || ! declare -F "case_$1" >/dev/null; then
  echo "usage: $0 CASE (one of: $(declare -F | sed -n 's/^declare -f case_//p' | tr '\n' ' '))" >&2
  exit 2
fi
# bioauth's configuration, which the private /etc/biometric-auth hides: read
# (only read) here, for the pam case.
if [ "$1" = pam ] && [ -z "${KVT35_STACK_INSIDE:-}" ] && [ -r /etc/biometric-auth/ukui-biometric.conf ]; then
  E2E_BIOAUTH_CONF=$(cat /etc/biometric-auth/ukui-biometric.conf)
  export E2E_BIOAUTH_CONF
fi
stack_enter "$0" "$@"
"case_$1"
