#!/usr/bin/env python3
"""The scan pass of `vardenctl scan` against the demo bank under Wine, beside
a native peer that does the same network and file work, in one run.

usage: bench/scan.py [RUNS]        (default 5)

The demo bank serves the scan's download tree (build/.../demo-tree/scan) on
its fixed ports, which the scan's network check uses: run it where those
ports are free (stop a running demo bank first, or run it in a network
namespace of its own). A soft USB key of type 1 is inserted, so the driver
item hashes its files and reads its registry values; the browser controls
are installed by a repair before the runs, so that item hashes them too.

What is measured, for each of RUNS runs after an untimed warm-up:
  total      the scan pass inside vardenctl (measurements.scanPass of --json),
             from the offline configuration to the last item, so Wine's
             start-up is not counted
  own work   the same without the pass's fixed pauses (8 x 200 ms + 200 ms,
             measured as they really took)
  memory     the process's peak working set as Windows reports it
             (GetProcessMemoryInfo; under an emulator for 32-bit code it
             counts the emulator's own memory too), and the memory
             committed in the process at the end, private and mapped from
             images (VirtualQuery), which the emulator does not inflate
  wall       the whole vardenctl process, start-up included
  floor      wininet_read_bench.exe: WinINet alone fetching the template in a
             fresh process, which is what the scan's first HTTPS request
             costs the platform (the TLS stack starts there; under an
             emulator for 32-bit code that is most of the own work)
  native     the peer: curl fetching the template and the two pages the
             network check opens, the kit unscrambling the template,
             openssl verifying its signature, xmllint parsing it, sha1sum
             of every file the template names; one process per command
Goals: own work under 1 s, peak working set under 40 MB.
Needs the build (scripts/build) and the prefixes (scripts/wine-prefixes create).
"""

import base64
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
SERIAL = "BENCH01"


def run(args, env=None, check=True, timeout=600):
    proc = subprocess.run(args, capture_output=True, env=env, timeout=timeout)
    if check and proc.returncode != 0:
        sys.exit("scan bench: %s failed (%d): %s" % (" ".join(args), proc.returncode,
                                                     proc.stderr.decode("utf-8", "replace")[-2000:]))
    return proc


