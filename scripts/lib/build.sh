# shellcheck shell=bash
# SPDX-License-Identifier: LGPL-3.0-or-later
# The one configure and build line of the scripts. Source it from the
# repository's top folder.
#
#   kvt35_configure DIR [CMAKE_ARGS...]   configure DIR (RelWithDebInfo unless the
#                                         arguments say otherwise)
#   kvt35_build DIR [TARGET...]           build DIR, or only the targets named
#
# KVT35_WERROR=ON in the environment turns every warning of the project's own
# targets into an error (scripts/test sets it); KVT35_JOBS sets the build's
# parallelism (default: every core).

kvt35_configure() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVT35_WERROR="${KVT35_WERROR:-OFF}" "$@" >/dev/null
}

kvt35_build() {
  local dir=$1; shift
  local targets=()
  [ $# -eq 0 ] || targets=(--target "$@")
  cmake --build "$dir" -j "${KVT35_JOBS:-$(nproc)}" "${targets[@]}"
}
