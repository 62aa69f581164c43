"""A provisioned soft key seen from the program: softkey.exe provision makes
a key pair inside the key's provider and gets its certificate from the demo
bank; a Windows program signs through CryptoAPI with the certificate's
private key and OpenSSL verifies the signature here; vardenctl sees the
certificate as one in hardware, skips a software-key certificate with the same
subject, and loses it when the key is removed. Each test has its own key
store and takes its certificates out of the current user's "MY" store again."""

import json
import os
import subprocess
import unittest
import uuid

from varden_harness import TempDirTest, WINE_RUN, vardenctl, windows_path

PKI_DIR = os.environ.get("VARDEN_PKI_DIR", "")
SOFTKEY = os.environ.get("SOFTKEY", "")
KEYTOOL = os.environ.get("KEYTOOL", "")
MY_KEY = r"HKCU\Software\Microsoft\SystemCertificates\MY\Certificates"
REMOVED_CARD = "0x80100069"
NO_KEY_PROPERTY = "0x8009200B"


class Run:
    def __init__(self, proc):
        self.code = proc.returncode
        self.out = proc.stdout.decode("utf-8", "replace")
        self.err = proc.stderr.decode("utf-8", "replace")


def openssl(*args, **kwargs):
    return subprocess.run(["openssl"] + list(args), capture_output=True, timeout=120, **kwargs)


class SoftKeyTest(TempDirTest):
    def setUp(self):
        super().setUp()
        if not (SOFTKEY and KEYTOOL and PKI_DIR):
            self.fail("SOFTKEY, KEYTOOL and VARDEN_PKI_DIR must be set")
        self.store = self.path("store")
        os.mkdir(self.store)
        self.env = dict(os.environ, VARDEN_SOFTKEY_STORE=windows_path(self.store))
        self.thumbprints = []
        r = self.softkey("register")
        self.assertEqual(0, r.code, r.err)
        # Each test names its holder anew, so what other tests left cannot match.
        self.cn = "Soft Key Holder " + uuid.uuid4().hex[:8]

    def tearDown(self):
        for thumbprint in self.thumbprints:
            subprocess.run([WINE_RUN, "reg", "delete", MY_KEY + "\\" + thumbprint, "/f"], capture_output=True,
                           timeout=120)
        super().tearDown()

    def windows(self, exe, *args):
        return Run(subprocess.run([WINE_RUN, exe] + list(args), capture_output=True, timeout=300, env=self.env))

    def softkey(self, *args):
        return self.windows(SOFTKEY, *args)

    def provision(self, serial, *extra):
        r = self.softkey("provision", serial, "--cn", self.cn, "--json", *extra)
        self.assertEqual(0, r.code, "stdout: %s\nstderr: %s" % (r.out, r.err))
        result = json.loads(r.out)
        self.thumbprints.append(result["thumbprint"])
        return result

    def containers(self, serial):
        folder = os.path.join(self.store, "Keys", serial, "Containers")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def bank_certificates(self):
        r = vardenctl("check", "bankcert", "--json", env=self.env)
        self.assertSucceeded(r)
        return [c for c in r.json()["certificates"] if c["commonName"] == self.cn]


