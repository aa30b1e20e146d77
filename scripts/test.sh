#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test; then builds every unit test program with
# ThreadSanitizer and runs it again, and the same with AddressSanitizer and UndefinedBehaviorSanitizer; last
# it runs each fuzz target briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh packages-build.txt packages-test.txt
for hook in scripts/test-setup.d/*.sh; do [[ -e "$hook" ]] && bash "$hook"; done
cmake --preset linux >/dev/null
cmake --build --preset linux
# The Debian package (its tests in the run below check and unpack it).
cmake --build --preset linux --target release
ctest --preset linux

# The sanitizer builds: every unit test program (the "sanitize" tests of the presets) under ThreadSanitizer,
# then under AddressSanitizer and UndefinedBehaviorSanitizer. The presets build without recovery and halt on
# the first report (leaks at exit included), so any report fails its program.
# gcc 12's ThreadSanitizer dies with "unexpected memory mapping" on kernels with more address-space
# randomisation than it knows; build (test discovery runs the programs) and run without randomisation where
# the system lets us.
norandom=()
setarch "$(uname -m)" -R true 2>/dev/null && norandom=(setarch "$(uname -m)" -R)
cmake --preset linux-tsan >/dev/null
"${norandom[@]}" cmake --build --preset linux-tsan
"${norandom[@]}" ctest --preset linux-tsan

cmake --preset linux-asan >/dev/null
cmake --build --preset linux-asan
ctest --preset linux-asan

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

# ---- The Windows build: cross-built with mingw-w64 (the first run builds liblzma, libcurl and GoogleTest
# from Debian's sources into build/windows-deps), every unit test and reader.exe under Wine (a prefix in
# build/windows/wine, its server started once by the tests' fixture), and the release (the zip and the
# setup, which its test installs and uninstalls in a prefix of its own).
scripts/setup.sh packages-windows.txt
cmake --preset windows >/dev/null
cmake --build --preset windows
cmake --build --preset windows --target release
ctest --preset windows -LE '^window$'

# ---- The reader window under Wine and Xvfb (build/windows, a Wine prefix of its own): the window code with
# the WebView2 loader double, driven as window mode drives it; the program itself in window mode, headless
# with its update layer, and with a missing loader. (Its pure parts and our WebView2 declarations are unit
# tests of the step above.)
scripts/setup.sh packages-window.txt
ctest --preset windows -L '^window$'
