#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-3.0-or-later
# Runs each script of scripts/host-limits with small bounds and fails when the
# host service no longer does what docs/host-limits.md says it does.
set -euo pipefail
scripts=$(cd "$(dirname "$0")/../../scripts/host-limits" && pwd)

if [ "$(id -u)" != 0 ]; then
  echo "skipped: the host-limit scripts start the stack (system bus, polkitd, host service) and need root"
  exit 77
fi

OUT=""
fail() {
  printf 'FAIL: %s\n' "$1" >&2
  printf '%s\n' "$OUT" | sed 's/^/  | /' >&2
  exit 1
}

# run SCRIPT ARGS...: keeps in OUT the script's lines that are not the host's log.
run() {
  local rc=0
  OUT=$("$scripts/$1" "${@:2}" 2>&1) || rc=$?
  OUT=$(grep -v '^\[' <<<"$OUT" || true)
  [ "$rc" = 0 ] || fail "$1 exited with $rc"
}

# has WHAT REGEX: a whole line of OUT matches the extended regular expression.
has() {
  grep -qxE -- "$2" <<<"$OUT" || fail "$1: no line matching $2"
}

# A stop 10 ms after the call is never lost, for either operation; StopOps
# answers success whether or not its stop is lost.
run stop-window 2 0 10
for op in identify enroll; do
  has "$op, stop at 0 ms" "$op delay 0 lost [0-9]+ of 2 .* stop_answers \(0,\)"
  has "$op, stop at 10 ms" "$op delay 10 lost 0 of 2 .* stop_answers \(0,\)"
done

# Every UpdateStatus call leaves two mappings and a thread stack of 8 MiB ...
run thread-stacks 300 100
per_call=$(sed -n 's/^per_call maps \([0-9.]*\) vm_kb \([0-9]*\) rss_kb .*$/\1 \2/p' <<<"$OUT")
[ -n "$per_call" ] || fail "thread-stacks: no growth per call"
read -r maps vm_kb <<<"$per_call"
awk -v m="$maps" 'BEGIN { exit !(m >= 1.9) }' || fail "thread-stacks: $maps mappings per call, not 2"
[ "$vm_kb" -ge 8192 ] || fail "thread-stacks: $vm_kb kB per call, no thread stack"
# ... and GetFeatureList, StopOps and Clean as well, but GetDevList nothing.
has "thread-stacks, GetFeatureList" "method GetFeatureList calls [0-9]+ maps_per_call (1\.9[0-9]|2\.[0-9]+)"
has "thread-stacks, GetDevList" "method GetDevList calls [0-9]+ maps_per_call 0\.00"
for method in StopOps Clean; do
  has "thread-stacks, $method" "method $method calls [0-9]+ maps_per_call (1\.9[0-9]|2\.[0-9]+)"
done

# The list during an enrollment, a verify or an identify, and with no sensor,
# is empty and never reaches the driver, while the same list before them does
# and shows the enrolled finger; another operation meanwhile gets busy.
run feature-list-during-operations
has "list before the operations" "before: \(1, \[<\(0, 0, 'kvt35', 0, 'thumb'\)>\]\) driver_calls 1 sdk_calls [1-9][0-9]*"
for op in enroll verify identify; do
  has "list during the $op" "during $op: \(0, @av \[\]\) driver_calls 0 sdk_calls 0 status [0-9]+ other \(-3,\)"
done
has "status during the enrollment" "during enroll: .* status 201 .*"
has "driver's log" "driver_calls in all: 1"

has "list with no sensor" "no sensor: \(0, @av \[\]\) driver_calls 0 other \(-4,\)"

# A search that finds nothing, and one stopped during its wait, return no
# list: Debian 12's host (0.9.71) answers them and logs a GLib critical about
# the invocation it replies to; Debian 13's (0.9.72) dies of SIGSEGV as it
# answers (the answer sometimes out first). Either way after the driver's
# search ended (with no match, for the first) and closed the device; a search
# that finds a feature is answered.
run search-no-match 2
case $(sed -n 's/^host: biometric-auth //p' <<<"$OUT") in
  0.9.72*) no_match=".* host died status 139 criticals 0" stopped=$no_match ;;
  *)
    no_match="\(0, @av \[\]\) host alive criticals 1"
    stopped="\(-2, @av \[\]\) host alive criticals 1"
    ;;
esac
for n in 1 2; do
  has "search $n with no match" "search $n ring: $no_match"
done
has "search that finds" "search 3 thumb: \(1, \[<\(0, 0, 'thumb'\)>\]\) host alive criticals 0"
has "search stopped" "search 4 stopped: $stopped"
has "the driver's searches" "driver: searches 4 ended_no_match 2 closed 4"

