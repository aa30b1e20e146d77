#!/usr/bin/env bash
# Install benchmark: prints figures, passes or fails nothing.
#
#   bench/install.sh [build folder] [work folder]
#
# Publishes a synthetic site of about 200 MB (text pages and incompressible binaries) with tools/publish,
# serves it from the local HTTPS test server, and times the reader's install (download, digest,
# decompress, validate, store) against `curl -s URL | tee >(sha256sum) | xz -d > file` on the same
# transport file, as a ratio (best of three each); then a resumed install after the download was cut at
# 50 % (the kept half read back for the digest, the rest fetched with a range request) against the
# uninterrupted install. Also times openSite on a 100,000-entry package.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$source_dir/build/linux}"
keep_work=0
if [[ $# -ge 2 ]]; then
    work="$2"
    keep_work=1
    mkdir -p "$work"
else
    work="$(mktemp -d /tmp/corvane-install-bench.XXXXXX)"
fi
server_pid=""
cleanup() {
    [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true
    [[ $keep_work == 1 ]] || rm -rf "$work"
}
trap cleanup EXIT
version=20261201000000

echo "== build"
cmake --build "$build" --target publish corvane_docupdate >/dev/null
libs=()
for l in docupdate docsite http zip sitetree platform base; do libs+=("$build/libcorvane_$l.a"); done
c++ -std=c++23 -O2 -I"$source_dir/src" "$source_dir/bench/install_probe.cpp" -o "$work/install_probe" \
    "${libs[@]}" -lcurl -lcrypto -llzma -lz -lpthread

echo "== synthetic site (about 200 MB)"
python3 - "$work/site" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(7)
words = [("".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 10)))) for _ in range(5000)]
def page(n):
    return ("<html><body>" + " ".join(rnd.choice(words) for _ in range(n)) + "</body></html>").encode()
def write(name, data):
    path = os.path.join(root, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
for name in ["index.html", "docs/handbook/index.html", "search-index.json", "updates/index.html"]:
    write(name, page(200))
total = 0
i = 0
while total < 120 << 20:       # pages: compress well
    data = page(rnd.randint(2000, 20000))
    write(f"docs/p{i // 500}/page{i}.html", data)
    total += len(data)
    i += 1
for j in range(40):             # downloads and images: do not compress
    write(f"downloads/file{j}.bin", os.urandom(2 << 20))
PY
"$build/tools/publish/publish" -site "$work/site" -version "$version" -out "$work/remote/v1" >/dev/null
xzfile="$work/remote/v1/$version.zip.xz"
read -r size unpacked sha < <(python3 -c '
import json, sys
m = json.load(open(sys.argv[1]))
print(m["size"], m["unpackedSize"], m["sha256"])' "$work/remote/v1/latest.json")
echo "package: $unpacked bytes; transport file: $size bytes"

echo "== local HTTPS server"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
coproc SERVER { exec python3 "$source_dir/tests/support/https_server.py" --root "$work/remote" \
    --cert "$work/cert.pem" --key "$work/key.pem"; }
server_pid=$SERVER_PID
read -r _ port <&"${SERVER[0]}"
url="https://127.0.0.1:$port/v1/$version.zip.xz"

best() { sort -n | head -1; }
now() { date +%s.%N; }
pipeline() {
    local start
    start=$(now)
    curl -s --cacert "$work/cert.pem" "$url" | tee >(sha256sum >"$work/pipeline.sum") | xz -d >"$work/pipeline.zip"
    awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.3f\n", b - a }'
    rm -f "$work/pipeline.zip"
}
reader_install() {
    rm -rf "$work/store"
    "$work/install_probe" install "https://127.0.0.1:$port/v1/" "$work/cert.pem" "$work/store" \
        "$version" "$size" "$unpacked" "$sha"
}
sync
p=$(for _ in 1 2 3; do pipeline; done | best)
r=$(for _ in 1 2 3; do reader_install; done | best)
echo "pipeline (curl | tee >(sha256sum) | xz -d): ${p} s"
echo "reader install (download, digest, decompress, flush, validate, store): ${r} s"
awk -v r="$r" -v p="$p" -v u="$unpacked" 'BEGIN {
    printf "ratio reader/pipeline: %.2f x (target at most 1.2 x); reader throughput %.0f MB/s unpacked\n", r / p, u / r / 1e6 }'

# The first attempt is cut by the server at half the file; the second resumes from the kept half.
resumed_install() {
    rm -rf "$work/store"
    printf '{"/v1/%s.zip.xz": {"cutAfter": %d}}' "$version" $((size / 2)) >"$work/remote/routes.json"
    "$work/install_probe" install "https://127.0.0.1:$port/v1/" "$work/cert.pem" "$work/store" \
        "$version" "$size" "$unpacked" "$sha" >/dev/null 2>&1 && { echo "the cut install succeeded" >&2; exit 1; }
    rm -f "$work/remote/routes.json"
    "$work/install_probe" install "https://127.0.0.1:$port/v1/" "$work/cert.pem" "$work/store" \
        "$version" "$size" "$unpacked" "$sha"
}
rs=$(for _ in 1 2 3; do resumed_install; done | best)
ranged=$(python3 -c '
import json, sys
a = [json.loads(l) for l in open(sys.argv[1]) if ".zip.xz" in l][-1]
print("Range %s, answer %d with %d of %s bytes" % (a["range"], a["status"], a["sent"], sys.argv[2]))' \
    "$work/remote/requests.jsonl" "$size")
echo "resumed install after a cut at 50 % (${ranged}): ${rs} s; uninterrupted: ${r} s"
awk -v s="$rs" -v r="$r" 'BEGIN { printf "ratio resumed/uninterrupted install: %.2f x\n", s / r }'

echo "== openSite on a 100,000-entry package"
python3 - "$work/big" <<'PY'
import os, sys
root = sys.argv[1]
for name in ["index.html", "docs/handbook/index.html", "search-index.json", "updates/index.html"]:
    os.makedirs(os.path.dirname(os.path.join(root, name)) or root, exist_ok=True)
    open(os.path.join(root, name), "w").write("<p>x</p>")
for i in range(100000 - 4):
    d = os.path.join(root, "f", str(i // 1000))
    os.makedirs(d, exist_ok=True)
    open(os.path.join(d, f"{i}.txt"), "w").write(str(i))
PY
"$build/tools/publish/publish" -site "$work/big" -version "$version" -out "$work/bigout" >/dev/null
o=$(for _ in 1 2 3; do "$work/install_probe" open "$work/bigout/$version.zip" 2>/dev/null; done | best)
echo "openSite, 100,000 entries: ${o} s"
