#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-3.0-or-later
# usb_kvt35's answers, one row per situation: exit status, standard output,
# standard error and the SDK calls it made. The probe and the simulated SDK
# are put where they are installed, so the SDK is found through the probe's
# RUNPATH even under set-user-id rules (which ignore LD_LIBRARY_PATH). Run in
# tests/install/sandbox.
set -euo pipefail
probe=$1 sim=$2
here=$(dirname "$0")
# shellcheck source=SCRIPTDIR/lib.sh
. "$here/lib.sh"

installed=$framework_dir/discover-tools/usb-kvt35
mkdir -p "${installed%/*}" "$sdk_dir"
cp "$probe" "$installed"
# Files the probe reads and writes as the user nobody too.
dir=$(mktemp -d)
chmod 755 "$dir"

# name                             | setpriv options                            | scenario   | arguments | exit | stdout      | SDK calls
rows='
not root                         | --reuid=65534 --regid=65534 --clear-groups | devices 3  |           | 255  |             |
real user nobody, effective root | --ruid=65534                               | devices 3  |           | 255  |             |
no sensor                        |                                            | devices 0  |           | 0    |             | KT_GetDeviceCount() = 0
three sensors                    |                                            | devices 3  |           | 0    | [3] kvt35\n | KT_GetDeviceCount() = 3
arguments are ignored            |                                            | devices 1  | -h 2 x    | 0    | [1] kvt35\n | KT_GetDeviceCount() = 1
SDK failure                      |                                            | devices -5 |           | 254  |             | KT_GetDeviceCount() = -5
no SDK installed                 |                                            | devices 3  |           | 127  |             |
'

trim() { local s=$1; s=${s#"${s%%[! ]*}"}; printf '%s' "${s%"${s##*[! ]}"}"; }

failures=0
while IFS='|' read -r name ids scenario args status stdout calls; do
  name=$(trim "$name")
  [ -n "$name" ] || continue
  read -ra ids <<<"$ids"
  read -ra args <<<"$args"
  printf '%s\n' "$(trim "$scenario")" >"$dir/scenario"
  : >"$dir/record"
  chmod 666 "$dir/record"
  if [ "$name" = "no SDK installed" ]; then rm -f "$sdk_dir/libkvtapi.so"; else cp "$sim" "$sdk_dir/libkvtapi.so"; fi

  rc=0
  KVTSIM_SCENARIO=$dir/scenario KVTSIM_RECORD=$dir/record \
    setpriv "${ids[@]}" "$installed" "${args[@]}" >"$dir/out" 2>"$dir/err" || rc=$?

  want_out=$(printf '%b' "$(trim "$stdout")"; printf .)
  got_out=$(cat "$dir/out"; printf .)
  calls=$(trim "$calls")
  problems=()
  [ "$rc" = "$(trim "$status")" ] || problems+=("exit status $rc, want $(trim "$status")")
  [ "$got_out" = "$want_out" ] || problems+=("stdout '${got_out%.}', want '${want_out%.}'")
  [ "$(cat "$dir/record")" = "$calls" ] || problems+=("SDK calls '$(cat "$dir/record")', want '$calls'")
  if [ "$name" = "no SDK installed" ]; then
    grep -q 'libkvtapi\.so' "$dir/err" || problems+=("no loader error about libkvtapi.so: '$(cat "$dir/err")'")
  elif [ -s "$dir/err" ]; then
    problems+=("stderr '$(cat "$dir/err")'")
  fi
  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok   $name"
  else
    failures=$((failures + 1))
    echo "FAIL $name"
    printf '       %s\n' "${problems[@]}"
  fi
done <<<"$rows"
rm -r "$dir"
[ "$failures" -eq 0 ]