# A stop sent as a client process starts, before its call reaches the host, is
# lost, and StopOps answers success all the same; 1.5 s after the launch it is not.
# The lost stops all reached the driver before the host opened the device for
# the operation, none between that open and the operation's start.
run stop-after-launch 1 0 1500
for client in client client-enroll; do
  has "$client, stop at its launch" "$client delay 0 lost 1 of 1 .* stop_answers \(0,\)"
  has "$client, where the lost stop came" "$client stops before_open 1 after_open 0"
done
for client in gdbus client client-enroll; do
  has "$client, stop 1.5 s after its launch" "$client delay 1500 lost 0 of 1 .* stop_answers \(0,\)"
done

# The device status shows an enrollment (201) and an identify (4) while they
# wait, but stays 0 during a verify; once stopped it is 0 again, but 402 after
# an identify, until the next operation starts.
run device-status
has "status, enroll" "enroll running: status 201 answer \(-2,\) after: 0 0 next: 201"
has "status, verify" "verify running: status 0 answer \(-2,\) after: 0 0 next: 201"
has "status, identify" "identify running: status 4 answer \(-2, -1\) after: 402 402 next: 201"

# A client killed with SIGKILL mid-enrollment leaves the enrollment running:
# other operations get busy until a stop; with the presses still coming it
# completes and stores the feature.
run client-killed
has "killed client, no presses" "no presses: client 137 status 201 verify \(-3,\) enroll \(-3,\) stop \(0,\) status 0 enroll_after waits listed 0"
has "killed client, presses" "presses: client 137 killed_at_wait [1-9] first_press_after 10 ended status 0 listed 1"

# polkitd slow to answer only delays an operation it authorizes; polkitd gone
# makes the host refuse it (-5, the client's 251 "No permission") with a
# critical about the authorization result it did not get.
run polkit-refusal 1
has "polkit answering" "answering: \(0,\) after_ms [0-9]+ criticals 0"
has "polkit frozen" "frozen 1 s: \(0,\) after_ms (1[0-9]{3}|[2-9][0-9]{3}) criticals 0"
has "polkit gone, clean" "gone: \(-5,\) after_ms [0-9]+ criticals 1"
has "polkit gone, enroll" "gone, enroll: \(-5,\) after_ms [0-9]+ criticals 1"
has "polkit gone, the client" "client clean: No permission to perform this operation exit 251"

# A device that leaves and arrives: the host never opens or closes it, it
# signals the SDK's count (-1 for none), and a leaving that the SDK does not
# see, then an arrival, lists the one sensor twice.
run hotplug
for row in "unplug sdk_count 0 signal \(100, -1, -1\) listed 0 discover 1 detach 1 attach 0" \
  "plug sdk_count 1 signal \(100, 1, 1\) listed 1 discover 1 detach 0 attach 1" \
  "unplug sdk_count 1 signal \(100, -1, 1\) listed 1 discover 1 detach 1 attach 0" \
  "plug sdk_count 1 signal \(100, 1, 1\) listed 2 discover 1 detach 0 attach 1"; do
  has "hotplug" "$row open 0 close 0"
done

# While the sensor is unplugged the desktop manager still shows it "Connected"
# and "Opened", with an empty finger list and the tab's operation buttons
# disabled, the host listing no device; replugged, the finger is back.
run desktop-unplugged
has "manager, plugged" "plugged: signal - device Connected driver Opened fingers \[thumb\] enabled \[.*,Enroll,Verify,Search,Delete,Clean\]"
has "manager, unplugged" "unplugged: signal \(100, -1, -1\) device Connected driver Opened fingers \[\] enabled \[DashBoard,FingerPrint,FingerVein,Iris,Face,VoicePrint\]"
has "host, unplugged" "unplugged: host devices 0 features \(0, @av \[\]\)"
has "manager, replugged" "replugged: signal \(100, 1, 1\) device Connected driver Opened fingers \[thumb\] enabled \[.*,Enroll,Verify,Search,Delete,Clean\]"

# StopOps calls the driver's stop once, answers (0,) for its 0 and (-2,) for
# a negative answer; the command-line client then says the stop failed and
# exits 3.
run stop-answers
has "stop with nothing running" "idle waiting 3 reply \(0,\) after_ms [0-9]+ driver_stops 1 ended_ms - -"
for phase in wait pause; do
  has "stop in the $phase" "$phase waiting 3 reply \(0,\) after_ms [0-9]+ driver_stops 1 ended_ms [0-9]+ \(-2,\)"
  has "stop in the $phase, no time to wait" "$phase waiting 0 reply \(-2,\) after_ms [0-9]+ driver_stops 1 ended_ms [0-9]+ \(-2,\)"
done
has "the client's failed stop" "client exit 3"
has "the client's failed stop" "client: .*The abort operation failed and the current operation will continue in the background\\."

echo "host limits as documented"
