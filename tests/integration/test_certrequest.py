"""Certificate requests made inside a soft key, checked by OpenSSL: the
request's signature, subject, key and challengePassword; then the certificate
the test PKI's bank CA issues for it goes back into the key's container and
into the current user's "MY" store, and a certificate for another key is
refused. Each test has its own key store and takes its certificates out of
"MY" again."""

import base64
import os
import subprocess
import uuid

from test_softkey_csp import MY_KEY, PKI_DIR, Run, SoftKeyTest, openssl
from varden_harness import WINE_RUN, vardenctl, windows_path

CERTREQTOOL = os.environ.get("CERTREQTOOL", "")
CSP = "Varden Soft Key CSP"
BAD_PUBLIC_KEY = "0x80090015"
INVALID_ARG = "0x80070057"


class KeyRequestTest(SoftKeyTest):
    """A soft key inserted and the request tool; no tests of its own."""

    def setUp(self):
        super().setUp()
        self.assertTrue(CERTREQTOOL, "CERTREQTOOL must be set")
        r = self.softkey("insert", "1", "RQ0001")
        self.assertEqual(0, r.code, r.err)

    def tool(self, *args):
        return Run(subprocess.run([WINE_RUN, CERTREQTOOL] + list(args), capture_output=True, timeout=300,
                                  env=self.env))

    def request(self, subject, bits):
        """The request as the tool wrote it, its DER file and the container."""
        out = self.path("req-%s.b64" % uuid.uuid4().hex[:6])
        r = self.tool("request", CSP, subject, str(bits), windows_path(out))
        self.assertEqual(0, r.code, r.out + r.err)
        container = r.out.strip()
        self.assertRegex(container, r"^\{[0-9A-F-]{36}\}$")
        with open(out, "rb") as f:
            text = f.read()
        der = out + ".der"
        with open(der, "wb") as f:
            f.write(base64.b64decode(text) if bits != 256 else strict_sm2_request(base64.b64decode(text)))
        return text, der, container

    def issue(self, request_der, name, *extra):
        """The bank CA's certificate for the request, as Base64 with CR LF and as PEM."""
        pem = self.path(name + ".pem")
        r = openssl("x509", "-req", "-inform", "DER", "-in", request_der, "-CA", os.path.join(PKI_DIR, "bank-ca.pem"),
                    "-CAkey", os.path.join(PKI_DIR, "bank-ca.key"), "-set_serial", "0x" + uuid.uuid4().hex[:16],
                    "-days", "30", "-sha256", "-out", pem, *extra)
        self.assertEqual(0, r.returncode, r.stderr)
        der = subprocess.run(["openssl", "x509", "-in", pem, "-outform", "DER"], capture_output=True).stdout
        b64 = base64.b64encode(der)
        text = b"\r\n".join(b64[i:i + 64] for i in range(0, len(b64), 64))
        cert_file = self.write(name + ".b64", text)
        fingerprint = openssl("x509", "-in", pem, "-noout", "-fingerprint", "-sha1").stdout.decode()
        thumbprint = fingerprint.split("=", 1)[1].strip().replace(":", "")
        return cert_file, der, thumbprint


