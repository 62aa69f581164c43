#!/usr/bin/env python3
"""Certificates for the certificate-store tests, made with the openssl
command line, and their chain document made by the publishing kit.

usage: make_fixtures.py PUBLISH OUT_DIR

Writes into OUT_DIR:
  fixture-root.pem   a root of its own ("Varden Fixture Root"), so the tests
                     never touch the test PKI's root that the prefixes trust
  fixture-ca.pem     an intermediate CA under it ("Varden Fixture CA")
  chain.xml          the chain document for the two (varden-publish pki chain)
  alice.pem          CN=Alice Fixture, OU=vrdb: 30 days, serial 0x0a0b0c
  carol.pem          CN=Carol Fixture, OU=VRDB: 400 days, serial 0x01
  bob.pem            CN=Bob Fixture, OU=other: 400 days, serial 0x02
all issued by the fixture CA.
"""

import os
import subprocess
import sys
import tempfile


def run(*args, cwd=None):
    result = subprocess.run(list(args), cwd=cwd, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit("failed: %s\n%s%s" % (" ".join(args), result.stdout, result.stderr))


CA_EXT = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\n"
LEAF_EXT = "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,nonRepudiation\n" \
           "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"


def issue(work, out, stem, subject, issuer, days, serial, ext):
    key = os.path.join(work, stem + ".key")
    csr = os.path.join(work, stem + ".csr")
    extfile = os.path.join(work, stem + ".ext")
    with open(extfile, "w") as f:
        f.write(ext)
    run("openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-subj", subject, "-out", csr)
    cert = os.path.join(out, stem + ".pem")
    args = ["openssl", "x509", "-req", "-in", csr, "-days", str(days), "-set_serial", serial, "-sha256",
            "-extfile", extfile, "-out", cert]
    if issuer is None:
        args += ["-signkey", key]
    else:
        args += ["-CA", os.path.join(out, issuer + ".pem"), "-CAkey", os.path.join(work, issuer + ".key")]
    run(*args)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    publish, out = sys.argv[1:]
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        issue(work, out, "fixture-root", "/CN=Varden Fixture Root/O=Varden Fixture", None, 3650, "0x7001", CA_EXT)
        issue(work, out, "fixture-ca", "/CN=Varden Fixture CA/O=Varden Fixture", "fixture-root", 3000, "0x7002",
              CA_EXT + "authorityKeyIdentifier=keyid\n")
        issue(work, out, "alice", "/CN=Alice Fixture/OU=vrdb/O=Varden Fixture", "fixture-ca", 30, "0x0a0b0c",
              LEAF_EXT)
        issue(work, out, "carol", "/CN=Carol Fixture/OU=VRDB/O=Varden Fixture", "fixture-ca", 400, "0x01",
              LEAF_EXT)
        issue(work, out, "bob", "/CN=Bob Fixture/OU=other/O=Varden Fixture", "fixture-ca", 400, "0x02",
              LEAF_EXT)
    run(publish, "pki", "chain", "--cert", os.path.join(out, "fixture-root.pem"),
        "--cert", os.path.join(out, "fixture-ca.pem"), os.path.join(out, "chain.xml"))


if __name__ == "__main__":
    main()
