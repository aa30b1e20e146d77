#!/usr/bin/env python3
"""Serving benchmarks: the reader's two Linux builds against nginx, on the same cores, with the same work.

  serving.py table    [--seconds S] [--rounds R] [--cores 1,2,4,8] [--cases small,304,...]
  serving.py syscalls [--seconds S] [--cores 4] [--cases small]
  serving.py logcost  [--seconds S] [--rounds R] [--cores 1,4]
  serving.py site --into DIR     (the benchmark's site alone, for bench/serve-wine.sh)

Both reader builds are measured under their own names: `reader_plain` (the plain server build) and
`reader` (the window build, started with -open=false: the update layer with its entity tags). nginx serves
the same files from disk with its normal settings for static files (sendfile on), Nagle off as the reader,
`tcp_nopush off` and the reader's fixed send buffer (`sndbuf`). Every server writes one log line per
request to a file on the same file system (the reader its request log on standard error, nginx its
access log). Servers run on the first N of the cores this process may use, wrk on the next ones; nginx gets
N worker processes. Each cell runs in rounds, reader and nginx taking turns in alternating order.

`table` prints requests per second with the spread of the rounds, p50 and p99, the ratios, and how busy
each server and wrk kept their cores (CPU time over wall time: a server well below 1.0 while wrk is near
it waited for wrk, which then set the pace); `syscalls` counts the system calls and context switches per request of each server (perf's
tracepoints) and how busy its cores were; `logcost`
compares each server with and without its log (the reader built with -DCORVANE_REQUEST_LOG=OFF, nginx
with access_log off). Figures only: nothing passes or fails.
"""
import argparse
import json
import os
import random
import resource
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SEND_BUFFER = "256k"  # the reader's fixed send buffer (kSendBuffer of the server)
LARGEST_SITE_FILE = "ru/assets/js/871.7c5dec6d.js"  # 14.8 kB
RANGE = "bytes=1048576-1114111"  # 64 KiB inside the 4 MB file

# name, reader build, path, extra header (a callable of the server: its own entity tag)
CASES = [
    ("small", "small page, plain build", "reader_plain", "/index.html", None),
    ("small-window", "small page, window build", "reader", "/index.html", None),
    ("largest", "largest site file (14.8 kB)", "reader_plain", "/" + LARGEST_SITE_FILE, None),
    ("304", "304 If-None-Match, window build", "reader", "/index.html", "etag"),
    ("range", "Range 64 KiB of a 4 MB file", "reader_plain", "/search-index.json", "range"),
    ("4mb", "4 MB file", "reader_plain", "/search-index.json", None),
]


def usable_cpus():
    return sorted(os.sched_getaffinity(0))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_ready(port, limit=10.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/index.html", timeout=1) as r:
                r.read()
                return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"no server answered on port {port}")


def prepare_site(folder):
    """The repository's site with a 4 MB search index at the top; rewritten only when it differs."""
    shutil.copytree(os.path.join(SOURCE, "site"), folder, dirs_exist_ok=True)
    rng = random.Random(7)
    words = ["reader", "offline", "update", "language", "handbook", "search", "install", "version", "page", "docs"]
    docs, size = [], 0
    while size < 4 * 1000 * 1000:
        d = {"id": len(docs), "title": " ".join(rng.choices(words, k=4)), "text": " ".join(rng.choices(words, k=60))}
        docs.append(d)
        size += len(json.dumps(d, ensure_ascii=False)) + 1
    text = json.dumps(docs, ensure_ascii=False)
    path = os.path.join(folder, "search-index.json")
    if not os.path.exists(path) or open(path, encoding="utf-8").read() != text:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def build(build_dir, jobs, options=(), targets=("reader", "reader_plain")):
    site = os.path.join(build_dir, "bench-site")
    os.makedirs(build_dir, exist_ok=True)
    prepare_site(site)
    print(f"== build (Release) in {build_dir}", flush=True)
    subprocess.run(["cmake", "-S", SOURCE, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    f"-DCORVANE_SITE_DIR={site}", "-DCORVANE_TESTS=OFF", *options], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", *targets, f"-j{jobs}"], check=True,
                   stdout=subprocess.DEVNULL)
    return site


NGINX_CONF = """worker_processes {workers};
daemon off;
pid {conf}/nginx.pid;
error_log {conf}/error.log;
events {{ worker_connections 4096; }}
http {{
    include /etc/nginx/mime.types;
    access_log {access_log};
    sendfile on;
    tcp_nopush off;
    tcp_nodelay on;
    keepalive_requests 10000000;
    client_body_temp_path {conf}/body;
    proxy_temp_path {conf}/proxy;
    fastcgi_temp_path {conf}/fastcgi;
    uwsgi_temp_path {conf}/uwsgi;
    scgi_temp_path {conf}/scgi;
    server {{
        listen 127.0.0.1:{port} sndbuf={sndbuf};
        root {site};
        add_header Cache-Control no-cache;
    }}
}}
"""


