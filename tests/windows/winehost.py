"""Running the cross-built Windows programs under Wine for the tests: one Wine prefix and one X server (Xvfb)
for the whole run, a folder per run holding the program and the WebView2 loader double beside it, the journal
that the test seams and the double write, and the registry value of the window's placement."""

import getpass
import os
import shutil
import subprocess
import tempfile
import time
import unittest

WINE = os.environ.get("WINE", "/usr/lib/wine/wine64")
PLACEMENT_KEY = r"HKCU\Software\Corvane\OfflineDocs"

_xvfb = None
_base_env = None


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def _wineserver(env, *args):
    wineserver = os.path.join(os.path.dirname(WINE), "wineserver")
    subprocess.run([wineserver, *args], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


def start():
    """Starts an X server (Xvfb) and the Wine server of the prefix once. The prefix (WINEPREFIX, made on first
    use) is the window tests' own: Wine's desktop process, which the first program of a prefix starts, keeps
    the display and screen size it was started with for every later program of that prefix."""
    global _xvfb, _base_env
    if _base_env is not None:
        return _base_env
    prefix = os.environ.get("WINEPREFIX")
    if not prefix:
        raise unittest.SkipTest("WINEPREFIX is not set")
    if not os.path.exists(WINE) or shutil.which("Xvfb") is None:
        raise unittest.SkipTest("wine64 or Xvfb is missing")
    env = dict(os.environ)
    env.update(WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=", LANG="en_US.UTF-8", LC_ALL="en_US.UTF-8")
    # Xvfb picks a free display itself and names it on the pipe.
    read_end, write_end = os.pipe()
    _xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1200x24",
                              "-nolisten", "tcp"], pass_fds=(write_end,),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as named:
        display = named.readline().strip()
    if not display or _xvfb.poll() is not None:
        raise RuntimeError("Xvfb did not start")
    env["DISPLAY"] = f":{display}"
    # No server of an earlier run with another display; then one kept running and one finished program, so
    # that each run does not wait for them.
    _wineserver(env, "-k")
    _wineserver(env, "-p")
    subprocess.run([WINE, "cmd", "/c", "exit"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=300)
    _base_env = env
    return env


def stop():
    """Ends the prefix's Wine server and the X server."""
    global _xvfb, _base_env
    if _base_env is not None:
        _wineserver(_base_env, "-k")
    if _xvfb is not None:
        _xvfb.terminate()
        _xvfb.wait()
    _xvfb = None
    _base_env = None


class Run:
    """One run of a program in a folder of its own: its exit status, journal lines and standard streams."""

    def __init__(self, status, journal, stdout, stderr, folder):
        self.status = status
        self.journal = journal
        self.stdout = stdout
        self.stderr = stderr
        self.folder = folder

    def lines(self, prefix):
        return [line for line in self.journal if line.startswith(prefix)]

    def boxes(self):
        return self.lines("box ")

    def shells(self):
        return self.lines("shell ")

    def index(self, text, start=0):
        for i in range(start, len(self.journal)):
            if text in self.journal[i]:
                return i
        return -1


def make_folder(program, loader=None, work_root=None):
    folder = tempfile.mkdtemp(prefix="run-", dir=work_root)
    exe = os.path.join(folder, os.path.basename(program))
    try:
        os.link(program, exe)
    except OSError:
        shutil.copy(program, exe)
    if loader:
        shutil.copy(loader, os.path.join(folder, "WebView2Loader.dll"))
    return folder, exe


def read_journal(folder):
    journal = os.path.join(folder, "journal.txt")
    if not os.path.exists(journal):
        return []
    with open(journal, encoding="utf-8") as f:
        return f.read().splitlines()


def program_env(folder, script="", extra_env=None):
    env = dict(start())
    env["CORVANE_TEST_JOURNAL"] = windows_path(os.path.join(folder, "journal.txt"))
    env["CORVANE_WV2_SCRIPT"] = script
    env["CORVANE_WV2_RESUME"] = windows_path(os.path.join(folder, "resume"))
    env.update(extra_env or {})
    return env


def spawn(program, args=(), loader=None, script="", extra_env=None, work_root=None, launcher=()):
    """Starts a program without waiting: (process, folder)."""
    folder, exe = make_folder(program, loader, work_root)
    env = program_env(folder, script, extra_env)
    process = subprocess.Popen([WINE, *launcher, exe, *args], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    return process, folder


def wait_for(folder, text, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if any(text in line for line in read_journal(folder)):
            return True
        time.sleep(0.1)
    return False


def run(program, args=(), loader=None, script="", extra_env=None, timeout=90, work_root=None):
    folder, exe = make_folder(program, loader, work_root)
    env = program_env(folder, script, extra_env)
    done = subprocess.run([WINE, exe, *args], env=env, capture_output=True, timeout=timeout)
    return Run(done.returncode, read_journal(folder), done.stdout, done.stderr, folder)


def local_app_data():
    """The Wine user's local application-data folder, as a Linux path."""
    prefix = start()["WINEPREFIX"]
    users = os.path.join(prefix, "drive_c", "users")
    name = getpass.getuser()
    if not os.path.isdir(os.path.join(users, name)):  # Wine names the user after the account, not $USER
        others = [n for n in os.listdir(users) if n != "Public"]
        name = others[0] if len(others) == 1 else name
    return os.path.join(users, name, "AppData", "Local")


def reg(*args):
    return subprocess.run([WINE, "reg", *args], env=start(), capture_output=True, text=True, timeout=60)


def delete_placement():
    """Removes the reader's key: the placement and the zoom."""
    reg("delete", PLACEMENT_KEY, "/f")


def set_binary(name, data: bytes):
    reg("add", PLACEMENT_KEY, "/v", name, "/t", "REG_BINARY", "/d", data.hex().upper(), "/f")


def binary(name):
    """The bytes of a binary value of the reader's key, or None."""
    out = reg("query", PLACEMENT_KEY, "/v", name).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[0] == name and parts[1] == "REG_BINARY":
            return bytes.fromhex(parts[2])
        if len(parts) == 2 and parts[0] == name:
            return b""
    return None


def set_placement(data: bytes):
    set_binary("WindowPlacement", data)


def placement():
    """The stored value's bytes, or None."""
    return binary("WindowPlacement")
