#!/bin/sh
# SPDX-License-Identifier: LGPL-3.0-or-later
# Checks catalogs against the template: each translates every msgid of it (no
# entry missing, empty or fuzzy), and each format keeps the directives of its
# msgid. The catalog is merged into the template first, so that the format
# flags are the template's (a catalog that lost them is still checked), and
# msgmerge marks a translation whose directives differ as fuzzy.
#
#   check.sh TEMPLATE CATALOG...
set -eu
pot=$1
shift
merged=$(mktemp)
trap 'rm -f "$merged"' EXIT
rc=0
for po in "$@"; do
  if ! msgmerge --quiet --no-fuzzy-matching --output-file="$merged" "$po" "$pot" ||
    ! msgcmp "$merged" "$pot"; then
    echo "$po: does not translate every msgid of $pot, or not with the same directives" >&2
    rc=1
  elif ! msgfmt --check --output-file=/dev/null "$merged"; then
    echo "$po: a translation's directives differ from its msgid's" >&2
    rc=1
  fi
done
exit $rc