class CertRequestTest(KeyRequestTest):
    def test_requests_verify_with_openssl(self):
        cases = [
            ("CN=Varden@CertificateApply, O=CFCA TEST CA, C=CN", 1024,
             "CN=Varden@CertificateApply, O=CFCA TEST CA, C=CN"),
            ("CN=Li Lei, OU=vrdb, O=Varden Bank, L=Haidian, ST=Beijing, C=CN, Email=li.lei@example.cn", 2048,
             "CN=Li Lei, OU=vrdb, O=Varden Bank, L=Haidian, ST=Beijing, C=CN, emailAddress=li.lei@example.cn"),
            ("SERIALNUMBER=110101198001010011, businessCategory=Private Organization, PostalCode=100000, "
             "jurisdictionOfIncorporationCountryName=CN, CN=Acme", 1024,
             "serialNumber=110101198001010011, businessCategory=Private Organization, postalCode=100000, "
             "jurisdictionC=CN, CN=Acme"),
        ]
        for subject, bits, shown in cases:
            with self.subTest(subject=subject):
                text, der, container = self.request(subject, bits)
                lines = text.split(b"\r\n")
                self.assertTrue(all(len(line) == 64 for line in lines[:-1]), lines)
                self.assertLessEqual(len(lines[-1]), 64)
                self.assertNotIn(b"\n", b"".join(lines))
                v = openssl("req", "-verify", "-inform", "DER", "-in", der, "-noout")
                self.assertEqual(0, v.returncode, v.stdout + v.stderr)
                self.assertIn(b"verify OK", v.stdout + v.stderr)
                s = openssl("req", "-inform", "DER", "-in", der, "-noout", "-subject", "-nameopt", "sep_comma_plus_space")
                self.assertEqual("subject=" + shown, s.stdout.decode().strip())
                info = openssl("req", "-inform", "DER", "-in", der, "-noout", "-text").stdout.decode()
                self.assertRegex(info, r"challengePassword\s*:\s*503718")
                self.assertIn("sha1WithRSAEncryption", info)
                self.assertIn("(%d bit)" % bits, info)
                self.assertIn(container, self.containers("RQ0001"))

        # The tampered request does not verify.
        with open(der, "rb") as f:
            data = bytearray(f.read())
        data[data.index(b"Acme")] ^= 0x01
        with open(der, "wb") as f:
            f.write(bytes(data))
        # (OpenSSL 3.0 exits 0 here and only says so.)
        v = openssl("req", "-verify", "-inform", "DER", "-in", der, "-noout")
        self.assertNotIn(b"verify OK", v.stdout + v.stderr)
        self.assertIn(b"verify failure", v.stdout + v.stderr)

    def test_unknown_subject_name_is_refused_and_leaves_no_container(self):
        out = self.path("refused.b64")
        r = self.tool("request", CSP, "CN=Li Lei, Title=Boss, C=CN", "1024", windows_path(out))
        self.assertEqual(1, r.code, r.out + r.err)
        self.assertIn("error " + INVALID_ARG, r.err)
        self.assertFalse(os.path.exists(out))
        self.assertEqual([], self.containers("RQ0001"))

    def test_issued_certificate_goes_into_key_and_store(self):
        _, der, container = self.request("CN=%s, OU=vrdb, O=Varden Bank, C=CN" % self.cn, 1024)
        cert_file, cert_der, thumbprint = self.issue(der, "issued")
        self.thumbprints.append(thumbprint)
        r = self.tool("import", "RSA", container, CSP, windows_path(cert_file))
        self.assertEqual(0, r.code, r.out + r.err)
        on_key = os.path.join(self.store, "Keys", "RQ0001", "Containers", container, "Signature.cer")
        with open(on_key, "rb") as f:
            self.assertEqual(cert_der, f.read())
        # In "MY", signing through the key with the certificate's private key.
        data = self.write("order.txt", "transfer 100.00 CNY\n")
        signature = self.path("order.sig")
        r = self.windows(os.environ["KEYTOOL"], "sign", thumbprint, windows_path(data), windows_path(signature))
        self.assertEqual(0, r.code, r.err)
        pub = self.path("pub.pem")
        openssl("x509", "-in", self.path("issued.pem"), "-pubkey", "-noout", "-out", pub)
        v = openssl("dgst", "-sha256", "-verify", pub, "-signature", signature, data)
        self.assertEqual(0, v.returncode, v.stdout + v.stderr)

        # A certificate for another container's key is refused; the key keeps its own.
        _, other_der, _ = self.request("CN=Someone Else, OU=vrdb, O=Varden Bank, C=CN", 1024)
        other_file, _, other_thumbprint = self.issue(other_der, "other")
        self.thumbprints.append(other_thumbprint)
        r = self.tool("import", "RSA", container, CSP, windows_path(other_file))
        self.assertEqual(1, r.code, r.out + r.err)
        self.assertIn("error " + BAD_PUBLIC_KEY, r.err)
        with open(on_key, "rb") as f:
            self.assertEqual(cert_der, f.read())
        q = subprocess.run([WINE_RUN, "reg", "query", MY_KEY + "\\" + other_thumbprint], capture_output=True, timeout=120)
        self.assertNotEqual(0, q.returncode, "the refused certificate must not be in MY")


SM2_SPKI_PREFIX = bytes.fromhex("3059301306072a8648ce3d020106082a811ccf5501822d034200")
DIST_ID = "distid:1234567812345678"


def der_integer(b):
    b = b.lstrip(b"\0") or b"\0"
    if b[0] & 0x80:
        b = b"\0" + b
    return bytes([2, len(b)]) + b


def der_signature(raw):
    body = der_integer(raw[:32]) + der_integer(raw[32:])
    return bytes([0x30, len(body)]) + body


def raw_signature(der):
    """r || s of a DER SEQUENCE { r, s } (short lengths, as SM2 values have)."""
    assert der[0] == 0x30
    i = 2
    out = b""
    for _ in range(2):
        assert der[i] == 2
        n = der[i + 1]
        out += der[i + 2:i + 2 + n].lstrip(b"\0").rjust(32, b"\0")
        i += 2 + n
    return out


