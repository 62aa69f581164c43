"""The GUI tests' session: an X server of its own (Xvfb), a throw-away copy of
the Wine prefix with its own wineserver, a throw-away copy of the program
folder, the shipped VardenAssistant.exe started in it, and the driver
(VardenGuiDriver.exe) that finds windows, posts messages and reads texts."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))
import varden_harness  # noqa: E402
from varden_harness import windows_path  # noqa: E402,F401

WINE_RUN = os.environ.get("WINE_RUN", "")
DIST_DIR = os.environ.get("VARDEN_DIST", "")
DRIVER = os.environ.get("VARDEN_GUI_DRIVER", "")
SOURCE_PREFIX = os.environ.get("VARDEN_WINEPREFIX") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "wine", "prefix64")
# A copy of the prefix that scripts/test-windows makes before any test runs in
# it: sessions start from it, not from the prefix that other tests change
# while they run.
BASE_PREFIX = os.environ.get("VARDEN_GUI_BASE_PREFIX", "")

# The program's named events and private messages.
INSTANCE_EVENT = "{2F11EDF4-1FB8-4CAC-9238-F7EBBD61C8C1}"
TERMINATE_EVENT = "{A13E9F66-95A0-42E3-AEEF-9C864C390E7B}"
WM_CLOSE = 0x0010
WM_COMMAND = 0x0111
WM_NETWORK_STATE = 0x819
WM_SELECT_TAB = 0x81A
WM_UPDATE_STATE = 0x81B
WM_CHANGE_SKIN = 0x81F
WM_TRAY_NOTIFY = 0x824
WM_SHOW_CONTROL_PANEL = 0x825


class DriverError(Exception):
    pass


class Driver:
    """One VardenGuiDriver.exe process; each call is one command line."""

    def __init__(self, env):
        self.proc = subprocess.Popen([WINE_RUN, DRIVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env)

    def call(self, *fields):
        line = "\t".join(str(f) for f in fields) + "\n"
        self.proc.stdin.write(line.encode("utf-8"))
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().decode("utf-8", "replace").rstrip("\r\n")
        if not answer:
            raise DriverError("the driver ended (command %r)" % (fields,))
        parts = answer.split("\t")
        if parts[0] != "ok":
            raise DriverError("%s: %s" % (" ".join(str(f) for f in fields), "\t".join(parts[1:])))
        return [p.replace("\x1d", "\n") for p in parts[1:]]

    def hwnd(self, *fields):
        return int(self.call(*fields)[0], 16)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(b"quit\n")
                self.proc.stdin.flush()
                self.proc.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()


def _records(field):
    if not field:
        return []
    return [r.split("\x1f") for r in field.split("\x1e")]


class Session:
    """Everything one GUI test runs in; close() removes it all."""

    def __init__(self, keep_prefix=None):
        self.dir = tempfile.mkdtemp(prefix="varden-gui-")
        self.prefix = os.path.join(self.dir, "prefix")
        self.program_dir = os.path.join(self.dir, "program")
        self.xvfb = None
        self.driver = None
        self.programs = []
        self.mounted = False
        try:
            self._make_prefix()
            shutil.copytree(DIST_DIR, self.program_dir)
            self._start_x()
            self.env = dict(os.environ)
            self.env.update({"VARDEN_WINEPREFIX": self.prefix, "WINEPREFIX": self.prefix, "DISPLAY": self.display,
                             "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="})
            self.env.pop("XAUTHORITY", None)
            subprocess.run(["wineserver", "-p"], env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
            # The prefix's services start now, with their standard handles on
            # /dev/null: started by a later run they would inherit its output
            # pipes and keep it from ending.
            subprocess.run([WINE_RUN, "wineboot"], env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False, timeout=120)
            self.driver = Driver(self.env)
            # One answer: the driver runs and owns the desktop (see GuiDriver.cpp).
            self.driver.call("event", "varden-gui-session")
        except BaseException:
            self.close()
            raise

    def _make_prefix(self):
        """The session's own prefix: an overlay on the base copy where this
        process may mount one (root in the test run's own mount namespace),
        which costs nothing; otherwise a whole copy."""
        base = BASE_PREFIX if BASE_PREFIX and os.path.isdir(BASE_PREFIX) else SOURCE_PREFIX
        if base == BASE_PREFIX and os.geteuid() == 0:
            upper = os.path.join(self.dir, "upper")
            work = os.path.join(self.dir, "work")
            for d in (upper, work, self.prefix):
                os.makedirs(d)
            r = subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                                "lowerdir=%s,upperdir=%s,workdir=%s" % (base, upper, work), self.prefix],
                               stdin=subprocess.DEVNULL, capture_output=True)
            if r.returncode == 0:
                self.mounted = True
                return
            os.rmdir(self.prefix)
        subprocess.run(["cp", "-a", base, self.prefix], check=True)

    def _start_x(self):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x800x24",
                                      "-nolisten", "tcp", "-noreset"],
                                     pass_fds=(write_fd,), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as r:
            while not number.endswith(b"\n"):
                chunk = r.read(1)
                if not chunk:
                    raise RuntimeError("Xvfb did not start")
                number += chunk
        self.display = ":" + number.decode().strip()

    # ---- the program ----------------------------------------------------------------

    def program_path(self, name="VardenAssistant.exe"):
        return os.path.join(self.program_dir, name)

    def start(self, *args):
        """Starts the program from the throw-away folder; returns its Popen."""
        proc = subprocess.Popen([WINE_RUN, self.program_path()] + list(args), env=self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.programs.append(proc)
        return proc

    def run_tool(self, *args, timeout=120):
        """vardenctl.exe of the throw-away folder in this session's prefix."""
        return subprocess.run([WINE_RUN, self.program_path("vardenctl.exe"),
                               "--program-dir", windows_path(self.program_dir)] + list(args),
                              env=self.env, capture_output=True, timeout=timeout)

    # ---- the driver -------------------------------------------------------------------

    def call(self, *fields):
        return self.driver.call(*fields)

    def wait_window(self, cls="", title="", timeout_ms=30000):
        return self.driver.hwnd("wait", cls, title, timeout_ms)

    def item(self, hwnd, control_id):
        return self.driver.hwnd("item", "0x%x" % hwnd, control_id)

    def post(self, hwnd, msg, wparam=0, lparam=0):
        self.call("post", "0x%x" % hwnd, msg, wparam, lparam)

    def send(self, hwnd, msg, wparam=0, lparam=0):
        return int(self.call("send", "0x%x" % hwnd, msg, wparam, lparam)[0])

    def register_message(self, name):
        """The number of a registered window message ("TaskbarCreated")."""
        return int(self.call("regmsg", name)[0])

    def command(self, hwnd, control_id):
        self.call("command", "0x%x" % hwnd, control_id)

    def click(self, hwnd, x, y):
        self.call("click", "0x%x" % hwnd, x, y)

    def text(self, hwnd):
        return self.call("text", "0x%x" % hwnd)[0]

    def set_text(self, hwnd, text):
        self.call("settext", "0x%x" % hwnd, text)

    def state(self, hwnd):
        """(visible, iconic, enabled, foreground) as booleans."""
        return tuple(v == "1" for v in self.call("state", "0x%x" % hwnd))

    def visible(self, hwnd):
        return self.state(hwnd)[0]

    def wait_visible(self, hwnd, visible=True, timeout_ms=10000):
        return self.call("visiblewait", "0x%x" % hwnd, 1 if visible else 0, timeout_ms)[0] == "1"

    def wait_gone(self, hwnd, timeout_ms=10000):
        return self.call("gone", "0x%x" % hwnd, timeout_ms)[0] == "1"

    def rect(self, hwnd):
        return tuple(int(v) for v in self.call("rect", "0x%x" % hwnd))

    def windows(self, pid=0):
        """Top-level windows: (hwnd, id, class, visible, text) records."""
        return [(int(r[0], 16), int(r[1]), r[2], r[3] == "1", r[4]) for r in _records(self.call("windows", pid)[0])]

    def children(self, hwnd):
        return [(int(r[0], 16), int(r[1]), r[2], r[3] == "1", r[4])
                for r in _records(self.call("children", "0x%x" % hwnd)[0])]

    def pid(self, hwnd):
        return int(self.call("pid", "0x%x" % hwnd)[0])

    def set_event(self, name):
        self.call("setevent", name)

    def event_exists(self, name):
        return self.call("event", name)[0] == "1"

    def process(self, pid):
        """(cpu ms, peak working set, private bytes, exit code) of a Windows process."""
        v = self.call("process", pid)
        return int(v[0]), int(v[1]), int(v[2]), int(v[3])

    def screenshot(self, path, hwnd=None):
        """A PNG of the whole screen, or of one window's rectangle."""
        cmd = ["import", "-display", self.display, "-window", "root"]
        if hwnd is not None:
            left, top, right, bottom = self.rect(hwnd)[:4]
            cmd += ["-crop", "%dx%d+%d+%d" % (right - left, bottom - top, max(left, 0), max(top, 0))]
        subprocess.run(cmd + [path], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=60)

    # ---- the end ------------------------------------------------------------------------

    def close(self):
        if self.driver is not None:
            self.driver.close()
        if getattr(self, "env", None) is not None:
            subprocess.run(["wineserver", "-k"], env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
            subprocess.run(["wineserver", "-w"], env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False, timeout=60)
        for proc in self.programs:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        if self.xvfb is not None:
            self.xvfb.send_signal(signal.SIGTERM)
            try:
                self.xvfb.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.xvfb.kill()
        if self.mounted:
            subprocess.run(["umount", "-l", self.prefix], stdin=subprocess.DEVNULL, capture_output=True)
            self.mounted = False
        shutil.rmtree(self.dir, ignore_errors=True)


def wait_exit(proc, timeout):
    """The exit code, or None when the process still runs after timeout s."""
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        return None


class GuiTest(unittest.TestCase):
    """A fresh session per test."""

    def setUp(self):
        if not (WINE_RUN and DIST_DIR and DRIVER and SOURCE_PREFIX):
            self.fail("WINE_RUN, VARDEN_DIST, VARDEN_GUI_DRIVER and VARDEN_WINEPREFIX must be set")
        self.session = Session()
        self.addCleanup(self.session.close)


def poll(condition, timeout=10.0, interval=0.1):
    """Waits until condition() is true; its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)
