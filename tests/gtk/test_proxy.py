"""The GTK build's updates through the desktop's proxy settings: GIO's resolver (GNOME's, reading the
org.gnome.system.proxy settings from a key file in the user's configuration folder) carries a check and an
install through a local proxy, sends them past it for a host on the ignore list, and authenticates to a proxy
that asks for it with the user's own credentials. gtk_composed runs without a display: headless, with the
window build's update layer."""

import json
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from xwindow import BUILD_DIR, GTK_COMPOSED, SOURCE_DIR, Home, Program, free_port  # noqa: E402

sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
import connect_proxy  # noqa: E402
import https_server  # noqa: E402
from test_update import NEWER, PUBLISH, write_site  # noqa: E402
from test_window import get  # noqa: E402


def proxy_settings(port, ignore):
    """GSettings' key-file form of GNOME's manual proxy settings for https."""
    hosts = "[" + ", ".join("'%s'" % h for h in ignore) + "]" if ignore else "@as []"
    return ("[system/proxy]\nmode='manual'\nignore-hosts=%s\n\n[system/proxy/https]\nhost='127.0.0.1'\nport=%d\n"
            % (hosts, port))


class DesktopProxyTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.folder = pathlib.Path(self.tmp.name)
        self.home = Home(self.folder / "home")
        self.remote = self.folder / "remote"
        (self.remote / "v1").mkdir(parents=True)
        self.server, self.ca = https_server.start(str(self.remote), str(self.folder))
        write_site(self.folder / "site")
        subprocess.run([str(PUBLISH), "-site", str(self.folder / "site"), "-version", NEWER, "-out",
                        str(self.remote / "v1")], check=True, capture_output=True)
        self.manifest = json.loads((self.remote / "v1" / "latest.json").read_text())

    def tearDown(self):
        self.server.shutdown()
        self.server.server_close()
        self.tmp.cleanup()

    def update(self, proxy, ignore):
        """A check and an install with the desktop's settings naming the proxy; the reader's log."""
        store = self.folder / ("store-" + str(proxy.port))
        settings = self.home.config / "glib-2.0" / "settings" / "keyfile"
        settings.parent.mkdir(parents=True, exist_ok=True)
        settings.write_text(proxy_settings(proxy.port, ignore))
        env = {k: v for k, v in self.home.env().items() if not k.lower().endswith("_proxy")}
        env.update(XDG_CURRENT_DESKTOP="GNOME", GSETTINGS_BACKEND="keyfile")
        port = free_port()
        reader = Program([GTK_COMPOSED, "-store", str(store), "-base", "https://127.0.0.1:%d/v1/" % self.server.port,
                          "-ca", self.ca, "--", "-port=%d" % port], env)
        try:
            reader.wait_for_log("127.0.0.1:%d" % port)
            private = {"Origin": "http://127.0.0.1:%d" % port, "X-Corvane-Docs": "update"}
            status, _, body = get(port, "/__crv_docs_update/check", private, method="POST")
            self.assertEqual(status, 200, reader.log())
            self.assertEqual(json.loads(body)["latest"], NEWER)
            status, _, body = get(port, "/__crv_docs_update/install?version=" + NEWER, private, method="POST")
            self.assertEqual(status, 200, reader.log())
            self.assertEqual(json.loads(body)["current"], NEWER)
            self.assertEqual(sorted(os.listdir(store)), [NEWER + ".zip"])
            return reader.log()
        finally:
            reader.stop()

    def test_the_desktop_proxy_carries_the_updates_or_is_passed_for_an_ignored_host(self):
        tunnel = ["CONNECT 127.0.0.1:%d HTTP/1.1" % self.server.port] * 2
        for name, ignore, connects in [("manual", [], tunnel),
                                       ("manual, the distribution host ignored", ["localhost", "127.0.0.0/8"], [])]:
            with self.subTest(name):
                proxy = connect_proxy.start()
                self.addCleanup(proxy.stop)
                self.update(proxy, ignore)
                self.assertEqual(proxy.connects, connects)

    def test_a_proxy_that_asks_for_authentication_gets_the_users_own_credentials(self):
        proxy = connect_proxy.start(auth="NTLM")
        self.addCleanup(proxy.stop)
        log = self.update(proxy, [])
        self.assertEqual(len(proxy.users), 2, proxy.connects)  # one authenticated tunnel per request
        self.assertNotIn("文档更新失败", log)


if __name__ == "__main__":
    unittest.main()
