#!/usr/bin/env bash
# Builds the C++ tests of both models under AddressSanitizer and
# UndefinedBehaviorSanitizer, with every undefined behaviour fatal, in
# build/cpp-sanitize (through ccache when it is there), and runs them with
# CTest. Leaks are reported too, but for the one allocation that Stan's static
# oneTBB observer keeps until exit (tests/cpp/lsan.supp). Exits non-zero on any
# failure; its last line says how long it took.
set -uo pipefail
cd "$(dirname "$0")/.."
source tools/build-env.sh

start=$SECONDS
finish() {
  echo "sanitizer tests: $1 in $((SECONDS - start)) s"
  [ "$1" = passed ]
  exit $?
}

jobs=${TAVRIN_JOBS:-$(nproc)}
build=build/cpp-sanitize
# The test programs run during the build too, when CTest lists their tests.
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:abort_on_error=0"
export LSAN_OPTIONS="suppressions=$PWD/tests/cpp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

cmake -S tests/cpp -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAVRIN_SANITIZE=ON \
  >/dev/null || finish "failed to configure"
cmake --build "$build" -j "$jobs" --target test_hmm test_hmm_cov 2>&1 \
  | grep -E "error|Error|Built target|Sanitizer|runtime error"
[ "${PIPESTATUS[0]}" -eq 0 ] || finish "failed to build"
(cd "$build" && ctest --output-on-failure -j "$jobs") || finish failed
finish passed