class Servers:
    """Servers on the same cores, by name: readers ({name: program}) and nginx ({name: access log on?})."""

    def __init__(self, site, work, cpus, readers, nginxes):
        self.procs = {}
        self.ports = {}
        self.logs = {}
        cpu_list = ",".join(map(str, cpus))
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["XDG_CACHE_HOME"] = os.path.join(work, "cache")  # the window build's (empty) content store
        env["XDG_CONFIG_HOME"] = os.path.join(work, "config")
        for name, program in readers.items():
            port = free_port()
            self.logs[name] = os.path.join(work, f"{name}.log")
            with open(self.logs[name], "wb") as err:
                self.procs[name] = subprocess.Popen(["taskset", "-c", cpu_list, program, "-open=false", f"-port={port}"],
                                                    stderr=err, stdout=subprocess.DEVNULL, env=env)
            self.ports[name] = port
        for name, logging in nginxes.items():
            port = free_port()
            conf = os.path.join(work, name)
            os.makedirs(conf, exist_ok=True)
            access_log = os.path.join(conf, "access.log") if logging else "off"
            with open(os.path.join(conf, "nginx.conf"), "w") as f:
                f.write(NGINX_CONF.format(workers=len(cpus), conf=conf, access_log=access_log, port=port,
                                          sndbuf=SEND_BUFFER, site=site))
            if logging:
                self.logs[name] = access_log
            self.procs[name] = subprocess.Popen(["taskset", "-c", cpu_list, "nginx", "-c", os.path.join(conf, "nginx.conf")])
            self.ports[name] = port
        for p in self.ports.values():
            wait_ready(p)
        self.etags = {name: self.etag(port) for name, port in self.ports.items()}

    @staticmethod
    def standard(build_dir, site, work, cpus, baseline=None):
        """Both reader builds and nginx, each logging; and the builds of a baseline as "base-" ones."""
        readers = {n: os.path.join(build_dir, n) for n in ("reader_plain", "reader")}
        if baseline:
            readers.update({"base-" + n: os.path.join(baseline, n) for n in ("reader_plain", "reader")})
        return Servers(site, work, cpus, readers, {"nginx": True})

    def etag(self, port):
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/index.html") as r:
            return r.headers.get("ETag")

    def pids(self, name):
        """The process ids of a server: nginx's master and workers."""
        main = self.procs[name].pid
        out = subprocess.run(["pgrep", "-P", str(main)], capture_output=True, text=True).stdout.split()
        return [main] + [int(x) for x in out]

    def header(self, name, kind):
        if kind == "etag":
            tag = self.etags[name]
            if not tag:
                raise SystemExit(f"{name} sends no entity tag")
            return f"If-None-Match: {tag}"
        if kind == "range":
            return f"Range: {RANGE}"
        return None

    def log_lines(self):
        return {k: sum(1 for _ in open(v, "rb")) for k, v in self.logs.items()}

    def stop(self):
        for name, p in self.procs.items():
            p.send_signal(signal.SIGQUIT if name.startswith("nginx") else signal.SIGINT)
        for p in self.procs.values():
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def cpu_seconds(pids):
    """User and system time the processes have used so far, in seconds."""
    total = 0
    for pid in pids:
        try:
            fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / os.sysconf("SC_CLK_TCK")


def children_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def with_busy(servers, name, cores, wrk_cores, action):
    """Runs action() (a wrk run) and adds to its result how busy the server's cores were (its processes' CPU
    time over the run's wall time and cores) and how busy wrk's were. A server below 1.0 waited for work;
    with wrk near 1.0 meanwhile, the load generator, not the server, set the pace."""
    pids = servers.pids(name)
    before, wrk_before, start = cpu_seconds(pids), children_cpu_seconds(), time.monotonic()
    res = action()
    wall = time.monotonic() - start
    res["busy"] = (cpu_seconds(pids) - before) / (wall * cores)
    res["wrk_busy"] = (children_cpu_seconds() - wrk_before) / (wall * wrk_cores)
    return res


def expect_status(port, path, header, status):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}")
    if header:
        k, v = header.split(": ", 1)
        req.add_header(k, v)
    try:
        with urllib.request.urlopen(req) as r:
            got = r.status
            r.read()
    except urllib.error.HTTPError as e:
        got = e.code
    if got != status:
        raise SystemExit(f"port {port} {path} {header}: {got}, expected {status}")


