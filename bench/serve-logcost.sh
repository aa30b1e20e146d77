#!/usr/bin/env bash
# What the log costs: the plain reader built with and without its request log, nginx with its access log on
# and off, on the same cores (small page; by default 1 and 4 server cores). Prints figures only.
#
#   bench/serve-logcost.sh [--seconds 5] [--rounds 3] [--cores 1,4]
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
"$source_dir/scripts/setup.sh" packages-build.txt packages-bench.txt
exec python3 "$source_dir/bench/serving.py" logcost "$@"
