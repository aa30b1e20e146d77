#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test; then builds the unit test programs that
# run threads with ThreadSanitizer and runs them again, and every unit test program with AddressSanitizer
# and UndefinedBehaviorSanitizer; last it runs each fuzz target briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh packages-build.txt packages-test.txt
for hook in scripts/test-setup.d/*.sh; do [[ -e "$hook" ]] && bash "$hook"; done
cmake --preset linux >/dev/null
cmake --build --preset linux
ctest --preset linux

# ThreadSanitizer: the locking of the update layer, the server's connection threads, the language route,
# the log and the site trees' concurrent reads.
tsan_tests=(unit_base unit_platform unit_sitetree unit_http unit_docupdate unit_docprefs)
cmake --preset linux-tsan >/dev/null
cmake --build --preset linux-tsan --target "${tsan_tests[@]}"
# The first report ends the program with a failing status.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
# gcc 12's ThreadSanitizer dies with "unexpected memory mapping" on kernels with more address-space
# randomisation than it knows; run without randomisation where the system lets us.
norandom=()
setarch "$(uname -m)" -R true 2>/dev/null && norandom=(setarch "$(uname -m)" -R)
for t in "${tsan_tests[@]}"; do
    echo "== $t under ThreadSanitizer"
    (cd build/linux-tsan/tests && "${norandom[@]}" "./$t" --gtest_brief=1)
done

# AddressSanitizer and UndefinedBehaviorSanitizer: every unit test program. The preset builds without
# recovery, so the first report of either (leaks at exit included) ends the program with a failing status.
asan_tests=(unit_base unit_platform unit_sitetree unit_http unit_docsite unit_docupdate unit_docprefs unit_reader)
cmake --preset linux-asan >/dev/null
cmake --build --preset linux-asan --target "${asan_tests[@]}"
export ASAN_OPTIONS="halt_on_error=1 detect_leaks=1 detect_stack_use_after_return=1 strict_string_checks=1 check_initialization_order=1 ${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1 ${UBSAN_OPTIONS:-}"
for t in "${asan_tests[@]}"; do
    echo "== $t under AddressSanitizer and UndefinedBehaviorSanitizer"
    (cd build/linux-asan/tests && "./$t" --gtest_brief=1)
done

# The fuzz targets, ten seconds side by side from their committed seeds, where clang 19 can be had.
scripts/setup.sh packages-fuzz.txt || echo "== clang 19 could not be installed"
fuzz_status=0
FUZZ_NO_INSTALL=1 scripts/fuzz.sh all 10 || fuzz_status=$?
if [[ $fuzz_status -eq 2 ]]; then
    echo "== fuzz targets skipped: no clang++ that builds them"
elif [[ $fuzz_status -ne 0 ]]; then
    echo "== a fuzz target failed (inputs in build/fuzz/artifacts/)"
    exit "$fuzz_status"
fi