class ProvisionedKeyTest(SoftKeyTest):
    def test_sign_verify_hardware_and_removal(self):
        r = self.softkey("insert", "1", "SK0001")
        self.assertEqual(0, r.code, r.err)
        issued = self.provision("SK0001")
        self.assertEqual([issued["container"]], self.containers("SK0001"))
        self.assertIn("OU=vrdb", issued["subject"])
        self.assertIn("CN=" + self.cn, issued["subject"])

        # The certificate on the key is the bank's, for the key's public key.
        cer = os.path.join(self.store, "Keys", "SK0001", "Containers", issued["container"], "Signature.cer")
        cert_pem = self.path("cert.pem")
        self.assertEqual(0, openssl("x509", "-inform", "DER", "-in", cer, "-out", cert_pem).returncode)
        v = openssl("verify", "-CAfile", os.path.join(PKI_DIR, "root.pem"), "-untrusted",
                    os.path.join(PKI_DIR, "bank-ca.pem"), cert_pem)
        self.assertEqual(0, v.returncode, v.stdout + v.stderr)

        # Signed by a Windows program through CryptoAPI, verified by OpenSSL.
        data = self.write("order.txt", "transfer 100.00 CNY to 6222 0000 1111 2222\n")
        pubkey = self.path("pub.pem")
        self.assertEqual(0, openssl("x509", "-in", cert_pem, "-pubkey", "-noout", "-out", pubkey).returncode)
        signature = self.path("order.sig")
        r = self.windows(KEYTOOL, "sign", issued["thumbprint"], windows_path(data), windows_path(signature))
        self.assertEqual(0, r.code, r.err)
        v = openssl("dgst", "-sha256", "-verify", pubkey, "-signature", signature, data)
        self.assertEqual(0, v.returncode, v.stdout + v.stderr)
        self.write("order.txt", "transfer 900.00 CNY to 6222 0000 1111 2222\n")
        v = openssl("dgst", "-sha256", "-verify", pubkey, "-signature", signature, data)
        self.assertNotEqual(0, v.returncode, "a changed order must not verify")

        # A software-key certificate with the same subject, from the same CA.
        pfx = self.software_key_pfx()
        r = self.windows(KEYTOOL, "import-pfx", windows_path(pfx), "secret")
        self.assertEqual(0, r.code, r.err)
        software = r.out.split()
        self.assertEqual(1, len(software))
        self.thumbprints += software

        seen = self.bank_certificates()
        self.assertEqual(1, len(seen), seen)
        self.assertEqual(1, seen[0]["usbKey"])
        self.assertEqual(issued["serialNumber"].lstrip("0").upper(), seen[0]["serialNumber"].lstrip("0").upper())
        self.assertIn("OU=vrdb", seen[0]["subject"])

        # Pulled out: the key's certificate is gone and its key unreachable.
        r = self.softkey("remove", "SK0001")
        self.assertEqual(0, r.code, r.err)
        self.assertEqual([], self.bank_certificates())
        r = self.windows(KEYTOOL, "sign", issued["thumbprint"], windows_path(data), windows_path(signature))
        # The provider fails the acquire with SCARD_W_REMOVED_CARD; Wine's
        # crypt32 reports any provider failure here as CRYPT_E_NO_KEY_PROPERTY.
        self.assertEqual(1, r.code)
        self.assertIn("CryptAcquireCertificatePrivateKey", r.err)
        self.assertTrue(REMOVED_CARD in r.err or NO_KEY_PROPERTY in r.err, r.err)
        self.assertEqual([issued["container"]], self.containers("SK0001"), "removing keeps the contents")

        # Back in: seen again.
        r = self.softkey("insert", "1", "SK0001")
        self.assertEqual(0, r.code, r.err)
        self.assertEqual(1, len(self.bank_certificates()))

    def software_key_pfx(self):
        key = self.path("soft.key")
        csr = self.path("soft.csr")
        crt = self.path("soft.pem")
        pfx = self.path("soft.pfx")
        for args in (["genrsa", "-out", key, "2048"],
                     ["req", "-new", "-key", key, "-subj", "/O=Varden Bank/OU=vrdb/CN=" + self.cn, "-out", csr],
                     ["x509", "-req", "-in", csr, "-CA", os.path.join(PKI_DIR, "bank-ca.pem"), "-CAkey",
                      os.path.join(PKI_DIR, "bank-ca.key"), "-CAcreateserial", "-CAserial", self.path("ca.srl"),
                      "-days", "30", "-out", crt],
                     ["pkcs12", "-export", "-inkey", key, "-in", crt, "-out", pfx, "-passout", "pass:secret",
                      "-keypbe", "PBE-SHA1-3DES", "-certpbe", "PBE-SHA1-3DES", "-macalg", "sha1"]):
            r = openssl(*args)
            self.assertEqual(0, r.returncode, r.stderr)
        return pfx


class ProvisionErrorTest(SoftKeyTest):
    def test_refusals_leave_no_container(self):
        self.assertEqual(0, self.softkey("insert", "1", "SK0002").code)
        self.assertEqual(0, self.softkey("insert", "2", "SK0003").code)
        self.assertEqual(0, self.softkey("remove", "SK0003").code)
        cases = [
            ("not inserted", ["SK0003"], 1, "key SK0003 is not inserted"),
            ("unknown key", ["NOPE"], 1, "key NOPE does not exist"),
            ("bank unreachable", ["SK0002", "--bank", "http://localhost:1/__control/issue"], 1,
             "http://localhost:1/__control/issue: HttpSendRequest failed"),
            ("bank refuses", ["SK0002", "--bank", "http://localhost/__control/nothing"], 1,
             "the bank answered 404"),
            ("not a URL", ["SK0002", "--bank", "ftp://localhost/x"], 1, "not an http or https URL"),
            ("name too long", ["SK0002", "--cn", "x" * 65], 1, "longer than 64"),
            ("bad serial", ["../x"], 2, "is no key serial"),
            ("no serial", [], 2, "needs a key serial"),
            ("unknown option", ["SK0002", "--force"], 2, "unknown option --force"),
            ("missing value", ["SK0002", "--cn"], 2, "--cn needs a value"),
        ]
        for what, args, code, message in cases:
            with self.subTest(what):
                r = self.softkey("provision", *args)
                self.assertEqual(code, r.code, r.out + r.err)
                self.assertIn(message, r.err)
        self.assertEqual([], self.containers("SK0002"), "a failed provisioning leaves no container behind")
        self.assertEqual([], self.containers("SK0003"))
        self.assertEqual([], self.bank_certificates())

    def test_two_keys_each_get_their_own_container(self):
        self.assertEqual(0, self.softkey("insert", "1", "SKA").code)
        self.assertEqual(0, self.softkey("insert", "4", "SKB").code)
        a = self.provision("SKA")
        b = self.provision("SKB")
        self.assertEqual([a["container"]], self.containers("SKA"))
        self.assertEqual([b["container"]], self.containers("SKB"))
        self.assertEqual(2, len(self.bank_certificates()))
        self.assertEqual(0, self.softkey("remove", "SKA").code)
        seen = self.bank_certificates()
        self.assertEqual([b["serialNumber"].lstrip("0").upper()],
                         [c["serialNumber"].lstrip("0").upper() for c in seen])


if __name__ == "__main__":
    unittest.main()
