"""Our WebView2Loader.dll under Wine over fake runtime installs: the registry values of the channels (the
machine's 32-bit view and the user's), version folders holding the WebView2 double as the runtime's client DLL
(EBWebView\\x64\\EmbeddedBrowserWebView.dll, which journals the arguments it is called with), the fixed-version
folder, the overrides from the environment and from policy, and the version comparison. loader_probe.exe
calls the exports as the reader does and prints what they give."""

import os
import shutil
import subprocess
import tempfile
import unittest

import winehost

LOADER = os.environ.get("WV2_LOADER", "")
PROBE = os.environ.get("LOADER_PROBE", "")
DOUBLE = os.environ.get("WV2_DOUBLE", "")
OLD_DOUBLE = os.environ.get("WV2_DOUBLE_OLD_RUNTIME", "")
OBJDUMP = os.environ.get("OBJDUMP", "")
WORK = os.environ.get("WINDOWS_TEST_WORK") or None

V = winehost.RUNTIME_VERSION
NOT_FOUND = "0x80070002"
STABLE = winehost.STABLE_CHANNEL
BETA = "{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}"
DEV = "{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}"
CANARY = "{65C35B14-6C1D-4122-AC46-7148CC9D6497}"
VIEWS = winehost.EDGE_UPDATE
client_state = winehost.client_state
write_registry = winehost.write_runtime_registry


def setUpModule():
    if not (LOADER and PROBE and DOUBLE and OLD_DOUBLE):
        raise unittest.SkipTest("WV2_LOADER, LOADER_PROBE, WV2_DOUBLE and WV2_DOUBLE_OLD_RUNTIME name the programs")
    if WORK:
        os.makedirs(WORK, exist_ok=True)
    winehost.start()


def tearDownModule():
    winehost.stop()


def policy(setting, name, value, root="hklm"):
    return (winehost.EDGE_POLICIES[root] + r"\WebView2" + "\\" + setting, name, value)


