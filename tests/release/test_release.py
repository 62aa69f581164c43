"""A release build made the way a bank makes one: every deployment value and
certificate given at configure time, none of them the test profile's. The
values and the certificates (a PKI of this test's own, made with the OpenSSL
command line, and a time-stamp service on loopback) are made here; the build
is the real one, with the installer. The checks read the built files as bytes:
the given values are in them, nothing of the test profile, the test PKI or the
test builds' environment hooks is, and every shipped binary is signed by the
given code signer and time-stamped."""

import base64
import http.server
import os
import re
import secrets
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest

SOURCE = os.environ["VARDEN_SOURCE_DIR"]
WORK = os.environ["VARDEN_RELEASE_CHECK_DIR"]
TEST_PKI = os.environ["VARDEN_PKI_DIR"]
PUBLISH = os.environ["VARDEN_PUBLISH"]
JOBS = os.environ.get("VARDEN_RELEASE_JOBS", "2")
TOOLCHAIN = os.path.join(SOURCE, "cmake", "toolchain-mingw32.cmake")

BANK = "kestrel-bank.example"
SIGNER_CN = "Kestrel Bank Code Signing"
USAGE = "1.3.6.1.4.1.32473.42.7"
# What ships in the program folder, and nothing else.
SHIPPED = {"VardenAssistant.exe", "vardenctl.exe", "VardenDynamicRes.dll", "VardenPasswordCtl.dll"}


def run(*args, text=True):
    return subprocess.run(list(args), check=True, stdin=subprocess.DEVNULL, capture_output=True, text=text)


def make_pki(folder):
    """Root, template CA, code signer, bank CA, password service and
    time-stamp authority: RSA keys, PEM files named as the test PKI's are."""
    def issue(stem, cn, issuer, extensions):
        key, pem, csr, ext = (os.path.join(folder, stem + suffix) for suffix in (".key", ".pem", ".csr", ".ext"))
        with open(ext, "w") as f:
            f.write("[x]\n" + "\n".join(extensions) + "\nsubjectKeyIdentifier=hash\n")
        run("openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
            "-subj", "/O=Kestrel Bank/CN=" + cn)
        if issuer is None:
            run("openssl", "x509", "-req", "-in", csr, "-signkey", key, "-days", "3650", "-out", pem,
                "-extfile", ext, "-extensions", "x")
        else:
            run("openssl", "x509", "-req", "-in", csr, "-CA", os.path.join(folder, issuer + ".pem"),
                "-CAkey", os.path.join(folder, issuer + ".key"), "-CAcreateserial", "-days", "825",
                "-out", pem, "-extfile", ext, "-extensions", "x")
    ca = ["basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign,cRLSign"]
    leaf = ["basicConstraints=critical,CA:FALSE", "authorityKeyIdentifier=keyid:always"]
    issue("root", "Kestrel Bank Root CA", None, ca)
    issue("template-ca", "Kestrel Bank Template CA", None, ca + ["extendedKeyUsage=" + USAGE])
    issue("code-signer", SIGNER_CN, "root",
          leaf + ["keyUsage=critical,digitalSignature", "extendedKeyUsage=codeSigning"])
    issue("bank-ca", "Kestrel Bank Customer CA", "root",
          ["basicConstraints=critical,CA:TRUE,pathlen:0", "keyUsage=critical,keyCertSign,cRLSign",
           "authorityKeyIdentifier=keyid:always"])
    issue("password", "Kestrel Bank Password Service", "root", leaf + ["keyUsage=critical,keyEncipherment"])
    issue("tsa", "Kestrel Bank Time Stamping", "root",
          leaf + ["keyUsage=critical,digitalSignature", "extendedKeyUsage=critical,timeStamping"])


