# shellcheck shell=bash
# SPDX-License-Identifier: LGPL-3.0-or-later
# Checks shared by the probe, install and package tests (sourced).

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

framework_dir=/usr/lib/biometric-authentication
sdk_dir=$framework_dir/drivers/extra/kvt35

# Reads `readelf --dyn-syms -W` and prints the names of the symbols that the
# object really exports: defined, global or weak, of default visibility. Other
# linkers than x86-64's put local section symbols into .dynsym as well (arm64's
# does), and a protected symbol cannot be interposed. Annotations in brackets
# after the visibility (arm64's [VARIANT_PCS], ppc64's [<localentry>: 8]) go.
dynsym_exports() {
  awk '{ gsub(/ \[[^]]*\]/, "") }
    $1 ~ /^[0-9]+:$/ && $8 != "" && ($5 == "GLOBAL" || $5 == "WEAK") && $6 == "DEFAULT" && $7 != "UND" { print $8 }'
}

# The plug-in, the probe (and the SDK check, when given) find the SDK only
# through their RUNPATH, link it at load time, and the plug-in exports just the
# framework's entry points.
check_elf() {
  local plugin=$1 f dyn
  for f in "$@"; do
    dyn=$(readelf -d "$f")
    [ "$(sed -nE 's/.*\((RPATH|RUNPATH)\) +Library r[a-z]+: \[(.*)\]$/\1 \2/p' <<<"$dyn")" = "RUNPATH $sdk_dir" ] ||
      fail "$f: search path is not RUNPATH $sdk_dir:"$'\n'"$dyn"
    # kvt35-sdk-check's worker loads the SDK itself (dlopen), from the folder its RUNPATH names.
    case $f in
      */kvt35-sdk-check) ! grep -q '(NEEDED).*\[libkvtapi\.so\]$' <<<"$dyn" || fail "$f links libkvtapi.so at load time" ;;
      *) grep -q '(NEEDED).*\[libkvtapi\.so\]$' <<<"$dyn" || fail "$f does not link libkvtapi.so at load time" ;;
    esac
  done
  local exports
  exports=$(readelf --dyn-syms -W "$plugin" | dynsym_exports | sort)
  [ "$exports" = $'kvt35_fp_find\nops_configure' ] ||
    fail "$plugin exports other symbols than kvt35_fp_find and ops_configure:"$'\n'"$exports"
}

# With the driver installed and a simulated SDK in its folder, the framework's
# own discovery finds no device with 0 sensors, and with 1 sensor reports it
# and leaves an enabled [kvt35] group pointing at the installed driver.
check_discover() {
  local dir conf=/etc/biometric-auth/biometric-drivers.conf out group
  dir=$(mktemp -d)
  printf 'devices 0\n' >"$dir/none"
  printf 'devices 1\n' >"$dir/one"

  out=$(KVTSIM_SCENARIO=$dir/none biometric-device-discover -t usb -w)
  grep -qx '  Discover kvt35 device: not found' <<<"$out" || fail "0 sensors: discovery says"$'\n'"$out"
  if [ -e "$conf" ] && grep -q '^\[kvt35\]' "$conf"; then
    fail "0 sensors: $conf has a [kvt35] group"
  fi

  out=$(KVTSIM_SCENARIO=$dir/one biometric-device-discover -t usb -w)
  grep -qx '  Discover kvt35 device: \[1\], enable kvt35 driver' <<<"$out" ||
    fail "1 sensor: discovery says"$'\n'"$out"
  group=$(awk '/^\[/ { g = $0; next } g == "[kvt35]" && /=/' "$conf" | sort)
  [ "$group" = "Driver=$framework_dir/drivers/kvt35.so"$'\nEnable=true' ] ||
    fail "1 sensor: [kvt35] group of $conf is"$'\n'"$group"
  [ -f "$framework_dir/drivers/kvt35.so" ] || fail "the configured driver is not installed"
  rm -r "$dir"
}
