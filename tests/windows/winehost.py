"""Running the cross-built Windows programs under Wine for the tests: one Wine prefix and one X server (Xvfb)
for the whole run, a folder per run holding the program and the WebView2 loader double beside it, the journal
that the test seams and the double write, and the registry value of the window's placement."""

import getpass
import itertools
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

WINE = os.environ.get("WINE", "/usr/lib/wine/wine64")
PLACEMENT_KEY = r"HKCU\Software\Corvane\OfflineDocs"
CRASH_DIALOG_KEY = r"HKCU\Software\Wine\WineDbg"
CONNECTIONS_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections"
_settings_counter = itertools.count(1)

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
    # No key repeats: on a busy machine a typed key's release can come late enough to repeat it.
    _xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1200x24",
                              "-nolisten", "tcp", "-ardelay", "3600000"], pass_fds=(write_end,),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as named:
        display = named.readline().strip()
    if not display or _xvfb.poll() is not None:
        raise RuntimeError("Xvfb did not start")
    env["DISPLAY"] = f":{display}"
    # No server of an earlier run with another display; then one kept running and one finished program, so
    # that each run does not wait for them. That program also turns off Wine's crash dialog: a program that
    # crashes then ends at once with its backtrace on its standard output, instead of waiting for a click on
    # the dialog until the test's time limit.
    _wineserver(env, "-k")
    _wineserver(env, "-p")
    subprocess.run([WINE, "reg", "add", CRASH_DIALOG_KEY, "/v", "ShowCrashDialog", "/t", "REG_DWORD", "/d", "0",
                    "/f"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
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


def started(attempt, ran, what):
    """attempt() made again while ran(result) says that Wine did not start the program at all. Now and then
    (one start in a few thousand here) Wine cannot map its shared user data at its fixed address and ends
    with status 1 and, its messages being off, without a word; nothing of the program ran."""
    for _ in range(3):
        done = attempt()
        if ran(done):
            return done
        print(f"Wine did not start {what}: once more", file=sys.stderr)
    return done


def run(program, args=(), loader=None, script="", extra_env=None, timeout=90, work_root=None):
    return started(lambda: run_once(program, args, loader, script, extra_env, timeout, work_root),
                   lambda r: r.status != 1 or r.stdout or r.stderr or r.journal, os.path.basename(program))


def run_once(program, args, loader, script, extra_env, timeout, work_root):
    folder, exe = make_folder(program, loader, work_root)
    env = program_env(folder, script, extra_env)
    process = subprocess.Popen([WINE, exe, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        stdout, stderr = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        # Where the program's threads stand, and what it got done, tell why it did not end.
        threads = backtraces(os.path.basename(exe))
        process.kill()
        stdout, stderr = process.communicate()
        journal = "\n".join(read_journal(folder)[-40:])
        raise AssertionError(f"{os.path.basename(exe)} {' '.join(args)} did not end within {timeout} s\n"
                             f"journal (last lines):\n{journal}\n"
                             f"standard error (end):\n{stderr.decode(errors='replace')[-4000:]}\n"
                             f"its threads:\n{threads}") from None
    return Run(process.returncode, read_journal(folder), stdout, stderr, folder)


def backtraces(name):
    """The backtraces of every thread of the running programs called name, from Wine's debugger."""
    try:
        out = subprocess.run([WINE, "winedbg", "--command", "bt all"], env=start(), capture_output=True,
                             timeout=60).stdout.decode(errors="replace")
    except subprocess.TimeoutExpired:
        return "(the debugger did not answer)"
    sections = out.split("\nBacktracing for thread ")
    return "\n".join("thread " + section for section in sections[1:] if f"\\{name})" in section.split("\n")[0])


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
    # The registry tool always says why it fails: a silent failure is Wine's (see started).
    return started(lambda: subprocess.run([WINE, "reg", *args], env=start(), capture_output=True, text=True,
                                          timeout=60),
                   lambda r: r.returncode == 0 or r.stdout or r.stderr, "reg " + " ".join(args))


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


def set_proxy_settings(proxy="", bypass="", script="", auto_detect=False):
    """The user's Internet settings as Internet Options writes them: the binary DefaultConnectionSettings value,
    the only form Wine's WinHTTP reads (flags 1 direct, 2 manual proxy, 4 configuration script, 8 automatic
    detection; then the proxy list, the bypass list and the script's URL, each after its length). Without
    arguments: direct, no automatic detection (a fresh prefix has it on)."""
    def text(value):
        raw = value.encode("ascii")
        return struct.pack("<I", len(raw)) + raw
    flags = 1 | (2 if proxy else 0) | (4 if script else 0) | (8 if auto_detect else 0)
    data = struct.pack("<III", 0x46, next(_settings_counter), flags) + text(proxy) + text(bypass) + text(script)
    data += bytes(32)
    done = reg("add", CONNECTIONS_KEY, "/v", "DefaultConnectionSettings", "/t", "REG_BINARY", "/d",
               data.hex().upper(), "/f")
    if done.returncode != 0:
        raise RuntimeError("reg add: " + done.stderr)


# ---- a fake WebView2 Runtime install: registry values and version folders holding a client DLL double

RUNTIME_VERSION = "120.0.2210.91"
STABLE_CHANNEL = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
EDGE_UPDATE = {
    "hklm32": r"HKEY_LOCAL_MACHINE\Software\Wow6432Node\Microsoft\EdgeUpdate",
    "hklm64": r"HKEY_LOCAL_MACHINE\Software\Microsoft\EdgeUpdate",
    "hkcu": r"HKEY_CURRENT_USER\Software\Microsoft\EdgeUpdate",
}
EDGE_POLICIES = {"hklm": r"HKEY_LOCAL_MACHINE\Software\Policies\Microsoft\Edge",
                 "hkcu": r"HKEY_CURRENT_USER\Software\Policies\Microsoft\Edge"}


def _reg_text(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def write_runtime_registry(entries, work):
    """Replaces every runtime and WebView2 policy key of the prefix by the entries: (key, name, value), the value
    a text or an int (a DWORD). No entries: no runtime is registered."""
    lines = ["REGEDIT4", ""] + [f"[-{key}]" for key in [*EDGE_UPDATE.values(), *EDGE_POLICIES.values()]] + [""]
    by_key = {}
    for key, name, value in entries:
        by_key.setdefault(key, []).append((name, value))
    for key, values in by_key.items():
        lines.append(f"[{key}]")
        for name, value in values:
            data = f"dword:{value:08x}" if isinstance(value, int) else _reg_text(value)
            lines.append(f"{_reg_text(name)}={data}")
        lines.append("")
    handle, path = tempfile.mkstemp(suffix=".reg", dir=work)
    with os.fdopen(handle, "w", encoding="ascii", newline="\r\n") as f:
        f.write("\n".join(lines) + "\n")
    try:
        subprocess.run([WINE, "regedit", "/S", windows_path(path)], env=start(), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60, check=True)
    finally:
        os.remove(path)


def client_state(view, channel, folder):
    """The registry entry that names an installed channel's version folder."""
    return (EDGE_UPDATE[view] + r"\ClientState" + "\\" + channel, "EBWebView", folder)


def install_runtime(client_dll, work):
    """Installs the client DLL as the stable runtime, per machine, where the runtime's installer puts it."""
    prefix = start()["WINEPREFIX"]
    folder = os.path.join(prefix, "drive_c", "Program Files (x86)", "Microsoft", "EdgeWebView", "Application",
                          RUNTIME_VERSION)
    os.makedirs(os.path.join(folder, "EBWebView", "x64"), exist_ok=True)
    shutil.copy(client_dll, os.path.join(folder, "EBWebView", "x64", "EmbeddedBrowserWebView.dll"))
    windows_folder = "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\" + RUNTIME_VERSION
    write_runtime_registry([client_state("hklm32", STABLE_CHANNEL, windows_folder)], work)
    return windows_folder
