"""The setup's and the uninstaller's dialog language under Wine and Xvfb: Chinese when the user's UI language
is Chinese of any region, English otherwise, told by the title of the window each opens."""

import os
import subprocess
import time
import unittest

from test_setup_wine import SETUP, WINESERVER, Prefix


class DialogLanguage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = Prefix()
        read_end, write_end = os.pipe()
        cls.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                                     "-nolisten", "tcp"], pass_fds=(write_end,),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as named:
            cls.display = ":" + named.readline().strip()
        # The uninstaller to open comes from a silent install; then the prefix's server and desktop process,
        # started without a display, end, so that the next program's have this one.
        assert cls.prefix.run(SETUP, "/S") == 0
        subprocess.run([WINESERVER, "-k"], env=cls.prefix.env, timeout=60)
        subprocess.run([WINESERVER, "-w"], env=cls.prefix.env, timeout=60)

    @classmethod
    def tearDownClass(cls):
        cls.prefix.close()
        cls.xvfb.kill()
        cls.xvfb.wait()

    def title_of(self, program, lang):
        """The title of the first window the program shows with the given locale."""
        env = dict(self.prefix.env, DISPLAY=self.display, LANG=lang, LC_ALL=lang)
        with open(self.prefix.root / "out.txt", "ab") as out:
            proc = subprocess.Popen(["/usr/lib/wine/wine64", program], env=env, stdout=out, stderr=out)
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Corvane", "getwindowname", "%@"],
                                       env=env, capture_output=True, encoding="utf-8")
                if found.stdout.strip():
                    return found.stdout.strip()
                time.sleep(0.2)
            return None
        finally:
            proc.kill()
            proc.wait()
            subprocess.run([WINESERVER, "-k"], env=env, timeout=60)
            subprocess.run([WINESERVER, "-w"], env=env, timeout=60)

    def test_chinese_for_every_chinese_locale_english_otherwise(self):
        uninstaller = self.prefix.windows_path(self.prefix.install_dir / "uninstall.exe")
        cases = [
            (SETUP, "zh_CN.UTF-8", "Corvane 离线文档 安装"),
            (SETUP, "zh_TW.UTF-8", "Corvane 离线文档 安装"),
            (SETUP, "de_DE.UTF-8", "Corvane Offline Docs Setup"),
            (uninstaller, "zh_CN.UTF-8", "Corvane 离线文档 卸载"),
            (uninstaller, "en_US.UTF-8", "Corvane Offline Docs Uninstall"),
        ]
        for program, lang, title in cases:
            with self.subTest(program=os.path.basename(program), lang=lang):
                self.assertEqual(self.title_of(program, lang), title)


if __name__ == "__main__":
    unittest.main()
