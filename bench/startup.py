#!/usr/bin/env python3
"""Start-up of the reader's two Linux builds side by side: the window build (`reader`) and the plain server
build (`reader_plain`), as figures (no pass or fail).

  startup.py [--runs 15] [--cold-runs 5] [--build-dir DIR | --programs DIR] [--baseline DIR]

For each build:
- headless start: from just before the process is started (-open=false, a free loopback port) to the first
  byte of its answer to GET / (embed_probe's tight connect loop);
- -version: from the start to the end of the process;
each warm (median of --runs runs) and cold (median of --cold-runs runs, the page cache dropped before each
run; that needs root, and is skipped, saying so, where /proc/sys/vm/drop_caches cannot be written).

For the window build, under Xvfb: from the start of gtk_composed (the window build as the reader composes it,
with the window's journal on standard error) to its journal's "loaded" line for the first page the reader
shows (the handbook the home page sends the view on to) and to its "painted" line, the first frame of the
window drawn after that load finished. A build whose window writes no "painted" line shows "-" there.

The runs of the builds alternate, so that a slow phase of the machine hits both alike. --baseline names the
folder of an earlier build whose programs are measured in the same rounds, in columns of their own.
--programs measures the programs of a built folder as they are (reader, reader_plain, and gtk_composed
there or in its tests/ folder); by default they are built (Release) in build/bench-startup.
"""
import argparse
import os
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "gtk"))
import embed_probe  # noqa: E402
import serving  # noqa: E402
import xwindow  # noqa: E402

DROP_CACHES = "/proc/sys/vm/drop_caches"
FIRST_PAGE = "/en/docs/handbook/"  # where the home page sends a view whose system language is English


def can_drop_caches():
    try:
        drop_caches()
        return True
    except OSError:
        return False


def drop_caches():
    os.sync()
    with open(DROP_CACHES, "w") as f:
        f.write("3\n")


