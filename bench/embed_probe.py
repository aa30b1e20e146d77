#!/usr/bin/env python3
"""Start-up time and memory of a reader that carries a site, as figures (no pass or fail).

    bench/embed_probe.py --reader BUILD/reader --site SITE_FOLDER [--peer OTHER/reader] [--runs 9]

Start to first answer: the reader is started with -open=false on a free loopback port, and a tight connect
loop sends "GET /" as soon as the port accepts; the time runs from just before the process is started to
the first byte of the answer. The peer (for example a reader that carries the small repository site) is
timed the same way in the same run, so the ratio stays meaningful on a noisy machine.

Memory: one reader serves every file of SITE_FOLDER once (four connections with keep-alive, bodies checked
for their length); then its /proc/PID/smaps_rollup is read. Anonymous memory is what the process itself
allocated; the carried tree's pages are file-backed pages of the executable and count as such.
"""
import argparse
import http.client
import os
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.parse


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(reader, port):
    return subprocess.Popen([reader, "-open=false", f"-port={port}"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def time_to_first_answer(reader, limit=10.0):
    """Seconds from the start of the process to the first byte of its answer to GET /."""
    port = free_port()
    request = f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode()
    begin = time.perf_counter()
    proc = start(reader, port)
    try:
        while time.perf_counter() - begin < limit:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=limit) as s:
                    s.sendall(request)
                    first = s.recv(16)
                    elapsed = time.perf_counter() - begin
                    if not first.startswith(b"HTTP/1.1 200"):
                        raise RuntimeError(f"unexpected answer {first!r}")
                    return elapsed
            except ConnectionRefusedError:
                if proc.poll() is not None:
                    raise RuntimeError(f"reader ended with status {proc.returncode}")
                time.sleep(0.0002)
        raise RuntimeError("no answer in time")
    finally:
        stop(proc)


def site_files(folder):
    for dirpath, _, names in os.walk(folder):
        for name in names:
            full = os.path.join(dirpath, name)
            yield "/" + os.path.relpath(full, folder).replace(os.sep, "/"), os.path.getsize(full)


def serve_everything(port, files, connections=4):
    """Fetches every file once; returns (requests, bytes, mismatches)."""
    lock = threading.Lock()
    todo = list(files)
    totals = {"requests": 0, "bytes": 0, "mismatches": 0}

    def worker():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        while True:
            with lock:
                if not todo:
                    break
                path, size = todo.pop()
            conn.request("GET", urllib.parse.quote(path, safe="/~"))
            resp = conn.getresponse()
            body = resp.read()
            with lock:
                totals["requests"] += 1
                totals["bytes"] += len(body)
                if resp.status != 200 or len(body) != size:
                    totals["mismatches"] += 1
        conn.close()

    threads = [threading.Thread(target=worker) for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return totals


def memory_figures(pid):
    figures = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                figures[parts[0][:-1]] = int(parts[1])
    # Private_Dirty of the mappings without a file (heap, stacks, anonymous maps).
    figures["AnonPrivateDirty"] = 0
    anonymous = False
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            parts = line.split()
            if "-" in parts[0] and not parts[0].endswith(":"):
                anonymous = len(parts) < 6 or parts[5].startswith("[")
            elif anonymous and parts[0] == "Private_Dirty:":
                figures["AnonPrivateDirty"] += int(parts[1])
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("VmHWM:", "RssAnon:", "RssFile:")):
                name, value = line.split(":")
                figures[name] = int(value.split()[0])
    return figures


def wait_ready(port, proc, limit=10.0):
    begin = time.perf_counter()
    while time.perf_counter() - begin < limit:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except ConnectionRefusedError:
            if proc.poll() is not None:
                raise RuntimeError(f"reader ended with status {proc.returncode}")
            time.sleep(0.001)
    raise RuntimeError("reader not ready in time")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reader", required=True)
    ap.add_argument("--site", required=True)
    ap.add_argument("--peer")
    ap.add_argument("--runs", type=int, default=9)
    args = ap.parse_args()

    # Runs of the two programs alternate, so that a slow phase of the machine hits both alike.
    readers = [("full-size tree", args.reader)] + ([("peer (small tree)", args.peer)] if args.peer else [])
    times = {label: [] for label, _ in readers}
    for _ in range(args.runs):
        for label, reader in readers:
            times[label].append(time_to_first_answer(reader) * 1000)
    for label, _ in readers:
        t = sorted(times[label])
        print(f"start to first answer, {label}: median {statistics.median(t):.1f} ms, "
              f"min {t[0]:.1f} ms, max {t[-1]:.1f} ms ({args.runs} runs)")
    if args.peer:
        ratio = statistics.median(times[readers[0][0]]) / statistics.median(times[readers[1][0]])
        print(f"start-up ratio full/peer (medians): {ratio:.2f}")

    # A freshly linked executable's pages are dirty in the page cache until written back, and smaps
    # counts them as dirty; write them back first so that only the process's own writes count.
    os.sync()

    port = free_port()
    proc = start(args.reader, port)
    try:
        wait_ready(port, proc)
        before = memory_figures(proc.pid)
        files = list(site_files(args.site))
        began = time.perf_counter()
        totals = serve_everything(port, files)
        took = time.perf_counter() - began
        after = memory_figures(proc.pid)
    finally:
        stop(proc)
    print(f"served {totals['requests']} files, {totals['bytes']} bytes in {took:.1f} s, "
          f"{totals['mismatches']} answers with a wrong status or length")
    for label, m in (("after start", before), ("after serving every file once", after)):
        print(f"memory {label}: Anonymous {m.get('Anonymous', 0) / 1024:.1f} MB, Private_Dirty of anonymous "
              f"mappings {m['AnonPrivateDirty'] / 1024:.1f} MB, Private_Dirty in all "
              f"{m.get('Private_Dirty', 0) / 1024:.1f} MB, Rss {m.get('Rss', 0) / 1024:.1f} MB "
              f"(file-backed {m.get('RssFile', 0) / 1024:.1f} MB), peak Rss {m.get('VmHWM', 0) / 1024:.1f} MB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
