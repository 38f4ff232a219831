# shellcheck shell=bash
# SPDX-License-Identifier: LGPL-3.0-or-later
# The driver's texts in a language, under the stack of scripts/lib/stack.sh
# (source both; call these after stack_up). Nothing of the machine changes:
# the catalogs and the locales are made for the stack's namespace only.
#
#   languages_up LOCALE...   the driver's catalogs where it reads them, and the
#                            locales (e.g. en_US.UTF-8) made with localedef in
#                            a private folder (Debian's locales has their sources)
#   in_locale LOCALE CMD...  runs CMD with LC_ALL=LOCALE: C.UTF-8 is the
#                            machine's, the others are those languages_up made
#
# The catalogs: those of the build tree KVT35_CATALOGS (its po/locale) laid
# over the folder the driver reads, KVT35_LOCALEDIR (or over the nearest folder
# above it that exists); without KVT35_CATALOGS (an installed driver), the
# installed ones.

languages_up() {
  if [ -n "${KVT35_CATALOGS:-}" ]; then
    [ -n "${KVT35_LOCALEDIR:-}" ] || stack_die "KVT35_CATALOGS without KVT35_LOCALEDIR"
    local target=$KVT35_LOCALEDIR rel="" layer=$STACK_DIR/catalogs
    while [ ! -d "$target" ]; do
      rel=/$(basename "$target")$rel
      target=$(dirname "$target")
    done
    mkdir -p "$layer$rel"
    cp -r "$KVT35_CATALOGS/." "$layer$rel/"
    mount -t overlay overlay -o "lowerdir=$layer:$target" "$target"
  fi
  LANGUAGES_LOCPATH=$STACK_DIR/locales
  mkdir -p "$LANGUAGES_LOCPATH"
  local locale
  for locale in "$@"; do
    localedef -i "${locale%%.*}" -f "${locale#*.}" "$LANGUAGES_LOCPATH/$locale" ||
      stack_die "localedef $locale (the package locales has its sources)"
  done
}

in_locale() {
  if [ "$1" = C.UTF-8 ]; then
    LC_ALL=$1 "${@:2}"
  else
    LOCPATH=${LANGUAGES_LOCPATH:?languages_up first} LC_ALL=$1 "${@:2}"
  fi
}