def der_element(tag, content):
    n = len(content)
    if n < 0x80:
        return bytes([tag, n]) + content
    size = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(size)]) + size + content


def strict_sm2_request(der):
    """The SM2 request with its signature in strict DER for OpenSSL: the key
    writes r and s with all 32 bytes, a leading zero byte kept."""
    info, algorithm, bits = der_children(der)
    assert bits[0] == 0x03 and bits[1][0] == 0
    signature = der_signature(raw_signature(bits[1][1:]))
    return der_element(0x30, der_element(*info) + der_element(*algorithm) + der_element(0x03, b"\0" + signature))


def der_children(data):
    """The elements inside one DER constructed element: (tag, content) pairs."""
    def length(at):
        n = data[at]
        if n < 0x80:
            return n, at + 1
        count = n & 0x7F
        return int.from_bytes(data[at + 1:at + 1 + count], "big"), at + 1 + count

    size, at = length(1)
    end = at + size
    out = []
    while at < end:
        tag = data[at]
        n, body = length(at + 1)
        out.append((tag, data[body:body + n]))
        at = body + n
    return out


def signer_parts(p7_der):
    """The elements of the first SignerInfo of a ContentInfo{SignedData}."""
    _, explicit = der_children(p7_der)[1]
    signed_data = der_children(bytes([0xA0]) + bytes([0x82]) + len(explicit).to_bytes(2, "big") + explicit)[0][1]
    fields = der_children(bytes([0x30, 0x82]) + len(signed_data).to_bytes(2, "big") + signed_data)
    signer_infos = fields[-1][1]
    first = der_children(bytes([0x31, 0x82]) + len(signer_infos).to_bytes(2, "big") + signer_infos)[0][1]
    return der_children(bytes([0x30, 0x82]) + len(first).to_bytes(2, "big") + first)


# The OID 1.2.156.10197.1.301.1, the SM2 signature (CryptoAPI's encoder adds NULL parameters).
SM2_SIGNATURE_ALGORITHM = bytes.fromhex("06092a811ccf5501822d01")


def sm2_signer_signature(test, p7_der):
    """The SM2 signature of the first SignerInfo as strict DER SEQUENCE { r, s },
    after checking that the SignerInfo names the SM2 signature algorithm. The
    key writes r and s with all 32 bytes (a leading zero byte kept), which
    OpenSSL refuses; the numbers are encoded again here."""
    parts = signer_parts(p7_der)
    test.assertIn(parts[-2][1], (SM2_SIGNATURE_ALGORITHM, SM2_SIGNATURE_ALGORITHM + b"\x05\x00"))
    signature = parts[-1][1]
    test.assertEqual(0x30, signature[0])
    raw = raw_signature(signature)
    test.assertEqual(64, len(raw))
    return der_signature(raw)


