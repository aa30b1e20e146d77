#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang and runs one of them, or all five, for a while:
#
#   scripts/fuzz.sh TARGET|all [SECONDS] [libFuzzer flags...]
#
# TARGET is zip_package, manifest, range, site_path or server_request; "all" runs the five side by side, one process each,
# with their logs in <build>/logs/. SECONDS defaults to 180. New inputs go to <build>/corpus/TARGET (the
# committed seeds in tests/fuzz/corpus/TARGET are only read), with the tokens of tests/fuzz/TARGET.dict;
# a crash is saved to <build>/artifacts/ and fails the script. Replay one with
# <build>/tests/fuzz/fuzz_TARGET FILE.
# The build folder is $FUZZ_BUILD_DIR (default build/fuzz); the compiler $FUZZ_CXX, else the newest
# clang++ that compiles the project (clang 19 from scripts/packages-fuzz.txt).
# With FUZZ_NO_INSTALL=1 nothing is installed, and the script exits with 2 when no usable clang is there.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(zip_package manifest range site_path server_request)
what=${1:?usage: scripts/fuzz.sh TARGET|all [SECONDS] [libFuzzer flags...]}
seconds=${2:-180}
shift $(( $# < 2 ? $# : 2 ))
if [[ "$what" == all ]]; then
    run=("${targets[@]}")
elif [[ " ${targets[*]} " == *" $what "* ]]; then
    run=("$what")
else
    echo "fuzz: unknown target $what (one of: ${targets[*]}, all)" >&2
    exit 64
fi
build=${FUZZ_BUILD_DIR:-build/fuzz}

[[ "${FUZZ_NO_INSTALL:-}" == 1 ]] || scripts/setup.sh packages-build.txt packages-fuzz.txt

# The project needs <expected>, which libstdc++ 12 offers to clang 19 and later only.
usable() {
    command -v "$1" >/dev/null 2>&1 &&
        printf '%s\n' '#include <cstddef>' '#include <cstdint>' '#include <expected>' \
            'extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t n) {' \
            '    std::expected<int, int> e = static_cast<int>(n); return *e & 0; }' |
        "$1" -std=c++23 -fsanitize=fuzzer -x c++ - -o /dev/null 2>/dev/null
}
cxx=${FUZZ_CXX:-}
if [[ -z "$cxx" ]]; then
    for candidate in clang++-21 clang++-20 clang++-19 clang++; do
        if usable "$candidate"; then cxx=$candidate; break; fi
    done
fi
if [[ -z "$cxx" ]] || ! usable "$cxx"; then
    echo "fuzz: no clang++ here that builds the project with libFuzzer (see scripts/packages-fuzz.txt)" >&2
    exit 2
fi
cc=${cxx/clang++/clang}

if [[ ! -f "$build/CMakeCache.txt" ]]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_C_COMPILER="$cc" -DCORVANE_FUZZ=ON -DCORVANE_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target "${run[@]/#/fuzz_}"

# clang's own symbolizer may not be installed beside it; another version's reads its debug information too.
if [[ -z "${ASAN_SYMBOLIZER_PATH:-}" ]] && symbolizer=$(command -v llvm-symbolizer); then
    export ASAN_SYMBOLIZER_PATH=$symbolizer
fi
export UBSAN_OPTIONS="print_stacktrace=1 ${UBSAN_OPTIONS:-}"

mkdir -p "$build/artifacts"
fuzz() {  # TARGET [libFuzzer flags...]
    local t=$1 dict=()
    shift
    mkdir -p "$build/corpus/$t"
    [[ -f "tests/fuzz/$t.dict" ]] && dict=(-dict="tests/fuzz/$t.dict")
    "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$t-" "${dict[@]}" "$@" "$build/corpus/$t" "tests/fuzz/corpus/$t"
}
if [[ ${#run[@]} -eq 1 ]]; then
    echo "== fuzz_${run[0]} for ${seconds}s"
    fuzz "${run[0]}" "$@"
    exit
fi

# Several targets run side by side, each with its log in <build>/logs/.
mkdir -p "$build/logs"
echo "== ${run[*]/#/fuzz_} side by side for ${seconds}s (logs in $build/logs/)"
pids=()
for t in "${run[@]}"; do
    fuzz "$t" "$@" >"$build/logs/$t.log" 2>&1 &
    pids+=($!)
done
failed=0
for i in "${!run[@]}"; do
    t=${run[$i]}
    if wait "${pids[$i]}"; then
        echo "== fuzz_$t: $(grep -E '^Done ' "$build/logs/$t.log" || echo done)"
    else
        failed=1
        echo "== fuzz_$t failed:"
        tail -n 40 "$build/logs/$t.log"
    fi
done
exit "$failed"
