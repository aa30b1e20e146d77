#!/usr/bin/env bash
# Memory of large package entries: resident memory of the composed program (the update layer serving an
# active content package) above its idle figure while 1, 50 and 500 peers at once ask for a 40 MiB entry:
# a GET read slowly (each peer takes its first 64 KiB, then waits), a HEAD, and a one-byte range. Prints
# MiB above idle for each; it passes or fails nothing.
#
#   bench/entry-memory.sh [counts...]          (default 1 50 500)
#   COMPOSED_SERVER=path/to/composed_server    (default build/linux/tests/composed_server)
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
composed="${COMPOSED_SERVER:-$source_dir/build/linux/tests/composed_server}"
counts=("${@:-1 50 500}")
[ -x "$composed" ] || { echo "no $composed: cmake --build --preset linux first" >&2; exit 1; }

python3 - "$composed" ${counts[@]} <<'PY'
import os, socket, subprocess, sys, tempfile, time, zipfile

composed, counts = sys.argv[1], [int(c) for c in sys.argv[2:]]
work = tempfile.TemporaryDirectory(prefix="corvane-entry-memory-")
store = os.path.join(work.name, "store")
os.mkdir(store)
with zipfile.ZipFile(os.path.join(store, "20990101000000.zip"), "w", zipfile.ZIP_STORED) as z:
    for name, body in [("index.html", b"<p>home</p>"), ("docs/handbook/index.html", b"<p>handbook</p>"),
                       ("search-index.json", b"[]"), ("updates/index.html", b"<p>updates</p>")]:
        z.writestr(name, body)
    z.writestr("media/video.mp4", os.urandom(1 << 20) * 40)  # 40 MiB

with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
proc = subprocess.Popen([composed, "-store", store, "-base", "https://127.0.0.1:1/",
                         "-language-file", os.path.join(work.name, "language"), "--", "-open=false",
                         "-port=%d" % port], stderr=subprocess.DEVNULL)

def rss():
    with open("/proc/%d/status" % proc.pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024

def connect():
    for _ in range(200):
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=30)
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("no server")

connect().close()
requests = {
    "GET read slowly": b"GET /media/video.mp4 HTTP/1.1\r\nHost: b\r\n\r\n",
    "HEAD": b"HEAD /media/video.mp4 HTTP/1.1\r\nHost: b\r\n\r\n",
    "Range: bytes=0-0": b"GET /media/video.mp4 HTTP/1.1\r\nHost: b\r\nRange: bytes=0-0\r\n\r\n",
}
try:
    s = connect()
    s.sendall(requests["Range: bytes=0-0"])
    s.recv(65536)
    s.close()
    time.sleep(0.5)
    idle = rss()
    print("idle resident memory: %.1f MiB" % (idle / 2**20))
    print("%-20s %8s %16s" % ("request", "peers", "MiB above idle"))
    for label, req in requests.items():
        for n in counts:
            peers = []
            for _ in range(n):
                c = connect()
                c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
                c.sendall(req)
                peers.append(c)
            for c in peers:
                c.recv(65536)  # the start of the answer; then the peer waits
            time.sleep(1)
            peak = rss()
            print("%-20s %8d %16.1f" % (label, n, (peak - idle) / 2**20), flush=True)
            for c in peers:
                c.close()
            time.sleep(1)
finally:
    proc.terminate()
    proc.wait()
PY
