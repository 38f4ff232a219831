#!/bin/sh
# SPDX-License-Identifier: LGPL-3.0-or-later
# Writes the template of the text domain kvt35 from the driver's sources:
# every literal marked N_() or given to tr(). File names only, no line numbers
# and no creation date, so that the template changes only when a text does.
#
#   pot.sh SOURCE_DIR OUT
set -eu
src=$1 out=$2
tmp=$out.tmp.$$
trap 'rm -f "$tmp"' EXIT
xgettext --directory="$src" --language=C++ --from-code=UTF-8 -k --keyword=N_ --keyword=tr \
  --add-comments=TRANSLATORS: --add-location=file --package-name=kvt35 \
  --output=- driver/kvt35.cpp | sed '/^"POT-Creation-Date: /d' >"$tmp"
mv "$tmp" "$out"
trap - EXIT
