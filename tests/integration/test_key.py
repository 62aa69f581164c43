"""vardenctl key list against the soft USB key: its vendor libraries in a
throw-away program folder, its state store in a folder of each test's own,
changed with softkey.exe."""

import os
import shutil
import subprocess
import unittest

from varden_harness import TempDirTest, Result, VARDENCTL, WINE_RUN, publish, vardenctl, windows_path

DIST = os.path.dirname(VARDENCTL)
SOFTKEY = os.path.join(DIST, "softkey.exe")
DEFAULT_TYPES = [
    {"type": 1, "library": "USBKey\\Key.VRD.FeiTianFirst.x86.dll"},
    {"type": 2, "library": "USBKey\\Key.VRD.FeiTianPreSecond.x86.dll"},
    {"type": 4, "library": "USBKey\\Key.VRD.FeiTianSecond.x86.dll"},
    {"type": 8, "library": "USBKey\\Key.VRD.TodosPreSecond.x86.dll"},
]


class KeyTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.program = self.path("program")
        shutil.copytree(os.path.join(DIST, "USBKey"), os.path.join(self.program, "USBKey"))
        self.store = self.path("store")
        os.makedirs(self.store)
        self.env = dict(os.environ, VARDEN_SOFTKEY_STORE=windows_path(self.store))

    def softkey(self, *args):
        r = Result(subprocess.run([WINE_RUN, SOFTKEY] + list(args), capture_output=True, timeout=120, env=self.env))
        self.assertSucceeded(r)
        return r

    def key_list(self, *args):
        return vardenctl("key", "list", *args, program_dir=self.program, env=self.env)


class KeyList(KeyTest):
    def test_two_types_and_a_locked_key(self):
        self.softkey("insert", "1", "KEY-A")
        self.softkey("insert", "1", "KEY-B")
        self.softkey("insert", "4", "KEY-C")
        self.softkey("lock", "KEY-B")
        self.softkey("retries", "KEY-C", "2")
        self.softkey("uninit", "KEY-C")

        r = self.key_list("--json")
        self.assertSucceeded(r)
        got = r.json()
        self.assertEqual(DEFAULT_TYPES, got["types"])
        self.assertEqual(5, got["mask"])

        def key(type_, serial, locked, initialized, retries):
            return {"type": type_, "serial": serial, "csp": "Varden Soft Key CSP", "locked": locked,
                    "initialized": initialized, "pinRetries": retries, "certificates": []}

        self.assertEqual([key(1, "KEY-A", False, True, 6), key(1, "KEY-B", True, True, 6),
                          key(4, "KEY-C", False, False, 2)], got["keys"])

        r = self.key_list()
        self.assertSucceeded(r)
        self.assertIn("mask: 0x00000005", r.out)
        self.assertIn("You inserted too many type UKey. Please retry after just keep one.", r.out)
        self.assertEqual(1, r.out.count("UKey lock status: Locked"))
        self.assertEqual(2, r.out.count("UKey lock status: Normal(Unlocked)"))
        self.assertEqual(1, r.out.count("UKey file status: Incomplete"))
        self.assertEqual(2, r.out.count("UKey file status: Normal\n") + r.out.count("UKey file status: Normal\r\n"))
        self.assertIn("key KEY-C (type 4)", r.out)
        self.assertIn("PIN retries: 2", r.out)

    def test_no_key_and_a_removed_key(self):
        self.softkey("insert", "8", "GONE")
        self.softkey("remove", "GONE")
        r = self.key_list("--json")
        self.assertSucceeded(r)
        self.assertEqual({"types": DEFAULT_TYPES, "mask": 0, "keys": []}, r.json())
        r = self.key_list()
        self.assertSucceeded(r)
        self.assertIn("Can't detect UKey. Please retry after insert just one UKey", r.out)

    def test_key_types_from_the_banks_configuration_file(self):
        # Enciphered by the bank's kit; a type of its own for a renamed
        # library, the other entries of the index skipped.
        shutil.copy(os.path.join(self.program, "USBKey", "Key.VRD.FeiTianSecond.x86.dll"),
                    os.path.join(self.program, "USBKey", "Custom.dll"))
        plain = self.write("config.ini", "[ComponentsUpdate]\r\nCount=2\r\nFile01=Remedra.exe\r\n"
                                         "File02=USBKey\\Custom.dll\r\n[Remedra.exe]\r\nType=1\r\n"
                                         "[USBKey\\Custom.dll]\r\nType=16\r\n")
        self.assertSucceeded(publish("cipher", "encrypt", plain, os.path.join(self.program, "USBKeyConfig.dat")))
        self.softkey("insert", "4", "CUSTOM-1")
        r = self.key_list("--json")
        self.assertSucceeded(r)
        got = r.json()
        self.assertEqual([{"type": 16, "library": "USBKey\\Custom.dll"}], got["types"])
        self.assertEqual(16, got["mask"])
        self.assertEqual(["CUSTOM-1"], [k["serial"] for k in got["keys"]])
        self.assertEqual([16], [k["type"] for k in got["keys"]])
        self.assertEqual(["Custom.dll", "Key.VRD.FeiTianFirst.x86.dll", "Key.VRD.FeiTianPreSecond.x86.dll",
                          "Key.VRD.FeiTianSecond.x86.dll", "Key.VRD.TodosPreSecond.x86.dll"],
                         sorted(os.listdir(os.path.join(self.program, "USBKey"))))
        self.assertEqual(["USBKey", "USBKeyConfig.dat"], sorted(os.listdir(self.program)),
                         "the deciphered file is gone")

    def test_usage(self):
        for args, code, text in ((("key",), 2, "list"), (("key", "show"), 2, "unknown key command 'show'"),
                                 (("key", "list", "extra"), 2, "takes no argument"), (("key", "--help"), 0, "key list")):
            with self.subTest(args=args):
                r = vardenctl(*args, program_dir=self.program, env=self.env)
                self.assertEqual(code, r.code, r.out + r.err)
                self.assertIn(text, r.out + r.err)


if __name__ == "__main__":
    unittest.main()
