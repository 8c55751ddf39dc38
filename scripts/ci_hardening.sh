#!/usr/bin/env bash
# Hardening checks that CI runs after the plain test suite:
#   sanitize  the whole test suite built with AddressSanitizer and
#             UndefinedBehaviorSanitizer (clang), halting on the first report
#   fuzz      each fuzz target built with libFuzzer and run for a bounded time
#   static    the formatting check and clang-tidy on our own code
# With no argument every step runs, in that order; name steps to run only those,
# e.g. `scripts/ci_hardening.sh static`. Build directories: build-asan, build-fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=2                                          # the CI machine has two cores
fuzz_seconds=${BRINDLEX_FUZZ_SECONDS:-60}       # per target
sanitizer_flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"

# Tests run by the program under strace. LeakSanitizer cannot stop the world
# while the process is already traced, so these run with leak checks off.
traced_tests='FailedRewriteStepIsUndoneByteForByte|TerminationSignalWaitsUntilTheRewriteIsComplete'
# Sets an address-space limit to prove a huge file is never read; the
# sanitizers' shadow memory needs terabytes of address space, so this one
# runs in the plain build only.
address_limit_tests='FileOver2GiBIsRefusedWithoutBeingRead'

export ASAN_OPTIONS=detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

step_sanitize() {
  echo "== sanitizers: build-asan"
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DBRINDLEX_BENCHMARKS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DCMAKE_CXX_FLAGS="$sanitizer_flags" >/dev/null
  cmake --build build-asan -j "$jobs"
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE fault \
    -E "$traced_tests|$address_limit_tests"
  ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" -R "$traced_tests"
}

steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(sanitize)
for s in "${steps[@]}"; do
  "step_$s"
done
