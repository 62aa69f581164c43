"""vardenctl check/repair browser and trusted-sites in the prefix's own
registry: what a repair writes is what a new process reads back. The current
user's "Internet Settings" are exported first and put back at the end."""

import os
import subprocess
import tempfile
import unittest

from varden_harness import WINE_RUN, TempDirTest, vardenctl

SETTINGS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"
TRUSTED_ZONE = SETTINGS + r"\Zones\2"
DOMAINS = SETTINGS + r"\ZoneMap\Domains"
RANGES = SETTINGS + r"\ZoneMap\Ranges"


def reg(*args):
    return subprocess.run([WINE_RUN, "reg"] + list(args), capture_output=True, timeout=120)


def reg_dword(key, name, value):
    r = reg("add", key, "/v", name, "/t", "REG_DWORD", "/d", str(value), "/f")
    assert r.returncode == 0, r.stderr


def reg_query_dword(key, name):
    r = reg("query", key, "/v", name)
    for line in r.stdout.decode("utf-8", "replace").splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[0] == name and parts[1] == "REG_DWORD":
            return int(parts[2], 16)
    return None


def is_32bit_prefix():
    prefix = os.environ.get("VARDEN_WINEPREFIX", "")
    try:
        with open(os.path.join(prefix, "system.reg"), encoding="utf-8", errors="replace") as f:
            return any(line.startswith("#arch=win32") for line in f)
    except OSError:
        return False


class BrowserItems(TempDirTest):

    @classmethod
    def setUpClass(cls):
        cls.saved_dir = tempfile.mkdtemp(prefix="varden-ie-")
        cls.saved = os.path.join(cls.saved_dir, "internet-settings.reg")
        r = reg("export", SETTINGS, "Z:" + cls.saved.replace("/", "\\"), "/y")
        # Without the saved copy the tests could not put the prefix's
        # settings back: they do not run, and say why.
        if r.returncode != 0:
            os.rmdir(cls.saved_dir)
            raise AssertionError("cannot export the Internet Settings (reg export exit %d): %s"
                                 % (r.returncode, r.stderr.decode("utf-8", "replace")))

    @classmethod
    def tearDownClass(cls):
        reg("delete", SETTINGS, "/f")
        reg("import", "Z:" + cls.saved.replace("/", "\\"))
        os.remove(cls.saved)
        os.rmdir(cls.saved_dir)

    def check(self, target):
        r = vardenctl("check", target, "--json")
        self.assertSucceeded(r)
        return r.json()

    def test_browser_repair_reads_back_in_a_new_process(self):
        reg_dword(TRUSTED_ZONE, "1200", 3)   # ActiveX: disallow
        reg_dword(TRUSTED_ZONE, "1405", 1)   # safe-for-scripting: prompt
        reg_dword(SETTINGS, "SecureProtocols", 0x0A28)   # SSL 2.0 on
        before = self.check("browser")
        self.assertEqual(4, before["itemState"])
        self.assertEqual("abnormal", before["itemStateName"])
        self.assertEqual(2, before["activeXRun"])
        self.assertEqual(2, before["safeForScriptingActiveX"])
        self.assertEqual(2, before["secureProtocols"])
        self.assertIn({"id": 7064, "text": "Running ActiveX controls and plug-ins is disabled", "warning": True},
                      before["lines"])

        r = vardenctl("repair", "browser", "--json")
        self.assertSucceeded(r)
        repaired = r.json()
        self.assertTrue(repaired["repairDone"])
        self.assertEqual(3, repaired["activeXRun"])
        self.assertEqual("repaired", repaired["activeXRunName"])
        self.assertEqual(3, repaired["secureProtocols"])

        after = self.check("browser")
        self.assertEqual(2, after["itemState"])
        for key in ("activeXRun", "behaviorRun", "appletScripting", "activeXOptInOverride",
                    "safeForScriptingActiveX", "signedActiveXDownload", "secureProtocols"):
            self.assertEqual(1, after[key], key)
        self.assertEqual(0x0AA0, reg_query_dword(SETTINGS, "SecureProtocols"))
        self.assertEqual(0, reg_query_dword(TRUSTED_ZONE, "1200"))
        self.assertEqual(0, reg_query_dword(TRUSTED_ZONE, "1405"))

    def test_trusted_sites_repair_reads_back_in_a_new_process(self):
        reg("delete", DOMAINS, "/f")
        reg("delete", RANGES, "/f")
        before = self.check("trusted-sites")
        self.assertEqual(2, before["bankSiteTrusted"])
        self.assertEqual(2, before["caSiteTrusted"])
        self.assertEqual(4, before["itemState"])
        self.assertEqual([7038, 7040], [line["id"] for line in before["lines"]])
        urls = before["trustedSiteUrls"]
        self.assertEqual(3, len(urls))

        r = vardenctl("repair", "trusted-sites")
        self.assertSucceeded(r)
        self.assertIn("Repair                   done", r.out)
        self.assertIn("7037  Varden is already in trusted sites", r.out)

        after = self.check("trusted-sites")
        self.assertEqual(1, after["bankSiteTrusted"])
        self.assertEqual(1, after["caSiteTrusted"])
        self.assertEqual(2, after["itemState"])
        self.assertEqual([7037, 7039], [line["id"] for line in after["lines"]])
        self.assertEqual(sorted(u.lower() for u in urls), sorted(s.lower() for s in after["trustedSites"]))

        # Mapped already: a second repair finds nothing to do and succeeds.
        r = vardenctl("repair", "trusted-sites", "--json")
        self.assertSucceeded(r)
        self.assertTrue(r.json()["repairDone"])

    def test_64bit_ie_line_only_on_64bit_windows(self):
        r = vardenctl("check", "browser")
        self.assertSucceeded(r)
        result = self.check("browser")
        if is_32bit_prefix():
            self.assertEqual(1, result["platform"])
            self.assertEqual("", result["ieVersion64"])
            self.assertNotIn("7058", r.out)
        else:
            self.assertEqual(2, result["platform"])
            self.assertIn("7058  IE(64 bit) Version : ", r.out)
        self.assertIn("7057  IE(32 bit) Version : " + result["ieVersion32"], r.out)

    def test_usage(self):
        for args in (["check", "browser", "extra"], ["repair", "trusted-sites", "--force"]):
            with self.subTest(args=args):
                r = vardenctl(*args)
                self.assertEqual(2, r.code)
                self.assertIn("unexpected", r.err)


if __name__ == "__main__":
    unittest.main()
