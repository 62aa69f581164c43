"""vardenctl check network, check os-hosts and repair hosts as the help desk
runs them: the scan's fields and detail lines, against the demo bank and on
throw-away hosts files (the prefix's own hosts file is never touched)."""

import os
import unittest
import urllib.request

from varden_harness import TempDirTest, vardenctl, windows_path

CONTROL = "http://localhost/__control/faults"


def set_faults(text):
    request = urllib.request.Request(CONTROL, data=text.encode("utf-8"), method="POST")
    with urllib.request.urlopen(request, timeout=10) as reply:
        assert reply.status == 200


def clear_faults():
    request = urllib.request.Request(CONTROL, method="DELETE")
    with urllib.request.urlopen(request, timeout=10) as reply:
        assert reply.status == 200


REDIRECTED = (b"# hosts of a PC that was tampered with\r\n"
              b"\r\n"
              b"127.0.0.1 localhost\r\n"
              b"6.6.6.6 ebank.varden.test\r\n"
              b"5.5.5.5 myebank.varden.test\r\n")


class CheckNetworkTest(TempDirTest):

    def setUp(self):
        super().setUp()
        clear_faults()

    def tearDown(self):
        clear_faults()
        super().tearDown()

    def test_demo_bank_reachable_and_trusted(self):
        r = vardenctl("check", "network", "--json", program_dir=self.dir)
        self.assertSucceeded(r)
        doc = r.json()
        self.assertEqual(1000, doc["item"])
        self.assertEqual("normal", doc["stateName"])
        self.assertEqual(1, doc["siteReachable"])
        self.assertEqual(1, doc["ebankServiceReachable"])
        self.assertEqual(1, doc["dnsTrusted"])
        self.assertEqual(["127.0.0.1"], doc["resolvedAddresses"])
        self.assertEqual("profile", doc["trustedIpsSource"])
        self.assertEqual(1, doc["localTimeCorrect"])
        self.assertEqual(["Connected to Varden site successfully",
                          "Connect to Varden ebank service successfully",
                          "Local time is correct"], doc["lines"])

    def test_refused_certificate_still_reachable(self):
        set_faults("tls=untrusted\n")
        r = vardenctl("check", "network", "--json", program_dir=self.dir)
        self.assertSucceeded(r)
        doc = r.json()
        self.assertEqual(1, doc["ebankServiceReachable"])
        # The time request sends data: it refuses the certificate.
        self.assertNotIn("localTimeCorrect", doc)
        self.assertIn("ebank.varden.test:9444", doc["standardTimeError"])

    def test_failing_site_and_untrusted_addresses(self):
        set_faults("/ status=503\n")
        r = vardenctl("check", "network", "--trusted-ips", "10.,192.168.", program_dir=self.dir)
        self.assertSucceeded(r)
        self.assertIn("Network Connection: warning", r.out)
        self.assertIn("Connected to Varden site failed", r.out)
        self.assertIn("Connect to Varden ebank service failed", r.out)
        self.assertIn("dnsTrusted: 0", r.out)
        self.assertIn("from the option", r.out)

    def test_usage_mistakes(self):
        r = vardenctl("check", "network", "--trusted-ips", program_dir=self.dir)
        self.assertEqual(2, r.code)
        r = vardenctl("check", "network", "extra", program_dir=self.dir)
        self.assertEqual(2, r.code)


class HostsTest(TempDirTest):

    def test_check_and_repair_keep_everything_else(self):
        hosts = self.write("hosts", REDIRECTED)
        r = vardenctl("check", "os-hosts", "--json", "--hosts", windows_path(hosts), program_dir=self.dir)
        self.assertSucceeded(r)
        doc = r.json()
        self.assertEqual(1001, doc["item"])
        self.assertEqual("abnormal", doc["stateName"])
        self.assertEqual(0, doc["hostsValid"])
        self.assertEqual(["ebank.varden.test"], doc["hostNames"])
        self.assertTrue(doc["osVersion"].startswith("Microsoft Windows "))
        self.assertEqual(["OS Ver: " + doc["osVersion"], "Host file is invalid"], doc["lines"])
        self.assertEqual(REDIRECTED, self.read("hosts"))  # a check changes nothing

        r = vardenctl("repair", "hosts", "--json", "--hosts", windows_path(hosts), program_dir=self.dir)
        self.assertSucceeded(r)
        doc = r.json()
        self.assertTrue(doc["repaired"])
        self.assertEqual(1, doc["hostsValid"])
        self.assertEqual("Host file is valid", doc["lines"][1])
        self.assertEqual(REDIRECTED.replace(b"6.6.6.6 ebank.varden.test\r\n", b""), self.read("hosts"))
        self.assertEqual([], self.leftovers(["hosts"]))

        # A second repair has nothing to do.
        r = vardenctl("repair", "hosts", "--hosts", windows_path(hosts), program_dir=self.dir)
        self.assertSucceeded(r)
        self.assertIn("repaired: nothing to repair", r.out)

    def test_missing_file_is_valid(self):
        r = vardenctl("check", "os-hosts", "--hosts", windows_path(self.path("none")), program_dir=self.dir)
        self.assertSucceeded(r)
        self.assertIn("Host file is valid", r.out)
        self.assertIn("Operating System and Host file: normal", r.out)

    def test_os_version_bitness(self):
        r = vardenctl("check", "os-hosts", "--json", "--hosts", windows_path(self.path("none")),
                      program_dir=self.dir)
        self.assertSucceeded(r)
        prefix = os.environ.get("VARDEN_WINEPREFIX", "")
        want = ", 32-bit" if prefix.rstrip("/").endswith("prefix32") else ", 64-bit"
        self.assertTrue(r.json()["osVersion"].endswith(want), r.json()["osVersion"])

    def test_repair_of_unreadable_file_fails_and_changes_nothing(self):
        # A folder where the file should be cannot be read.
        os.mkdir(self.path("hosts"))
        r = vardenctl("repair", "hosts", "--json", "--hosts", windows_path(self.path("hosts")),
                      program_dir=self.dir)
        self.assertEqual(1, r.code, r.out + r.err)
        self.assertEqual("0x8007006E", r.json()["code"])
        self.assertIn("left as it was", r.json()["message"])
        self.assertTrue(os.path.isdir(self.path("hosts")))


if __name__ == "__main__":
    unittest.main()
