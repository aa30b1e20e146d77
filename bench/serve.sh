#!/usr/bin/env bash
# Serving benchmark: both Linux builds of the reader (`reader_plain`, the plain server build, and `reader`,
# the window build headless) against nginx serving the same files from disk, on the same cores, both
# logging every request to a file. For 1, 2, 4 and 8 server cores (those this machine has room for, wrk
# on further cores): requests per second, the spread of the rounds' ratios (min/median/max), p50 and p99.
# Prints figures; it passes or fails nothing. bench/serving.py says how the servers are set up.
#
#   bench/serve.sh [--seconds 5] [--rounds 3] [--cores 1,2,4,8] [--cases small,small-window,largest,304,range,4mb]
#
# Run it on a quiet machine; where other work runs, restrict it to quiet cores: taskset -c 8-14 bench/serve.sh
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
"$source_dir/scripts/setup.sh" packages-build.txt packages-bench.txt
exec python3 "$source_dir/bench/serving.py" table "$@"