class Sm2Test(KeyRequestTest):
    def test_sm2_certificate_imports_and_signs_sha1_through_the_key(self):
        _, der, container = self.request("CN=%s, OU=vrdb, O=Varden Bank, C=CN" % self.cn, 256)
        cert_file, cert_der, thumbprint = self.issue(der, "sm2", "-vfyopt", DIST_ID)
        self.thumbprints.append(thumbprint)
        r = self.tool("import", "RSA", container, CSP, windows_path(cert_file))
        self.assertIn("error " + BAD_PUBLIC_KEY, r.err)
        r = self.tool("import", "SM2", container, CSP, windows_path(cert_file))
        self.assertEqual(0, r.code, r.out + r.err)
        on_key = os.path.join(self.store, "Keys", "RQ0001", "Containers", container, "Signature.cer")
        with open(on_key, "rb") as f:
            self.assertEqual(cert_der, f.read())

        # SignBinaryData with CALG_SHA1 through the key: the SM2 signature is over the SHA-1 digest as e.
        message = self.write("order.txt", "transfer 100.00 CNY\n")
        out = self.path("order.p7")
        r = vardenctl("cert", "sign", "--cn", self.cn, "--in", windows_path(message), "--out", windows_path(out),
                      "--hash", "sha1", "--detached", env=self.env, timeout=300)
        self.assertEqual(0, r.code, r.out + r.err)
        with open(out, "rb") as f:
            p7 = base64.b64decode(f.read())
        # The SignedData carries the SM2 signature as SEQUENCE { r, s } under the SM2 algorithm.
        sig_der = self.write("order.sig.der", sm2_signer_signature(self, p7))
        digest = subprocess.run(["openssl", "dgst", "-sha1", "-binary", message], capture_output=True).stdout
        # e is the digest as a number: 20 bytes, or the same number in 32.
        e = self.write("e.bin", bytes(12) + digest)
        pub = self.path("sm2-pub.pem")
        openssl("x509", "-in", self.path("sm2.pem"), "-pubkey", "-noout", "-out", pub)
        v = openssl("pkeyutl", "-verify", "-pubin", "-inkey", pub, "-in", e, "-sigfile", sig_der)
        self.assertEqual(0, v.returncode, v.stdout + v.stderr + open(sig_der, "rb").read().hex().encode())
        other = self.write("e2.bin", bytes(12) + bytes(a ^ 1 for a in digest))
        v = openssl("pkeyutl", "-verify", "-pubin", "-inkey", pub, "-in", other, "-sigfile", sig_der)
        self.assertNotEqual(0, v.returncode)

    def test_sm2_request_verifies_with_openssl(self):
        _, der, container = self.request("CN=%s, OU=vrdb, O=Varden Bank, C=CN" % self.cn, 256)
        v = openssl("req", "-verify", "-inform", "DER", "-in", der, "-noout", "-vfyopt", DIST_ID)
        self.assertIn(b"verify OK", v.stdout + v.stderr)
        info = openssl("req", "-inform", "DER", "-in", der, "-noout", "-text").stdout.decode()
        self.assertIn("SM2-with-SM3", info)
        self.assertRegex(info, r"ASN1 OID: SM2")
        self.assertRegex(info, r"challengePassword\s*:\s*503718")
        self.assertIn(container, self.containers("RQ0001"))

    def test_signatures_cross_between_the_key_and_openssl(self):
        _, _, container = self.request("CN=%s, OU=vrdb, O=Varden Bank, C=CN" % self.cn, 256)
        message = self.write("order.txt", "transfer 100.00 CNY to 6222 0000 1111 2222\n")
        sig, point = self.path("order.sig"), self.path("point.bin")
        r = self.tool("sm2sign", CSP, container, windows_path(message), windows_path(sig), windows_path(point))
        self.assertEqual(0, r.code, r.out + r.err)
        with open(point, "rb") as f:
            pub_der = self.write("pub.der", SM2_SPKI_PREFIX + f.read())
        pub = self.path("pub.pem")
        self.assertEqual(0, openssl("pkey", "-pubin", "-inform", "DER", "-in", pub_der, "-out", pub).returncode)
        with open(sig, "rb") as f:
            sig_der = self.write("order.sig.der", der_signature(f.read()))
        v = openssl("pkeyutl", "-verify", "-pubin", "-inkey", pub, "-rawin", "-digest", "sm3", "-in", message,
                    "-sigfile", sig_der, "-pkeyopt", DIST_ID)
        self.assertEqual(0, v.returncode, v.stdout + v.stderr)
        changed = self.write("changed.txt", "transfer 900.00 CNY to 6222 0000 1111 2222\n")
        v = openssl("pkeyutl", "-verify", "-pubin", "-inkey", pub, "-rawin", "-digest", "sm3", "-in", changed,
                    "-sigfile", sig_der, "-pkeyopt", DIST_ID)
        self.assertNotEqual(0, v.returncode)

        # OpenSSL signs, the provider verifies.
        key = self.path("ossl.pem")
        self.assertEqual(0, openssl("genpkey", "-algorithm", "SM2", "-out", key).returncode)
        ossl_sig = self.path("ossl.sig")
        s = openssl("pkeyutl", "-sign", "-inkey", key, "-rawin", "-digest", "sm3", "-in", message, "-out", ossl_sig,
                    "-pkeyopt", DIST_ID)
        self.assertEqual(0, s.returncode, s.stderr)
        spki = openssl("pkey", "-in", key, "-pubout", "-outform", "DER").stdout
        self.assertTrue(spki.startswith(SM2_SPKI_PREFIX))
        ossl_point = self.write("ossl-point.bin", spki[len(SM2_SPKI_PREFIX):])
        with open(ossl_sig, "rb") as f:
            raw = self.write("ossl.raw", raw_signature(f.read()))
        r = self.tool("sm2verify", CSP, windows_path(ossl_point), windows_path(message), windows_path(raw))
        self.assertEqual(0, r.code, r.out + r.err)
        r = self.tool("sm2verify", CSP, windows_path(ossl_point), windows_path(changed), windows_path(raw))
        self.assertEqual(1, r.code, r.out + r.err)
        self.assertIn("CryptVerifySignature", r.err)


if __name__ == "__main__":
    import unittest
    unittest.main()
