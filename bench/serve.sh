#!/usr/bin/env bash
# Serving benchmark: the reader against nginx serving the same files from disk, both measured by wrk on
# loopback in the same run. Prints requests per second and p99 latency for each case and the ratios; it
# passes or fails nothing.
#
#   bench/serve.sh [seconds per round] [rounds]      (default 3 and 5)
#
# Cases: a small page, a 4 MB search index, and a 304 revalidation. The plain reader sends no entity tag
# (the carried tree has no dates), so the revalidation runs against the window build's chain (update layer
# with its entity tag: tests/support/composed_server); the other two run against both.
# Servers are pinned to cores 0-3 and wrk to cores 4-7, so that neither side gets more of the machine.
# Both servers write a log line per request (the reader its request log, nginx its access log) to a file.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
duration="${1:-3}"
rounds="${2:-5}"
"$source_dir/scripts/setup.sh" packages-build.txt packages-bench.txt packages-test.txt

work="$(mktemp -d /tmp/corvane-serve-bench.XXXXXX)"
chmod 755 "$work"  # nginx's workers run as another user
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# The same site for both: the repository's site with a 4 MB search index at the top.
cp -r "$source_dir/site" "$work/site"
python3 - "$work/site/search-index.json" <<'EOF'
import json, random, sys
random.seed(7)
words = ["reader", "offline", "update", "language", "handbook", "search", "install", "version", "page", "docs"]
docs, size = [], 0
while size < 4 * 1000 * 1000:
    d = {"id": len(docs), "title": " ".join(random.choices(words, k=4)), "text": " ".join(random.choices(words, k=60))}
    docs.append(d)
    size += len(json.dumps(d, ensure_ascii=False)) + 1
with open(sys.argv[1], "w") as f:
    json.dump(docs, f, ensure_ascii=False)
EOF

echo "== build (Release, site with a $(du -h "$work/site/search-index.json" | cut -f1) search index)"
cmake -S "$source_dir" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_SITE_DIR="$work/site" >/dev/null
cmake --build "$work/build" --target reader composed_server -j 8 >/dev/null

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0; sleep 0.05; done; return 1; }

reader_port=$(free_port)
taskset -c 0-3 "$work/build/reader" -open=false -port="$reader_port" 2>"$work/reader.log" &
pids+=($!)
composed_port=$(free_port)
taskset -c 0-3 "$work/build/tests/composed_server" -store "$work/store" -base https://127.0.0.1:9/ \
    -language-file "$work/language" -- -port="$composed_port" 2>"$work/composed.log" &
pids+=($!)

nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<EOF
worker_processes 4;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
    include /etc/nginx/mime.types;
    access_log $work/nginx/access.log;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_requests 100000;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    server {
        listen 127.0.0.1:$nginx_port;
        root $work/site;
        add_header Cache-Control no-cache;
    }
}
EOF
taskset -c 0-3 nginx -c "$work/nginx/nginx.conf" &
pids+=($!)
wait_port "$reader_port" && wait_port "$composed_port" && wait_port "$nginx_port"

# wrk, then "requests/s p99-in-ms".
measure() {
    local out rps p99
    out=$(taskset -c 4-7 wrk -t4 -c32 -d"${duration}s" --latency "$@")
    rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
    p99=$(awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms/, "", v) } else if (v ~ /s$/) { sub(/s/, "", v); v *= 1000 } printf "%.3f", v }' <<<"$out")
    echo "$rps $p99"
}

nginx_etag=$(curl -sI "http://127.0.0.1:$nginx_port/index.html" | awk 'tolower($1) == "etag:" { sub(/\r$/, "", $2); print $2 }')
reader_etag=$(curl -sI "http://127.0.0.1:$composed_port/index.html" | awk 'tolower($1) == "etag:" { sub(/\r$/, "", $2); print $2 }')
[[ "$(curl -s -o /dev/null -w '%{http_code}' -H "If-None-Match: $reader_etag" "http://127.0.0.1:$composed_port/index.html")" == 304 ]]
[[ "$(curl -s -o /dev/null -w '%{http_code}' -H "If-None-Match: $nginx_etag" "http://127.0.0.1:$nginx_port/index.html")" == 304 ]]

# Each case runs in rounds, the reader and nginx taking turns (in alternating order), so that a machine
# whose speed drifts (shared processors) favours neither; the figures are the medians of the rounds.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
compare() {  # name, reader header, reader URL, nginx header, nginx URL ("" for no header)
    local name="$1" r n r_rps=() r_p99=() n_rps=() n_p99=() ratios=() p99_ratios=() r_args=() n_args=()
    [[ -n "$2" ]] && r_args=(-H "$2")
    [[ -n "$4" ]] && n_args=(-H "$4")
    for ((i = 0; i < rounds; i++)); do
        if ((i % 2 == 0)); then
            r=$(measure "${r_args[@]}" "$3"); n=$(measure "${n_args[@]}" "$5")
        else
            n=$(measure "${n_args[@]}" "$5"); r=$(measure "${r_args[@]}" "$3")
        fi
        read -r a b <<<"$r"; r_rps+=("$a"); r_p99+=("$b")
        read -r c d <<<"$n"; n_rps+=("$c"); n_p99+=("$d")
        ratios+=("$(awk -v x="$a" -v y="$c" 'BEGIN { print x / y }')")
        p99_ratios+=("$(awk -v x="$b" -v y="$d" 'BEGIN { print (y > 0) ? x / y : 0 }')")
    done
    printf "%-28s %14.0f %10.3f   %14.0f %10.3f   %7.2fx %7.2fx\n" "$name" \
        "$(printf '%s\n' "${r_rps[@]}" | median)" "$(printf '%s\n' "${r_p99[@]}" | median)" \
        "$(printf '%s\n' "${n_rps[@]}" | median)" "$(printf '%s\n' "${n_p99[@]}" | median)" \
        "$(printf '%s\n' "${ratios[@]}" | median)" "$(printf '%s\n' "${p99_ratios[@]}" | median)"
}

printf "\n%d rounds of %s s per server and case\n" "$rounds" "$duration"
printf "%-28s %14s %10s   %14s %10s   %8s %8s\n" case "reader req/s" "p99 ms" "nginx req/s" "p99 ms" "req/s" "p99"
reader="http://127.0.0.1:$reader_port" composed="http://127.0.0.1:$composed_port" nginx="http://127.0.0.1:$nginx_port"
compare "small page (plain reader)" "" "$reader/index.html" "" "$nginx/index.html"
compare "small page (window chain)" "" "$composed/index.html" "" "$nginx/index.html"
compare "4 MB index (plain reader)" "" "$reader/search-index.json" "" "$nginx/search-index.json"
compare "4 MB index (window chain)" "" "$composed/search-index.json" "" "$nginx/search-index.json"
# Each server is asked with its own entity tag.
compare "304 revalidation" "If-None-Match: $reader_etag" "$composed/index.html" "If-None-Match: $nginx_etag" "$nginx/index.html"
echo "(req/s and p99: the medians of the rounds' reader / nginx ratios; req/s above 1 means more requests per"
echo " second, p99 below 1 a shorter tail; log lines written: reader $(wc -l <"$work/reader.log"), nginx $(wc -l <"$work/nginx/access.log"))"
