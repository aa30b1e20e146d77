#!/usr/bin/env bash
# Start-up benchmark of both Linux builds: the window build (`reader`) against the plain server build
# (`reader_plain`), headless to the first answer and -version, warm and with the page cache dropped (as
# root), and the window build's window under Xvfb to its first painted page. Prints figures; it passes or
# fails nothing. bench/startup.py says how each figure is taken.
#
#   bench/startup.sh [--runs 15] [--cold-runs 5] [--window-runs 10] [--programs DIR] [--baseline DIR]
#
# The cold runs drop the whole machine's page cache before each run: other work on the machine slows too.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
"$source_dir/scripts/setup.sh" packages-build.txt packages-window.txt
exec python3 "$source_dir/bench/startup.py" "$@"
