#!/usr/bin/env bash
# Runs every test of tavrin on this machine, installing what is missing first:
# R CMD check of the source tarball that R CMD build makes (which runs the
# package's testthat tests), the C++ tests of both models (CTest), and the C++
# tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
# Ends with one line "tests: N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)

bash tools/install-deps.sh || exit 1
source tools/build-env.sh
jobs=$(nproc)

# R CMD check of the tarball: 0 errors and 0 warnings pass; notes are listed.
tarball=$(build_tarball) || exit 1
echo "R CMD check $(basename "$tarball")"
R CMD check --no-manual --no-build-vignettes -o build "$tarball" > build/check.log 2>&1
cat build/check.log
check_status=$(grep -E "^Status:" build/check.log | tail -n 1)
echo "R CMD check: ${check_status:-no status}"
check_failed=0
if [ -z "$check_status" ] || echo "$check_status" | grep -q -E "ERROR|WARNING"; then
  check_failed=1
  tail -n 60 build/tavrin.Rcheck/00install.out 2>/dev/null
  tail -n 60 build/tavrin.Rcheck/tests/testthat.Rout.fail 2>/dev/null
fi
# testthat's summary, "[ FAIL n | WARN n | SKIP n | PASS n ]", from the check.
r_summary=$(grep -h -E "^\[ FAIL [0-9]+ \| WARN [0-9]+ \| SKIP [0-9]+ \| PASS [0-9]+ \]" \
  build/tavrin.Rcheck/tests/testthat.Rout* 2>/dev/null | tail -n 1)
echo "R tests: ${r_summary:-no summary}"
r_failed=$(echo "$r_summary" | sed -n 's/.*FAIL \([0-9]*\) .*/\1/p')
r_passed=$(echo "$r_summary" | sed -n 's/.*PASS \([0-9]*\) .*/\1/p')
r_failed=${r_failed:-1}
r_passed=${r_passed:-0}

# C++ tests of both models.
run_ctest() {  # build dir; prints "passed failed"
  local log
  log=$(mktemp)
  (cd "$1" && ctest --output-on-failure -j "$jobs") > "$log" 2>&1
  cat "$log" >&2
  local total failed
  total=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2/p' "$log")
  failed=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1/p' "$log")
  total=${total:-0}
  failed=${failed:-1}
  echo "$((total - failed)) $failed"
}
cmake -S tests/cpp -B build/cpp -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
cmake --build build/cpp -j "$jobs" --target test_hmm test_hmm_cov 2>&1 \
  | grep -E "error|Error|Built target" || true
read -r cpp_passed cpp_failed < <(run_ctest build/cpp)

# The C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitizer_failed=0
bash tools/run-sanitizer-tests.sh || sanitizer_failed=1

passed=$((cpp_passed + r_passed))
failed=$((cpp_failed + r_failed + check_failed + sanitizer_failed))
echo "test command took $(( $(date +%s) - start )) s"
echo "tests: ${passed} passed, ${failed} failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
