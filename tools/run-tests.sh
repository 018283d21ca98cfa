#!/usr/bin/env bash
# Runs every test of tavrin on this machine, installing what is missing first:
# the C++ tests of both models (CTest) and the R tests of the package
# (testthat). Ends with one line "tests: N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh || exit 1
bash tools/build-package.sh || exit 1

jobs=$(nproc)
cmake -S tests/cpp -B build/cpp -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
cmake --build build/cpp -j "$jobs" --target test_hmm test_hmm_cov 2>&1 \
  | grep -E "error|Error|Built target" || true
ctest_log=$(mktemp)
(cd build/cpp && ctest --output-on-failure -j "$jobs") 2>&1 | tee "$ctest_log"
cpp_total=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2/p' "$ctest_log")
cpp_failed=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1/p' "$ctest_log")
cpp_total=${cpp_total:-0}
cpp_failed=${cpp_failed:-1}

r_log=$(mktemp)
Rscript tools/run-r-tests.R > "$r_log" 2>&1
cat "$r_log"
r_counts=$(tail -n 1 "$r_log")
r_passed=$(echo "$r_counts" | sed -n 's/^R tests: \([0-9]*\) passed, \([0-9]*\) failed.*/\1/p')
r_failed=$(echo "$r_counts" | sed -n 's/^R tests: \([0-9]*\) passed, \([0-9]*\) failed.*/\2/p')
r_passed=${r_passed:-0}
r_failed=${r_failed:-1}

passed=$((cpp_total - cpp_failed + r_passed))
failed=$((cpp_failed + r_failed))
echo "tests: ${passed} passed, ${failed} failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
