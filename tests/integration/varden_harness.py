"""Shared pieces of the integration tests: run the shipped Windows programs
under Wine and the native bank tools, in throw-away folders."""

import atexit
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

VARDENCTL = os.environ.get("VARDENCTL", "")
VARDEN_PUBLISH = os.environ.get("VARDEN_PUBLISH", "")
WINE_RUN = os.environ.get("WINE_RUN", "")


# Bytes that do not decipher with the configuration key (openssl enc -d
# -des-ede3-cbc with the key refuses them: bad padding), 64 and their first 40.
# Random bytes would decipher by chance about once in 256 runs, and a test of
# the "damaged file" error would then fail.
UNDECIPHERABLE = bytes((i * 37 + 11) % 256 for i in range(64))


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


# Every run that asks for no trace of its own records one into a folder of
# the harness, so that a test that fails prints the steps of the runs that
# failed in it (see TempDirTest.run).
_TRACE_DIR = tempfile.mkdtemp(prefix="varden-it-trace-")
atexit.register(shutil.rmtree, _TRACE_DIR, True)
_runs = []


def vardenctl(*args, program_dir=None, trace=None, timeout=120, env=None):
    cmd = [WINE_RUN, VARDENCTL]
    if program_dir is not None:
        cmd += ["--program-dir", windows_path(program_dir)]
    own_trace = None
    if trace is not None:
        cmd += ["--trace", windows_path(trace)]
    elif "VARDENCTL_TRACE" not in (env if env is not None else os.environ):
        own_trace = os.path.join(_TRACE_DIR, "run%d.trc" % len(_runs))
        cmd += ["--trace", windows_path(own_trace)]
    cmd += list(args)
    try:
        r = Result(subprocess.run(cmd, capture_output=True, timeout=timeout, env=env))
    except subprocess.TimeoutExpired:
        # Its trace so far shows where it stood (printed after the test).
        _runs.append((list(args), None, own_trace))
        raise
    _runs.append((list(args), r.code, own_trace))
    return r


def trace_lines(path, last=40):
    """The last records of a trace file as text lines (function, code, text)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return []
    lines = []
    offset = 0
    while offset + 36 <= len(data):
        (magic, size, message, _flag, _pid, _tid, _tl, _th, code, cb_function,
         cch_text) = struct.unpack_from("<IIHHIIIIiHH", data, offset)
        if magic != 0x31525456 or size < 36 or offset + size > len(data):
            break
        function = data[offset + 36:offset + 36 + cb_function].decode("ascii", "replace")
        text_start = offset + 36 + cb_function
        text = data[text_start:text_start + 2 * cch_text].decode("utf-16-le", "replace")
        lines.append("%2d 0x%08X %s: %s" % (message, code & 0xFFFFFFFF, function, text))
        offset += size
    return lines[-last:]


def publish(*args, timeout=120):
    return Result(subprocess.run([VARDEN_PUBLISH] + list(args), capture_output=True, timeout=timeout))


class TempDirTest(unittest.TestCase):
    """Each test gets a fresh folder that serves as the program's directory."""

    def run(self, result=None):
        # After a failed test, the trace steps of its vardenctl runs that did
        # not exit 0: a failure seen once on a busy machine still names the
        # step that failed.
        first = len(_runs)
        before = None if result is None else len(result.failures) + len(result.errors)
        outcome = super().run(result)
        if result is not None and len(result.failures) + len(result.errors) > before:
            for args, code, path in _runs[first:]:
                if code != 0 and path is not None:
                    ending = "timed out" if code is None else "exit %d" % code
                    sys.stderr.write("\n[trace of 'vardenctl %s', %s]\n" % (" ".join(args), ending))
                    for line in trace_lines(path):
                        sys.stderr.write("  %s\n" % line)
            sys.stderr.flush()
        return outcome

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
