"""The certificate flows end to end against the demo bank's certificate
service: vardenctl retrieves a certificate into a soft key (the bank checks
the customer and the password control's value and sends an SMS code), renews
a certificate that is due (the old key signs the bank's text, a new key pair
made in the key gets the new certificate), and the new certificate signs in
the key so that OpenSSL verifies it here. No secret of the flow reaches the
recorded trace."""

import base64
import hashlib
import os
import ssl
import subprocess
import unittest
import urllib.error
import urllib.request

from test_certrequest import sm2_signer_signature
from test_signing import test_text
from test_softkey_csp import MY_KEY, PKI_DIR, SoftKeyTest, openssl
from varden_harness import WINE_RUN, vardenctl, windows_path

EBANK = "https://ebank.varden.test:9444"
CUSTOMER = {"id": "110101199003074518", "card": "6222020200112233445", "password": "246810",
            "name": "Demo Customer"}
CONTROL = "http://localhost/__control/"
DUE_FOR_RENEWAL = CONTROL + "issue?days=30"


def demo(what, session_id):
    context = ssl.create_default_context(cafile=os.path.join(PKI_DIR, "root.pem"))
    url = EBANK + "/demo/" + what + "?sessionId=" + urllib.request.quote(session_id)
    with urllib.request.urlopen(url, timeout=10, context=context) as reply:
        return reply.read().decode("ascii").strip()


def sms_status(session_id):
    """The HTTP status of the bank's record of the session's last SMS code:
    200 once 5002 sent one, 404 before."""
    try:
        demo("sms", session_id)
        return 200
    except urllib.error.HTTPError as e:
        return e.code


def set_faults(text):
    request = urllib.request.Request(CONTROL + "faults", data=text.encode(), method="POST")
    urllib.request.urlopen(request, timeout=10).read()


def clear_faults():
    urllib.request.urlopen(urllib.request.Request(CONTROL + "faults", method="DELETE"), timeout=10).read()


