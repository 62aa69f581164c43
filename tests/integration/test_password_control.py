"""The trade-password control's sealed value opened on the bank's side: the
control test types passwords under a virtual display and writes each time
stamp, password and value; OpenSSL opens every value with the test PKI's
"password.key" and must find exactly "PASSTIME|PASSWORD" in UTF-8."""

import base64
import os
import shutil
import subprocess
import tempfile
import unittest

from varden_harness import WINE_RUN, windows_path

PKI_DIR = os.environ.get("VARDEN_PKI_DIR", "")
TESTS = os.environ.get("PASSWORD_CONTROL_TESTS", "")


def openssl(*args, **kwargs):
    return subprocess.run(["openssl"] + list(args), capture_output=True, timeout=120, **kwargs)


class PasswordValueTest(unittest.TestCase):
    def setUp(self):
        if not (WINE_RUN and PKI_DIR and TESTS):
            self.fail("WINE_RUN, VARDEN_PKI_DIR and PASSWORD_CONTROL_TESTS must be set")
        self.dir = tempfile.mkdtemp(prefix="varden-pw-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def sealed_values(self):
        out = os.path.join(self.dir, "values.txt")
        env = dict(os.environ, VARDEN_PASSWORD_VALUE_OUT=windows_path(out))
        # A display of its own, in a prefix of its own (scripts/with-display).
        with_display = os.path.join(os.path.dirname(WINE_RUN), "with-display")
        r = subprocess.run([with_display, WINE_RUN, TESTS, "--gtest_color=no",
                            "--gtest_filter=PasswordControlWindow.SealedValuesForTheBank"],
                           capture_output=True, timeout=600, env=env)
        text = r.stdout.decode("utf-8", "replace")
        self.assertEqual(0, r.returncode, text[-3000:])
        self.assertNotIn("[  SKIPPED ]", text, "the control test needs a display")
        with open(out, "rb") as f:
            lines = [line for line in f.read().split(b"\n") if line]
        return [tuple(line.split(b"\t")) for line in lines]

    def open_value(self, value, key="password.key"):
        cipher = os.path.join(self.dir, "cipher.bin")
        with open(cipher, "wb") as f:
            f.write(base64.b64decode(value, validate=True))
        return openssl("pkeyutl", "-decrypt", "-inkey", os.path.join(PKI_DIR, key), "-in", cipher,
                       "-pkeyopt", "rsa_padding_mode:pkcs1")

    def test_bank_key_opens_each_value_to_passtime_and_password(self):
        values = self.sealed_values()
        self.assertEqual(3, len(values))
        for plain, value in values:
            with self.subTest(plain.decode("utf-8")):
                self.assertNotIn(b"\r", value)
                self.assertEqual(256, len(base64.b64decode(value)))
                r = self.open_value(value)
                self.assertEqual(0, r.returncode, r.stderr)
                self.assertEqual(plain, r.stdout)
                passtime, password = r.stdout.split(b"|", 1)
                self.assertTrue(passtime.isdigit())
        # The second password holds '|' itself: the first one ends the time.
        self.assertEqual(b"Zz9|x|", values[1][0].split(b"|", 1)[1])

    def test_another_key_cannot_open_a_value(self):
        plain, value = self.sealed_values()[0]
        r = self.open_value(value, key="server.key")
        self.assertTrue(r.returncode != 0 or r.stdout != plain)


if __name__ == "__main__":
    unittest.main()
