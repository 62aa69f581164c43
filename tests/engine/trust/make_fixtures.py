#!/usr/bin/env python3
"""Signed fixtures for the template trust tests, made on the Linux side with
the bank's publishing kit (templates) and the openssl command line (attached
messages and a certificate whose issuer signature is forged).

usage: make_fixtures.py PUBLISH PKI_DIR SOURCE_DIR OUT_DIR USAGE_OID

Writes into OUT_DIR:
  attr.xml, noattr.xml    template.xml signed by the template signer, with and
                          without signed attributes (scrambled)
  two.xml                 two-components.xml signed the same way
  rogue.xml               signed by a look-alike signer under a root of its own
  expired.xml             signed by an expired signer of the template CA
  forged.xml              signed by a certificate that names the template CA
                          as issuer but whose signature is not the CA's
  forged.pem              that certificate
  server.xml, code.xml    signed by the TLS server's and by the code signer's
                          certificate (test root, no template-signing usage)
  nousage.xml             signed by a certificate of the template CA without
                          the template-signing usage
  root-usage.xml          signed by a certificate with the template-signing
                          usage under the test root (no template anchor)
  content.bin, attached-attr.der, attached-noattr.der
                          attached SignedData messages over content.bin
"""

import os
import shutil
import subprocess
import sys
import tempfile


def run(*args, cwd=None):
    result = subprocess.run(list(args), cwd=cwd, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit("failed: %s\n%s%s" % (" ".join(args), result.stdout, result.stderr))


def sign_template(publish, cert, key, source, out, noattr=False, unchecked=False):
    args = [publish, "template", "sign", "--cert", cert, "--key", key]
    if noattr:
        args.append("--noattr")
    if unchecked:
        # A template the program must refuse by design.
        args.append("--unchecked")
    run(*args, source, out)


def issue(work, name, subject, ca_cert, ca_key, ext):
    """A certificate for a fresh key, issued by ca_cert with the extensions
    `ext`; returns the certificate and key paths in work."""
    run("openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key",
        "-out", name + ".csr", "-subj", subject, cwd=work)
    with open(os.path.join(work, name + ".ext"), "w") as f:
        f.write(ext)
    run("openssl", "x509", "-req", "-in", name + ".csr", "-CA", ca_cert, "-CAkey", ca_key, "-days", "365",
        "-set_serial", str(int.from_bytes(os.urandom(8), "big")), "-extfile", name + ".ext",
        "-out", name + ".pem", cwd=work)
    return os.path.join(work, name + ".pem"), os.path.join(work, name + ".key")


SIGNER_EXT = "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"


def make_forged_signer(work, out_dir, usage):
    """A certificate with the template-signing usage whose issuer name is the
    template CA's but which a key of its own signed (no key identifiers, so
    only the signature tells)."""
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "fake-root.key",
        "-out", "fake-root.pem", "-subj", "/CN=Varden Template CA", "-days", "3650", cwd=work)
    run("openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "forged.key",
        "-out", "forged.csr", "-subj", "/CN=Varden Forged Signer", cwd=work)
    with open(os.path.join(work, "forged.ext"), "w") as f:
        f.write(SIGNER_EXT + "extendedKeyUsage=" + usage + "\n"
                "subjectKeyIdentifier=none\nauthorityKeyIdentifier=none\n")
    run("openssl", "x509", "-req", "-in", "forged.csr", "-CA", "fake-root.pem", "-CAkey", "fake-root.key",
        "-days", "365", "-extfile", "forged.ext", "-out", "forged.pem", cwd=work)
    shutil.copy(os.path.join(work, "forged.pem"), os.path.join(out_dir, "forged.pem"))
    return os.path.join(work, "forged.pem"), os.path.join(work, "forged.key")


def make_attached(pki, work, out_dir):
    content = os.path.join(out_dir, "content.bin")
    with open(content, "wb") as f:
        f.write(b"<Components><Component id=\"01\">attached content\r\n\x00\xff</Component></Components>")
    for name, extra in (("attached-attr.der", []), ("attached-noattr.der", ["-noattr"])):
        run("openssl", "cms", "-sign", "-binary", "-nodetach", "-outform", "DER", "-nosmimecap", *extra,
            "-signer", os.path.join(pki, "template-signer.pem"), "-inkey", os.path.join(pki, "template-signer.key"),
            "-in", content, "-out", os.path.join(out_dir, name), cwd=work)


def main():
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    publish, pki, source, out_dir, usage = sys.argv[1:]
    os.makedirs(out_dir, exist_ok=True)
    signer = (os.path.join(pki, "template-signer.pem"), os.path.join(pki, "template-signer.key"))
    template = os.path.join(source, "template.xml")

    sign_template(publish, *signer, template, os.path.join(out_dir, "attr.xml"))
    sign_template(publish, *signer, template, os.path.join(out_dir, "noattr.xml"), noattr=True)
    sign_template(publish, *signer, os.path.join(source, "two-components.xml"), os.path.join(out_dir, "two.xml"),
                  unchecked=True)
    for name in ("rogue", "expired"):
        sign_template(publish, os.path.join(pki, name + "-signer.pem"), os.path.join(pki, name + "-signer.key"),
                      template, os.path.join(out_dir, name + ".xml"))

    # Certificates of the PKI that are no template signers.
    for name, stem in (("server", "server"), ("code", "code-signer")):
        sign_template(publish, os.path.join(pki, stem + ".pem"), os.path.join(pki, stem + ".key"),
                      template, os.path.join(out_dir, name + ".xml"))

    with tempfile.TemporaryDirectory() as work:
        forged = make_forged_signer(work, out_dir, usage)
        sign_template(publish, *forged, template, os.path.join(out_dir, "forged.xml"))
        nousage = issue(work, "nousage", "/CN=Varden Template Signer", os.path.join(pki, "template-ca.pem"),
                        os.path.join(pki, "template-ca.key"), SIGNER_EXT)
        sign_template(publish, *nousage, template, os.path.join(out_dir, "nousage.xml"))
        root_usage = issue(work, "root-usage", "/CN=Varden Template Signer", os.path.join(pki, "root.pem"),
                           os.path.join(pki, "root.key"), SIGNER_EXT + "extendedKeyUsage=" + usage + "\n")
        sign_template(publish, *root_usage, template, os.path.join(out_dir, "root-usage.xml"))
        make_attached(pki, work, out_dir)


if __name__ == "__main__":
    main()
