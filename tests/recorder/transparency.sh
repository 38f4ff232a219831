#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-3.0-or-later
# The unit suite of a build tree once more, with the recorder in front of the
# simulator in every test process: it must pass unchanged, and every process
# that called the SDK must have written a whole session.
#
#   tests/recorder/transparency.sh BUILD_DIR
#
# The recorder is preloaded rather than put first in LD_LIBRARY_PATH: the test
# programs link the simulator for its kvtsim_* control functions, and the
# recorder, which has no soname, loads beside it and takes the SDK's calls.
set -euo pipefail
build=$(realpath "$1")
recorder=$build/recorder/libkvtapi.so sim=$build/sim/libkvtapi.so
if [ ! -f "$recorder" ] || [ ! -f "$sim" ]; then
  echo "transparency: build $build first" >&2
  exit 1
fi
sessions=$(mktemp -d)
trap 'rm -rf "$sessions"' EXIT

LD_PRELOAD=$recorder KVTREC_LIBRARY=$sim KVTREC_SESSION="$sessions/%p.session" \
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -LE needs-host

python3 - "$sessions" <<'PY'
import json, pathlib, sys
files = sorted(pathlib.Path(sys.argv[1]).glob("*.session"))
calls = 0
for f in files:
    lines = [json.loads(l) for l in f.read_text().splitlines()]
    if not lines or lines[0].get("format") != "kvt35-session":
        sys.exit(f"transparency: {f.name}: no session header")
    numbers = [l["n"] for l in lines[1:] if "call" in l and "mark" not in l]
    if numbers != list(range(1, len(numbers) + 1)):
        sys.exit(f"transparency: {f.name}: calls missing or out of order")
    calls += len(numbers)
if not files or not calls:
    sys.exit("transparency: no session was written: the recorder was not in front")
print(f"transparency: {len(files)} sessions, {calls} SDK calls recorded")
PY
