#!/usr/bin/env python3
"""Fixtures for the file trust tests, made on the Linux side with the openssl
and osslsigncode command lines.

usage: make_fixtures.py PKI_DIR UNSIGNED_EXE OUT_DIR

Certificates (PEM, keys beside them) written into OUT_DIR:
  other-signer.pem     CN "Varden Other Signer", issued by the test root
  rogue-accepted.pem   CN "Varden Test Code Signing" (an accepted name),
                       issued by the rogue root
  no-cn.pem            a subject without a common name, test root
  forged.pem           names the test root as issuer, signed by another key
  expired-accepted.pem CN "Varden Test Code Signing" (an accepted name),
                       issued by the test root, valid only in 2020
  lookalike-word.pem, lookalike-part.pem, lookalike-longer.pem
                       code signers of the test root whose common names
                       "Signing", "Test Code Signing" and "Varden Test Code
                       Signing Ltd" are parts of or longer than an accepted name
  server-usage.pem     CN "Varden Test Code Signing", test root, extended key
                       usage serverAuth only
  no-usage.pem         CN "Varden Test Code Signing", test root, no extended
                       key usage extension

Programs, all copies of UNSIGNED_EXE:
  unsigned.exe         as built
  signed.exe           signed by the test code signer
  tampered.exe         signed.exe with one byte of its code changed
  expired.exe          signed by the template CA's expired signer
  other.exe            signed by other-signer
  rogue.exe            signed by the rogue root's signer (root included)
  rogue-accepted.exe   signed by rogue-accepted (root included)
  expired-accepted.exe signed by expired-accepted, no time stamp
  lookalike-word.exe, lookalike-part.exe, lookalike-longer.exe,
  server-usage.exe, no-usage.exe
                       signed by the certificate of the same name

Digest input:
  hash.bin             2 * 262144 + 17 bytes (crosses the reader's blocks)

And FileTrustFixtures.h with the folder (as a Windows path on drive Z:) and
the SHA-1, MD5 and SHA-256 of hash.bin.
"""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile


def run(*args, cwd=None):
    result = subprocess.run(list(args), cwd=cwd, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit("failed: %s\n%s%s" % (" ".join(args), result.stdout, result.stderr))


SIGNER_EXT = "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
CODE_SIGNING_EXT = SIGNER_EXT + "extendedKeyUsage=codeSigning\n"

# Signers of the trusted test root that an accepted-name rule must refuse:
# (file stem, subject, extensions).
REFUSED_SIGNERS = (
    ("lookalike-word", "/CN=Signing", CODE_SIGNING_EXT),
    ("lookalike-part", "/CN=Test Code Signing", CODE_SIGNING_EXT),
    ("lookalike-longer", "/CN=Varden Test Code Signing Ltd", CODE_SIGNING_EXT),
    ("server-usage", "/CN=Varden Test Code Signing", SIGNER_EXT + "extendedKeyUsage=serverAuth\n"),
    ("no-usage", "/CN=Varden Test Code Signing", SIGNER_EXT),
)


def issue(work, out_dir, name, subject, ca_cert, ca_key, extra_ext="", base_ext=CODE_SIGNING_EXT):
    key = os.path.join(out_dir, name + ".key")
    csr = os.path.join(work, name + ".csr")
    ext = os.path.join(work, name + ".ext")
    cert = os.path.join(out_dir, name + ".pem")
    run("openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", subject)
    with open(ext, "w") as f:
        f.write(base_ext + extra_ext)
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-days", "365",
        "-set_serial", str(int.from_bytes(os.urandom(8), "big")), "-extfile", ext, "-out", cert)
    return cert, key


def issue_expired(work, out_dir, name, subject, ca_cert, ca_key):
    """A certificate whose validity ended long ago, through 'openssl ca',
    which takes explicit dates."""
    key = os.path.join(out_dir, name + ".key")
    csr = os.path.join(work, name + ".csr")
    ext = os.path.join(work, name + ".ext")
    cnf = os.path.join(work, name + ".cnf")
    cert = os.path.join(out_dir, name + ".pem")
    run("openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", subject)
    with open(ext, "w") as f:
        f.write(CODE_SIGNING_EXT)
    open(os.path.join(work, "index.txt"), "w").close()
    with open(os.path.join(work, "serial"), "w") as f:
        f.write("%016X\n" % int.from_bytes(os.urandom(7), "big"))
    with open(cnf, "w") as f:
        f.write("[ca]\ndefault_ca = fixture\n[fixture]\ndatabase = %s\nnew_certs_dir = %s\nserial = %s\n"
                "default_md = sha256\npolicy = any\nunique_subject = no\n[any]\ncommonName = supplied\n"
                % (os.path.join(work, "index.txt"), work, os.path.join(work, "serial")))
    run("openssl", "ca", "-batch", "-notext", "-config", cnf, "-cert", ca_cert, "-keyfile", ca_key,
        "-startdate", "20200101000000Z", "-enddate", "20201231000000Z", "-extfile", ext,
        "-in", csr, "-out", cert)
    return cert, key


