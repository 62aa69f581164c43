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
             and, beside it, the user and system time of the Linux process
             that runs it (/proc/PID/stat), which also counts Wine's and the
             emulator's own work for it
  memory     peak working set at the end (under an emulator for 32-bit code
             it counts the emulator's own memory too) and the Linux
             process's peak resident set (VmHWM)
  phases     from the program's trace (VARDEN_ASSISTANT_TRACE): the time
             from its first trace record to the end of each start-up step
Needs the build (scripts/build), the prefixes (scripts/wine-prefixes create)
and Xvfb. Run it in a network namespace of its own.
"""

import os
import statistics
import struct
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
# Where each start-up step ends: a function's exit or the step line of
# LoadCoreServices, the first of each.
PHASES = ["LoadCoreServices - VerifyExecutableFileSignedCertValidation", "LoadTheme",
          "CheckExistedInstance", "CTrayDlg::OnInitDialog", "CMainDlg::OnInitDialog"]


def linux_process(program_path):
    """The pid of the Linux process whose command line names the program."""
    needle = program_path.encode()
    best, best_cpu = 0, -1
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        if needle in cmdline and b"wine-run" not in cmdline:
            try:
                cpu = linux_cpu_ms(int(entry))
            except OSError:
                continue
            if cpu > best_cpu:
                best, best_cpu = int(entry), cpu
    return best


def linux_cpu_ms(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) * 1000 // ticks


def linux_peak_rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def trace_phases(path):
    """{phase: ms after the first record} from the program's trace file."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return {}
    first = None
    found = {}
    offset = 0
    while offset + 36 <= len(data):
        (magic, size, message, _flag, _pid, _tid, time_low, time_high, _code, cb_function,
         cch_text) = struct.unpack_from("<IIHHIIIIiHH", data, offset)
        if magic != 0x31525456 or size < 36 or offset + size > len(data):
            break
        stamp = (time_high << 32) | time_low
        first = stamp if first is None else first
        function = data[offset + 36:offset + 36 + cb_function].decode("ascii", "replace")
        text = data[offset + 36 + cb_function:offset + 36 + cb_function + 2 * cch_text].decode("utf-16-le",
                                                                                            "replace")
        for phase in PHASES:
            # Leaving the function (message 11), or a step line that names it.
            if (message == 11 and function == phase) or (message in (13, 14) and text.startswith(phase)):
                found.setdefault(phase, (stamp - first) / 10000.0)
        offset += size
    return found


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
    trace = os.path.join(session.dir, "program.trc")
    session.env["VARDEN_ASSISTANT_TRACE"] = "Z:" + trace.replace("/", "\\")
    try:
        floor, _ = timed_start(session, [varden_gui.WINE_RUN, "notepad"], "Notepad")
        start, main = timed_start(session, [varden_gui.WINE_RUN, session.program_path()], MAIN_CLASS)
        pid = session.pid(main)
        time.sleep(5)   # let the first passes of the threads settle
        lpid = linux_process(session.program_path())
        cpu0, _, _, _ = session.process(pid)
        lcpu0 = linux_cpu_ms(lpid) if lpid else 0
        time.sleep(idle_seconds)
        cpu1, peak, _, code = session.process(pid)
        lcpu1 = linux_cpu_ms(lpid) if lpid else 0
        if code != 259:
            sys.exit("process bench: the program ended (exit code %d)" % code)
        return {"start": start, "floor": floor, "cpu_ms": cpu1 - cpu0, "linux_cpu_ms": lcpu1 - lcpu0, "peak": peak,
                "rss": linux_peak_rss(lpid) if lpid else 0, "phases": trace_phases(trace)}
    finally:
        session.close()


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    idle = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    results = []
    for i in range(runs):
        r = one_run(idle)
        results.append(r)
        print("run %d: start %.2f s (notepad %.2f s), idle CPU %d ms in %d s (Linux process %d ms), "
              "peak working set %.1f MB (Linux peak RSS %.1f MB)" % (
                  i + 1, r["start"], r["floor"], r["cpu_ms"], idle, r["linux_cpu_ms"], r["peak"] / 1048576.0,
                  r["rss"] / 1048576.0), flush=True)
        print("       trace: " + ", ".join("%s %.0f ms" % (p, r["phases"][p]) for p in PHASES if p in r["phases"]),
              flush=True)
    print("median: start %.2f s, notepad %.2f s, ratio %.2f; idle CPU %d ms (Linux process %d ms) per %d s; "
          "peak working set %.1f MB" % (
              statistics.median(r["start"] for r in results), statistics.median(r["floor"] for r in results),
              statistics.median(r["start"] / r["floor"] for r in results),
              statistics.median(r["cpu_ms"] for r in results), statistics.median(r["linux_cpu_ms"] for r in results),
              idle, statistics.median(r["peak"] for r in results) / 1048576.0))
    print("load average: %s" % open("/proc/loadavg").read().split()[0])


if __name__ == "__main__":
    main()
