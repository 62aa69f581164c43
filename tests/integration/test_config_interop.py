"""The configuration cipher and the readers, across the two independent
implementations: the bank's OpenSSL tool on Linux and the program under Wine."""

import os
import unittest

from varden_harness import TempDirTest, UNDECIPHERABLE, publish, vardenctl, windows_path


class CipherInterop(TempDirTest):
    def test_bank_enciphered_file_deciphers_in_the_program(self):
        for size in (0, 1, 7, 8, 13, 4096, 20479):
            with self.subTest(size=size):
                plain = bytes((i * 7 + 3) % 256 for i in range(size))
                self.write("in.bin", plain)
                self.assertSucceeded(publish("cipher", "encrypt", self.path("in.bin"), self.path("c.dat")))
                self.assertEqual((size // 8 + 1) * 8, os.path.getsize(self.path("c.dat")))
                r = vardenctl("cipher", "decrypt", windows_path(self.path("c.dat")), windows_path(self.path("out.bin")))
                self.assertSucceeded(r)
                self.assertEqual(plain, self.read("out.bin"))

    def test_program_enciphered_file_deciphers_with_the_bank_tool(self):
        self.write("plain.txt", b"Hello, world!")
        self.assertSucceeded(vardenctl("cipher", "encrypt", windows_path(self.path("plain.txt")),
                                       windows_path(self.path("c.dat"))))
        self.assertEqual(16, os.path.getsize(self.path("c.dat")))
        self.assertSucceeded(publish("cipher", "decrypt", self.path("c.dat"), self.path("back.txt")))
        self.assertEqual(b"Hello, world!", self.read("back.txt"))

    def test_size_limits(self):
        self.write("big.txt", b"x" * 20480)
        self.write("old.dat", b"previous content")
        r = vardenctl("cipher", "encrypt", windows_path(self.path("big.txt")), windows_path(self.path("old.dat")))
        self.assertEqual(1, r.code)
        self.assertIn("error 0x", r.err)
        self.assertEqual(b"previous content", self.read("old.dat"), "a failed encipher keeps the old file")

        self.write("huge.dat", b"\0" * 20488)
        r = vardenctl("cipher", "decrypt", windows_path(self.path("huge.dat")), windows_path(self.path("out.txt")))
        self.assertEqual(1, r.code)
        self.assertIn("error 0x800700DF", r.err)
        self.assertFalse(os.path.exists(self.path("out.txt")))

    def test_failing_decipher_leaves_its_steps_in_the_trace(self):
        trace = self.path("run.trc")
        r = vardenctl("cipher", "decrypt", windows_path(self.path("missing.dat")),
                      windows_path(self.path("out.txt")), trace=trace)
        self.assertEqual(1, r.code)
        self.assertIn("error 0x80070002", r.err)
        dump = vardenctl("trace", "dump", windows_path(trace))
        self.assertSucceeded(dump)
        failing = [line for line in dump.out.splitlines()
                   if "DecryptConfigFile - CreateFile [Reason:hEncryptFile == INVALID_HANDLE_VALUE]" in line]
        self.assertEqual(1, len(failing), dump.out)
        self.assertIn(" E 13 0x80070002 [", failing[0])
        self.assertRegex(failing[0], r"\[ConfigCipher\.cpp\(\d+\):\] DecryptConfigFile - CreateFile")
        self.assertIn("> 10 DecryptConfigFile", dump.out)
        self.assertIn("< 11 DecryptConfigFile", dump.out)


SETTINGS_DEFAULTS = {
    "autoScan": 0, "autoDefense": 1, "closeToHide": 1, "theme": 0, "updateInterval": 0,
    "language": 0, "lastScanTime": "", "lastUpdateTime": "",
}


INTERVAL_NAMES = ["daily", "weekly", "monthly"]
LANGUAGE_NAMES = ["Simplified Chinese", "Traditional Chinese", "English"]


class SettingsFile(TempDirTest):
    def show(self):
        r = vardenctl("settings", "show", "--json", program_dir=self.dir)
        self.assertSucceeded(r)
        got = r.json()
        # The enumerations carry their word beside the number.
        self.assertEqual(INTERVAL_NAMES[got["updateInterval"] if got["updateInterval"] < 3 else 0],
                         got.pop("updateIntervalName"))
        self.assertEqual(LANGUAGE_NAMES[got["language"]], got.pop("languageName"))
        self.last_err = r.err
        return got

    def test_table_rules(self):
        cases = [
            ("Theme=7", {"theme": 0}),
            ("Theme=2", {"theme": 2}),
            ("Theme=x", {"theme": 0}),
            ("Language=5", {"language": 0}),
            ("Language=2", {"language": 2}),
            ("AutoDefense=", {"autoDefense": 1}),
            ("AutoDefense=0", {"autoDefense": 0}),
            ("AutoDefense=2", {"autoDefense": 0}),
            ("CloseToHide=", {"closeToHide": 1}),
            ("CloseToHide=0", {"closeToHide": 0}),
            ("AutoScan=", {"autoScan": 0}),
            ("AutoScan=1", {"autoScan": 1}),
            ("UpdateInterval=2", {"updateInterval": 2}),
        ]
        for line, want in cases:
            with self.subTest(line=line):
                self.encipher_into("CustomConfig.dat", "[Basic]\r\n%s\r\n" % line)
                expected = dict(SETTINGS_DEFAULTS, **want)
                self.assertEqual(expected, self.show())
                self.assertEqual([], self.leftovers(["CustomConfig.dat"]), "no plain file stays behind")

    def test_times_are_read_back(self):
        self.encipher_into("CustomConfig.dat",
                           "[Time]\r\nLastScanTime=20261212093005\r\nLastUpdateTime=20260101000000\r\n")
        got = self.show()
        self.assertEqual("20261212093005", got["lastScanTime"])
        self.assertEqual("20260101000000", got["lastUpdateTime"])

    def test_missing_or_corrupted_file_gives_defaults(self):
        self.assertEqual(SETTINGS_DEFAULTS, self.show())
        self.assertEqual("", self.last_err, "settings not saved yet are no cause for a warning")
        self.write("CustomConfig.dat", UNDECIPHERABLE)
        self.assertEqual(SETTINGS_DEFAULTS, self.show())
        self.assertIn("warning: cannot read the settings file " + windows_path(self.path("CustomConfig.dat")) +
                      ": damaged file or wrong key", self.last_err)
        self.assertIn("these are the defaults", self.last_err)

    def test_saved_settings_decipher_with_the_bank_tool(self):
        self.assertSucceeded(vardenctl("settings", "set", "Theme", "2", program_dir=self.dir))
        self.assertSucceeded(vardenctl("settings", "set", "Language", "2", program_dir=self.dir))
        self.assertSucceeded(vardenctl("settings", "set", "LastScanTime", "20261212093005", program_dir=self.dir))
        self.assertEqual([], self.leftovers(["CustomConfig.dat"]))
        self.assertSucceeded(publish("cipher", "decrypt", self.path("CustomConfig.dat"), self.path("plain.ini")))
        text = self.read("plain.ini").decode("latin-1")
        keys = [line.split("=")[0] for line in text.splitlines() if "=" in line]
        self.assertEqual(["AutoDefense", "AutoScan", "CloseToHide", "Theme", "UpdateInterval", "Language",
                          "LastScanTime", "LastUpdateTime"], keys)
        self.assertLess(text.index("[Basic]"), text.index("[Time]"))
        self.assertIn("Theme=2", text)
        self.assertIn("Language=2", text)
        self.assertIn("LastScanTime=20261212093005", text)
        got = self.show()
        self.assertEqual(2, got["theme"])
        self.assertEqual(2, got["language"])

    def test_bad_values_are_refused_and_change_nothing(self):
        self.assertSucceeded(vardenctl("settings", "set", "Theme", "3", program_dir=self.dir))
        before = self.read("CustomConfig.dat")
        for key, value in (("Theme", "4"), ("Language", "-1"), ("LastScanTime", "2026"), ("Colour", "1")):
            with self.subTest(key=key):
                r = vardenctl("settings", "set", key, value, program_dir=self.dir)
                self.assertEqual(2, r.code)
                self.assertEqual(before, self.read("CustomConfig.dat"))


def b64(text):
    import base64
    return base64.b64encode(text.encode("utf-8")).decode("ascii")


class OfflineConfig(TempDirTest):
    def show(self):
        r = vardenctl("offline-config", "show", "--json", program_dir=self.dir)
        self.assertSucceeded(r)
        self.assertEqual([], self.leftovers(["CustomEncrypt.dat"]), "no plain file stays behind")
        return r.json()

    def test_full_file(self):
        self.encipher_into("CustomEncrypt.dat", "\r\n".join([
            "[ServerConfigInfo]", "AnnouncementPeriod=0.5", "AdvertisementPeriod=abc", "FAQPeriod=7",
            "CertWarningSpan=30",
            "[ScoreStandardSet]", "Size=2",
            "[ScoreStandardSet0]", "StartPoint=90", "EndPoint=100",
            "SCDesc=" + b64("\u4f18\u79c0"), "TCDesc=!!not base64 at all~~", "ENDesc=Excellent",
            "[ItemScoreWeightSet]", "Size=2",
            "[ItemScoreWeightSet0]", "ID=1", "WarningWeight=5", "ErrorWeight=10",
            "[ItemScoreWeightSet1]", "ID=2", "WarningWeight=x", "ErrorWeight=",
            "[TrustedIPList]", "Size=2", "IP0=127.0.0.1", "IP1=10.1.2.3", ""]))
        got = self.show()
        self.assertEqual(0.5, got["announcementPeriod"])
        self.assertEqual(0, got["advertisementPeriod"])
        self.assertEqual(7, got["faqPeriod"])
        self.assertEqual(30, got["certWarningSpan"])
        self.assertEqual([
            {"startPoint": 90, "endPoint": 100, "scDesc": "\u4f18\u79c0", "tcDesc": "", "enDesc": "Excellent"},
            {"startPoint": 0, "endPoint": 0, "scDesc": "", "tcDesc": "", "enDesc": ""},
        ], got["scoreStandards"])
        self.assertEqual([
            {"id": 1, "warningWeight": 5, "errorWeight": 10},
            {"id": 2, "warningWeight": 0, "errorWeight": 0},
        ], got["itemScoreWeights"])
        self.assertEqual(["127.0.0.1", "10.1.2.3"], got["trustedIps"])

    def test_sizes_of_zero_or_less_give_empty_lists(self):
        self.encipher_into("CustomEncrypt.dat", "[ScoreStandardSet]\r\nSize=-1\r\n[TrustedIPList]\r\nSize=0\r\n"
                                                "IP0=1.2.3.4\r\n")
        got = self.show()
        self.assertEqual([], got["scoreStandards"])
        self.assertEqual([], got["itemScoreWeights"])
        self.assertEqual([], got["trustedIps"])

    def test_missing_file_is_the_decipher_error(self):
        r = vardenctl("offline-config", "show", program_dir=self.dir)
        self.assertEqual(1, r.code)
        self.assertIn("error 0x80070002: cannot read the offline configuration " +
                      windows_path(self.path("CustomEncrypt.dat")) + ": not found", r.err)
        r = vardenctl("offline-config", "show", "--json", program_dir=self.dir)
        self.assertEqual(1, r.code)
        self.assertEqual({"code": "0x80070002", "message": "cannot read the offline configuration " +
                          windows_path(self.path("CustomEncrypt.dat")) + ": not found"}, r.json())
        self.assertEqual("", r.err)


if __name__ == "__main__":
    unittest.main()
