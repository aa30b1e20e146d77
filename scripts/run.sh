#!/usr/bin/env bash
# Installs what is missing, builds the reader and runs it on its carried site. Flags go to the reader.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh packages-build.txt
cmake --preset linux >/dev/null
cmake --build --preset linux --target reader
exec build/linux/reader "$@"
