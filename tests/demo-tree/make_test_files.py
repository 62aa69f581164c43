#!/usr/bin/env python3
"""Test files of the download tree that the demo bank serves.

usage: make_test_files.py OUT_DIR

Writes into OUT_DIR:
  empty.bin      0 bytes
  abc.txt        "abc"
  one-mib.bin    1048576 bytes of the pattern below

Pattern byte i: (i * 131 + (i >> 9)) & 0xFF, so a shifted, repeated or
truncated copy does not compare equal; the download tests compute the same
bytes to compare.
"""

import os
import sys


def pattern(size):
    return bytes(((i * 131 + (i >> 9)) & 0xFF) for i in range(size))


def write_if_changed(path, data):
    if os.path.exists(path):
        with open(path, "rb") as f:
            if f.read() == data:
                return
    with open(path, "wb") as f:
        f.write(data)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    write_if_changed(os.path.join(out, "empty.bin"), b"")
    write_if_changed(os.path.join(out, "abc.txt"), b"abc")
    write_if_changed(os.path.join(out, "one-mib.bin"), pattern(1048576))


if __name__ == "__main__":
    main()