def to_ms(text):
    m = re.fullmatch(r"([0-9.]+)(us|ms|s)", text)
    v = float(m.group(1))
    return v / 1000 if m.group(2) == "us" else v if m.group(2) == "ms" else v * 1000


def wrk(cpus, threads, connections, seconds, url, header):
    cmd = ["taskset", "-c", ",".join(map(str, cpus)), "wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s",
           "--latency"]
    if header:
        cmd += ["-H", header]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"^Requests/sec:\s+([0-9.]+)", out, re.M).group(1))
    requests = int(re.search(r"^\s*(\d+) requests in", out, re.M).group(1))
    p50 = to_ms(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1))
    p99 = to_ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", out)
    if errors:
        print(f"   wrk: {errors.group(0)}", flush=True)
    return {"rps": rps, "requests": requests, "p50": p50, "p99": p99}


def load_plan(n, cpus):
    """Server cores, wrk cores and wrk's threads and connections for n server cores."""
    server = cpus[:n]
    rest = cpus[n:]
    wrk_cpus = rest[:max(2, n)]
    threads = len(wrk_cpus)
    connections = max(32, 8 * n)
    return server, wrk_cpus, threads, connections


def chosen(cases_arg):
    wanted = cases_arg.split(",") if cases_arg else [c[0] for c in CASES]
    unknown = set(wanted) - {c[0] for c in CASES}
    if unknown:
        raise SystemExit(f"unknown cases {sorted(unknown)}; known: {[c[0] for c in CASES]}")
    return [c for c in CASES if c[0] in wanted]


def core_counts(arg, cpus):
    counts = []
    for n in map(int, arg.split(",")):
        if n + 1 > len(cpus):
            print(f"(skipping {n} server cores: this process may use {len(cpus)})")
            continue
        counts.append(n)
    return counts


def spread(values, fmt="{:.2f}"):
    return "/".join(fmt.format(v) for v in (min(values), statistics.median(values), max(values)))


def table(args):
    cpus = usable_cpus()
    site = build(args.build_dir, args.jobs)
    cases = chosen(args.cases)
    summary = {}
    print(f"\nload: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f} (1, 5, 15 min) on "
          f"{os.cpu_count()} processors; this run may use {len(cpus)}")
    print(f"{args.rounds} rounds of {args.seconds} s per server, case and core count; ratio = reader / nginx per "
          f"round (min/median/max); latency: medians of the rounds")
    for n in core_counts(args.cores, cpus):
        server_cpus, wrk_cpus, threads, connections = load_plan(n, cpus)
        print(f"\n== {n} server core(s) {server_cpus}, wrk on {wrk_cpus} with {threads} threads and "
              f"{connections} connections")
        print(f"{'case':<34} {'reader req/s':>12} {'nginx req/s':>12} {'ratio min/med/max':>18} "
              f"{'p50 ms r/n':>13} {'p99 ms r/n':>13} {'p99 ratio':>9} {'busy r/n':>9} {'wrk r/n':>9}"
              + (f" {'/baseline':>10}" if args.baseline else ""), flush=True)
        with tempfile.TemporaryDirectory(prefix="corvane-serve-bench.") as work:
            os.chmod(work, 0o755)  # nginx's workers run as another user
            servers = Servers.standard(args.build_dir, site, work, server_cpus, args.baseline)
            try:
                for key, name, build_name, path, kind in cases:
                    rh, nh = servers.header(build_name, kind), servers.header("nginx", kind)
                    status = {"etag": 304, "range": 206}.get(kind, 200)
                    expect_status(servers.ports[build_name], path, rh, status)
                    expect_status(servers.ports["nginx"], path, nh, status)
                    r_runs, n_runs, b_runs = [], [], []
                    for i in range(args.rounds):
                        order = [("r", build_name, rh), ("n", "nginx", nh)]
                        if args.baseline:
                            order.append(("b", "base-" + build_name, servers.header("base-" + build_name, kind)))
                        if i % 2:
                            order.reverse()
                        for who, server, header in order:
                            res = with_busy(servers, server, n, len(wrk_cpus), lambda: wrk(
                                wrk_cpus, threads, connections, args.seconds,
                                f"http://127.0.0.1:{servers.ports[server]}{path}", header))
                            {"r": r_runs, "n": n_runs, "b": b_runs}[who].append(res)
                    ratios = [r["rps"] / m["rps"] for r, m in zip(r_runs, n_runs)]
                    p99_ratios = [r["p99"] / m["p99"] for r, m in zip(r_runs, n_runs) if m["p99"] > 0]
                    med = lambda runs, k: statistics.median(x[k] for x in runs)
                    print(f"{name:<34} {med(r_runs, 'rps'):>12.0f} {med(n_runs, 'rps'):>12.0f} {spread(ratios):>18} "
                          f"{med(r_runs, 'p50'):>6.3f}/{med(n_runs, 'p50'):<6.3f} "
                          f"{med(r_runs, 'p99'):>6.2f}/{med(n_runs, 'p99'):<6.2f} "
                          f"{statistics.median(p99_ratios):>9.2f} "
                          f"{med(r_runs, 'busy'):>4.2f}/{med(n_runs, 'busy'):<4.2f} "
                          f"{med(r_runs, 'wrk_busy'):>4.2f}/{med(n_runs, 'wrk_busy'):<4.2f}"
                          + (f" {statistics.median(r['rps'] / b['rps'] for r, b in zip(r_runs, b_runs)):>10.2f}"
                             if b_runs else ""), flush=True)
                    summary[(key, n)] = (statistics.median(ratios), statistics.median(p99_ratios))
            finally:
                servers.stop()
                print(f"(log lines written: {servers.log_lines()})")
    counts = sorted({n for _, n in summary})
    print("\nreq/s ratio reader / nginx (median of rounds), p99 ratio in brackets")
    print(f"{'case':<34}" + "".join(f"{str(n) + ' core' + ('s' if n > 1 else ''):>16}" for n in counts))
    for key, name, *_ in cases:
        cells = [summary.get((key, n)) for n in counts]
        print(f"{name:<34}" + "".join(f"{f'{c[0]:.2f} ({c[1]:.2f})' if c else '-':>16}" for c in cells))
    print(f"load after: {os.getloadavg()[0]:.2f}")


