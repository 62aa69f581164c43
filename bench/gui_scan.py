#!/usr/bin/env python3
"""The tray program through one scan under Wine: time until its main window
exists, the scan from the page's button to its summary against the demo
bank's scan tree, and the process's memory before and after (Windows' peak
working set through the GUI driver, and the Linux process's peak resident
set, which under an emulator for 32-bit code includes the emulator).

usage: bench/gui_scan.py    (the demo bank must serve build/win32/demo-tree
                             on its fixed ports; run in a network namespace)
"""

import os
import subprocess
import sys
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
BUILD = os.path.join(TOP, "build", "win32")
os.environ.setdefault("WINE_RUN", os.path.join(TOP, "scripts", "wine-run"))
os.environ.setdefault("VARDEN_DIST", os.path.join(BUILD, "dist"))
os.environ.setdefault("VARDEN_GUI_DRIVER", os.path.join(BUILD, "tests", "gui", "VardenGuiDriver.exe"))
os.environ.setdefault("VARDEN_WINEPREFIX", os.path.join(TOP, "build", "wine", "prefix64"))
os.environ.setdefault("VARDEN_PUBLISH", os.path.join(TOP, "build", "host", "bin", "varden-publish"))
sys.path.insert(0, os.path.join(TOP, "tests", "gui"))
sys.path.insert(0, os.path.join(TOP, "tests", "integration"))

import varden_gui  # noqa: E402
from varden_harness import publish  # noqa: E402

s = varden_gui.Session()
try:
    publish("cipher", "encrypt", os.path.join(TOP, "docs", "examples", "CustomEncrypt.ini"), os.path.join(s.program_dir, "CustomEncrypt.dat"))
    s.env["VARDEN_ASSISTANT_SERVER"] = "https://ebank.varden.test:9444/perdemo/qmtx/scan"
    t0 = time.monotonic()
    p = s.start()
    main = s.wait_window("VardenAssistantMain", "", 90000)
    print("main window after %.1f s" % (time.monotonic() - t0))
    s.wait_visible(main, True, 30000)
    time.sleep(3)
    pid = s.pid(main)
    print("before scan (cpu ms, peak WS, private, code):", s.process(pid))
    page = s.item(main, 401)
    s.command(page, 1020)
    rescan = s.item(page, 1023)
    t1 = time.monotonic()
    varden_gui.poll(lambda: s.visible(rescan), 240, 0.2)
    print("scan took %.1f s" % (time.monotonic() - t1))
    print("after scan:", s.process(pid))
    # The Linux side: the process's peak resident set.
    out = subprocess.run("grep -l VardenAssistant /proc/[0-9]*/cmdline 2>/dev/null", shell=True, capture_output=True, text=True).stdout.split()
    for path in out:
        d = os.path.dirname(path)
        try:
            st = open(os.path.join(d, "status")).read()
            hwm = [l for l in st.splitlines() if l.startswith(("VmHWM", "VmRSS"))]
            print(d, hwm)
        except OSError:
            pass
finally:
    s.close()
