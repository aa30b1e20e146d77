#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh packages-build.txt packages-test.txt
for hook in scripts/test-setup.d/*.sh; do [[ -e "$hook" ]] && bash "$hook"; done
cmake --preset linux >/dev/null
cmake --build --preset linux
ctest --preset linux