class TimeStampService:
    """An RFC 3161 time-stamp service on loopback: each query is answered by
    'openssl ts -reply' with the test PKI's time-stamp authority."""

    def __init__(self, folder):
        self.folder = folder
        self.config = os.path.join(folder, "tsa.cnf")
        with open(os.path.join(folder, "tsaserial"), "w") as f:
            f.write("01\n")
        with open(self.config, "w") as f:
            f.write("[tsa]\ndefault_tsa = tsa_config\n[tsa_config]\n"
                    f"serial = {folder}/tsaserial\ncrypto_device = builtin\n"
                    f"signer_cert = {folder}/tsa.pem\ncerts = {folder}/root.pem\nsigner_key = {folder}/tsa.key\n"
                    "signer_digest = sha256\ndefault_policy = 1.3.6.1.4.1.32473.42.9\n"
                    "digests = sha1, sha256, sha384, sha512\naccuracy = secs:1\nordering = yes\ntsa_name = yes\n"
                    "ess_cert_id_chain = no\ness_cert_id_alg = sha256\n")
        self.queries = 0
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                query = self.rfile.read(length)
                with tempfile.TemporaryDirectory(dir=service.folder) as tmp:
                    qfile, rfile = os.path.join(tmp, "q.tsq"), os.path.join(tmp, "r.tsr")
                    with open(qfile, "wb") as f:
                        f.write(query)
                    answer = subprocess.run(["openssl", "ts", "-reply", "-config", service.config, "-queryfile",
                                             qfile, "-out", rfile], stdin=subprocess.DEVNULL, capture_output=True)
                    if answer.returncode != 0:
                        self.send_error(500)
                        return
                    with open(rfile, "rb") as f:
                        body = f.read()
                service.queries += 1
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/tsa" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def release_values(pki, timestamp_url):
    """Every configure input of the release profile, none the test profile's."""
    return {
        "VARDEN_EBANK_HOST": "ebank." + BANK,
        "VARDEN_EBANK_PORT": "8443",
        "VARDEN_WEB_HOST": "www." + BANK,
        "VARDEN_CA_HOST": "ca." + BANK,
        "VARDEN_DOWNLOAD_PATH": "/assistant/files",
        "VARDEN_ENT_LOGIN_PATH": "/corporate/signin.do",
        "VARDEN_PER_LOGIN_PATH": "/retail/signin.do",
        "VARDEN_WEB_SITE_URL": "https://www." + BANK + "/",
        # A key text of this run's own: no build before this one had it.
        "VARDEN_CONFIG_KEY_TEXT": base64.b64encode(secrets.token_bytes(18)).decode().replace("+", "x")
                                                                               .replace("/", "y"),
        "VARDEN_TEMPLATE_KEY_BYTE": "0x3C",
        "VARDEN_CODE_SIGNER_CERT": os.path.join(pki, "code-signer.pem"),
        "VARDEN_CODE_SIGNER_KEY": os.path.join(pki, "code-signer.key"),
        "VARDEN_TEMPLATE_ANCHORS": os.path.join(pki, "template-ca.pem"),
        "VARDEN_TEMPLATE_SIGNER_USAGE": USAGE,
        "VARDEN_SIGNER_NAME_1": "CN=" + SIGNER_CN,
        "VARDEN_SIGNER_NAME_2": "CN=Kestrel Bank Code Signing 2028",
        "VARDEN_SITE_URLS": "http://www." + BANK,
        "VARDEN_EBANK_SERVICE_URL": "https://ebank." + BANK,
        "VARDEN_HOSTS_CHECK_URLS": "https://ebank.%s/retail;https://ebank.%s/corporate" % (BANK, BANK),
        "VARDEN_TRUSTED_IPS": "192.0.2.10;192.0.2.11",
        "VARDEN_TRUSTED_SITE_URL_0": "https://192.0.2.10",
        "VARDEN_TRUSTED_SITE_URL_1": "https://ebank." + BANK,
        "VARDEN_TRUSTED_SITE_URL_2": "https://ca." + BANK,
        "VARDEN_CERT_CHAIN_CERTS": os.path.join(pki, "root.pem") + ";" + os.path.join(pki, "bank-ca.pem"),
        "VARDEN_PASSWORD_CERT": os.path.join(pki, "password.pem"),
        "VARDEN_SERVICE_PHONE": "+44 20 7946 0123",
        "VARDEN_TIMESTAMP_URL": timestamp_url,
    }


