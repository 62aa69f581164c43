"""Data signing end to end: a soft key provisioned with a certificate from the
test PKI, vardenctl signs through the key's provider and writes the PKCS#7
SignedData, and OpenSSL verifies it here against the test root. Each test has
its own key store and takes its certificates out of the current user's "MY"
store again."""

import base64
import hashlib
import os
import re
import unittest

from test_certrequest import sm2_signer_signature
from test_softkey_csp import PKI_DIR, SoftKeyTest, openssl
from varden_harness import vardenctl, windows_path

NOT_FOUND = "0x80092004"
ZH_CN_TABLE = os.path.join(os.path.dirname(__file__), "..", "..", "platform", "strings", "StringTable.zh-CN.rc")


def test_text():
    """String 9002 of the Simplified Chinese table."""
    with open(ZH_CN_TABLE, encoding="utf-8") as f:
        m = re.search(r'IDS_SIGN_TEST_TEXT\s+"([^"]*)"', f.read())
    return m.group(1)


class SigningTest(SoftKeyTest):
    def setUp(self):
        super().setUp()
        r = self.softkey("insert", "1", "SG0001")
        self.assertEqual(0, r.code, r.err)
        self.issued = self.provision("SG0001")

    def cert(self, *args):
        return vardenctl("cert", *args, env=self.env, timeout=300)

    def der_of(self, base64_file):
        with open(base64_file, "rb") as f:
            text = f.read()
        self.assertRegex(text, rb"^[A-Za-z0-9+/=\r\n]+$")
        der = self.path(os.path.basename(base64_file) + ".der")
        with open(der, "wb") as f:
            f.write(base64.b64decode(text))
        return der

    def cms_verify(self, der, *extra):
        out = self.path("verified.out")
        if os.path.exists(out):
            os.remove(out)
        # The bank's issuing CA beside the test root: the chain ends at the root.
        bundle = self.path("ca-bundle.pem")
        if not os.path.exists(bundle):
            with open(bundle, "wb") as f:
                for name in ("root.pem", "bank-ca.pem"):
                    with open(os.path.join(PKI_DIR, name), "rb") as pem:
                        f.write(pem.read())
        r = openssl("cms", "-verify", "-binary", "-inform", "DER", "-in", der, "-purpose", "any",
                    "-CAfile", bundle, "-out", out, *extra)
        content = None
        if r.returncode == 0:
            with open(out, "rb") as f:
                content = f.read()
        return r, content

    def test_each_hash_verifies_with_openssl_and_a_change_does_not(self):
        # Binary content across several 4,096-byte pieces, with bytes that are no text.
        data = bytes((i * 7 + i // 251) & 0xFF for i in range(3 * 4096 + 100))
        source = self.write("order.bin", data)
        for hash_name, digest_name in (("sha1", "sha1"), ("sha256", "sha256"), ("sha512", "sha512"),
                                       ("md5", "md5")):
            with self.subTest(hash_name):
                out = self.path("order-%s.p7" % hash_name)
                r = self.cert("sign", "--cn", self.cn, "--in", windows_path(source), "--out", windows_path(out),
                              "--hash", hash_name, "--json")
                self.assertEqual(0, r.code, r.out + r.err)
                self.assertIn("CN=" + self.cn, r.json()["subject"])
                der = self.der_of(out)
                v, content = self.cms_verify(der)
                self.assertEqual(0, v.returncode, v.stdout + v.stderr)
                self.assertEqual(data, content)
                info = openssl("cms", "-cmsout", "-print", "-inform", "DER", "-in", der)
                self.assertIn(digest_name, info.stdout.decode().lower())

        # Detached, hashed in one pass: verifies against the content only.
        out = self.path("order-detached.p7")
        r = self.cert("sign", "--cn", self.cn, "--in", windows_path(source), "--out", windows_path(out),
                      "--hash", "sha256", "--detached", "--single-pass")
        self.assertEqual(0, r.code, r.out + r.err)
        der = self.der_of(out)
        v, _ = self.cms_verify(der, "-content", source)
        self.assertEqual(0, v.returncode, v.stdout + v.stderr)
        tampered = self.write("order-tampered.bin", data[:5000] + bytes([data[5000] ^ 1]) + data[5001:])
        v, _ = self.cms_verify(der, "-content", tampered)
        self.assertNotEqual(0, v.returncode, "changed content must not verify")

    def test_embedded_content_changed_in_the_message_fails(self):
        data = b"transfer 100.00 CNY to 6222 0000 1111 2222\n"
        source = self.write("order.txt", data)
        out = self.path("order.p7")
        r = self.cert("sign", "--cn", self.cn, "--in", windows_path(source), "--out", windows_path(out))
        self.assertEqual(0, r.code, r.out + r.err)
        der = self.der_of(out)
        v, content = self.cms_verify(der)
        self.assertEqual(0, v.returncode, v.stdout + v.stderr)
        self.assertEqual(data, content)
        with open(der, "rb") as f:
            message = f.read()
        self.assertEqual(1, message.count(b"100.00"))
        with open(der, "wb") as f:
            f.write(message.replace(b"100.00", b"900.00"))
        v, _ = self.cms_verify(der)
        self.assertNotEqual(0, v.returncode, "a changed order must not verify")

    def test_cert_verify_signs_the_test_text_as_code_page_936(self):
        out = self.path("verify.p7")
        r = self.cert("verify", "--cn", self.cn, "--out", windows_path(out), "--json")
        self.assertEqual(0, r.code, r.out + r.err)
        result = r.json()
        self.assertTrue(result["signed"])
        self.assertEqual("0x00000000", result["code"])
        self.assertEqual("Succeed to verify certificate(sign successfully).", result["message"])
        v, content = self.cms_verify(self.der_of(out))
        self.assertEqual(0, v.returncode, v.stdout + v.stderr)
        self.assertEqual(test_text().encode("cp936"), content)
        info = openssl("cms", "-cmsout", "-print", "-inform", "DER", "-in", self.der_of(out))
        self.assertIn("sha1", info.stdout.decode().lower())

        r = self.cert("verify", "--cn", self.cn)
        self.assertEqual(0, r.code, r.out + r.err)
        self.assertEqual("Succeed to verify certificate(sign successfully).", r.out.strip())

    def test_failures_name_the_code(self):
        # No such certificate.
        r = self.cert("verify", "--cn", "Nobody " + self.cn, "--json")
        self.assertEqual(1, r.code, r.out + r.err)
        self.assertEqual(NOT_FOUND, r.json()["code"])
        # The key pulled out: the provider refuses, the failure text carries the code.
        self.assertEqual(0, self.softkey("remove", "SG0001").code)
        r = self.cert("verify", "--cn", self.cn)
        self.assertEqual(1, r.code, r.out + r.err)
        m = re.search(r"error (0x[0-9A-F]{8}): Failed to verify certificate\(sign failed-(0x[0-9A-F]{8})\)\.", r.err)
        self.assertIsNotNone(m, r.err)
        self.assertEqual(m.group(1), m.group(2))
        # A file that is not there.
        self.assertEqual(0, self.softkey("insert", "1", "SG0001").code)
        missing = self.path("missing.bin")
        r = self.cert("sign", "--cn", self.cn, "--in", windows_path(missing), "--out", windows_path(self.path("x.p7")))
        self.assertEqual(1, r.code, r.out + r.err)
        self.assertIn(windows_path(missing), r.err)
        self.assertFalse(os.path.exists(self.path("x.p7")))
        # Usage mistakes.
        for args in (["verify"], ["sign", "--cn", self.cn, "--in", "a"], ["sign", "--cn", self.cn, "--in", "a",
                                                                         "--out", "b", "--hash", "sha224"],
                     ["frobnicate"], ["verify", "--cn"]):
            with self.subTest(args=args):
                r = self.cert(*args)
                self.assertEqual(2, r.code, r.out + r.err)


class Sm2ProvisionedTest(SoftKeyTest):
    def test_sm2_key_from_the_bank_signs_sha1(self):
        self.assertEqual(0, self.softkey("insert", "1", "SM2001").code)
        issued = self.provision("SM2001", "--sm2")
        self.assertIn("CN=" + self.cn, issued["subject"])
        cer = os.path.join(self.store, "Keys", "SM2001", "Containers", issued["container"], "Signature.cer")
        cert_pem = self.path("sm2.pem")
        self.assertEqual(0, openssl("x509", "-inform", "DER", "-in", cer, "-out", cert_pem).returncode)
        text = openssl("x509", "-in", cert_pem, "-noout", "-text").stdout.decode()
        self.assertIn("ASN1 OID: SM2", text)
        v = openssl("verify", "-CAfile", os.path.join(PKI_DIR, "root.pem"), "-untrusted",
                    os.path.join(PKI_DIR, "bank-ca.pem"), cert_pem)
        self.assertEqual(0, v.returncode, v.stdout + v.stderr)

        # vardenctl cert list names it with its key algorithm and length.
        r = vardenctl("cert", "list", "--json", env=self.env)
        self.assertEqual(0, r.code, r.out + r.err)
        listed = [c for c in r.json()["certificates"] if "CN=" + self.cn in c["subject"]]
        self.assertEqual(1, len(listed), r.out)
        self.assertEqual(("SM2", 256, "SM2001"), (listed[0]["keyAlgorithm"], listed[0]["keyLength"],
                                                  listed[0]["keySerial"]))
        self.assertEqual(issued["serialNumber"].lstrip("0").upper(), listed[0]["serialNumber"].lstrip("0").upper())
        r = vardenctl("cert", "list", env=self.env)
        self.assertIn("SM2 256", r.out)
        self.assertEqual(2, vardenctl("cert", "list", "extra", env=self.env).code)

        # Through SignBinaryData (SHA-1): the SM2 signature of the digest as e, in the SignedData
        # as SEQUENCE { r, s } under the SM2 signature algorithm.
        message = self.write("order.txt", "transfer 100.00 CNY\n")
        out = self.path("order.p7")
        r = vardenctl("cert", "sign", "--cn", self.cn, "--in", windows_path(message), "--out", windows_path(out),
                      "--hash", "sha1", env=self.env, timeout=300)
        self.assertEqual(0, r.code, r.out + r.err)
        with open(out, "rb") as f:
            p7 = base64.b64decode(f.read())
        sig_der = self.write("order.sig.der", sm2_signer_signature(self, p7))
        digest = hashlib.sha1(b"transfer 100.00 CNY\n").digest()
        e = self.write("e.bin", bytes(12) + digest)
        pub = self.path("pub.pem")
        openssl("x509", "-in", cert_pem, "-pubkey", "-noout", "-out", pub)
        v = openssl("pkeyutl", "-verify", "-pubin", "-inkey", pub, "-in", e, "-sigfile", sig_der)
        self.assertEqual(0, v.returncode, v.stdout + v.stderr)


if __name__ == "__main__":
    unittest.main()