SYSCALLS = ["recvfrom", "read", "epoll_ctl", "epoll_wait", "epoll_pwait", "futex", "sendmsg", "sendto", "writev",
            "write", "sendfile64", "openat", "close", "newfstatat", "fstat", "pread64", "accept4"]


def known_syscalls():
    """The calls of SYSCALLS that this kernel has a tracepoint for."""
    out = subprocess.run(["perf", "list", "syscalls:sys_enter_*"], capture_output=True, text=True).stdout
    have = set(re.findall(r"syscalls:sys_enter_(\w+)", out))
    return [s for s in SYSCALLS if s in have]


def perf_stat(pids, action):
    """Runs action() while perf counts the events of the processes (all their threads); the counts."""
    events = ["raw_syscalls:sys_enter", "context-switches"] + [f"syscalls:sys_enter_{s}" for s in known_syscalls()]
    fd, out = tempfile.mkstemp(prefix="corvane-perf.", suffix=".csv")
    os.close(fd)
    tids = []
    for pid in pids:
        tids += os.listdir(f"/proc/{pid}/task")
    perf = subprocess.Popen(["perf", "stat", "-x", ",", "-o", out, "-e", ",".join(events), "-t", ",".join(tids)])
    time.sleep(0.5)
    try:
        result = action()
    finally:
        perf.send_signal(signal.SIGINT)
        perf.wait()
    counts = {}
    for row in open(out):
        parts = row.strip().split(",")
        if len(parts) > 2 and parts[0].replace(".", "").isdigit():
            counts[parts[2].replace("syscalls:sys_enter_", "")] = float(parts[0])
    os.unlink(out)
    return counts, result