def configure(build, values):
    args = ["cmake", "-S", SOURCE, "-B", build, "-G", "Ninja", "-DCMAKE_TOOLCHAIN_FILE=" + TOOLCHAIN,
            "-DCMAKE_BUILD_TYPE=Release", "-DVARDEN_PROFILE=release", "-DVARDEN_PUBLISH=" + PUBLISH]
    args += ["-D%s=%s" % item for item in values.items()]
    return subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True)


def der(pem_file):
    return run("openssl", "x509", "-in", pem_file, "-outform", "DER", text=False).stdout


def names(pem_file):
    """The CN and O values of a certificate's subject."""
    subject = run("openssl", "x509", "-in", pem_file, "-noout", "-subject", "-nameopt", "multiline").stdout
    return [line.split("=", 1)[1].strip() for line in subject.splitlines()
            if line.strip().startswith(("commonName", "organizationName"))]


def texts(blob):
    """The file's bytes as ASCII-ish and as UTF-16LE text."""
    return [blob.decode("latin-1"), blob.decode("utf-16-le", errors="replace"),
            blob[1:].decode("utf-16-le", errors="replace")]


def base64_runs(blob):
    """Every long run of base64 text in the file (PEM bodies, XML bundles), decoded."""
    found = []
    for text in texts(blob):
        for match in re.finditer(r"[A-Za-z0-9+/=\r\n]{400,}", text):
            body = re.sub(r"\s", "", match.group(0))
            body = body[:len(body) - len(body) % 4]
            try:
                found.append(base64.b64decode(body))
            except ValueError:
                pass
    return found


def carries_certificate(blob, cert_der, runs):
    return cert_der in blob or any(cert_der in decoded for decoded in runs)


def carries_text(blob, value):
    return value.encode("latin-1") in blob or value.encode("utf-16-le") in blob


def test_profile_strings():
    """The test profile's string values, read from deploy/test.cmake with the
    references among them filled in; certificate paths are left out (the test
    PKI's certificates are checked as certificates)."""
    values = {}
    with open(os.path.join(SOURCE, "deploy", "test.cmake")) as f:
        for name, value in re.findall(r'^set\((VARDEN_\w+) "([^"]*)"\)', f.read(), re.M):
            values[name] = value
    def fill(value):
        return re.sub(r"\$\{(\w+)\}", lambda m: values.get(m.group(1), m.group(0)), value)
    strings = set()
    for name, value in values.items():
        for item in fill(value).split(";"):
            if "${" in item or "/pki/" in item:
                continue
            # The key text's first twelve characters are the key itself.
            strings.update([item, item[:12]] if name == "VARDEN_CONFIG_KEY_TEXT" else [item])
    return sorted(s for s in strings if len(s) >= 6)


def environment_hooks():
    """The environment variables through which test builds take a server, a
    trace file or a shorter delay: every wide literal of the sources that
    names one. A release never reads them, so it carries none of the names."""
    hooks = set()
    for folder in ("platform", "core", "engine", "inspect", "bankservice", "ui", "tools"):
        for root, _, files in os.walk(os.path.join(SOURCE, folder)):
            for name in files:
                if name.endswith((".cpp", ".h")):
                    with open(os.path.join(root, name), encoding="utf-8", errors="replace") as f:
                        hooks.update(re.findall(r'L"(VARDEN[A-Z_]*)"', f.read()))
    # Not a hook: vardenctl's updater hands the update's outcome to the
    # vardenctl it starts again through it, in every build.
    hooks.discard("VARDENCTL_UPDATE_RESULT")
    return sorted(hooks)


class ReleaseBuildTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORK, ignore_errors=True)
        cls.pki = os.path.join(WORK, "pki")
        os.makedirs(cls.pki)
        make_pki(cls.pki)
        cls.tsa = TimeStampService(cls.pki)
        cls.build = os.path.join(WORK, "build")
        cls.values = release_values(cls.pki, cls.tsa.url)
        try:
            configured = configure(cls.build, cls.values)
            if configured.returncode != 0:
                raise AssertionError("the release build did not configure:\n" + configured.stdout[-3000:] +
                                     configured.stderr[-3000:])
            built = subprocess.run(["cmake", "--build", cls.build, "-j", JOBS], stdin=subprocess.DEVNULL,
                                   capture_output=True, text=True)
        finally:
            cls.tsa.close()
        if built.returncode != 0:
            raise AssertionError("the release build failed:\n" + built.stdout[-6000:] + built.stderr[-3000:])
        dist = os.path.join(cls.build, "dist")
        cls.dist = {name: os.path.join(dist, name) for name in os.listdir(dist)}
        installers = [name for name in os.listdir(os.path.join(cls.build, "installer")) if name.endswith(".exe")]
        cls.installer = os.path.join(cls.build, "installer", installers[0]) if len(installers) == 1 else None
        cls.binaries = dict(cls.dist)
        if cls.installer:
            cls.binaries[os.path.basename(cls.installer)] = cls.installer
        cls.blobs = {}
        for name, path in cls.binaries.items():
            with open(path, "rb") as f:
                cls.blobs[name] = f.read()
        cls.runs = {name: base64_runs(blob) for name, blob in cls.blobs.items()}

    def test_only_the_shipped_programs_are_laid_out_and_packed(self):
        self.assertEqual(SHIPPED, set(self.dist))
        self.assertIsNotNone(self.installer, "no single setup program")
        # Nothing of the test build: no tests, no soft key, no demo bank files.
        for folder in ("tests", "usbkey", "bench", "tools/testfiles"):
            self.assertFalse(os.path.exists(os.path.join(self.build, folder)), folder)

    def test_every_binary_is_signed_by_the_given_signer_and_time_stamped(self):
        root = os.path.join(self.pki, "root.pem")
        # One time stamp per binary, and one for the uninstaller that the
        # setup program carries inside.
        self.assertEqual(len(self.binaries) + 1, self.tsa.queries)
        for name, path in sorted(self.binaries.items()):
            with self.subTest(name):
                checked = subprocess.run(["osslsigncode", "verify", "-in", path, "-CAfile", root,
                                          "-TSA-CAfile", root], stdin=subprocess.DEVNULL, capture_output=True,
                                         text=True)
                report = checked.stdout + checked.stderr
                self.assertEqual(0, checked.returncode, report)
                self.assertIn("CN=" + SIGNER_CN, report)
                self.assertIn("Timestamp time:", report)
                # Against the test PKI's root the signature does not verify.
                other = subprocess.run(["osslsigncode", "verify", "-in", path, "-CAfile",
                                        os.path.join(TEST_PKI, "root.pem")], stdin=subprocess.DEVNULL,
                                       capture_output=True, text=True)
                self.assertNotEqual(0, other.returncode, name)

    def test_the_binaries_carry_the_given_values(self):
        program = self.blobs["VardenAssistant.exe"]
        everything = b"".join(self.blobs[name] for name in sorted(self.dist))
        for name in ("VARDEN_EBANK_HOST", "VARDEN_WEB_HOST", "VARDEN_CA_HOST", "VARDEN_DOWNLOAD_PATH",
                     "VARDEN_ENT_LOGIN_PATH", "VARDEN_PER_LOGIN_PATH", "VARDEN_WEB_SITE_URL",
                     "VARDEN_CONFIG_KEY_TEXT", "VARDEN_TEMPLATE_SIGNER_USAGE", "VARDEN_SIGNER_NAME_1",
                     "VARDEN_SIGNER_NAME_2", "VARDEN_EBANK_SERVICE_URL", "VARDEN_TRUSTED_SITE_URL_0",
                     "VARDEN_TRUSTED_SITE_URL_2", "VARDEN_SERVICE_PHONE"):
            with self.subTest(name):
                self.assertTrue(carries_text(program, self.values[name]), "not in VardenAssistant.exe")
        for name in ("VARDEN_SITE_URLS", "VARDEN_HOSTS_CHECK_URLS", "VARDEN_TRUSTED_IPS"):
            for item in self.values[name].split(";"):
                with self.subTest(name, item=item):
                    self.assertTrue(carries_text(everything, item), "in no shipped binary")
        # The anchors (resource 501) and the chain document (500) in the
        # program, the password service's certificate in the control.
        for pem in self.values["VARDEN_TEMPLATE_ANCHORS"].split(";") + self.values["VARDEN_CERT_CHAIN_CERTS"].split(";"):
            with self.subTest(pem):
                self.assertTrue(carries_certificate(program, der(pem), self.runs["VardenAssistant.exe"]),
                                "not in VardenAssistant.exe")
        self.assertTrue(carries_certificate(self.blobs["VardenPasswordCtl.dll"], der(self.values["VARDEN_PASSWORD_CERT"]),
                                            self.runs["VardenPasswordCtl.dll"]), "not in the password control")

    def test_nothing_of_the_test_profile_the_test_pki_or_the_test_hooks_is_in_a_binary(self):
        strings = test_profile_strings() + environment_hooks()
        self.assertIn("ebank.varden.test", strings)
        self.assertIn("VARDEN_ASSISTANT_SERVER", strings)
        certs = {}
        for name in sorted(os.listdir(TEST_PKI)):
            if name.endswith(".pem"):
                path = os.path.join(TEST_PKI, name)
                certs[name] = der(path)
                strings.extend(n for n in names(path) if len(n) >= 6)
        self.assertIn("root.pem", certs)
        self.assertIn("Varden Test Code Signing", strings)
        for binary, blob in sorted(self.blobs.items()):
            for value in strings:
                with self.subTest(binary, value=value):
                    self.assertFalse(carries_text(blob, value), "found")
            for name, cert_der in certs.items():
                with self.subTest(binary, certificate=name):
                    self.assertFalse(carries_certificate(blob, cert_der, self.runs[binary]), "found")


