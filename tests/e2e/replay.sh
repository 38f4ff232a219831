#!/usr/bin/env bash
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
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR/../.. source=scripts/lib/stack.sh
. "$here/../../scripts/lib/stack.sh"

if [ "$(id -u)" != 0 ]; then
  echo "skipped: the stack (system bus, polkitd, host service) needs root"
  exit 77
fi

DEV=100
SESSION=$here/../sessions/host-enroll-verify
export LC_ALL=C.UTF-8

# The clients' steps; each prints its command line, exit status and messages
# (the client redraws its message line: each message once).
steps() {
  local cmd out rc
  for cmd in "enroll -d $DEV -n thumb" "verify -d $DEV -i 0" "verify -d $DEV -i 0"; do
    # shellcheck disable=SC2086 # the steps are words
    out=$(biometric-auth-client $cmd 2>&1) && rc=0 || rc=$?
    printf '$ biometric-auth-client %s\nexit %s\n' "$cmd" "$rc"
    printf '%s\n' "$out" | sed 's/\x1b\[[0-9]*[AK]//g' | tr '\r' '\n' | tr -s ' ' | sed '/^ *$/d' | uniq
  done
}

case_record() {
  local build=${KVT35_BUILD_DIR:-$STACK_SRC/build}
  export KVT35_SIM_DIR=$build/recorder KVTREC_LIBRARY=$build/sim/libkvtapi.so KVTREC_SESSION=$SESSION.session
  stack_up
  stack_host_start "press thumb
press thumb after 2 timeouts
press thumb
press thumb after 1 timeouts
press ring" 0.05
  steps >"$SESSION.stream"
}

case_replay() {
  export KVTSIM_REPLAY=$SESSION.session
  stack_up
  stack_host_start "" 1
  local got
  got=$(steps)
  if [ "$got" != "$(cat "$SESSION.stream")" ]; then
    echo "FAIL: the clients printed otherwise than when the session was recorded:" >&2
    diff <(cat "$SESSION.stream") <(printf '%s\n' "$got") >&2 || true
    exit 1
  fi
  # Every recorded call was made, in its order, and no other.
  local recorded
  recorded=$(python3 -c '
import json, sys
for line in list(open(sys.argv[1]))[1:]:
    r = json.loads(line)
    if "call" in r and "mark" not in r:
        print("%s(%s) = %d" % (r["call"], ", ".join(str(v) for v in r["args"].values()), r["ret"]))
' "$SESSION.session")
  if [ "$recorded" != "$(cat "$STACK_RECORD")" ]; then
    echo "FAIL: the driver's calls are not the session's:" >&2
    diff <(printf '%s\n' "$recorded") "$STACK_RECORD" >&2 || true
    exit 1
  fi
  echo "ok: $(wc -l <"$STACK_RECORD") calls replayed"
}

if [ $# != 1 ] || ! declare -F "case_$1" >/dev/null; then
  echo "usage: $0 record|replay" >&2
  exit 2
fi
stack_enter "$0" "$@"
"case_$1"