def port_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def main(argv):
    runs = int(argv[1]) if len(argv) > 1 else 5
    build = os.path.join(TOP, "build", "win32")
    if run([os.path.join(TOP, "scripts", "can-run-32bit")], check=False).returncode != 0:
        build = os.path.join(TOP, "build", "win64")
    dist = os.path.join(build, "dist")
    tree_src = os.path.join(build, "demo-tree", "scan")
    publish = os.path.join(TOP, "build", "host", "bin", "varden-publish")
    pki = os.path.join(TOP, "build", "pki")
    source_prefix = os.environ.get("VARDEN_WINEPREFIX", os.path.join(TOP, "build", "wine", "prefix64"))
    for path in (os.path.join(build, "bench", "wininet_read_bench.exe"), os.path.join(dist, "vardenctl.exe"), os.path.join(dist, "softkey.exe"), tree_src, publish,
                 source_prefix):
        if not os.path.exists(path):
            sys.exit("scan bench: missing %s (build first: scripts/build, scripts/wine-prefixes create)" % path)
    busy = [p for p in (80, 443, 9444) if not port_free(p)]
    if busy:
        sys.exit("scan bench: port(s) %s in use; stop the demo bank (scripts/demo-bank stop) or run in a "
                 "network namespace of its own" % ", ".join(map(str, busy)))

    work = tempfile.mkdtemp(prefix="varden-bench-scan.")
    prefix = os.path.join(work, "prefix")
    state = os.path.join(work, "bank")
    env = dict(os.environ, VARDEN_WINEPREFIX=prefix, VARDEN_SOFTKEY_STORE=windows_path(os.path.join(work, "store")))
    wine_run = os.path.join(TOP, "scripts", "wine-run")
    try:
        tree = os.path.join(work, "tree")
        program = os.path.join(work, "program")
        shutil.copytree(tree_src, tree)
        shutil.copytree(dist, program)
        os.makedirs(os.path.join(work, "store"))
        run([publish, "cipher", "encrypt", os.path.join(TOP, "docs", "examples", "CustomEncrypt.ini"),
             os.path.join(program, "CustomEncrypt.dat")])
        run([os.path.join(TOP, "scripts", "demo-bank"), "start", "--root", tree, "--state-dir", state])
        # A copy of the test prefix whose server stays up through the runs.
        run(["cp", "-a", source_prefix, prefix])
        # The server and the prefix's services live on: their output must not
        # be a pipe that this script waits on.
        subprocess.run(["wineserver", "-p"], env=dict(env, WINEPREFIX=prefix), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        subprocess.run([wine_run, "wineboot"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        vardenctl = os.path.join(program, "vardenctl.exe")
        softkey = os.path.join(program, "softkey.exe")
        run([wine_run, softkey, "register"], env=env)
        run([wine_run, softkey, "insert", "1", SERIAL], env=env)
        # Installs the controls and the driver, so that the runs find them.
        run([wine_run, vardenctl, "repair", "all", "--json"], env=env, check=False)

        samples = []
        for i in range(runs + 1):
            start = time.monotonic()
            proc = run([wine_run, vardenctl, "scan", "--json"], env=env, check=False)
            wall = (time.monotonic() - start) * 1000
            doc = json.loads(proc.stdout.decode("utf-8"))
            if doc.get("result") != 0:
                sys.exit("scan bench: the scan did not complete: %s" % doc.get("summary"))
            m = doc["measurements"]
            if i > 0:
                samples.append((m["scanPass"]["totalMs"], m["scanPass"]["ownWorkMs"], m["scanPass"]["pausesMs"],
                                m.get("peakWorkingSetBytes", 0), m.get("committedPrivateBytes", 0), wall,
                                m.get("committedImageBytes", 0)))
            states = {item["id"]: item.get("stateName") for item in doc["items"]}

        # The platform's share: WinINet alone making the template's request
        # in a fresh process, as the scan's first HTTPS request does (the TLS
        # stack starts in that request).
        floor_exe = os.path.join(build, "bench", "wininet_read_bench.exe")
        floors = []
        for _ in range(runs):
            proc = run([wine_run, floor_exe, "https://ebank.varden.test:9444/perdemo/qmtx/xml/XMLTemplate.xml"],
                       env=env)
            floors.append(float(proc.stdout.decode().split()[1]) * 1000)

        native = []
        files = [os.path.join(dp, f) for dp, _, fs in os.walk(tree) for f in fs if not f.endswith(".xml")]
        template_url = "https://ebank.varden.test:9444/perdemo/qmtx/xml/XMLTemplate.xml"
        out = os.path.join(work, "native.xml")
        signed, span, signature = (os.path.join(work, n) for n in ("signed.xml", "span.bin", "signature.der"))
        for _ in range(runs):
            start = time.monotonic()
            run(["curl", "-sf", "--cacert", os.path.join(pki, "root.pem"), "-o", out, template_url])
            run(["curl", "-s", "-o", "/dev/null", "http://www.varden.test/"], check=False)
            run(["curl", "-s", "-o", "/dev/null", "--cacert", os.path.join(pki, "root.pem"),
                 "https://ebank.varden.test/"], check=False)
            run([publish, "template", "unscramble", out, signed])
            with open(signed, "rb") as f:
                text = f.read()
            low = text.lower()
            with open(span, "wb") as f:
                f.write(text[low.rfind(b"<components>"):low.rfind(b"</components>") + len(b"</components>")])
            with open(signature, "wb") as f:
                f.write(base64.b64decode(text[low.rfind(b"<signature>") + len(b"<signature>"):
                                              low.rfind(b"</signature>")]))
            run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", signature, "-content", span,
                 "-CAfile", os.path.join(pki, "template-ca.pem"), "-purpose", "any", "-out", "/dev/null"])
            run(["xmllint", "--noout", signed])
            run(["sha1sum"] + files)
            native.append((time.monotonic() - start) * 1000)
    finally:
        subprocess.run([os.path.join(TOP, "scripts", "demo-bank"), "stop", "--state-dir", state],
                       capture_output=True)
        if os.path.isdir(prefix):
            subprocess.run(["wineserver", "-k"], env=dict(env, WINEPREFIX=prefix), capture_output=True)
        shutil.rmtree(work, ignore_errors=True)

    def median(index):
        return statistics.median(s[index] for s in samples)

    print("scan pass of vardenctl scan, %d runs (median), load average %.1f" % (runs, os.getloadavg()[0]))
    print("items: " + ", ".join("%d %s" % (k, v) for k, v in sorted(states.items()) if v))
    print("%-36s %10.0f ms" % ("total", median(0)))
    print("%-36s %10.0f ms" % ("fixed pauses", median(2)))
    print("%-36s %10.0f ms" % ("own work", median(1)))
    print("%-36s %10.1f MB   (goal: under 40)" % ("peak working set", median(3) / 1048576))
    print("%-36s %10.1f MB" % ("committed private memory", median(4) / 1048576))
    print("%-36s %10.1f MB" % ("committed image memory", median(6) / 1048576))
    print("%-36s %10.0f ms" % ("whole process (wall)", median(5)))
    floor = statistics.median(floors)
    print("%-36s %10.0f ms" % ("first HTTPS request, WinINet alone", floor))
    print("%-36s %10.0f ms   (goal: under 1000)" % ("own work without it", median(1) - floor))
    peer = statistics.median(native)
    print("%-36s %10.0f ms" % ("native peer", peer))
    print("%-36s %10.2f" % ("ratio own work / native", median(1) / peer))


if __name__ == "__main__":
    main(sys.argv)
