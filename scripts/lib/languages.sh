# shellcheck shell=bash
# SPDX-License-Identifier: LGPL-3.0-or-later
# The driver's texts in a language, under the stack of scripts/lib/stack.sh
# (source both; call languages_up after stack_up). Nothing of the machine
# changes: the catalogs and the locales are laid over the machine's folders in
# the stack's mount namespace only.
#
#   languages_up LOCALE...   the driver's catalogs where it reads them, and the
#                            locales (e.g. en_US.UTF-8) made with localedef
#                            where every program looks for them (Debian's
#                            locales has their sources)
#   in_locale LOCALE CMD...  runs CMD (a function too) with LC_ALL=LOCALE
#
# The catalogs: those of the build tree KVT35_CATALOGS (its po/locale) over the
# folder the driver reads, KVT35_LOCALEDIR; without KVT35_CATALOGS (an
# installed driver), the installed ones. The locales go over /usr/lib/locale,
# so that the shell finds them as well as the programs it starts.

languages_up() {
  if [ -n "${KVT35_CATALOGS:-}" ]; then
    [ -n "${KVT35_LOCALEDIR:-}" ] || stack_die "KVT35_CATALOGS without KVT35_LOCALEDIR"
    languages_overlay "$KVT35_LOCALEDIR" "$STACK_DIR/catalogs"
    cp -r "$KVT35_CATALOGS/." "$LANGUAGES_LAYER/"
    languages_mount
  fi
  [ $# = 0 ] && return 0
  languages_overlay /usr/lib/locale "$STACK_DIR/locales"
  local locale
  for locale in "$@"; do
    localedef -i "${locale%%.*}" -f "${locale#*.}" "$LANGUAGES_LAYER/$locale" ||
      stack_die "localedef $locale (the package locales has its sources)"
  done
  languages_mount
}

in_locale() {
  LC_ALL=$1 "${@:2}"
}

# languages_overlay FOLDER LAYER: makes LAYER the top of an overlay over FOLDER,
# or over the nearest folder above it that exists; LANGUAGES_LAYER is the
# place in LAYER that stands for FOLDER. languages_mount mounts it once filled.
languages_overlay() {
  local rel=""
  LANGUAGES_TARGET=$1
  while [ ! -d "$LANGUAGES_TARGET" ]; do
    rel=/$(basename "$LANGUAGES_TARGET")$rel
    LANGUAGES_TARGET=$(dirname "$LANGUAGES_TARGET")
  done
  LANGUAGES_TOP=$2
  LANGUAGES_LAYER=$2$rel
  mkdir -p "$LANGUAGES_LAYER"
}

languages_mount() {
  mount -t overlay overlay -o "lowerdir=$LANGUAGES_TOP:$LANGUAGES_TARGET" "$LANGUAGES_TARGET"
}