def syscalls(args):
    cpus = usable_cpus()
    site = build(args.build_dir, args.jobs)
    cases = chosen(args.cases)
    if subprocess.run(["perf", "stat", "-e", "raw_syscalls:sys_enter", "true"], capture_output=True).returncode != 0:
        raise SystemExit("perf cannot count system-call tracepoints here (perf_event_paranoid, tracefs?)")
    print(f"\nload: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f} (1, 5, 15 min)")
    for n in core_counts(args.cores, cpus):
        server_cpus, wrk_cpus, threads, connections = load_plan(n, cpus)
        with tempfile.TemporaryDirectory(prefix="corvane-perf-bench.") as work:
            os.chmod(work, 0o755)
            servers = Servers.standard(args.build_dir, site, work, server_cpus)
            try:
                for key, name, build_name, path, kind in cases:
                    cols = {}
                    for server in (build_name, "nginx"):
                        header = servers.header(server, kind)
                        url = f"http://127.0.0.1:{servers.ports[server]}{path}"
                        counts, res = perf_stat(servers.pids(server), lambda: with_busy(servers, server, n, len(wrk_cpus), lambda: wrk(
                            wrk_cpus, threads, connections, args.seconds, url, header)))
                        cols[server] = (counts, res["requests"], res["rps"], res["busy"], res["wrk_busy"])
                    print(f"\n== {name}: {n} server core(s), {args.seconds} s of wrk, {connections} connections")
                    print(f"{'per request':<18} {build_name:>14} {'nginx':>14}")
                    for k in ["raw_syscalls:sys_enter"] + SYSCALLS + ["context-switches"]:
                        vals = [cols[s][0].get(k, 0) / cols[s][1] for s in (build_name, "nginx")]
                        if max(vals) < 0.0005:
                            continue
                        label = "system calls" if k == "raw_syscalls:sys_enter" else k
                        print(f"{label:<18} {vals[0]:>14.3f} {vals[1]:>14.3f}")
                    print(f"{'req/s':<18} {cols[build_name][2]:>14.0f} {cols['nginx'][2]:>14.0f}")
                    print(f"{'cores busy':<18} {cols[build_name][3]:>14.2f} {cols['nginx'][3]:>14.2f}")
                    print(f"{'wrk cores busy':<18} {cols[build_name][4]:>14.2f} {cols['nginx'][4]:>14.2f}", flush=True)
            finally:
                servers.stop()


def logcost(args):
    """What logging costs each server: the plain reader built with and without its request log, nginx with
    its access log on and off, on the same cores, small page."""
    cpus = usable_cpus()
    site = build(args.build_dir, args.jobs)
    quiet_dir = args.build_dir + "-nolog"
    build(quiet_dir, args.jobs, ["-DCORVANE_REQUEST_LOG=OFF"])
    logging_reader = os.path.join(args.logging_build or args.build_dir, "reader_plain")
    print(f"\nload: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f} (1, 5, 15 min)")
    print(f"{args.rounds} rounds of {args.seconds} s; ratios per round (min/median/max); small page")
    for n in core_counts(args.cores, cpus):
        server_cpus, wrk_cpus, threads, connections = load_plan(n, cpus)
        with tempfile.TemporaryDirectory(prefix="corvane-logcost-bench.") as work:
            os.chmod(work, 0o755)
            servers = Servers(site, work, server_cpus,
                              {"reader": logging_reader,
                               "reader-nolog": os.path.join(quiet_dir, "reader_plain")},
                              {"nginx": True, "nginx-nolog": False})
            try:
                runs = {name: [] for name in servers.ports}
                for i in range(args.rounds):
                    names = list(servers.ports)
                    for name in (names if i % 2 == 0 else names[::-1]):
                        runs[name].append(wrk(wrk_cpus, threads, connections, args.seconds,
                                              f"http://127.0.0.1:{servers.ports[name]}/index.html", None)["rps"])
            finally:
                servers.stop()
            print(f"\n== {n} server core(s) {server_cpus}, wrk on {wrk_cpus}")
            for name, values in runs.items():
                print(f"{name:<14} req/s {spread(values, '{:.0f}')}")
            for who in ("reader", "nginx"):
                ratios = [a / b for a, b in zip(runs[who], runs[who + "-nolog"])]
                print(f"{who} with its log / without: {spread(ratios)} (cost {1 - statistics.median(ratios):.0%})")
            ratios = [a / b for a, b in zip(runs["reader"], runs["nginx"])]
            print(f"reader / nginx, both logging: {spread(ratios)}", flush=True)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("what", choices=["table", "syscalls", "logcost", "site"])
    p.add_argument("--into", default=None, help="site: the folder to write the benchmark's site to")
    p.add_argument("--seconds", type=int, default=5)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--cores", default=None, help="server core counts, comma-separated")
    p.add_argument("--cases", default=None, help="comma-separated: " + ",".join(c[0] for c in CASES))
    p.add_argument("--build-dir", default=os.path.join(SOURCE, "build", "bench-serve"))
    p.add_argument("--jobs", type=int, default=5)
    p.add_argument("--baseline", default=None,
                   help="table: a build folder of an earlier version, measured in the same rounds (req/s ratio)")
    p.add_argument("--logging-build", default=None,
                   help="logcost: the build whose logging reader is measured (one built before, say)")
    args = p.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)
    args.baseline = args.baseline and os.path.abspath(args.baseline)
    if args.what == "site":
        prepare_site(args.into)
    elif args.what == "table":
        args.cores = args.cores or "1,2,4,8"
        table(args)
    elif args.what == "logcost":
        args.cores = args.cores or "1,4"
        logcost(args)
    else:
        args.cores = args.cores or "4"
        args.cases = args.cases or "small"
        syscalls(args)


if __name__ == "__main__":
    main()
