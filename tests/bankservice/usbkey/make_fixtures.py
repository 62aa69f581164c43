#!/usr/bin/env python3
"""Certificates for the USB-key record tests, made with the openssl command
line.

usage: make_fixtures.py OUT_DIR

Writes into OUT_DIR, all issued by a CA of their own ("Varden Fixture CA"):
  alice.pem      CN=Alice Fixture, OU=vrdb: 30 days, serial 0x0a0b0c
  bob.pem        CN=Bob Fixture, OU=other: 400 days
  dora-old.pem   CN=Dora Fixture, OU=vrdb: 10 days
  dora-new.pem   CN=Dora Fixture, OU=vrdb: 400 days (the renewed one)
"""

import os
import subprocess
import sys
import tempfile


def run(*args):
    result = subprocess.run(list(args), capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit("failed: %s\n%s%s" % (" ".join(args), result.stdout, result.stderr))


CA_EXT = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\n"
LEAF_EXT = "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,nonRepudiation\n" \
           "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"


def issue(work, out, stem, subject, days, serial, ext, ca=None):
    key = os.path.join(work, stem + ".key")
    csr = os.path.join(work, stem + ".csr")
    extfile = os.path.join(work, stem + ".ext")
    with open(extfile, "w") as f:
        f.write(ext)
    run("openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-subj", subject, "-out", csr)
    cert = os.path.join(out if ca else work, stem + ".pem")
    args = ["openssl", "x509", "-req", "-in", csr, "-days", str(days), "-set_serial", serial, "-sha256",
            "-extfile", extfile, "-out", cert]
    if ca is None:
        args += ["-signkey", key]
    else:
        args += ["-CA", os.path.join(work, ca + ".pem"), "-CAkey", os.path.join(work, ca + ".key")]
    run(*args)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        issue(work, out, "ca", "/CN=Varden Fixture CA/O=Varden Fixture", 3650, "0x7101", CA_EXT)
        issue(work, out, "alice", "/CN=Alice Fixture/OU=vrdb/O=Varden Fixture", 30, "0x0a0b0c", LEAF_EXT, "ca")
        issue(work, out, "bob", "/CN=Bob Fixture/OU=other/O=Varden Fixture", 400, "0x02", LEAF_EXT, "ca")
        issue(work, out, "dora-old", "/CN=Dora Fixture/OU=vrdb/O=Varden Fixture", 10, "0x03", LEAF_EXT, "ca")
        issue(work, out, "dora-new", "/CN=Dora Fixture/OU=vrdb/O=Varden Fixture", 400, "0x04", LEAF_EXT, "ca")


if __name__ == "__main__":
    main()
