#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-3.0-or-later
# End to end, the sensor pulled out and plugged in again under the real host
# service: the host runs with umockdev's preload library on a test bed in
# which the sensor is a USB device of the driver's vendor and product id
# (scripts/lib/usb.sh), so that its libusb hotplug callbacks see the device
# leave and arrive, and the simulated SDK counts what the test says.
#
#   hotplug.sh hotplug   the test (ctest e2e.hotplug); the driver comes from
#                        the build tree (see stack_up in scripts/lib/stack.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR/../.. source=scripts/lib/stack.sh
. "$here/../../scripts/lib/stack.sh"
# shellcheck source=scripts/lib/usb.sh
. "$here/../../scripts/lib/usb.sh"

stack_skip_unless_root

DEV=100
SCALE=1 # the sensor waits a second of the host's clock per call in an enrollment
# The host's clock runs ten times faster (STACK_CLOCK_RATE of
# scripts/lib/stack.sh): the enrollment's pauses and the sensor's waits take a
# tenth of their time.
STACK_CLOCK_RATE=10
export LC_ALL=C.UTF-8
unset LANGUAGE # (which gettext takes in C.UTF-8 too)

OUT=""
RC=0
run() { # as e2e.sh's: what the command printed, a message a line, in OUT; its status in RC
  OUT=$("$@" 2>&1) && RC=0 || RC=$?
  OUT=$(printf '%s\n' "$OUT" | sed 's/\x1b\[[0-9]*[AK]//g' | tr '\r' '\n' | tr -s ' ' | sed '/^ *$/d')
}

run_to() { # FILE COMMAND...: for the background; OUT goes to FILE
  run "${@:2}"
  printf '%s\n' "$OUT" >"$1"
  return "$RC"
}

fail() {
  printf 'FAIL: %s\n' "$1" >&2
  printf '%s\n' "$OUT" | sed 's/^/  | /' >&2
  exit 1
}

expect_last() { # WHAT STATUS LINE: the last command exited with STATUS and ended with LINE
  [ "$RC" = "$2" ] || fail "$1: exit status $RC, expected $2"
  [ "$(tail -n 1 <<<"$OUT")" = "$3" ] || fail "$1: does not end with \"$3\""
}

image_waits() {
  grep -c '^KT_GetImage' "$STACK_RECORD" 2>/dev/null || true
}

waits_beyond() { # N
  [ "$(image_waits)" -gt "$1" ]
}

case_hotplug() {
  stack_up
  usb_up 1
  # The enrollment ended by the sensor's leaving waits for a press that comes
  # only after 100 waits of a second of the host's clock (10 s of real time
  # for the leaving to arrive); the one after the return takes it.
  usb_host_start "press thumb after 100 timeouts
press thumb
press thumb" "$SCALE"
  usb_listed 1 || fail "the sensor is not listed at the start"

  local before pid left
  before=$(image_waits)
  stack_background run_to "$STACK_DIR/enroll.out" biometric-auth-client enroll -d "$DEV" -n first
  pid=$!
  stack_wait "the enrollment waiting for a finger" waits_beyond "$before"
  left=$(image_waits)
  usb_unplug 0
  usb_next_signal
  [ "$USB_SIGNAL" = "$DEV, -1, -1" ] || fail "the sensor's leaving signalled ($USB_SIGNAL)"
  stack_wait "the sensor gone from the device list" usb_listed 0
  wait "$pid" && RC=0 || RC=$?
  OUT=$(cat "$STACK_DIR/enroll.out")
  # The client asks for the ending's text once the device is gone, and the
  # host answers that; its log has the driver's result: a failure, not a stop.
  expect_last "the enrollment whose sensor left" 254 "No such device"
  grep -qxF '[ INFO] Enroll Result: Fail' "$STACK_DIR/host.log" ||
    fail "the host did not record the enrollment as failed"
  [ "$(image_waits)" -le $((left + 1)) ] || fail "the enrollment went on waiting after the sensor left"

  # While it is gone: refused as no device, and StopOps has nothing to stop.
  run biometric-auth-client verify -d "$DEV" -i 0
  expect_last "verify while the sensor is gone" 252 "No such device"
  run stack_call StopOps "$DEV" 3
  expect_last "StopOps while the sensor is gone" 0 "(-4,)"

  usb_plug 1
  usb_next_signal
  [ "$USB_SIGNAL" = "$DEV, 1, 1" ] || fail "the sensor's return signalled ($USB_SIGNAL)"
  stack_wait "the sensor listed again" usb_listed 1
  run biometric-auth-client enroll -d "$DEV" -n thumb
  expect_last "enroll after the return" 0 "已完成指纹注册第3/3次..."
  run stack_call GetFeatureList "$DEV" 0 0 -1
  expect_last "root's features" 0 "(1, [<(0, 0, 'kvt35', 0, 'thumb')>])"

  local calls
  calls=$(grep -cxE '\[ INFO\] kvt35_ops_(detach|attach) 1' "$STACK_DIR/host.log" || true)
  [ "$calls" = 2 ] || fail "the driver heard $calls of the two hotplug events"
}

if [ $# != 1 ] || ! declare -F "case_$1" >/dev/null; then
  echo "usage: $0 CASE (one of: $(declare -F | sed -n 's/^declare -f case_//p' | tr '\n' ' '))" >&2
  exit 2
fi
stack_enter "$0" "$@"
"case_$1"