def tiny_program(folder):
    """A small unsigned Windows program, made once per folder."""
    tiny = os.path.join(folder, "tiny.exe")
    if not os.path.exists(tiny):
        subprocess.run(["i686-w64-mingw32-gcc-posix", "-x", "c", "-", "-o", tiny],
                       input="int main(void) { return 0; }\n", check=True, capture_output=True, text=True)
    return tiny


class ReleaseInputsTest(unittest.TestCase):
    """Configure-time refusals and the bank's own signing program, without a build."""

    @classmethod
    def setUpClass(cls):
        cls.work = WORK + "-inputs"
        shutil.rmtree(cls.work, ignore_errors=True)
        os.makedirs(cls.work)
        cls.pki = os.path.join(cls.work, "pki")
        os.makedirs(cls.pki)
        make_pki(cls.pki)

    def test_a_missing_or_unusable_input_is_named(self):
        values = release_values(self.pki, "")
        quoted = os.path.join(self.pki, "it's.pem")
        shutil.copy(values["VARDEN_CODE_SIGNER_CERT"], quoted)
        cases = [
            ("VARDEN_EBANK_HOST", None, "needs VARDEN_EBANK_HOST"),
            ("VARDEN_CERT_CHAIN_CERTS", None, "needs VARDEN_CERT_CHAIN_CERTS"),
            ("VARDEN_CODE_SIGNER_KEY", None, "needs VARDEN_CODE_SIGNER_KEY"),
            ("VARDEN_CODE_SIGNER_KEY", os.path.join(self.pki, "absent.key"), "absent.key"),
            ("VARDEN_TIMESTAMP_URL", "ftp://tsa.example", "VARDEN_TIMESTAMP_URL must be"),
            ("VARDEN_SIGN_COMMAND", os.path.join(self.pki, "no-such-signer"), "No signing program"),
            ("VARDEN_CODE_SIGNER_CERT", quoted, "holds a quote"),
        ]
        for n, (name, value, message) in enumerate(cases):
            with self.subTest(name, value=value):
                given = dict(values)
                if value is None:
                    given.pop(name)
                else:
                    given[name] = value
                result = configure(os.path.join(self.work, "build%d" % n), given)
                self.assertNotEqual(0, result.returncode)
                self.assertIn(message, result.stdout + result.stderr)

    def test_a_signing_program_is_an_input_in_place_of_the_key(self):
        signer = os.path.join(self.work, "bank-sign")
        with open(signer, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(signer, 0o755)
        values = release_values(self.pki, "")
        del values["VARDEN_CODE_SIGNER_CERT"], values["VARDEN_CODE_SIGNER_KEY"]
        values["VARDEN_SIGN_COMMAND"] = signer
        result = configure(os.path.join(self.work, "build-command"), values)
        self.assertEqual(0, result.returncode, result.stdout + result.stderr)

    def test_a_time_stamp_service_that_stalls_fails_the_step_and_leaves_the_file(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        url = "http://127.0.0.1:%d/tsa" % listener.getsockname()[1]
        try:
            unsigned = os.path.join(self.work, "stalled.exe")
            shutil.copy(tiny_program(self.work), unsigned)
            with open(unsigned, "rb") as f:
                before = f.read()
            result = subprocess.run([os.path.join(SOURCE, "scripts", "sign-binary"), unsigned,
                                     os.path.join(self.pki, "code-signer.pem"), os.path.join(self.pki, "code-signer.key"),
                                     url], env=dict(os.environ, VARDEN_SIGN_TIMEOUT="3"), stdin=subprocess.DEVNULL,
                                    capture_output=True, text=True, timeout=60)
        finally:
            listener.close()
        self.assertEqual(1, result.returncode)
        self.assertIn(url + " did not answer", result.stderr)
        with open(unsigned, "rb") as f:
            self.assertEqual(before, f.read())
        self.assertEqual(["stalled.exe"], sorted(n for n in os.listdir(self.work) if n.startswith("stalled")))

    def test_sign_binary_with_a_signing_program(self):
        """The program signs in place and sees the time-stamp service; one
        that leaves the file unsigned fails the step."""
        unsigned = os.path.join(self.work, "unsigned.exe")
        with open(tiny_program(self.work), "rb") as f:
            blob = f.read()
        sign = os.path.join(SOURCE, "scripts", "sign-binary")
        good = os.path.join(self.work, "good-sign")
        seen = os.path.join(self.work, "seen-url")
        with open(good, "w") as f:
            f.write("#!/bin/sh\nset -e\nprintf '%%s' \"$VARDEN_TIMESTAMP_URL\" > '%s'\n"
                    "osslsigncode sign -certs '%s/code-signer.pem' -key '%s/code-signer.key' -h sha256 "
                    "-in \"$1\" -out \"$1.tmp\" >/dev/null\nmv \"$1.tmp\" \"$1\"\n" % (seen, self.pki, self.pki))
        lazy = os.path.join(self.work, "lazy-sign")
        with open(lazy, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(good, 0o755)
        os.chmod(lazy, 0o755)
        for program, ok in ((good, True), (lazy, False)):
            with self.subTest(os.path.basename(program)):
                with open(unsigned, "wb") as f:
                    f.write(blob)
                result = subprocess.run([sign, unsigned, "--command", program, "http://127.0.0.1:1/tsa"],
                                        stdin=subprocess.DEVNULL, capture_output=True, text=True)
                self.assertEqual(ok, result.returncode == 0, result.stderr)
                if not ok:
                    self.assertIn("without a signature", result.stderr)
                    continue
                with open(seen) as f:
                    self.assertEqual("http://127.0.0.1:1/tsa", f.read())
                checked = subprocess.run(["osslsigncode", "verify", "-in", unsigned, "-CAfile",
                                          os.path.join(self.pki, "root.pem")], stdin=subprocess.DEVNULL,
                                         capture_output=True, text=True)
                self.assertEqual(0, checked.returncode, checked.stdout + checked.stderr)


if __name__ == "__main__":
    unittest.main()
