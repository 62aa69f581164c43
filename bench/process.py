#!/usr/bin/env python3
"""The tray program's own cost under Wine: how long a start takes until the
program is up (tray ready, main window created), the CPU that the idle
program uses, and its memory, beside Wine's notepad as the platform's floor.

usage: bench/process.py [RUNS] [IDLE_SECONDS]     (defaults 3 and 60)

Each run is a GUI session of tests/gui (its own Xvfb, a throw-away copy of
the prefix and of build/win32/dist). What is measured:
  start      from starting VardenAssistant.exe until its main window exists;
             the main window is created only after the tray window has set
             hTrayReadyEvent, so this is start-up through step 13 plus the
             window's creation
  floor      the same for Wine's notepad (start until its window exists)
  idle CPU   the program's user and kernel time (GetProcessTimes, through
             the driver) over IDLE_SECONDS with nothing to do; the
             notification thread's passes and connectivity tests are in it
             (no bank is reachable, so the test repeats every 5 s: the
             busiest idle there is)
  memory     peak working set and private bytes at the end (under an
             emulator for 32-bit code the working set counts the emulator's
             own memory too)
Needs the build (scripts/build), the prefixes (scripts/wine-prefixes create)
and Xvfb. Run it in a network namespace of its own.
"""

import os
import statistics
import subprocess
import sys
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
BUILD = os.path.join(TOP, "build", "win32")
os.environ.setdefault("WINE_RUN", os.path.join(TOP, "scripts", "wine-run"))
os.environ.setdefault("VARDEN_DIST", os.path.join(BUILD, "dist"))
os.environ.setdefault("VARDEN_GUI_DRIVER", os.path.join(BUILD, "tests", "gui", "VardenGuiDriver.exe"))
os.environ.setdefault("VARDEN_WINEPREFIX", os.path.join(TOP, "build", "wine", "prefix64"))
sys.path.insert(0, os.path.join(TOP, "tests", "gui"))
sys.path.insert(0, os.path.join(TOP, "tests", "integration"))

import varden_gui  # noqa: E402

MAIN_CLASS = "VardenAssistantMain"


def timed_start(session, args, cls):
    started = time.monotonic()
    proc = subprocess.Popen(args, env=session.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    session.programs.append(proc)
    hwnd = session.wait_window(cls, "", 120000)
    elapsed = time.monotonic() - started
    if not hwnd:
        sys.exit("process bench: no %s window" % cls)
    return elapsed, hwnd


def one_run(idle_seconds):
    session = varden_gui.Session()
    try:
        floor, _ = timed_start(session, [varden_gui.WINE_RUN, "notepad"], "Notepad")
        start, main = timed_start(session, [varden_gui.WINE_RUN, session.program_path()], MAIN_CLASS)
        pid = session.pid(main)
        time.sleep(5)   # let the first passes of the threads settle
        cpu0, _, _, _ = session.process(pid)
        time.sleep(idle_seconds)
        cpu1, peak, private, code = session.process(pid)
        if code != 259:
            sys.exit("process bench: the program ended (exit code %d)" % code)
        return {"start": start, "floor": floor, "cpu_ms": cpu1 - cpu0, "peak": peak, "private": private}
    finally:
        session.close()


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    idle = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    results = []
    for i in range(runs):
        r = one_run(idle)
        results.append(r)
        print("run %d: start %.2f s (notepad %.2f s), idle CPU %d ms in %d s (%.2f%%), peak working set %.1f MB, "
              "private %.1f MB" % (i + 1, r["start"], r["floor"], r["cpu_ms"], idle, 100.0 * r["cpu_ms"] / (idle * 1000),
                                   r["peak"] / 1048576.0, r["private"] / 1048576.0), flush=True)
    print("median: start %.2f s, notepad %.2f s, ratio %.2f; idle CPU %d ms per %d s; peak working set %.1f MB" % (
        statistics.median(r["start"] for r in results), statistics.median(r["floor"] for r in results),
        statistics.median(r["start"] / r["floor"] for r in results), statistics.median(r["cpu_ms"] for r in results),
        idle, statistics.median(r["peak"] for r in results) / 1048576.0))
    print("load average: %s" % open("/proc/loadavg").read().split()[0])


if __name__ == "__main__":
    main()
