#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-3.0-or-later
# A kept session of the real host service, replayed under it: the host runs
# the driver on the simulator replaying the session, the framework's clients
# enroll and verify, and what they print must be what they printed when the
# session was recorded; the driver must have made every recorded call, and
# no other.
#
#   replay.sh replay   the test (ctest e2e.replay)
#   replay.sh record   records tests/sessions/host-enroll-verify.{session,stream}
#                      again, through the recording libkvtapi in front of the
#                      simulator (tests/sessions/record.sh runs it)
#   replay.sh recorder the test of the recorder under the host (ctest
#                      e2e.recorder): a recording made now, into a scratch
#                      folder, has the kept session's calls and stream
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR/../.. source=scripts/lib/stack.sh
. "$here/../../scripts/lib/stack.sh"

stack_skip_unless_root

DEV=100
SESSION=$here/../sessions/host-enroll-verify
export LC_ALL=C.UTF-8
unset LANGUAGE # (which gettext takes in C.UTF-8 too)

# The clients' steps; each prints its command line, exit status and the last
# message the client showed. The messages before it are not compared: the
# client shows a notification only if it asks for the text before the next one
# replaces it, so whether a short-lived prompt appears depends on timing.
steps() {
  local cmd out rc
  for cmd in "enroll -d $DEV -n thumb" "verify -d $DEV -i 0" "verify -d $DEV -i 0"; do
    # shellcheck disable=SC2086 # the steps are words
    out=$(biometric-auth-client $cmd 2>&1) && rc=0 || rc=$?
    printf '$ biometric-auth-client %s\nexit %s\n' "$cmd" "$rc"
    printf '%s\n' "$out" | sed 's/\x1b\[[0-9]*[AK]//g' | tr '\r' '\n' | tr -s ' ' | sed '/^ *$/d' | tail -n 1
  done
}

# record [PREFIX]: the steps with the host's SDK behind the recorder, into
# PREFIX.session and PREFIX.stream (default: in the stack's folder), named by
# RECORDED.
record() {
  local build=${KVT35_BUILD_DIR:-$STACK_SRC/build}
  local sim=${KVT35_SIM_DIR:-$build/sim}
  KVT35_SIM_DIR=$build/recorder stack_up
  RECORDED=${1:-$STACK_DIR/recorded}
  export KVTREC_LIBRARY=$sim/libkvtapi.so KVTREC_SESSION=$RECORDED.session
  stack_host_start "press thumb
press thumb after 2 timeouts
press thumb
press thumb after 1 timeouts
press ring" 0.05
  steps >"$RECORDED.stream"
}

# The calls of a session as the simulator's call record has them.
session_calls() {
  python3 -c '
import json, sys
for r in map(json.loads, list(open(sys.argv[1]))[1:]):
    if "mark" not in r:
        print("%s(%s) = %d" % (r["call"], ", ".join(str(v) for v in r["args"].values()), r["ret"]))
' "$1"
}

# same WHAT EXPECTED GOT: fails with the difference.
same() {
  [ "$2" = "$3" ] && return 0
  echo "FAIL: $1:" >&2
  diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") >&2 || true
  exit 1
}

case_record() {
  record "$SESSION"
}

case_recorder() {
  record
  same "the clients printed otherwise than at the kept recording" "$(cat "$SESSION.stream")" "$(cat "$RECORDED.stream")"
  same "the recorded calls and answers are not the kept session's" "$(session_calls "$SESSION.session")" \
    "$(session_calls "$RECORDED.session")"
  same "the recorded calls are not the ones the simulator answered" "$(cat "$STACK_RECORD")" \
    "$(session_calls "$RECORDED.session")"
  echo "ok: $(wc -l <"$STACK_RECORD") calls recorded"
}

case_replay() {
  export KVTSIM_REPLAY=$SESSION.session
  stack_up
  stack_host_start "" 1
  same "the clients printed otherwise than when the session was recorded" "$(cat "$SESSION.stream")" "$(steps)"
  # Every recorded call was made, in its order, and no other.
  same "the driver's calls are not the session's" "$(session_calls "$SESSION.session")" "$(cat "$STACK_RECORD")"
  echo "ok: $(wc -l <"$STACK_RECORD") calls replayed"
}

if [ $# != 1 ] || ! declare -F "case_$1" >/dev/null; then
  echo "usage: $0 replay|record|recorder" >&2
  exit 2
fi
stack_enter "$0" "$@"
"case_$1"
