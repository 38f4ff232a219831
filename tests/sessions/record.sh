#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-3.0-or-later
# Records the kept sessions again, through the recording libkvtapi with the
# simulator behind it:
#   tests/sessions/record.sh [BUILD_DIR]                (default build/)
# For each case of cases.cpp, NAME.session (what the SDK was asked and
# answered) and NAME.stream (what the test host saw); then the session of the
# real host service (tests/e2e/replay.sh record). Re-record after a change of
# the driver that changes its calls on purpose, and read the diff.
#
#   tests/sessions/record.sh --stream NAME [BUILD_DIR]
# keeps NAME.session (one recorded elsewhere, with the vendor's library) and
# writes NAME.stream from a replay of it, for the case NAME of cases.cpp.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
only=""
if [ "${1:-}" = --stream ]; then
  only=${2:?"usage: $0 --stream NAME [BUILD_DIR]"}
  shift 2
fi
build=$(realpath "${1:-$here/../../build}")
cmake --build "$build" -j4 --target record_sessions kvt35 kvtapi kvtrec >/dev/null

# run_case NAME ENV...: the case in a process of its own, isolated.
run_case() {
  local name=$1
  shift
  env "$@" KVT35_SESSION_STREAM="$here/$name.stream" LD_LIBRARY_PATH="$build/sim" \
    KVT35_PLUGIN="$build/driver/kvt35.so" BIO_PRINT_LEVEL=7 \
    "$here/../isolate" "$build/tests/sessions/record_sessions" \
    --gtest_filter="Sessions/Record.Case/${name//-/_}" >/dev/null ||
    { echo "record.sh: $name failed" >&2; exit 1; }
}

if [ -n "$only" ]; then
  echo "the stream of $only.session"
  run_case "$only" KVT35_SESSION_REPLAY="$here/$only.session"
  exit 0
fi
mapfile -t cases < <("$build/tests/sessions/record_sessions" --gtest_list_tests |
  sed -n 's/^  Case\/\([a-z_]*\).*/\1/p')
for id in "${cases[@]}"; do
  name=${id//_/-}
  echo "recording $name"
  run_case "$name" LD_PRELOAD="$build/recorder/libkvtapi.so" KVTREC_LIBRARY="$build/sim/libkvtapi.so" \
    KVTREC_SESSION="$here/$name.session"
done
echo "recording host-enroll-verify (the real host service)"
KVT35_BUILD_DIR=$build "$here/../e2e/replay.sh" record