class Loader(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="loader-", dir=WORK)

    def tearDown(self):
        write_registry([], self.work)
        shutil.rmtree(self.work, ignore_errors=True)

    def runtime(self, name, version=V, arch="x64", dll=None):
        """A version folder with the client DLL; its Windows path."""
        folder = os.path.join(self.work, name, version)
        os.makedirs(os.path.join(folder, "EBWebView", arch))
        shutil.copy(dll or DOUBLE, os.path.join(folder, "EBWebView", arch, "EmbeddedBrowserWebView.dll"))
        return winehost.windows_path(folder)

    def probe(self, *args, env=None, script="", beside=None):
        """Runs loader_probe.exe with our loader beside it: (its line, the client DLL's calls, its folder)."""
        folder, exe = winehost.make_folder(PROBE, LOADER, WORK)
        if beside:
            beside(folder)
        done = subprocess.run([winehost.WINE, exe, *args], env=winehost.program_env(folder, script, env),
                              capture_output=True, timeout=90)
        calls = [line for line in winehost.read_journal(folder)
                 if line.startswith("wv2 CreateWebViewEnvironmentWithOptionsInternal")]
        return done.stdout.decode().strip(), calls, folder

    def dll(self, folder):
        return folder + r"\EBWebView\x64\EmbeddedBrowserWebView.dll"

    def test_installed_runtime_is_found_by_channel_hive_version_and_architecture(self):
        stable = self.runtime("stable")
        other = self.runtime("other", "121.0.1.2")
        stale = winehost.windows_path(os.path.join(self.work, "gone", V))
        x86 = self.runtime("x86", arch="x86")
        arm = self.runtime("arm", arch="arm64")
        current = self.runtime("current-name", "current")
        old = self.runtime("old", "85.0.564.40")
        oldest = self.runtime("oldest", "86.0.616.0")
        clients = (VIEWS["hklm32"] + r"\Clients" + "\\" + STABLE, "pv", V)
        cases = [
            ("nothing registered", [], f"result={NOT_FOUND} text=null"),
            ("machine, 32-bit view", [client_state("hklm32", STABLE, stable)], f"result=0x00000000 text={V}"),
            ("machine, 64-bit view only", [client_state("hklm64", STABLE, stable)], f"result={NOT_FOUND} text=null"),
            ("Clients pv and location only", [clients, (clients[0], "location", stable)],
             f"result={NOT_FOUND} text=null"),
            ("ClientState pv only", [(VIEWS["hklm32"] + r"\ClientState" + "\\" + STABLE, "pv", V)],
             f"result={NOT_FOUND} text=null"),
            ("trailing backslash", [client_state("hklm32", STABLE, stable + "\\")], f"result={NOT_FOUND} text=null"),
            ("folder named current", [client_state("hklm32", STABLE, current)], f"result={NOT_FOUND} text=null"),
            ("x86 client only", [client_state("hklm32", STABLE, x86)], f"result={NOT_FOUND} text=null"),
            ("arm64 client only", [client_state("hklm32", STABLE, arm)], f"result={NOT_FOUND} text=null"),
            ("user only", [client_state("hkcu", STABLE, other)], "result=0x00000000 text=121.0.1.2"),
            ("machine before user", [client_state("hkcu", STABLE, other), client_state("hklm32", STABLE, stable)],
             f"result=0x00000000 text={V}"),
            ("stale machine, then user", [client_state("hklm32", STABLE, stale), client_state("hkcu", STABLE, other)],
             "result=0x00000000 text=121.0.1.2"),
            ("stale stable, then beta", [client_state("hklm32", STABLE, stale), client_state("hklm32", BETA, stable)],
             f"result=0x00000000 text={V} beta"),
            ("beta", [client_state("hkcu", BETA, stable)], f"result=0x00000000 text={V} beta"),
            ("dev", [client_state("hkcu", DEV, stable)], f"result=0x00000000 text={V} dev"),
            ("canary", [client_state("hkcu", CANARY, stable)], f"result=0x00000000 text={V} canary"),
            ("below the minimum", [client_state("hklm32", STABLE, old)], f"result={NOT_FOUND} text=null"),
            ("the minimum", [client_state("hklm32", STABLE, oldest)], "result=0x00000000 text=86.0.616.0"),
        ]
        for name, entries, expected in cases:
            with self.subTest(name):
                write_registry(entries, self.work)
                self.assertEqual(self.probe("version", "null")[0], expected)

    def test_channel_preference_from_the_environment_or_policy(self):
        stable = self.runtime("stable")
        canary = self.runtime("canary", "122.0.0.1")
        both = [client_state("hklm32", STABLE, stable), client_state("hkcu", CANARY, canary)]
        cases = [
            ("default", [], {}, V),
            ("environment 1", [], {"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE": "1"}, "122.0.0.1 canary"),
            ("environment 0", [], {"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE": "0"}, V),
            ("policy for every program", [policy("ReleaseChannelPreference", "*", 1)], {}, "122.0.0.1 canary"),
            ("environment before policy", [policy("ReleaseChannelPreference", "*", 1)],
             {"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE": "0"}, V),
        ]
        for name, policies, env, expected in cases:
            with self.subTest(name):
                write_registry(both + policies, self.work)
                self.assertEqual(self.probe("version", "null", env=env)[0], f"result=0x00000000 text={expected}")

    def test_creation_calls_the_client_dll_with_five_arguments_and_hands_on_the_environment_once(self):
        stable = self.runtime("stable")
        canary = self.runtime("canary", "122.0.0.1")
        write_registry([client_state("hklm32", STABLE, stable), client_state("hkcu", CANARY, canary)], self.work)
        delivered = "result=0x00000000 calls=1 code=0x00000000 environment=set env-refs=2 handler-refs=1"
        for data, shown in (("null", "(null)"), (r"C:\argudf", r"C:\argudf")):
            with self.subTest(data=data):
                line, calls, _ = self.probe("create", "null", data)
                # env-refs=2: the loader asked the environment for its interface and holds that reference.
                self.assertEqual(line, delivered)
                self.assertEqual(calls, [f"wv2 CreateWebViewEnvironmentWithOptionsInternal flag=1 kind=0 data={shown} "
                                         f"options=null dll={self.dll(stable)} -> 0x00000000"])
        line, calls, _ = self.probe("create-default")
        self.assertEqual(line, delivered)
        self.assertEqual(calls, [f"wv2 CreateWebViewEnvironmentWithOptionsInternal flag=1 kind=0 data=(null) "
                                 f"options=null dll={self.dll(stable)} -> 0x00000000"])
        # An empty folder argument is the installed runtime; extra browser arguments are the runtime's business.
        line, calls, _ = self.probe("create", "empty", "null",
                                    env={"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE": "1",
                                         "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS": "--disable-gpu"})
        self.assertEqual(line, delivered)
        self.assertEqual(calls, [f"wv2 CreateWebViewEnvironmentWithOptionsInternal flag=1 kind=0 data=(null) "
                                 f"options=null dll={self.dll(canary)} -> 0x00000000"])

    def test_a_failed_start_is_tried_once_more_and_reported_once(self):
        write_registry([client_state("hklm32", STABLE, self.runtime("stable"))], self.work)
        cases = [("0x80004005", 2), ("0x8007139F", 1)]  # ERROR_INVALID_STATE is not retried
        for code, starts in cases:
            with self.subTest(code=code):
                line, calls, _ = self.probe("create", "null", "null", script=f"fail.environmentCompleted={code[2:]}")
                self.assertEqual(line, f"result=0x00000000 calls=1 code={code} environment=null env-refs=-1 "
                                       "handler-refs=1")
                self.assertEqual(len(calls), starts, calls)
        line, calls, _ = self.probe("create", "null", "null", script="fail.createEnvironment=80070005")
        self.assertEqual(line, "result=0x80070005 calls=0 code=0x00000000 environment=null env-refs=-1 handler-refs=1")

    def test_fixed_version_folder_from_argument_environment_or_policy(self):
        fixed = self.runtime("fixed")
        old = self.runtime("old-fixed", dll=OLD_DOUBLE)
        stable = self.runtime("stable", "121.0.1.2")
        edge = os.path.join(self.work, "Microsoft", "Edge", "Application")
        os.makedirs(os.path.join(edge, "EBWebView", "x64"))
        shutil.copy(DOUBLE, os.path.join(edge, "EBWebView", "x64", "EmbeddedBrowserWebView.dll"))
        edge = winehost.windows_path(edge)
        missing = winehost.windows_path(os.path.join(self.work, "nothing-here"))
        installed = [client_state("hklm32", STABLE, stable)]

        def relative(folder):
            target = os.path.join(folder, "fixedrt", "EBWebView", "x64")
            os.makedirs(target)
            shutil.copy(DOUBLE, os.path.join(target, "EmbeddedBrowserWebView.dll"))

        env_folder = {"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER": fixed}
        cases = [
            # name, folder argument, policies, environment, expected client DLL (None: not called) and result
            ("absolute argument", fixed, [], {}, self.dll(fixed), "0x00000000"),
            ("relative to the executable", "fixedrt", [], {}, "fixedrt", "0x00000000"),
            ("environment", "null", [], env_folder, self.dll(fixed), "0x00000000"),
            ("policy by program name", "null", [policy("BrowserExecutableFolder", "loader_probe.exe", fixed)], {},
             self.dll(fixed), "0x00000000"),
            ("policy for every program", "null", [policy("BrowserExecutableFolder", "*", fixed, "hkcu")], {},
             self.dll(fixed), "0x00000000"),
            ("environment before argument and policy", old, [policy("BrowserExecutableFolder", "*", old)],
             env_folder, self.dll(fixed), "0x00000000"),
            ("an empty variable blocks the policy", "null", [policy("BrowserExecutableFolder", "*", fixed)],
             {"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER": ""}, self.dll(stable), "0x00000000"),
            ("old product version, no minimum", old, [], {}, self.dll(old), "0x00000000"),
            ("client DLL missing: no fallback", missing, [], {}, None, NOT_FOUND),
            # As the documentation says (the 2021 loader called it): the Edge browser cannot back a web view.
            ("the Edge browser's folder", edge, [], {}, None, "0x80070032"),
        ]
        for name, folder, policies, env, dll, result in cases:
            with self.subTest(name):
                write_registry(installed + policies, self.work)
                line, calls, probed = self.probe("create", folder, "null", env=env,
                                                 beside=relative if folder == "fixedrt" else None)
                self.assertTrue(line.startswith(f"result={result} "), line)
                if dll is None:
                    self.assertEqual(calls, [])
                    continue
                if dll == "fixedrt":
                    dll = self.dll(winehost.windows_path(os.path.join(probed, "fixedrt")))
                kind = 0 if dll == self.dll(stable) else 1
                self.assertEqual(calls, [f"wv2 CreateWebViewEnvironmentWithOptionsInternal flag=1 kind={kind} "
                                         f"data=(null) options=null dll={dll} -> 0x00000000"])
        write_registry(installed, self.work)
        for folder, expected in ((fixed, f"result=0x00000000 text={V}"), (old, "result=0x00000000 text=85.0.500.0"),
                                 (missing, f"result={NOT_FOUND} text=null"),
                                 ("empty", "result=0x00000000 text=121.0.1.2")):
            with self.subTest(version=folder):
                self.assertEqual(self.probe("version", folder)[0], expected)

    def test_user_data_folder_overrides(self):
        installed = [client_state("hklm32", STABLE, self.runtime("stable"))]
        cases = [
            ("argument", [], {}, r"C:\argudf"),
            ("environment", [policy("UserDataFolder", "loader_probe.exe", r"C:\policyudf")],
             {"WEBVIEW2_USER_DATA_FOLDER": r"C:\envudf"}, r"C:\envudf"),
            ("policy by program name", [policy("UserDataFolder", "loader_probe.exe", r"C:\policyudf")], {},
             r"C:\policyudf"),
            # The documentation forbids "*" for this setting (the 2021 loader honoured it).
            ("policy for every program", [policy("UserDataFolder", "*", r"C:\policyudf")], {}, r"C:\argudf"),
        ]
        for name, policies, env, expected in cases:
            with self.subTest(name):
                write_registry(installed + policies, self.work)
                _, calls, _ = self.probe("create", "null", r"C:\argudf", env=env)
                self.assertEqual(len(calls), 1)
                self.assertIn(f" data={expected} options=null ", calls[0])

    def test_null_pointers_and_version_comparison(self):
        self.assertEqual(self.probe("version-null-out")[0], "result=0x80004003")
        self.assertEqual(self.probe("create-null-handler")[0], "result=0x80004003")
        cases = [
            ("120.0.2210.91", "120.0.2210.91", "result=0x00000000 order=0"),
            ("121.0.0.0", "120.9.9.9", "result=0x00000000 order=1"),
            ("99.0.1.2", "100.0.0.0", "result=0x00000000 order=-1"),
            ("120.0.2210.91 beta", "120.0.2210.91", "result=0x00000000 order=0"),
            ("1.2.3", "1.2.3.0", "result=0x00000000 order=0"),
            ("abc", "1.2.3.4", "result=0x80070057 order=untouched"),
            ("null", "1.2.3.4", "result=0x80070057 order=untouched"),
        ]
        for a, b, expected in cases:
            with self.subTest(a=a, b=b):
                self.assertEqual(self.probe("compare", a, b)[0], expected)

    def test_the_loader_needs_system_dlls_only(self):
        if not OBJDUMP:
            self.skipTest("OBJDUMP names the cross objdump")
        dump = subprocess.run([OBJDUMP, "-p", LOADER], capture_output=True, text=True, check=True).stdout
        imported = {line.split(":", 1)[1].strip().lower() for line in dump.splitlines() if "DLL Name:" in line}
        self.assertTrue(imported)
        self.assertLessEqual(imported, {"kernel32.dll", "advapi32.dll", "ole32.dll", "version.dll", "msvcrt.dll"})
        exported = dump[dump.index("[Ordinal/Name Pointer] Table"):]
        for name in ("CreateCoreWebView2EnvironmentWithOptions", "GetAvailableCoreWebView2BrowserVersionString",
                     "CompareBrowserVersions", "CreateCoreWebView2Environment"):
            self.assertIn(f"] {name}\n", exported)


if __name__ == "__main__":
    unittest.main()
