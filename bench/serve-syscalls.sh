#!/usr/bin/env bash
# System calls and context switches per request, the reader against nginx: perf counts the system-call
# tracepoints and the context switches of every thread of each server while wrk loads it (by default the
# small page of the plain build on 4 server cores for 5 s). Prints figures; it passes or fails nothing.
#
#   bench/serve-syscalls.sh [--seconds 5] [--cores 4] [--cases small,small-window,304,...]
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
"$source_dir/scripts/setup.sh" packages-build.txt packages-bench.txt
exec python3 "$source_dir/bench/serving.py" syscalls "$@"
