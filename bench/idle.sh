#!/usr/bin/env bash
# Idle cost: how often an idle reader wakes. Sums the voluntary context switches of all the reader's
# threads over a quiet interval, first with no connection, then holding kept-alive connections that have
# each been answered once and then say nothing. Prints wake-ups per second; it passes or fails nothing.
#
#   bench/idle.sh [seconds] [connections]      (default 10 and 100)
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-10}"
connections="${2:-100}"
"$source_dir/scripts/setup.sh" packages-build.txt packages-test.txt

work="$(mktemp -d /tmp/corvane-idle-bench.XXXXXX)"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

echo "== build (Release)"
cmake -S "$source_dir" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF >/dev/null
cmake --build "$work/build" --target reader -j 4 >/dev/null

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$work/build/reader" -open=false -port="$port" 2>"$work/reader.log" &
reader=$!
pids+=($reader)
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done

# The voluntary context switches of every thread of the reader, summed.
switches() { cat /proc/"$reader"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ { s += $2 } END { print s }'; }
threads() { ls /proc/"$reader"/task | wc -l; }
measure() {  # label
    local before after
    sleep 1  # let what the last request started settle
    before=$(switches)
    sleep "$seconds"
    after=$(switches)
    printf "%-40s %8d threads %10.2f wake-ups/s\n" "$1" "$(threads)" "$(awk -v a="$after" -v b="$before" -v s="$seconds" 'BEGIN { print (a - b) / s }')"
}

echo "== ${seconds} s each"
measure "idle, no connection"

# Kept-alive connections, each answered once, then silent for the whole interval.
python3 - "$port" "$connections" "$((seconds + 3))" <<'PY' &
import socket, sys, time
port, n, hold = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
socks = []
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    socks.append(s)
for s in socks:
    got = b""
    while b"\r\n\r\n" not in got:
        got += s.recv(65536)
time.sleep(hold)
PY
holder=$!
pids+=($holder)
sleep 0.5
measure "idle, holding $connections kept-alive connections"
wait "$holder" || true
echo "(target: below 1 wake-up per second in both)"
