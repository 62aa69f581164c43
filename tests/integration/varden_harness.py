"""Shared pieces of the integration tests: run the shipped Windows programs
under Wine and the native bank tools, in throw-away folders."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

VARDENCTL = os.environ.get("VARDENCTL", "")
VARDEN_PUBLISH = os.environ.get("VARDEN_PUBLISH", "")
WINE_RUN = os.environ.get("WINE_RUN", "")


def windows_path(path):
    """The Wine (drive Z:) form of a Unix path."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Result:
    def __init__(self, proc):
        self.code = proc.returncode
        self.out = proc.stdout.decode("utf-8", "replace")
        self.err = proc.stderr.decode("utf-8", "replace")

    def json(self):
        return json.loads(self.out)


def vardenctl(*args, program_dir=None, trace=None, timeout=120, env=None):
    cmd = [WINE_RUN, VARDENCTL]
    if program_dir is not None:
        cmd += ["--program-dir", windows_path(program_dir)]
    if trace is not None:
        cmd += ["--trace", windows_path(trace)]
    cmd += list(args)
    return Result(subprocess.run(cmd, capture_output=True, timeout=timeout, env=env))


def publish(*args, timeout=120):
    return Result(subprocess.run([VARDEN_PUBLISH] + list(args), capture_output=True, timeout=timeout))


class TempDirTest(unittest.TestCase):
    """Each test gets a fresh folder that serves as the program's directory."""

    def setUp(self):
        if not (VARDENCTL and VARDEN_PUBLISH and WINE_RUN):
            self.fail("VARDENCTL, VARDEN_PUBLISH and WINE_RUN must be set")
        self.dir = tempfile.mkdtemp(prefix="varden-it-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        if isinstance(data, str):
            data = data.encode("utf-8")
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def encipher_into(self, name, plain_text):
        """Enciphers plain_text with the bank's tool into the program folder."""
        plain = self.write(name + ".plain", plain_text)
        r = publish("cipher", "encrypt", plain, self.path(name))
        self.assertEqual(0, r.code, r.err)
        os.remove(plain)

    def assertSucceeded(self, r):
        self.assertEqual(0, r.code, "stdout: %s\nstderr: %s" % (r.out, r.err))

    def leftovers(self, keep):
        return sorted(set(os.listdir(self.dir)) - set(keep))
