"""softkey.exe, the soft USB key's tool: keys in and out and their state, in a
throw-away store, with the conventions of the project's command-line tools."""

import json
import os
import subprocess
import unittest

from varden_harness import Result, TempDirTest, windows_path, WINE_RUN

SOFTKEY = os.environ.get("SOFTKEY", "")


class SoftKeyTest(TempDirTest):

    def setUp(self):
        super().setUp()
        if not SOFTKEY:
            self.fail("SOFTKEY must be set")
        self.store = self.path("store")
        os.mkdir(self.store)

    def softkey(self, *args):
        env = dict(os.environ, VARDEN_SOFTKEY_STORE=windows_path(self.store))
        return Result(subprocess.run([WINE_RUN, SOFTKEY] + list(args), capture_output=True, timeout=120, env=env))

    def keys(self):
        r = self.softkey("list", "--json")
        self.assertSucceeded(r)
        return {key["serial"]: key for key in r.json()["keys"]}

    def test_help_goes_to_stdout(self):
        for args, says in [(["--help"], "softkey COMMAND --help"), (["-h"], "retries SERIAL N"),
                           (["insert", "--help"], "usage: softkey insert TYPE SERIAL")]:
            with self.subTest(args=args):
                r = self.softkey(*args)
                self.assertEqual(0, r.code, r.err)
                self.assertIn(says, r.out)
                self.assertEqual("", r.err)

    def test_usage_mistakes_exit_2_with_the_usage_and_a_hint(self):
        cases = [
            ([], "a command is missing", "softkey --help"),
            (["frob"], "unknown command frob", "softkey --help"),
            (["insert", "1"], "expected TYPE SERIAL", "softkey insert --help"),
            (["insert", "3", "K1"], "TYPE is 1, 2, 4 or 8, not 3", "softkey insert --help"),
            (["insert", "x", "K1"], "TYPE is 1, 2, 4 or 8, not x", "softkey insert --help"),
            (["retries", "K1", "-1"], "N is a number from 0 to 4294967295, not -1", "softkey retries --help"),
            (["retries", "K1", "4294967296"], "not 4294967296", "softkey retries --help"),
            (["remove"], "expected one SERIAL", "softkey remove --help"),
            (["lock", "K1", "K2"], "expected one SERIAL", "softkey lock --help"),
            (["list", "extra"], "expected no arguments", "softkey list --help"),
        ]
        for args, message, hint in cases:
            with self.subTest(args=args):
                r = self.softkey(*args)
                self.assertEqual(2, r.code, r.out + r.err)
                self.assertIn(message, r.err)
                self.assertIn("usage: softkey", r.err)
                self.assertIn(hint, r.err)
        self.assertEqual([], os.listdir(self.store))

    def test_a_serial_outside_the_allowed_characters_is_refused_with_the_reason(self):
        for serial in ["..\\x", "a/b", "", "A" * 33, "..", "C:x"]:
            with self.subTest(serial=serial):
                r = self.softkey("insert", "1", serial)
                self.assertEqual(1, r.code, r.out + r.err)
                self.assertIn("is not a key serial (1 to 32 characters", r.err)
                r = self.softkey("remove", serial, "--json")
                self.assertEqual(1, r.code)
                self.assertIn("is not a key serial", r.json()["message"])
                self.assertEqual("0x80070057", r.json()["code"])
        self.assertEqual([], os.listdir(self.store), "nothing may be written for a refused serial")
        self.assertEqual(["store"], os.listdir(self.dir))

    def test_insert_list_and_remove_round_trip(self):
        r = self.softkey("insert", "4", "K-2", "--json")
        self.assertSucceeded(r)
        self.assertEqual({"serial": "K-2", "type": 4, "inserted": True, "locked": False, "initialized": True,
                          "pinRetries": 6}, r.json())
        self.assertSucceeded(self.softkey("insert", "1", "a_1"))
        for args in [["lock", "A_1"], ["retries", "a_1", "2"], ["uninit", "a_1"]]:
            self.assertSucceeded(self.softkey(*args))

        r = self.softkey("list", "--json")
        self.assertSucceeded(r)
        listed = r.json()
        self.assertEqual(windows_path(self.store), listed["store"])
        self.assertEqual(["a_1", "K-2"], [key["serial"] for key in listed["keys"]])
        self.assertEqual({"serial": "a_1", "type": 1, "inserted": True, "locked": True, "initialized": False,
                          "pinRetries": 2, "containers": []}, listed["keys"][0])

        # Pulling a key out keeps what it holds; putting it back finds it again.
        container = os.path.join(self.store, "Keys", "K-2", "Containers", "{00000000-0000-4000-8000-000000000001}")
        os.makedirs(container)
        with open(os.path.join(container, "Signature.cer"), "wb") as f:
            f.write(b"der")
        self.assertSucceeded(self.softkey("remove", "k-2"))
        key = self.keys()["K-2"]
        self.assertFalse(key["inserted"])
        self.assertEqual(["{00000000-0000-4000-8000-000000000001}"], key["containers"])
        self.assertTrue(os.path.exists(os.path.join(container, "Signature.cer")))
        with open(os.path.join(self.store, "Keys", "K-2", "Key.ini"), "rb") as f:
            self.assertIn(b"Inserted=0\r\n", f.read())
        self.assertSucceeded(self.softkey("unlock", "a_1"))
        self.assertFalse(self.keys()["a_1"]["locked"])
        self.assertSucceeded(self.softkey("insert", "4", "K-2"))
        self.assertTrue(self.keys()["K-2"]["inserted"])

        r = self.softkey("list")
        self.assertSucceeded(r)
        self.assertIn("K-2  type 4  inserted  PIN retries 6  containers 1", r.out)

    def test_failures_name_the_key_or_the_file(self):
        self.assertSucceeded(self.softkey("insert", "2", "T2"))
        cases = [
            (["insert", "8", "t2"], "the key T2 is a type 2 key, not type 8"),
            (["remove", "Nobody"], "no key with the serial Nobody"),
            (["retries", "Nobody", "3"], "no key with the serial Nobody"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.softkey(*args)
                self.assertEqual(1, r.code, r.out + r.err)
                self.assertIn(message, r.err)
        self.assertEqual(2, self.keys()["T2"]["type"])

        with open(os.path.join(self.store, "Keys", "T2", "Key.ini"), "wb") as f:
            f.write(b"[Key]\r\nType=5\r\n")
        r = self.softkey("list", "--json")
        self.assertEqual(1, r.code)
        self.assertIn(windows_path(os.path.join(self.store, "Keys", "T2", "Key.ini")), r.json()["message"])
        self.assertIn('Type="5" is not 1, 2, 4 or 8', r.json()["message"])


if __name__ == "__main__":
    unittest.main()
