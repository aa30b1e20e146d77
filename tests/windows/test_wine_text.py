"""The Wine the Windows tests run under passes non-ASCII text intact: arguments and environment values in
Chinese, Cyrillic and Japanese arrive as they were sent. Under a locale the system lacks, Wine strips their
high bits, and every test of non-ASCII names would then test nothing."""

import os
import subprocess
import unittest

WINE_RUN = os.environ["WINE_RUN"]
WINE_PREFIX = os.environ["WINE_PREFIX"]
ECHO_ARGS = os.environ["ECHO_ARGS"]


class NonAsciiText(unittest.TestCase):
    def test_arguments_and_environment_arrive_intact(self):
        args = ["张三", "Дмитрий", "ドキュメント 1", "plain"]
        env = dict(os.environ, CORVANE_PROBE="文档 Документы")
        out = subprocess.run([WINE_RUN, WINE_PREFIX, ECHO_ARGS, *args], env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120, check=True).stdout
        self.assertEqual(out.decode("utf-8", "replace").replace("\r\n", "\n").splitlines(),
                         args + ["env=文档 Документы"],
                         f"LANG={os.environ.get('LANG')} LC_ALL={os.environ.get('LC_ALL')}")


if __name__ == "__main__":
    unittest.main()
