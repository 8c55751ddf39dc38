#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Hardening checks that CI runs after the plain test suite (which already
# holds the fault-injection suite, ctest label "fault"):
#   sanitize  the whole test suite, fault injection included, built with
#             AddressSanitizer and UndefinedBehaviorSanitizer (clang), halting
#             on the first report
#   fuzz      each fuzz target built with libFuzzer and run for a bounded time
#   static    the formatting check and clang-tidy on our own code
# With no argument every step runs, in that order; name steps to run only those,
# e.g. `scripts/ci_hardening.sh static`. Build directories: build-asan, build-fuzz.
set -euo pipefail
self="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
cd "$(dirname "$0")/.."

jobs=2                                          # the CI machine has two cores
fuzz_seconds=${BRINDLEX_FUZZ_SECONDS:-60}       # per target
# clang 14 matches a template with defaulted parameters to a template
# template parameter only when asked (C++17 P0522, g++'s default).
clang_flags="-frelaxed-template-template-args"
sanitizer_flags="$clang_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
fuzz_flags="$clang_flags -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
# Per target: the input size cap it applies itself.
declare -A fuzz_max_len=([engine]=4096 [front_end]=1024)
# Per target: seed files beyond its corpus, comma-separated (libFuzzer's
# -seed_inputs), as fuzz/CMakeLists.txt gives them to the replay test.
declare -A fuzz_seed_inputs=([engine]=$(ls tests/strip/golden/*.html | paste -sd, -) [front_end]=)

# Tests that run the program under strace (and the whole "fault" label).
# LeakSanitizer cannot stop the world while the process is already traced,
# so these run with leak checks off.
traced_tests='FailedRewriteStepIsUndoneByteForByte|EveryTerminatingSignalWaitsUntilTheRewriteIsComplete|EveryProcessor.FailuresInTheMiddle|EveryProcessor.ThreadsOnlyForSeveralFilesOnSeveralProcessors'
# The "slow" label (many more inputs through the same engine paths as the
# fast equivalence, golden and stage tests) runs some 13 times slower under
# the sanitizers, half an hour on two cores; it runs in the plain build, and
# the engine fuzz target covers those paths under the sanitizers.
# Sets an address-space limit to prove a huge file is never read; the
# sanitizers' shadow memory needs terabytes of address space, so this one
# runs in the plain build only.
address_limit_tests='FileOver2GiBIsRefusedWithoutBeingRead|DashFailsLikeAFileThatCannotBeRead|DashReadErrorPartWayGivesNoText'
# Injects a failure into the first write() calls of the process, which
# under the sanitizers are the runtime's own (UndefinedBehaviorSanitizer
# probes memory with write()); it runs in the plain build only.
own_write_tests='StandardOutputFaultsChangeNoFile'

# What the steps need beyond scripts/test.sh's packages, installed when
# missing (as root on Debian), as scripts/test.sh does.
packages=(clang libclang-rt-14-dev clang-tidy clang-format strace g++-mingw-w64-x86-64-posix googletest)
scripts/install_packages.sh "${packages[@]}"

export ASAN_OPTIONS=detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

step_sanitize() {
  echo "== sanitizers: build-asan"
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DBRINDLEX_WERROR=ON -DBRINDLEX_BENCHMARKS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DCMAKE_CXX_FLAGS="$sanitizer_flags" >/dev/null
  cmake --build build-asan -j "$jobs"
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE 'fault|slow' \
    -E "$traced_tests|$address_limit_tests"
  ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" -R "$traced_tests"
  ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" -L fault -E "$own_write_tests"
}

# Each target runs from its seed corpus (fuzz/corpus/NAME), its other seeds
# (the engine's: the golden pages) and what earlier runs found
# (build-fuzz/work/NAME). A crash leaves its input in
# build-fuzz/artifacts and fails the step; copy it into the seed corpus with
# the fix, so the replay test keeps it.
step_fuzz() {
  echo "== fuzzing: build-fuzz, ${fuzz_seconds}s per target"
  cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DBRINDLEX_WERROR=ON -DBRINDLEX_BENCHMARKS=OFF -DBRINDLEX_FUZZ=ON \
    -DCMAKE_CXX_FLAGS="$fuzz_flags" >/dev/null
  local targets=()
  for t in "${!fuzz_max_len[@]}"; do targets+=("${t}_fuzz"); done
  cmake --build build-fuzz -j "$jobs" --target "${targets[@]}"
  mkdir -p build-fuzz/artifacts
  for t in "${!fuzz_max_len[@]}"; do
    mkdir -p "build-fuzz/work/$t"
    echo "-- $t"
    local log="build-fuzz/$t.log"
    if ! build-fuzz/fuzz/"${t}_fuzz" -max_total_time="$fuzz_seconds" \
      -max_len="${fuzz_max_len[$t]}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="build-fuzz/artifacts/$t-" ${fuzz_seed_inputs[$t]:+-seed_inputs="${fuzz_seed_inputs[$t]}"} \
      "build-fuzz/work/$t" "fuzz/corpus/$t" \
      >"$log" 2>&1; then
      grep -v '^#[0-9]' "$log" >&2
      echo "fuzz target $t failed; its input is in build-fuzz/artifacts" >&2
      return 1
    fi
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb|INFO: seed corpus)' "$log"
  done
}

# Formatting of every C++ file in the repository, then clang-tidy (.clang-tidy
# at the top, tests/.clang-tidy) over everything in the compilation database:
# the program, the fuzz targets and the tests.
step_static() {
  echo "== static checks"
  local files status=0
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
  clang-format --dry-run -Werror "${files[@]}" || status=1
  # The compilation database of the sanitizer build (clang); configuring is enough.
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DBRINDLEX_WERROR=ON -DBRINDLEX_BENCHMARKS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DCMAKE_CXX_FLAGS="$sanitizer_flags" >/dev/null
  run-clang-tidy-14 -p build-asan -j "$jobs" -quiet "$PWD/(text|strip|io|app|fuzz|tests)/" ||
    status=1
  # The Windows sources (*_win.cpp) are in no native build: clang-tidy reads
  # them for the mingw-w64 target, with that compiler's C++ headers.
  local mingw_cxx win_files
  mingw_cxx=$(ls -d /usr/lib/gcc/x86_64-w64-mingw32/*-posix/include/c++ 2>/dev/null | head -n 1)
  mapfile -t win_files < <(git ls-files '*_win.cpp' '*_win_test.cpp')
  if [ -z "$mingw_cxx" ]; then
    echo "clang-tidy: no mingw-w64 headers (g++-mingw-w64-x86-64-posix): ${win_files[*]} not checked" >&2
    status=1
  else
    local win_flags=(--target=x86_64-w64-mingw32 -std=c++20 -I. -Iinclude
      -isystem /usr/src/googletest/googletest/include -isystem "$mingw_cxx"
      -isystem "$mingw_cxx/x86_64-w64-mingw32" -isystem "$mingw_cxx/backward"
      -DBRINDLEX_PROGRAM='"brindlex.exe"' -DBRINDLEX_GOLDEN_DIR='"."'
      -DBRINDLEX_SOURCE_DIR='"."')
    for f in "${win_files[@]}"; do
      clang-tidy-14 --quiet "$f" -- "${win_flags[@]}" || status=1
      # clang's own warnings, which the Windows build (mingw-w64 g++) lacks:
      # code that can never run (-Wunreachable-code) among them.
      clang++ -fsyntax-only -Wall -Wextra -Wunreachable-code -Werror "${win_flags[@]}" "$f" ||
        status=1
    done
  fi
  return $status
}

# One step: run it here, stopping at its first failing command.
if [ $# -eq 1 ]; then
  "step_$1"
  exit
fi
# Several: each in its own run of this script, so every step runs even when
# an earlier one failed and one report does not hide another; the run fails
# at the end if any did.
steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(sanitize fuzz static)
failed=()
for s in "${steps[@]}"; do
  "$self" "$s" || failed+=("$s")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "hardening steps failed: ${failed[*]}" >&2
  exit 1
fi
echo "hardening steps passed: ${steps[*]}"