def version_time(program):
    begin = time.perf_counter()
    subprocess.run([program, "-version"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - begin


def window_times(program, display, home, limit=60.0):
    """Seconds from the start of gtk_composed to its journal's "loaded" and "painted" lines for the first
    page; "painted" None when the window writes no such line."""
    port = serving.free_port()
    page = f"http://127.0.0.1:{port}{FIRST_PAGE}\n"
    wanted = {"loaded": "window: loaded " + page, "painted": "window: painted " + page}
    found = {}
    begin = time.perf_counter()
    proc = subprocess.Popen([program, "--", f"-port={port}"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, env=home.env(display))
    try:
        pending, log = b"", []
        deadline = begin + limit
        # Once the page has loaded, a window that paints tells it within a frame or two; one that does not
        # is given a few seconds.
        while "painted" not in found and time.perf_counter() < deadline:
            if "loaded" in found:
                deadline = min(deadline, begin + found["loaded"] + 5)
            ready, _, _ = select.select([proc.stderr], [], [], 0.5)
            if not ready:
                continue
            chunk = os.read(proc.stderr.fileno(), 65536)
            now = time.perf_counter() - begin
            if not chunk:
                break
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                text = line.decode("utf-8", "replace") + "\n"
                log.append(text)
                for key, tail in wanted.items():
                    if key not in found and text.endswith(tail):
                        found[key] = now
        if "loaded" not in found:
            raise RuntimeError("the window showed no page in time:\n" + "".join(log))
        return found["loaded"], found.get("painted")
    finally:
        # WebKit's page and network processes below it end after it: the next run starts once they have.
        helpers = subprocess.run(["pgrep", "-P", str(proc.pid)], capture_output=True, text=True).stdout.split()
        proc.send_signal(signal.SIGTERM)  # closes the window, as the desktop's end of session would
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        proc.stderr.close()
        xwindow.wait_until(lambda: not any(os.path.exists(f"/proc/{pid}") for pid in helpers), 10)


def programs_in(folder):
    def find(name):
        for path in (os.path.join(folder, name), os.path.join(folder, "tests", name)):
            if os.access(path, os.X_OK):
                return path
        raise SystemExit(f"no {name} in {folder}")

    return {"window": find("reader"), "plain": find("reader_plain"), "composed": find("gtk_composed")}


def ms(value):
    return f"{value * 1000:.1f}" if value is not None else "-"


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--runs", type=int, default=15, help="warm runs of each measure (at least 10)")
    p.add_argument("--cold-runs", type=int, default=5, help="runs with the page cache dropped before each")
    p.add_argument("--window-runs", type=int, default=10, help="warm runs of the window under Xvfb")
    p.add_argument("--build-dir", default=os.path.join(serving.SOURCE, "build", "bench-startup"))
    p.add_argument("--programs", default=None, help="a built folder whose programs are measured as they are")
    p.add_argument("--baseline", default=None, help="a built folder of an earlier version, measured alongside")
    p.add_argument("--jobs", type=int, default=5)
    args = p.parse_args()
    args.runs = max(args.runs, 10)

    if args.programs:
        folder = os.path.abspath(args.programs)
    else:
        folder = os.path.abspath(args.build_dir)
        serving.build(folder, args.jobs, ["-DCORVANE_TESTS=ON"], ("reader", "reader_plain", "gtk_composed"))
    builds = {"": programs_in(folder)}
    if args.baseline:
        builds["baseline "] = programs_in(os.path.abspath(args.baseline))
    cold = can_drop_caches()

    with tempfile.TemporaryDirectory(prefix="corvane-startup-bench.", ignore_cleanup_errors=True) as work:
        # A home of their own for the programs: the window build's update layer finds an empty store there.
        home = xwindow.Home(work)
        os.environ.update(home.env())
        os.environ.pop("DISPLAY", None)
        os.environ.pop("WAYLAND_DISPLAY", None)

        columns = [(prefix, kind) for prefix in builds for kind in ("window", "plain")]
        measures = {"headless first answer": embed_probe.time_to_first_answer, "-version": version_time}
        figures = {}
        for label, measure in measures.items():
            for temperature, runs in (("warm", args.runs), ("cold", args.cold_runs if cold else 0)):
                times = {c: [] for c in columns}
                for i in range(runs):
                    for prefix, kind in (columns if i % 2 == 0 else columns[::-1]):
                        if temperature == "cold":
                            drop_caches()
                        times[(prefix, kind)].append(measure(builds[prefix][kind]))
                if runs:
                    figures[(label, temperature)] = {c: statistics.median(v) for c, v in times.items()}

        window = {}
        homes = {prefix: xwindow.Home(os.path.join(work, f"window-{i}")) for i, prefix in enumerate(builds)}
        display = xwindow.Display()
        try:
            for temperature, runs in (("warm", args.window_runs), ("cold", args.cold_runs if cold else 0)):
                times = {prefix: [] for prefix in builds}
                # One run first that is not counted: the web view's data folder is made then, as at a user's
                # first start; the counted runs are later starts.
                if temperature == "warm":
                    for prefix in builds:
                        window_times(builds[prefix]["composed"], display, homes[prefix])
                for i in range(runs):
                    for prefix in (list(builds) if i % 2 == 0 else list(builds)[::-1]):
                        if temperature == "cold":
                            drop_caches()
                        times[prefix].append(window_times(builds[prefix]["composed"], display, homes[prefix]))
                if runs:
                    window[temperature] = {prefix: (median(t[0] for t in v), median(t[1] for t in v))
                                           for prefix, v in times.items()}
        finally:
            display.stop()

    load = os.getloadavg()
    print(f"\nload: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} (1, 5, 15 min) on {os.cpu_count()} processors")
    print(f"programs: {folder}" + (f"; baseline: {os.path.abspath(args.baseline)}" if args.baseline else ""))
    print(f"medians in ms of {args.runs} warm runs and " +
          (f"{args.cold_runs} cold runs (page cache dropped before each)" if cold else
           f"no cold runs ({DROP_CACHES} cannot be written here: not root, or a container)"))
    header = "".join(f"{prefix + kind + ' build':>22}" for prefix, kind in columns)
    print(f"\n{'':<30}{header}{'window/plain':>14}" + (f"{'window/baseline':>17}" if args.baseline else ""))
    for (label, temperature), row in figures.items():
        ratio = row[("", "window")] / row[("", "plain")]
        line = f"{label + ', ' + temperature:<30}" + "".join(f"{ms(row[c]):>22}" for c in columns) + f"{ratio:>14.2f}"
        if args.baseline:
            line += f"{row[('', 'window')] / row[('baseline ', 'window')]:>17.2f}"
        print(line)

    print(f"\nwindow under Xvfb (gtk_composed), start to the first page {FIRST_PAGE}: medians in ms of "
          f"{args.window_runs} warm runs" + (f" and {args.cold_runs} cold runs" if cold else ""))
    print(f"{'':<30}" + "".join(f"{prefix + 'loaded':>22}{prefix + 'painted':>22}" for prefix in builds))
    for temperature, row in window.items():
        print(f"{'window, ' + temperature:<30}" + "".join(f"{ms(row[p][0]):>22}{ms(row[p][1]):>22}" for p in builds))


if __name__ == "__main__":
    main()