def sign(source, cert, key, out):
    if os.path.exists(out):
        os.remove(out)
    run("osslsigncode", "sign", "-certs", cert, "-key", key, "-h", "sha256", "-n", "Varden test fixture",
        "-in", source, "-out", out)


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\\\")


def main():
    pki, unsigned_source, out = sys.argv[1:4]
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        root_pem, root_key = os.path.join(pki, "root.pem"), os.path.join(pki, "root.key")
        rogue_pem, rogue_key = os.path.join(pki, "rogue-root.pem"), os.path.join(pki, "rogue-root.key")
        other = issue(work, out, "other-signer", "/CN=Varden Other Signer", root_pem, root_key)
        rogue_accepted = issue(work, out, "rogue-accepted", "/CN=Varden Test Code Signing", rogue_pem, rogue_key)
        issue(work, out, "no-cn", "/O=Varden Bank Test/OU=No Common Name", root_pem, root_key)
        expired_accepted = issue_expired(work, out, "expired-accepted", "/CN=Varden Test Code Signing",
                                         root_pem, root_key)
        refused = [(name, issue(work, out, name, subject, root_pem, root_key, base_ext=ext))
                   for name, subject, ext in REFUSED_SIGNERS]

        # The forged certificate: the test root's name, a key of its own, no
        # key identifiers, so only the signature tells it apart.
        fake_key = os.path.join(work, "fake-root.key")
        fake_pem = os.path.join(work, "fake-root.pem")
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", fake_key, "-out", fake_pem,
            "-subj", "/CN=Varden Test Root CA", "-days", "3650")
        issue(work, out, "forged", "/CN=Varden Forged Signer", fake_pem, fake_key,
              "subjectKeyIdentifier=none\nauthorityKeyIdentifier=none\n")

    unsigned = os.path.join(out, "unsigned.exe")
    shutil.copyfile(unsigned_source, unsigned)
    signed = os.path.join(out, "signed.exe")
    sign(unsigned, os.path.join(pki, "code-signer.pem"), os.path.join(pki, "code-signer.key"), signed)
    sign(unsigned, os.path.join(pki, "expired-signer.pem"), os.path.join(pki, "expired-signer.key"),
         os.path.join(out, "expired.exe"))
    sign(unsigned, other[0], other[1], os.path.join(out, "other.exe"))
    sign(unsigned, expired_accepted[0], expired_accepted[1], os.path.join(out, "expired-accepted.exe"))
    for name, (cert, key) in refused:
        sign(unsigned, cert, key, os.path.join(out, name + ".exe"))
    # The rogue signatures carry their root, so the chain is whole and only
    # the root's trust can refuse it.
    with tempfile.TemporaryDirectory() as work:
        for signer, key, name in ((os.path.join(pki, "rogue-signer.pem"), os.path.join(pki, "rogue-signer.key"),
                                   "rogue.exe"),
                                  (rogue_accepted[0], rogue_accepted[1], "rogue-accepted.exe")):
            bundle = os.path.join(work, name + ".pem")
            with open(bundle, "w") as f:
                f.write(open(signer).read() + open(rogue_pem).read())
            sign(unsigned, bundle, key, os.path.join(out, name))

    # One byte in the middle of the program's sections: covered by the
    # signed digest, far from the signature appended at the end.
    data = bytearray(open(signed, "rb").read())
    offset = os.path.getsize(unsigned) // 2
    data[offset] ^= 0xFF
    open(os.path.join(out, "tampered.exe"), "wb").write(bytes(data))

    content = bytes(((i * 7 + (i >> 12)) & 0xFF) for i in range(2 * 262144 + 17))
    open(os.path.join(out, "hash.bin"), "wb").write(content)

    with open(os.path.join(out, "FileTrustFixtures.h"), "w") as f:
        f.write("// Where the build put the file trust fixtures (generated by make_fixtures.py).\n")
        f.write("#pragma once\n\n")
        f.write('#define FILETRUST_FIXTURE_DIR L"%s"\n' % windows_path(out))
        f.write('#define FILETRUST_PKI_DIR L"%s"\n' % windows_path(pki))
        f.write('#define FILETRUST_HASH_BIN_SHA1 L"%s"\n' % hashlib.sha1(content).hexdigest())
        f.write('#define FILETRUST_HASH_BIN_MD5 L"%s"\n' % hashlib.md5(content).hexdigest())
        f.write('#define FILETRUST_HASH_BIN_SHA256 L"%s"\n' % hashlib.sha256(content).hexdigest())


if __name__ == "__main__":
    main()
