#!/usr/bin/env bash
# Records the kept sessions again, through the recording libkvtapi with the
# simulator behind it:
#   tests/sessions/record.sh [BUILD_DIR]    (default build/)
# For each case of cases.cpp, NAME.session (what the SDK was asked and
# answered) and NAME.stream (what the test host saw); then the sessions of
# the real host service (host.sh). Re-record after a change of the driver that
# changes its calls on purpose, and look at the diff before committing it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "${1:-$here/../../build}")
cmake --build "$build" -j4 --target record_sessions kvt35 kvtapi kvtrec >/dev/null

mapfile -t cases < <("$build/tests/sessions/record_sessions" --gtest_list_tests | sed -n 's/^  Case\/\([a-z_]*\).*/\1/p')
for id in "${cases[@]}"; do
  name=${id//_/-}
  echo "recording $name"
  env LD_PRELOAD="$build/recorder/libkvtapi.so" KVTREC_LIBRARY="$build/sim/libkvtapi.so" \
    KVTREC_SESSION="$here/$name.session" KVT35_SESSION_STREAM="$here/$name.stream" \
    LD_LIBRARY_PATH="$build/sim" KVT35_PLUGIN="$build/driver/kvt35.so" BIO_PRINT_LEVEL=7 \
    "$here/../isolate" "$build/tests/sessions/record_sessions" --gtest_filter="Sessions/Record.Case/$id" >/dev/null ||
    { echo "record.sh: $name failed" >&2; exit 1; }
done
echo "recording host-enroll-verify (the real host service)"
KVT35_BUILD_DIR=$build "$here/../e2e/replay.sh" record
