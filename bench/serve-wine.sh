#!/usr/bin/env bash
# Serving benchmark of the Windows build: reader.exe under Wine next to the Linux reader, the same site and
# the same cores for both (servers on cores 0-3, Wine's server process included; wrk on cores 4-7), each
# writing its request log to a file. Prints requests per second and p99 latency of each and the ratio
# reader.exe / Linux reader. A figure, not a target: Wine is not Windows.
#
#   bench/serve-wine.sh [seconds per round] [rounds]      (default 3 and 5)
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
duration="${1:-3}"
rounds="${2:-5}"
"$source_dir/scripts/setup.sh" packages-build.txt packages-bench.txt packages-test.txt packages-windows.txt

work="$(mktemp -d /tmp/corvane-serve-wine.XXXXXX)"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    [[ -d "$work/wine" ]] && "$source_dir/scripts/wine-server.sh" stop "$work/wine"
    rm -rf "$work"
}
trap cleanup EXIT

# The same site for both: the repository's site with a 4 MB search index at the top (as bench/serve.sh).
python3 "$source_dir/bench/serving.py" site --into "$work/site"

echo "== build: Linux reader and reader.exe (Release) with the same site"
cmake -S "$source_dir" -B "$work/linux" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF \
    -DCORVANE_SITE_DIR="$work/site" >/dev/null
cmake --build "$work/linux" --target reader -j 4 >/dev/null
cmake -S "$source_dir" -B "$work/windows" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64.cmake" -DCORVANE_SITE_DIR="$work/site" >/dev/null
cmake --build "$work/windows" --target reader -j 4 >/dev/null

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 400); do curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0; sleep 0.05; done; return 1; }

linux_port=$(free_port)
taskset -c 0-3 "$work/linux/reader" -open=false -port="$linux_port" 2>"$work/linux.log" &
pids+=($!)
# Wine's server is started pinned as well: it takes part in every socket call of reader.exe.
taskset -c 0-3 "$source_dir/scripts/wine-server.sh" start "$work/wine"
wine_port=$(free_port)
taskset -c 0-3 "$source_dir/scripts/wine-run.sh" "$work/wine" "$work/windows/reader.exe" -open=false \
    -port="$wine_port" 2>"$work/wine.log" &
pids+=($!)
wait_port "$linux_port" && wait_port "$wine_port"

measure() {  # wrk, then "requests/s p99-in-ms"
    local out rps p99
    out=$(taskset -c 4-7 wrk -t4 -c32 -d"${duration}s" --latency "$@")
    rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
    p99=$(awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms/, "", v) } else if (v ~ /s$/) { sub(/s/, "", v); v *= 1000 } printf "%.3f", v }' <<<"$out")
    echo "$rps $p99"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Rounds in alternating order, so that a machine whose speed drifts favours neither; medians of the rounds.
compare() {  # name, path
    local w l w_rps=() w_p99=() l_rps=() l_p99=() ratios=() p99_ratios=()
    for ((i = 0; i < rounds; i++)); do
        if ((i % 2 == 0)); then
            w=$(measure "http://127.0.0.1:$wine_port$2"); l=$(measure "http://127.0.0.1:$linux_port$2")
        else
            l=$(measure "http://127.0.0.1:$linux_port$2"); w=$(measure "http://127.0.0.1:$wine_port$2")
        fi
        read -r a b <<<"$w"; w_rps+=("$a"); w_p99+=("$b")
        read -r c d <<<"$l"; l_rps+=("$c"); l_p99+=("$d")
        ratios+=("$(awk -v x="$a" -v y="$c" 'BEGIN { print x / y }')")
        p99_ratios+=("$(awk -v x="$b" -v y="$d" 'BEGIN { print (y > 0) ? x / y : 0 }')")
    done
    printf "%-16s %16.0f %10.3f   %14.0f %10.3f   %7.3fx %7.2fx\n" "$1" \
        "$(printf '%s\n' "${w_rps[@]}" | median)" "$(printf '%s\n' "${w_p99[@]}" | median)" \
        "$(printf '%s\n' "${l_rps[@]}" | median)" "$(printf '%s\n' "${l_p99[@]}" | median)" \
        "$(printf '%s\n' "${ratios[@]}" | median)" "$(printf '%s\n' "${p99_ratios[@]}" | median)"
}

printf "\n%d rounds of %s s per server and case\n" "$rounds" "$duration"
printf "%-16s %16s %10s   %14s %10s   %8s %8s\n" case "reader.exe req/s" "p99 ms" "Linux req/s" "p99 ms" "req/s" "p99"
compare "small page" /index.html
compare "4 MB index" /search-index.json
echo "(req/s and p99: the medians of the rounds' reader.exe under Wine / Linux reader ratios; log lines written:"
echo " reader.exe $(wc -l <"$work/wine.log"), Linux reader $(wc -l <"$work/linux.log"))"
