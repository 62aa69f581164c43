"""vardenctl download over a file that is already there: whatever goes wrong,
the old file stays as it was and nothing is left beside it."""

import fcntl
import os
import pty
import shutil
import subprocess
import tempfile
import termios
import time
import unittest
import urllib.request

from varden_harness import VARDENCTL, WINE_RUN, Result, TempDirTest, trace_lines, windows_path

FILES = "https://ebank.varden.test:9444/perdemo/qmtx/test-files/"
FILES_PATH = "/perdemo/qmtx/test-files/"
OLD = b"the old file, which must survive\r\n"


def set_faults(text):
    request = urllib.request.Request("http://localhost/__control/faults", data=text.encode(), method="POST")
    urllib.request.urlopen(request, timeout=10).read()


def clear_faults():
    request = urllib.request.Request("http://localhost/__control/faults", method="DELETE")
    urllib.request.urlopen(request, timeout=10).read()


class DownloadOverAnExistingFileTest(TempDirTest):

    def setUp(self):
        super().setUp()
        self.target = self.write("existing.bin", OLD)

    def tearDown(self):
        clear_faults()
        super().tearDown()

    def download(self, url, *extra):
        cmd = [WINE_RUN, VARDENCTL, "download", url, windows_path(self.target), "--quiet"] + list(extra)
        return Result(subprocess.run(cmd, capture_output=True, timeout=120))

    def assertOldFileKept(self):
        with open(self.target, "rb") as f:
            self.assertEqual(OLD, f.read())
        self.assertEqual(["existing.bin"], os.listdir(self.dir))


    def test_a_failed_download_keeps_the_file(self):
        cases = [
            ("404", FILES + "no-such-file.bin", []),
            ("refused connection", "https://localhost:9/abc.txt", []),
            ("--size too small", FILES + "one-mib.bin", ["--size", "1000"]),
        ]
        for why, url, extra in cases:
            with self.subTest(why):
                r = self.download(url, *extra)
                self.assertEqual(1, r.code, r.out + r.err)
                self.assertIn("error 0x", r.err)
                self.assertOldFileKept()

    def test_a_size_above_4_gib_is_refused_with_a_reason(self):
        r = self.download(FILES + "abc.txt", "--size", "4294967296")
        self.assertEqual(2, r.code, r.out + r.err)
        self.assertIn("4 GiB", r.err)
        self.assertOldFileKept()

    def run_and_press_ctrl_c(self, url, timeout):
        """Runs the download on a terminal of its own, as a user does, and
        types Ctrl+C once its trace shows the request sent and waiting for the
        server (within timeout seconds). Returns (exit code, seconds from
        Ctrl+C to the end, terminal output)."""
        master, slave = pty.openpty()

        def own_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        # The trace file lies outside the folder whose listing the test checks.
        trace_dir = tempfile.mkdtemp(prefix="varden-download-trace-")
        self.addCleanup(shutil.rmtree, trace_dir, True)
        trace = os.path.join(trace_dir, "download.trc")
        cmd = [WINE_RUN, VARDENCTL, "--trace", windows_path(trace), "download", url, windows_path(self.target)]
        proc = subprocess.Popen(cmd, stdin=slave, stdout=slave, stderr=slave, preexec_fn=own_terminal)
        os.close(slave)
        try:
            deadline = time.monotonic() + timeout
            while not any(line.startswith("10 ") and " SendHttpRequestWithin:" in line
                          for line in trace_lines(trace, last=10 ** 6)):
                self.assertIsNone(proc.poll(), "the download ended before its request was sent")
                self.assertLess(time.monotonic(), deadline, "the request was not sent within %d s" % timeout)
                time.sleep(0.1)
            self.assertIsNone(proc.poll(), "the download ended before Ctrl+C")
            started = time.time()
            os.write(master, b"\x03")
            code = proc.wait(timeout=60)
            elapsed = time.time() - started
            output = b""
            os.set_blocking(master, False)
            try:
                while True:
                    chunk = os.read(master, 65536)
                    if not chunk:
                        break
                    output += chunk
            except OSError:
                pass
            return code, elapsed, output.decode("utf-8", "replace")
        finally:
            if proc.poll() is None:
                proc.kill()
            os.close(master)

    def test_ctrl_c_while_the_server_keeps_its_answer_leaves_the_old_file_and_fails(self):
        set_faults(FILES_PATH + "one-mib.bin delay=30000\n")
        code, elapsed, output = self.run_and_press_ctrl_c(FILES + "one-mib.bin", 25)
        self.assertEqual(1, code, output)
        self.assertLess(elapsed, 15, "Ctrl+C ends the download within seconds")
        self.assertIn("cancelled", output)
        self.assertOldFileKept()

if __name__ == "__main__":
    unittest.main()
