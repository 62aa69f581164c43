"""vardenctl check certchain / repair certchain / check bankcert: the chain
item against the current user's stores, and the result seen by a fresh
process. The test PKI's root is in the machine Root store already (the
prefixes trust it); the intermediate bank CA is taken out of the current
user's CA store before and after each test."""

import hashlib
import os
import ssl
import subprocess
import unittest

from varden_harness import TempDirTest, WINE_RUN, vardenctl

PKI_DIR = os.environ.get("VARDEN_PKI_DIR", "")
CA_KEY = r"HKCU\Software\Microsoft\SystemCertificates\CA\Certificates"


def thumbprint(pem_path):
    with open(pem_path) as f:
        return hashlib.sha1(ssl.PEM_cert_to_DER_cert(f.read())).hexdigest().upper()


def reg(*args):
    return subprocess.run([WINE_RUN, "reg"] + list(args), capture_output=True, timeout=120)


class CertChainTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.ca_entry = CA_KEY + "\\" + thumbprint(os.path.join(PKI_DIR, "bank-ca.pem"))
        self.remove_intermediate()

    def tearDown(self):
        self.remove_intermediate()
        super().tearDown()

    def remove_intermediate(self):
        reg("delete", self.ca_entry, "/f")
        self.assertNotEqual(0, reg("query", self.ca_entry).returncode)

    def check(self):
        r = vardenctl("check", "certchain", "--json")
        self.assertSucceeded(r)
        return r.json()

    def test_missing_intermediate_then_repair_seen_by_a_fresh_process(self):
        before = self.check()
        self.assertEqual(0, before["chainComplete"])
        self.assertEqual("abnormal", before["stateName"])
        self.assertEqual(["Certificate chain is incomplete"], before["lines"])
        self.assertEqual([("CN=Varden Test Bank CA", "intermediate", False), ("CN=Varden Test Root CA", "root", True)],
                         sorted((c["subject"], c["kind"], c["installed"]) for c in before["certificates"]))

        r = vardenctl("repair", "certchain", "--json")
        self.assertSucceeded(r)
        repaired = r.json()
        self.assertEqual("repaired", repaired["repair"])
        self.assertEqual(1, repaired["chainComplete"])
        self.assertEqual(0, reg("query", self.ca_entry).returncode, "the intermediate is in the registry store")

        after = self.check()  # a new process
        self.assertEqual(1, after["chainComplete"])
        self.assertTrue(all(c["installed"] for c in after["certificates"]))

        r = vardenctl("repair", "certchain")
        self.assertSucceeded(r)
        self.assertIn("repair: not needed", r.out)
        self.assertIn("Certificate chain is complete", r.out)

    def test_text_form_names_the_missing_certificate(self):
        r = vardenctl("check", "certchain")
        self.assertSucceeded(r)
        self.assertIn("Certificate chain is incomplete", r.out)
        self.assertRegex(r.out, r"intermediate\s+missing\s+CN=Varden Test Bank CA")
        self.assertRegex(r.out, r"root\s+installed\s+CN=Varden Test Root CA")

    def test_usage_mistakes(self):
        for args in (["check", "certchain", "extra"], ["repair", "certchain", "--now"],
                     ["repair", "bankcert"], ["check", "bankcert", "--warn-hours"],
                     ["check", "bankcert", "--warn-hours", "-1"], ["check", "bankcert", "--warn-hours", "4294967296"]):
            r = vardenctl(*args)
            self.assertEqual(2, r.code, "%s: %s %s" % (args, r.out, r.err))


class BankCertTest(TempDirTest):
    # No certificate of this user has its key in a USB key (the soft key's
    # provider does not exist yet), so the item reports none.
    def test_no_bank_certificate_is_a_warning(self):
        r = vardenctl("check", "bankcert", "--warn-hours", "72", "--json")
        self.assertSucceeded(r)
        result = r.json()
        self.assertEqual([], result["certificates"])
        self.assertEqual(3, result["state"])
        self.assertEqual("warning", result["stateName"])
        self.assertEqual(72, result["warningHours"])
        self.assertEqual(["Varden certificate not exist"], result["lines"])

        r = vardenctl("check", "bankcert")
        self.assertSucceeded(r)
        self.assertIn("Varden certificate not exist", r.out)


if __name__ == "__main__":
    unittest.main()