class CertFlowTest(SoftKeyTest):
    def setUp(self):
        super().setUp()
        self.trace = self.path("flows.trc")
        self.secrets = []

    def ctl(self, *args):
        return vardenctl(*args, env=self.env, trace=self.trace, timeout=300)

    def session(self):
        r = self.ctl("protocol", "captcha", "--out", windows_path(self.path("code.bmp")), "--json")
        self.assertSucceeded(r)
        session = r.json()["sessionId"]
        code = demo("captcha", session)
        self.secrets += [session]
        return session, code

    def password_value(self, password):
        r = self.ctl("protocol", "time", "--json")
        self.assertSucceeded(r)
        plain = (r.json()["passtime"] + "|" + password).encode("utf-8")
        sealed = openssl("pkeyutl", "-encrypt", "-certin", "-inkey", os.path.join(PKI_DIR, "password.pem"),
                         "-pkeyopt", "rsa_padding_mode:pkcs1", input=plain)
        self.assertEqual(0, sealed.returncode, sealed.stderr)
        value = base64.b64encode(sealed.stdout).decode("ascii")
        self.secrets += [value]
        return value

    def keep(self, result):
        """The issued certificate as DER; its "MY" entry goes at tearDown."""
        der = base64.b64decode(result["certificate"])
        self.thumbprints.append(hashlib.sha1(der).hexdigest().upper())
        path = self.path("issued-%d.der" % len(self.thumbprints))
        with open(path, "wb") as f:
            f.write(der)
        return path

    def x509_text(self, der_path):
        r = openssl("x509", "-inform", "DER", "-in", der_path, "-noout", "-text", "-nameopt", "RFC2253")
        self.assertEqual(0, r.returncode, r.stderr)
        return r.stdout.decode()

    def signs_and_openssl_verifies(self, cn):
        out = self.path("verify.p7")
        r = self.ctl("cert", "verify", "--cn", cn, "--out", windows_path(out))
        self.assertSucceeded(r)
        with open(out, "rb") as f:
            der = self.write("verify.p7.der", base64.b64decode(f.read()))
        bundle = self.path("ca-bundle.pem")
        with open(bundle, "wb") as f:
            for name in ("root.pem", "bank-ca.pem"):
                with open(os.path.join(PKI_DIR, name), "rb") as pem:
                    f.write(pem.read())
        v = openssl("cms", "-verify", "-binary", "-inform", "DER", "-in", der, "-purpose", "any", "-CAfile", bundle,
                    "-out", self.path("verified.out"))
        self.assertEqual(0, v.returncode, v.stdout + v.stderr)

    def key_certificates(self, serial):
        """Serial numbers of the bank certificates that vardenctl finds on one
        of this test's keys."""
        r = self.ctl("cert", "list", "--json")
        self.assertSucceeded(r)
        return [c["serialNumber"].lstrip("0").upper() for c in r.json()["certificates"] if c["keySerial"] == serial]

    def bank_certificates_named(self, cn):
        """(serial number, usbKey) of the certificates in "MY" whose keys are in
        this test's key store, by common name."""
        r = self.ctl("check", "bankcert", "--json")
        self.assertSucceeded(r)
        return sorted((c["serialNumber"].lstrip("0").upper(), c["usbKey"]) for c in r.json()["certificates"]
                      if c["commonName"] == cn)

    def assert_no_secret_in_trace(self):
        r = vardenctl("trace", "dump", windows_path(self.trace), env=self.env)
        self.assertSucceeded(r)
        self.assertIn("SubmitRetrieveCertificateRequest" if "retrieve" in self.id() else "SubmitRenew", r.out)
        for secret in self.secrets + [CUSTOMER["password"], CUSTOMER["id"], CUSTOMER["card"]]:
            self.assertNotIn(secret, r.out)

    def test_retrieve_into_a_new_key_pair_then_sign(self):
        self.assertEqual(0, self.softkey("insert", "1", "RT0001").code)
        session, code = self.session()
        value = self.password_value(CUSTOMER["password"])
        r = self.ctl("cert", "retrieve", "--id", CUSTOMER["id"], "--card", CUSTOMER["card"], "--password-value",
                     value, "--session", session, "--captcha", code, "--request-sms", "--json")
        self.assertSucceeded(r)
        self.assertTrue(r.json()["smsSent"])
        self.assertIn("Congratulation! you passed the cert retrieve apply", r.err)
        sms = demo("sms", session)
        self.secrets += [sms]

        # A wrong SMS code is the bank's refusal, shown with its message; the
        # key pair made for the request goes again and no certificate reaches
        # the key or "MY".
        containers_before = self.containers("RT0001")
        wrong = "0000" if sms != "0000" else "1111"
        r = self.ctl("cert", "retrieve", "--sms", wrong, "--session", session, "--captcha", code)
        self.assertEqual(1, r.code, r.out + r.err)
        self.assertIn("Download certificate failed(", r.err)
        self.assertEqual([], [c for c in self.containers("RT0001") if c.endswith(".cer")])
        self.assertEqual(containers_before, self.containers("RT0001"))
        self.assertEqual([], self.key_certificates("RT0001"))
        self.assertEqual([], self.bank_certificates_named(CUSTOMER["name"]))

        r = self.ctl("cert", "retrieve", "--sms", sms, "--session", session, "--captcha", code, "--json")
        self.assertSucceeded(r)
        result = r.json()
        self.assertEqual("RSA", result["keyAlgorithm"])
        self.assertEqual("Download certificate successfully.", result["message"])
        text = self.x509_text(self.keep(result))
        self.assertIn("CN=Demo Customer,OU=vrdb,O=Varden Bank", text)
        self.assertIn("Public-Key: (1024 bit)", text)
        self.signs_and_openssl_verifies(CUSTOMER["name"])
        self.assert_no_secret_in_trace()

        # The session's identifying code is used up with the issued certificate.
        r = self.ctl("cert", "retrieve", "--sms", sms, "--session", session, "--captcha", code)
        self.assertEqual(1, r.code, r.out + r.err)

    def test_retrieve_refusals_name_the_reason(self):
        self.assertEqual(0, self.softkey("insert", "1", "RT0002").code)
        session, code = self.session()
        value = self.password_value("999999")
        r = self.ctl("cert", "retrieve", "--id", CUSTOMER["id"], "--card", CUSTOMER["card"], "--password-value",
                     value, "--session", session, "--captcha", code, "--request-sms", "--json")
        self.assertEqual(1, r.code, r.out + r.err)
        message = r.json()["message"]
        self.assertTrue(message.startswith("Failed to get SMS Code("), message)
        self.assertNotIn("Unknown error", message)
        # The bank sent no SMS code for the wrong trade password, and nothing
        # was made in the key.
        self.assertEqual(404, sms_status(session))
        self.assertEqual([], self.containers("RT0002"))
        self.assertEqual([], self.key_certificates("RT0002"))
        # No key inserted: the page's text, nothing sent.
        self.assertEqual(0, self.softkey("remove", "RT0002").code)
        r = self.ctl("cert", "retrieve", "--id", CUSTOMER["id"], "--card", CUSTOMER["card"], "--password-value",
                     value, "--session", session, "--captcha", code, "--request-sms")
        self.assertEqual(1, r.code, r.out + r.err)
        self.assertIn("UKey is not ready", r.err)
        for args in (["retrieve"], ["retrieve", "--id", "x"], ["retrieve", "--sms", "1234", "--session", "s"],
                     ["renew"], ["renew", "--cn"]):
            with self.subTest(args=args):
                r = self.ctl("cert", *args)
                self.assertEqual(2, r.code, r.out + r.err)

    def renew(self, serial, *provision_extra):
        self.assertEqual(0, self.softkey("insert", "1", serial).code)
        old = self.provision(serial, "--bank", DUE_FOR_RENEWAL, *provision_extra)
        self.old_thumbprint = old["thumbprint"]
        session, code = self.session()
        r = self.ctl("cert", "renew", "--cn", self.cn, "--session", session, "--captcha", code, "--json")
        self.assertSucceeded(r)
        result = r.json()
        self.assertEqual("Renew certificate successfully.", result["message"])
        new_der = self.keep(result)
        self.new_der = new_der
        self.assertNotEqual(old["thumbprint"].upper(), self.thumbprints[-1])
        text = self.x509_text(new_der)
        self.assertIn("CN=" + self.cn + ",OU=vrdb,O=Varden Bank", text)
        self.assert_no_secret_in_trace()
        return result, text

    def test_renew_rsa(self):
        result, text = self.renew("RN0001")
        self.assertEqual("RSA", result["keyAlgorithm"])
        self.assertIn("rsaEncryption", text)
        self.signs_and_openssl_verifies(self.cn)

    def test_a_refused_renewal_keeps_the_old_certificate(self):
        serial = "RN0003"
        self.assertEqual(0, self.softkey("insert", "1", serial).code)
        old = self.provision(serial, "--bank", DUE_FOR_RENEWAL)
        old_serial = old["serialNumber"].lstrip("0").upper()
        containers = self.containers(serial)
        self.assertEqual([(old_serial, 1)], self.bank_certificates_named(self.cn))
        session, code = self.session()
        # The bank refuses the certificate request itself (5013), after the
        # old key has signed its text.
        self.addCleanup(clear_faults)
        set_faults("type=5013 code=ER12\n")
        r = self.ctl("cert", "renew", "--cn", self.cn, "--session", session, "--captcha", code, "--json")
        clear_faults()
        self.assertEqual(1, r.code, r.out + r.err)
        self.assertIn("Renew certificate failed(", r.json()["message"])
        # Nothing changed: no new key pair in the key, the old certificate
        # alone on the key and in "MY", and it still signs.
        self.assertEqual(containers, self.containers(serial))
        self.assertEqual([old_serial], self.key_certificates(serial))
        self.assertEqual([(old_serial, 1)], self.bank_certificates_named(self.cn))
        self.assertEqual(0, subprocess.run([WINE_RUN, "reg", "query", MY_KEY + "\\" + old["thumbprint"].upper()],
                                           capture_output=True, timeout=120).returncode)
        self.signs_and_openssl_verifies(self.cn)

    def test_renew_sm2(self):
        # A certificate of 256 bits is SM2: the new request and key pair are SM2 too.
        result, text = self.renew("RN0002", "--sm2")
        self.assertEqual("SM2", result["keyAlgorithm"])
        self.assertIn("1.2.156.10197.1.301" if "SM2" not in text else "SM2", text)
        r = self.ctl("cert", "list", "--json")
        self.assertSucceeded(r)
        self.assertIn('"SM2"', r.out)
        # The new key signs the page's test text (SHA-1); OpenSSL checks the
        # SM2 signature over the digest with the new certificate's key. The
        # old certificate, still valid, leaves "MY" first, so that the name
        # finds the new one.
        subprocess.run([WINE_RUN, "reg", "delete", MY_KEY + "\\" + self.old_thumbprint.upper(), "/f"],
                       capture_output=True, timeout=120)
        out = self.path("verify.p7")
        r = self.ctl("cert", "verify", "--cn", self.cn, "--out", windows_path(out))
        self.assertSucceeded(r)
        with open(out, "rb") as f:
            p7 = base64.b64decode(f.read())
        sig_der = self.write("verify.sig.der", sm2_signer_signature(self, p7))
        new_pem = self.path("new.pem")
        openssl("x509", "-inform", "DER", "-in", self.new_der, "-out", new_pem)
        pub = self.path("new-pub.pem")
        openssl("x509", "-in", new_pem, "-pubkey", "-noout", "-out", pub)
        digest = hashlib.sha1(test_text().encode("cp936")).digest()
        e = self.write("e.bin", bytes(12) + digest)
        v = openssl("pkeyutl", "-verify", "-pubin", "-inkey", pub, "-in", e, "-sigfile", sig_der)
        self.assertEqual(0, v.returncode, v.stdout + v.stderr)
        v = openssl("verify", "-CAfile", os.path.join(PKI_DIR, "root.pem"), "-untrusted",
                    os.path.join(PKI_DIR, "bank-ca.pem"), new_pem)
        self.assertEqual(0, v.returncode, v.stdout + v.stderr)


if __name__ == "__main__":
    unittest.main()
