# shellcheck shell=bash
# SPDX-License-Identifier: LGPL-3.0-or-later
# The robustness runs beside the plain and AddressSanitizer suites: the unit
# suite under ThreadSanitizer, the full operation cycle under valgrind's
# memcheck, and the libFuzzer targets of fuzz/ (replay of the kept inputs, then
# a fuzz run). Source it from the repository's top folder after
# scripts/lib/packages.sh and scripts/lib/build.sh; every function fails (non-zero) on any finding,
# with or without set -e.
#
#   robustness_tsan_suite DIR       build in DIR with KVT35_SANITIZE=thread, run the unit suite
#   robustness_valgrind DIR         memcheck of DIR's tests/valgrind_cycle (a plain build)
#   robustness_fuzz DIR SECONDS     build fuzz/ in DIR with clang, replay, fuzz each target SECONDS

# shellcheck disable=SC2034 # for the scripts that source this file
ROBUSTNESS_PACKAGES=(clang libclang-rt-14-dev valgrind)
ROBUSTNESS_FUZZERS=(stored_text sdk_answers)

robustness_jobs() {
  nproc
}

# The unit suite, whose tests run the driver's threads: the installation
# tests check files and packages, and the end-to-end tests leave themselves
# out of sanitized builds (the host service cannot load such a driver).
robustness_tsan_suite() {
  local dir=$1
  kvt35_configure "$dir" -DKVT35_SANITIZE=thread && kvt35_build "$dir" || return
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    kvt35_ctest "$dir" -LE needs-host
}

# Leaks are counted when nothing points at a block any more (definite and
# indirect); what the framework, glib and sqlite keep for the life of the
# process is still reachable and not the driver's.
robustness_valgrind() {
  local dir
  dir=$(realpath "$1")
  [ -x "$dir/tests/valgrind_cycle" ] || { echo "robustness: no $dir/tests/valgrind_cycle: build first" >&2; return 1; }
  KVT35_PLUGIN="$dir/driver/kvt35.so" LD_LIBRARY_PATH="$dir/sim" BIO_PRINT_LEVEL=7 KVTSIM_TIME_SCALE=0 \
    tests/isolate valgrind --tool=memcheck --error-exitcode=1 --leak-check=full \
    --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
    --track-origins=yes --keep-debuginfo=yes --num-callers=30 \
    "$dir/tests/valgrind_cycle"
}

robustness_fuzz_build() {
  local dir=$1
  CC=clang CXX=clang++ cmake -S fuzz -B "$dir" >/dev/null &&
    cmake --build "$dir" -j "$(robustness_jobs)"
}

# Runs one target for SECONDS inside tests/isolate: the corpus grows in
# DIR/corpus/NAME (read from fuzz/corpus/NAME too), crash inputs land in
# DIR/artifacts/NAME. Prints "NAME: N executions" or the crash.
robustness_fuzz_target() {
  local dir=$1 name=$2 seconds=$3
  local work="$dir/corpus/$name" artifacts="$dir/artifacts/$name/" log="$dir/fuzz-$name.log"
  mkdir -p "$work" "$artifacts"
  local seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  if ! tests/isolate "$dir/fuzz_$name" -max_total_time="$seconds" -print_final_stats=1 \
      -timeout=10 -rss_limit_mb=4096 -artifact_prefix="$artifacts" "$work" "${seeds[@]}" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "robustness: fuzz_$name found a crash; keep the input in fuzz/regressions/$name/ once mended:" >&2
    ls "$artifacts" >&2
    return 1
  fi
  echo "$name: $(sed -n 's/^stat::number_of_executed_units: *//p' "$log") executions in ${seconds} s"
}

# Replays every seed and kept crash input, then fuzzes the targets side by
# side (each in its own namespace, so each has its own database).
robustness_fuzz() {
  local dir=$1 seconds=${2:-60} name pids=() rc=0 pid
  robustness_fuzz_build "$dir" && kvt35_ctest "$dir" || return
  for name in "${ROBUSTNESS_FUZZERS[@]}"; do
    robustness_fuzz_target "$dir" "$name" "$seconds" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do
    wait "$pid" || rc=1
  done
  return "$rc"
}
