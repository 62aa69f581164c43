#!/usr/bin/env python3
"""Signed fixtures for the template trust tests, made on the Linux side with
the bank's publishing kit (templates) and the openssl command line (attached
messages and a certificate whose issuer signature is forged).

usage: make_fixtures.py PUBLISH PKI_DIR SOURCE_DIR OUT_DIR

Writes into OUT_DIR:
  attr.xml, noattr.xml    template.xml signed by the template signer, with and
                          without signed attributes (scrambled)
  two.xml                 two-components.xml signed the same way
  rogue.xml               signed by a look-alike signer under a root of its own
  expired.xml             signed by an expired signer of the test root
  forged.xml              signed by a certificate that names the test root as
                          issuer but whose signature is not the root's
  forged.pem              that certificate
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


def sign_template(publish, cert, key, source, out, noattr=False):
    args = [publish, "template", "sign", "--cert", cert, "--key", key]
    if noattr:
        args.append("--noattr")
    run(*args, source, out)


def make_forged_signer(work, out_dir):
    """A certificate whose issuer name is the test root's but which a key of
    its own signed (no key identifiers, so only the signature tells)."""
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "fake-root.key",
        "-out", "fake-root.pem", "-subj", "/CN=Varden Test Root CA", "-days", "3650", cwd=work)
    run("openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "forged.key",
        "-out", "forged.csr", "-subj", "/CN=Varden Forged Signer", cwd=work)
    with open(os.path.join(work, "forged.ext"), "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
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
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    publish, pki, source, out_dir = sys.argv[1:]
    os.makedirs(out_dir, exist_ok=True)
    signer = (os.path.join(pki, "template-signer.pem"), os.path.join(pki, "template-signer.key"))
    template = os.path.join(source, "template.xml")

    sign_template(publish, *signer, template, os.path.join(out_dir, "attr.xml"))
    sign_template(publish, *signer, template, os.path.join(out_dir, "noattr.xml"), noattr=True)
    sign_template(publish, *signer, os.path.join(source, "two-components.xml"), os.path.join(out_dir, "two.xml"))
    for name in ("rogue", "expired"):
        sign_template(publish, os.path.join(pki, name + "-signer.pem"), os.path.join(pki, name + "-signer.key"),
                      template, os.path.join(out_dir, name + ".xml"))

    with tempfile.TemporaryDirectory() as work:
        forged = make_forged_signer(work, out_dir)
        sign_template(publish, *forged, template, os.path.join(out_dir, "forged.xml"))
        make_attached(pki, work, out_dir)


if __name__ == "__main__":
    main()
