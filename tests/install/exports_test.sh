#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-3.0-or-later
# What the ELF checks count as an export, one .dynsym line of
# `readelf --dyn-syms -W` per row, as x86-64's and arm64's linkers write them.
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib.sh
. "$(dirname "$0")/lib.sh"

# exported | readelf line
rows='
ops_configure | 12: 0000000000003a10   220 FUNC    GLOBAL DEFAULT   14 ops_configure
kvt35_fp_find | 13: 0000000000003b00    64 FUNC    WEAK   DEFAULT   14 kvt35_fp_find
              | 1: 0000000000000000     0 FUNC    GLOBAL DEFAULT  UND bio_set_dev_status
              | 2: 0000000000000000     0 FUNC    GLOBAL DEFAULT  UND free@GLIBC_2.2.5 (2)
              | 3: 0000000000001d18     0 SECTION LOCAL  DEFAULT   10 .init
              | 4: 0000000000014000     0 SECTION LOCAL  DEFAULT   21 .data
              | 5: 0000000000003c00    12 FUNC    GLOBAL PROTECTED 14 kvt35_internal
              | 6: 0000000000003c40    12 FUNC    GLOBAL HIDDEN   14 kvt35_hidden
              | 7: 0000000000003c80    12 FUNC    LOCAL  DEFAULT   14 kvt35_local
ops_variant   | 8: 0000000000003d00    40 FUNC    GLOBAL DEFAULT [VARIANT_PCS]   14 ops_variant
              | 9: 0000000000000000     0 NOTYPE  LOCAL  DEFAULT  UND
'

failures=0
while IFS='|' read -r want line; do
  [ -n "$line" ] || continue
  want=$(tr -d ' ' <<<"$want")
  got=$(dynsym_exports <<<"$line")
  if [ "$got" = "$want" ]; then
    echo "ok   '$line'"
  else
    failures=$((failures + 1))
    echo "FAIL '$line': exports '$got', want '$want'"
  fi
done <<<"$rows"
[ "$failures" -eq 0 ]
