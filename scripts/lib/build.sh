# shellcheck shell=bash
# SPDX-License-Identifier: LGPL-3.0-or-later
# The one configure and build line of the scripts. Source it from the
# repository's top folder.
#
#   kvt35_configure DIR [CMAKE_ARGS...]   configure DIR (RelWithDebInfo unless the
#                                         arguments say otherwise)
#   kvt35_build DIR [TARGET...]           build DIR, or only the targets named
#   kvt35_ctest DIR [CTEST_ARGS...]       run DIR's tests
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

# kvt35_ctest DIR [CTEST_ARGS...]: ctest in DIR with the output of what fails,
# KVT35_CTEST_JOBS tests at a time (default: every core); KVT35_TEST_REPEAT=N
# runs each test N times in a row, up to its first failure.
kvt35_ctest() {
  local dir=$1; shift
  local repeat=()
  [ -z "${KVT35_TEST_REPEAT-}" ] || repeat=(--repeat "until-fail:$KVT35_TEST_REPEAT")
  ctest --test-dir "$dir" --output-on-failure -j "${KVT35_CTEST_JOBS:-$(nproc)}" "${repeat[@]}" "$@"
}
