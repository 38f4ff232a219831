#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-3.0-or-later
# The driver's catalogs: the committed template is what the sources give, every
# catalog the build compiles translates each of its msgids with the same
# directives, and the check catches a catalog that does not.
#
#   po_test.sh SOURCE_DIR LANG...   (the languages the build compiles)
set -euo pipefail
src=$1
shift
po=$src/po
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The entries, without the header, which other versions of xgettext (Debian
# 13's) write with other fields.
"$po/pot.sh" "$src" "$work/kvt35.pot"
entries() { sed '1,/^$/d' "$1"; }
diff -u <(entries "$po/kvt35.pot") <(entries "$work/kvt35.pot") >&2 ||
  fail "po/kvt35.pot is not the sources' template: cmake --build BUILD --target kvt35-pot"

built=$(printf '%s\n' "$@" | sort)
present=$(cd "$po" && printf '%s\n' *.po | sed 's/\.po$//' | sort)
[ "$built" = "$present" ] || fail "catalogs in po/:"$'\n'"$present"$'\n'"compiled by the build:"$'\n'"$built"

catalogs=()
for lang in "$@"; do catalogs+=("$po/$lang.po"); done
"$po/check.sh" "$po/kvt35.pot" "${catalogs[@]}" 2>"$work/check.log" || {
  cat "$work/check.log" >&2
  fail "the catalogs do not pass po/check.sh"
}

# The Chinese catalog is the texts themselves, byte for byte: what a zh_CN
# user sees is what the C locale shows.
is_source() { # CATALOG
  awk '/^msgid / { id = substr($0, 7) } /^msgstr / && id != "\"\"" && substr($0, 8) != id { bad = 1 }
    END { exit bad }' "$1"
}
is_source "$po/zh_CN.po" || fail "po/zh_CN.po: a msgstr differs from its msgid"
sed 's/^msgstr "比对成功"$/msgstr "比对成功。"/' "$po/zh_CN.po" >"$work/zh_CN.po"
! is_source "$work/zh_CN.po" || fail "a changed Chinese text passed the Chinese catalog's check"

# Faults made in a copy of the English catalog, each one the check must refuse.
# fault | sed script on en.po
faults='
an msgid left out | /^msgid "匹配用户失败"$/,/^$/d
a directive of another type | s/^msgstr "User matched, user ID: %d"$/msgstr "User matched, user ID: %s"/
a directive left out | s/^msgstr "Fingerprint enrollment: press %d\/3 done..."$/msgstr "Fingerprint enrollment: press done..."/
the format flag lost with the directive | /^#, c-format$/d; s/^msgstr "User matched, user ID: %d"$/msgstr "User matched, user ID: %s"/
an entry left fuzzy | s/^msgid "比对成功"$/#, fuzzy\n&/
an empty translation | s/^msgstr "Fingerprint matched"$/msgstr ""/
the newline of the prompt lost | s/^\(msgstr "Recognizing the fingerprint.*\)\\n"$/\1"/
'
while IFS='|' read -r what script; do
  [ -n "$what" ] || continue
  what=${what% } script=${script# }
  sed "$script" "$po/en.po" >"$work/en.po"
  ! cmp -s "$po/en.po" "$work/en.po" || fail "$what: the fixture did not change en.po"
  ! "$po/check.sh" "$po/kvt35.pot" "$work/en.po" 2>/dev/null || fail "$what: po/check.sh passed it"
done <<<"$faults"
echo ok
