"""The setup program under Wine: silent install, upgrade over a running
assistant and uninstall, each judged by a snapshot of the prefix's files and
registry before and after. One throw-away prefix (tests/gui's session: its
own copy of the prefix, wineserver and X server) serves the whole class."""

import filecmp
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gui"))
import varden_gui  # noqa: E402
from varden_gui import INSTANCE_EVENT, TERMINATE_EVENT, WINE_RUN, DIST_DIR, Session, poll, wait_exit  # noqa: E402
from varden_gui import windows_path  # noqa: E402

SETUP = os.environ.get("VARDEN_INSTALLER", "")
VERSION = os.environ.get("VARDEN_VERSION", "")
VARDEN_PUBLISH = os.environ.get("VARDEN_PUBLISH", "")
PKI_DIR = os.environ.get("VARDEN_PKI_DIR", "")

# Where the package belongs, as seen from a 32-bit process on either prefix.
UNINSTALL_KEY = r"Software\Microsoft\Windows\CurrentVersion\Uninstall\VardenAssistant"
RUN_KEY = r"Software\Microsoft\Windows\CurrentVersion\Run"
RUN_VALUE = "VardenAssistantTool"
PASSWORD_CONTROL_CLSID = "{0771326D-2FE1-435B-A95D-72996B578FBB}"
PASSWORD_CONTROL_PROGID = "POWERENTERVRDB.PowerPasswordXVRDBCtrl.1"

# Snapshots leave out what Wine itself changes on every start of a program,
# whatever the program does:
# - the registry files' own header and the per-key modification times
#   ("[key] 1234" and "#time=" lines), rewritten whenever a key is saved;
# - the volatile and per-boot keys that wineboot and the services refresh
#   (HKLM\System\CurrentControlSet\Control\Session Manager\Environment's
#   per-session values, the dynamic-data and performance keys, the
#   hardware description rebuilt from the host at each start, the display
#   adapter's driver date that the X11 driver writes whenever it loads);
# - the uninstaller's own copy in the temporary folder: it runs from there
#   and marks that copy for deletion at the next start (the session
#   manager's "PendingFileRenameOperations", which wineboot carries out);
# - the user's temporary folder and the prefix's ".update-timestamp" and
#   "drive_c/windows/Installer" caches of Wine's own;
# - what Wine writes the first time any program of the prefix uses WinINet
#   or WinVerifyTrust (the cookie index, the proxy switch's default "off",
#   the software-publishing policy's state): the sessions start from a copy
#   of the prefix made before any test, where the setup program or the
#   assistant is the first to use them.
# Everything else, file or registry value, counts.
IGNORED_FILES = [
    re.compile(r"^\.update-timestamp$"),
    re.compile(r"^drive_c/users/[^/]+/(AppData/Local/)?Temp(/|$)", re.I),
    re.compile(r"^drive_c/users/[^/]+/Temp(/|$)", re.I),
    re.compile(r"^drive_c/windows/temp(/|$)", re.I),
    re.compile(r"^(system|user|userdef)\.reg$"),
    re.compile(r"^drive_c/users/[^/]+/AppData/Local/Microsoft/Windows/INetCookies/index\.dat$", re.I),
]
IGNORED_KEYS = [
    re.compile(r"^HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment$", re.I),
    re.compile(r"^HKLM\\Hardware(\\|$)", re.I),
    re.compile(r"^HKLM\\Software\\(Wow6432Node\\)?Microsoft\\Windows NT\\CurrentVersion\\Perflib", re.I),
    re.compile(r"^HKCU\\Volatile Environment", re.I),
    re.compile(r"^HKLM\\System\\CurrentControlSet\\Control\\Class\\\{4d36e968-e325-11ce-bfc1-08002be10318\}", re.I),
    re.compile(r"^HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Wintrust\\Trust Providers\\Software Publishing$",
               re.I),
]
_UNINSTALLER_COPY = re.compile(r'C:\\\\users\\\\[^\\"]+\\\\Temp\\\\~nsu[^\\"]*\.tmp(\\\\[^\\"]+\.exe)?', re.I)


def _ignored_value(line):
    if line == '"ProxyEnable"=dword:00000000':
        return True
    if not line.startswith('"PendingFileRenameOperations"='):
        return False
    return "C:" not in _UNINSTALLER_COPY.sub("", line)

_KEY_LINE = re.compile(r"^\[(.*)\](?: \d+)?$")


def _joined_lines(text):
    """The lines of a registry text, each value continued with a trailing
    backslash joined into one."""
    lines = text.replace("\r\n", "\n").split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        i += 1
        while line.endswith("\\") and i < len(lines):  # continued value
            line = line[:-1] + lines[i].lstrip()
            i += 1
        yield line


def _reg_file(path, root):
    """{key: {value line}} of one of Wine's registry files."""
    keys = {}
    current = None
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    for line in _joined_lines(text):
        m = _KEY_LINE.match(line)
        if m:
            current = root + "\\" + m.group(1).replace("\\\\", "\\")
            keys.setdefault(current, set())
        elif current and line and not line.startswith("#") and not line.startswith(";") and not _ignored_value(line):
            keys[current].add(line)
    return {k: v for k, v in keys.items() if not any(p.search(k) for p in IGNORED_KEYS)}


# Digests by (path, inode, size, modification time): a prefix holds more
# than a gigabyte, of which a snapshot reads again only what changed.
_digests = {}


def _digest(path):
    st = os.stat(path)
    key = (path, st.st_ino, st.st_size, st.st_mtime_ns)
    if key not in _digests:
        h = hashlib.sha1()
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                h.update(block)
        _digests[key] = h.hexdigest()
    return _digests[key]


def snapshot(session):
    """(files, registry) of the session's prefix: files as {relative path:
    sha1}, registry as {key: {value lines}}. Wine's server is stopped first
    so that it writes the registry out, and started again afterwards."""
    session_stop_server(session)
    files = {}
    for folder, dirs, names in os.walk(session.prefix):
        for name in names + [d for d in dirs if os.path.islink(os.path.join(folder, d))]:
            full = os.path.join(folder, name)
            rel = os.path.relpath(full, session.prefix)
            if any(p.search(rel) for p in IGNORED_FILES):
                continue
            if os.path.islink(full):
                files[rel] = "link:" + os.readlink(full)
            else:
                files[rel] = _digest(full)
        for d in dirs:
            full = os.path.join(folder, d)
            rel = os.path.relpath(full, session.prefix)
            if not os.path.islink(full) and not any(p.search(rel) for p in IGNORED_FILES):
                files[rel + "/"] = "dir"
        dirs[:] = [d for d in dirs if not os.path.islink(os.path.join(folder, d))]
    registry = {}
    registry.update(_reg_file(os.path.join(session.prefix, "system.reg"), "HKLM"))
    registry.update(_reg_file(os.path.join(session.prefix, "user.reg"), "HKCU"))
    session_start_server(session)
    return files, registry


def session_stop_server(session):
    if session.driver is not None:
        session.driver.close()
    subprocess.run(["wineserver", "-k"], env=session.env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    subprocess.run(["wineserver", "-w"], env=session.env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False, timeout=60)
    session.driver = None


def session_start_server(session):
    subprocess.run(["wineserver", "-p"], env=session.env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    subprocess.run([WINE_RUN, "wineboot"], env=session.env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False, timeout=120)
    session.driver = varden_gui.Driver(session.env)
    session.driver.call("event", "varden-installer-session")


def diff(before, after):
    """(files added or changed, files removed, registry keys with their
    added and removed value lines)."""
    files_before, reg_before = before
    files_after, reg_after = after
    changed = sorted(p for p, h in files_after.items() if files_before.get(p) != h)
    removed = sorted(p for p in files_before if p not in files_after)
    registry = {}
    for key in set(reg_before) | set(reg_after):
        old, new = reg_before.get(key), reg_after.get(key)
        if old != new:
            registry[key] = (sorted((new or set()) - (old or set())), sorted((old or set()) - (new or set())),
                             old is None, new is None)
    return changed, removed, registry


def dist_files():
    out = []
    for folder, _, names in os.walk(DIST_DIR):
        for name in names:
            out.append(os.path.relpath(os.path.join(folder, name), DIST_DIR))
    return sorted(out)


class InstallerTest(unittest.TestCase):
    """Install, upgrade and uninstall in one throw-away prefix; each test
    leaves the prefix without the program."""

    maxDiff = None

    @classmethod
    def setUpClass(cls):
        # ctest gives all four and the build makes the setup program: a
        # missing one is a broken run, not a reason to test nothing.
        missing = [name for name, value in (("VARDEN_INSTALLER", SETUP), ("VARDEN_VERSION", VERSION),
                                            ("WINE_RUN", WINE_RUN), ("VARDEN_DIST", DIST_DIR)) if not value]
        if missing:
            raise AssertionError("not set: %s (run the installer test through ctest)" % ", ".join(missing))
        if not os.path.isfile(SETUP):
            raise AssertionError("no setup program at %s: build the target varden_installer first" % SETUP)
        cls.session = Session()
        s = cls.session
        # Wine would mirror the Start-menu shortcut into the host's own menus
        # (files below $HOME and HKCU\Software\Wine\MenuFiles): not here.
        s.env["WINEDLLOVERRIDES"] = "mscoree,mshtml,winemenubuilder.exe="
        with open(os.path.join(s.prefix, "system.reg"), encoding="utf-8", errors="replace") as f:
            cls.wow64 = not re.search(r"^#arch=win32", f.read(), re.M)
        cls.program_files = os.path.join(s.prefix, "drive_c", "Program Files (x86)" if cls.wow64 else "Program Files")
        cls.install_dir = os.path.join(cls.program_files, "Varden Assistant")
        cls.install_dir_rel = os.path.relpath(cls.install_dir, s.prefix)
        cls.hklm_software = "HKLM\\Software\\Wow6432Node" if cls.wow64 else "HKLM\\Software"
        cls.clean = snapshot(s)

    @classmethod
    def tearDownClass(cls):
        cls.session.close()

    def tearDown(self):
        # A test that failed half-way leaves no program behind for the next.
        for proc in self.session.programs:
            if proc.poll() is None:
                os.kill(proc.pid, signal.SIGCONT)
                proc.kill()
                proc.wait()
        self.session.programs.clear()
        # What those programs started lives on in the prefix: an assistant
        # that found a damaged file hands over to its updater, which starts
        # it again after it ended. A restart of the prefix's server ends all.
        session_stop_server(self.session)
        session_start_server(self.session)
        if os.path.exists(self.installed("uninstall.exe")):
            subprocess.run([WINE_RUN, self.installed("uninstall.exe"), "/S"], env=self.session.env,
                           capture_output=True, timeout=180)
            poll(lambda: not os.path.exists(self.install_dir), timeout=60)
        shutil.rmtree(self.install_dir, ignore_errors=True)

    # ---- helpers --------------------------------------------------------------------

    def setup(self, *args, timeout=180):
        t = time.monotonic()
        r = subprocess.run([WINE_RUN, SETUP, "/S"] + list(args), env=self.session.env, capture_output=True,
                           timeout=timeout)
        return r.returncode, time.monotonic() - t

    def uninstall(self, timeout=180):
        """The installed uninstaller, silently. It runs from a copy of itself in
        the temporary folder and returns at once, so wait until the folder and
        the uninstall key are gone."""
        r = subprocess.run([WINE_RUN, os.path.join(self.install_dir, "uninstall.exe"), "/S"],
                           env=self.session.env, capture_output=True, timeout=timeout)
        self.assertEqual(0, r.returncode)
        self.assertTrue(poll(lambda: not os.path.exists(self.install_dir), timeout=60),
                        "the program folder is removed")
        # The uninstall key goes last.
        self.assertTrue(poll(lambda: self.reg_query(UNINSTALL_KEY, "DisplayName") is None, timeout=60, interval=0.5),
                        "the uninstall key is removed")

    def installed(self, *parts):
        return os.path.join(self.install_dir, *parts)

    def reg_query(self, key, value):
        """The value's data as reg.exe of a 32-bit process prints it, or None."""
        r = subprocess.run([WINE_RUN, "reg", "query", "HKLM\\" + key, "/v", value, "/reg:32"],
                           env=self.session.env, capture_output=True, timeout=60)
        for line in r.stdout.decode("utf-8", "replace").splitlines():
            fields = line.strip().split(None, 2)
            if len(fields) >= 2 and fields[0].lower() == value.lower() and fields[1].startswith("REG_"):
                return fields[2] if len(fields) == 3 else ""
        return None

    def windows_install_path(self, *parts):
        return "C:\\" + "\\".join(self.install_dir_rel.split(os.sep)[1:] + list(parts))

    def folder_digests(self):
        out = {}
        for folder, _, names in os.walk(self.install_dir):
            for name in names:
                with open(os.path.join(folder, name), "rb") as f:
                    out[os.path.relpath(os.path.join(folder, name), self.install_dir)] = hashlib.sha1(f.read()).hexdigest()
        return out

    def exported_registry(self):
        """{key: {value line}} of HKLM\\Software (both views where there are
        two) and HKCU\\Software as reg.exe exports them from the running
        prefix: a snapshot that needs no stop of the wineserver, so that it
        can be taken while the assistant runs."""
        keys = {}
        out = os.path.join(self.session.dir, "export.reg")
        for root in ("HKLM\\Software", "HKCU\\Software"):
            for view in (("/reg:32", "/reg:64") if self.wow64 else ("/reg:32",)):
                r = subprocess.run([WINE_RUN, "reg", "export", root, windows_path(out), "/y", view],
                                   env=self.session.env, capture_output=True, timeout=300)
                self.assertEqual(0, r.returncode, "reg export %s %s: %s" % (root, view, r.stderr))
                with open(out, "rb") as f:
                    text = f.read().decode("utf-16")
                current = None
                for line in _joined_lines(text):
                    if line.startswith("[") and line.endswith("]"):
                        current = view + " " + line[1:-1]
                        keys.setdefault(current, set())
                    elif current and line:
                        keys[current].add(line)
        return keys

    def live_state(self):
        """The program folder's files with their digests, the Start-menu
        entries for all users and the exported registry."""
        start_menu = os.path.join(self.session.prefix, "drive_c", "ProgramData", "Microsoft", "Windows",
                                  "Start Menu", "Programs")
        return (self.folder_digests(), sorted(os.listdir(start_menu)) if os.path.isdir(start_menu) else [],
                sorted(os.listdir(self.program_files)), self.exported_registry())

    def assert_clean(self, what, assistant_ran=False):
        after = snapshot(self.session)
        changed, removed, registry = diff(self.clean, after)
        if assistant_ran:
            # The running assistant checks and repairs the bank's certificate
            # chain in the system stores when it starts: the customer's
            # certificates, which the uninstaller keeps.
            registry = {k: v for k, v in registry.items() if "\\SystemCertificates\\" not in k}
        self.assertEqual(([], [], {}), (changed, removed, registry), what)
        # The next test starts from here.
        type(self).clean = after

    def assert_package_in_place(self):
        for rel in dist_files():
            self.assertTrue(filecmp.cmp(os.path.join(DIST_DIR, rel), self.installed(rel), shallow=False),
                            rel + " is the built file")

    def write_settings(self):
        """A real enciphered settings file in the program folder."""
        plain = os.path.join(self.session.dir, "CustomConfig.ini")
        with open(plain, "w", encoding="utf-8") as f:
            f.write("[Basic]\r\nTheme=2\r\nUpdateInterval=1\r\nCloseToHide=1\r\n"
                    "[Time]\r\nLastUpdateTime=20991231000000\r\n")
        target = self.installed("CustomConfig.dat")
        r = subprocess.run([VARDEN_PUBLISH, "cipher", "encrypt", plain, target], capture_output=True, timeout=60)
        self.assertEqual(0, r.returncode, r.stderr)
        with open(target, "rb") as f:
            return f.read()

    def start_assistant(self):
        proc = subprocess.Popen([WINE_RUN, self.installed("VardenAssistant.exe"), "-min"], env=self.session.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.session.programs.append(proc)
        self.assertTrue(poll(lambda: self.session.event_exists(INSTANCE_EVENT)
                             and self.session.event_exists(TERMINATE_EVENT), timeout=60), "the assistant runs")
        return proc

    # ---- tests ----------------------------------------------------------------------

    def test_install_touches_only_its_own_places_and_uninstall_leaves_nothing(self):
        code, seconds = self.setup()
        self.assertEqual(0, code)
        print("silent install: %.1f s" % seconds)
        after = snapshot(self.session)
        changed, removed, registry = diff(self.clean, after)

        self.assertEqual([], removed)
        shortcut = re.compile(r"^drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Varden Assistant\.lnk$")
        own = self.install_dir_rel + "/"
        outside = [p for p in changed if not (p + "/").startswith(own) and not shortcut.match(p)
                   and not own.startswith(p + "/") and not own.startswith(p)]
        self.assertEqual([], outside, "nothing outside the program's own places changes")
        self.assertTrue(any(shortcut.match(p) for p in changed), "the Start-menu shortcut for all users")
        self.assertEqual(sorted(dist_files() + ["uninstall.exe"]),
                         sorted(os.path.relpath(os.path.join(self.session.prefix, p), self.install_dir)
                                for p in changed if (p + "/").startswith(own) and not p.endswith("/")))
        self.assert_package_in_place()

        run_key = self.hklm_software + RUN_KEY[len("Software"):]
        uninstall_key = self.hklm_software + UNINSTALL_KEY[len("Software"):]
        touched = sorted(k.lower() for k, (added, gone, _, _) in registry.items()
                         if (added or gone) and PASSWORD_CONTROL_CLSID.lower() not in k.lower()
                         and PASSWORD_CONTROL_PROGID.lower() not in k.lower())
        self.assertEqual(sorted([run_key.lower(), uninstall_key.lower()]), touched,
                         "the Run value, the uninstall key and the password control's class, no other registry value")
        server = [v for k, (added, _, _, _) in registry.items() for v in added
                  if k.lower().endswith(PASSWORD_CONTROL_CLSID.lower() + "\\inprocserver32") and v.startswith("@=")]
        self.assertEqual(['@="%s"' % self.windows_install_path("VardenPasswordCtl.dll").replace("\\", "\\\\")],
                         server, "the password control is registered from the program folder")

        program = self.windows_install_path("VardenAssistant.exe")
        self.assertEqual('"%s" -min' % program, self.reg_query(RUN_KEY, RUN_VALUE))
        expected = {
            "DisplayName": "Varden Assistant",
            "DisplayVersion": VERSION,
            "Publisher": "Varden Bank",
            "DisplayIcon": '"%s",0' % program,
            "UninstallString": '"%s"' % self.windows_install_path("uninstall.exe"),
            "InstallLocation": self.windows_install_path(),
        }
        for name, value in expected.items():
            self.assertEqual(value, self.reg_query(UNINSTALL_KEY, name), name)
        size_kb = int(self.reg_query(UNINSTALL_KEY, "EstimatedSize"), 16)
        total = sum(os.path.getsize(os.path.join(DIST_DIR, p)) for p in dist_files()) // 1024
        self.assertGreaterEqual(size_kb, total)
        self.assertLess(size_kb, total + 1024)

        if PKI_DIR:
            r = subprocess.run(["osslsigncode", "verify", "-CAfile", os.path.join(PKI_DIR, "root.pem"),
                                "-in", self.installed("uninstall.exe")], capture_output=True, timeout=60)
            self.assertEqual(0, r.returncode, "the uninstaller is signed: " + r.stdout.decode(errors="replace"))

        # What the program and its updates write into its own folder.
        self.write_settings()
        for rel, data in [("CustomConfig.dat.{6B1D3C0E-0000-4000-8000-000000000001}.ini", b"left by a crash"),
                          ("CustomServerConfig.ini", b"[x]\r\n"), ("RemedraUpdateIndex.ini", b"[ComponentsUpdate]\r\n"),
                          ("bankx", b""), ("Download/VardenAssistant.exe", b"MZ"), ("Download/sub/x.dll", b"MZ"),
                          ("Log/AssistantLog.txt", b"report"), ("xml/XMLTemplate.xml", b"<x/>"),
                          ("BillBoard.txt", b"news"), ("USBKeyConfig.dat", b"12345678")]:
            path = self.installed(*rel.split("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)

        t = time.monotonic()
        self.uninstall()
        print("silent uninstall: %.1f s" % (time.monotonic() - t))
        self.assert_clean("the uninstaller leaves the prefix as it was")

    def test_upgrade_ends_the_running_assistant_and_keeps_the_settings(self):
        self.assertEqual(0, self.setup()[0])
        settings = self.write_settings()
        # A damaged program file, and the start at log-on turned off in the
        # settings dialog.
        with open(self.installed("vardenctl.exe"), "wb") as f:
            f.write(b"MZ damaged")
        subprocess.run([WINE_RUN, "reg", "delete", "HKLM\\" + RUN_KEY, "/v", RUN_VALUE, "/f", "/reg:32"],
                       env=self.session.env, capture_output=True, timeout=60, check=True)
        # The assistant reads the settings when it starts and runs in the tray.
        proc = self.start_assistant()

        code, seconds = self.setup()
        print("silent upgrade over the running assistant: %.1f s" % seconds)
        self.assertEqual(0, code)
        self.assertIsNotNone(wait_exit(proc, 30), "the running assistant ended")
        self.assertFalse(self.session.event_exists(INSTANCE_EVENT))
        self.assert_package_in_place()
        with open(self.installed("CustomConfig.dat"), "rb") as f:
            self.assertEqual(settings, f.read(), "the settings file is untouched")
        self.assertIsNone(self.reg_query(RUN_KEY, RUN_VALUE), "the user's choice of no start at log-on stays")

        # The uninstaller, too, ends a running assistant first.
        proc = self.start_assistant()
        self.uninstall()
        self.assertIsNotNone(wait_exit(proc, 30), "the running assistant ended")
        self.assert_clean("upgrade and uninstall leave the prefix as it was", assistant_ran=True)

    def test_an_assistant_that_does_not_end_stops_the_setup_before_any_change(self):
        self.assertEqual(0, self.setup()[0])
        with open(self.installed("vardenctl.exe"), "wb") as f:
            f.write(b"MZ damaged")
        before = self.folder_digests()
        proc = self.start_assistant()
        # A hung assistant: it holds its instance event but reacts to nothing.
        os.kill(proc.pid, signal.SIGSTOP)
        try:
            # Taken while the assistant is stopped: from here on only the
            # setup program can change anything.
            state = self.live_state()
            code, seconds = self.setup()
            print("silent upgrade against a hung assistant: %.1f s" % seconds)
            self.assertEqual(2, code, "the setup fails")
            with open(self.installed("vardenctl.exe"), "rb") as f:
                self.assertEqual(b"MZ damaged", f.read(), "no file was replaced")
            # Nothing at all changed: no file of the program folder added,
            # replaced or removed, no shortcut, no folder, no registry value.
            after_state = self.live_state()
            self.assertEqual(state[:3], after_state[:3])
            changed = {k: (sorted(after_state[3].get(k, set()) - v), sorted(v - after_state[3].get(k, set())))
                       for k, v in state[3].items() if after_state[3].get(k) != v}
            changed.update({k: (sorted(v), []) for k, v in after_state[3].items() if k not in state[3]})
            self.assertEqual({}, changed, "registry keys the failed setup changed: (added, removed) lines")
        finally:
            os.kill(proc.pid, signal.SIGCONT)
        self.assertIsNotNone(wait_exit(proc, 30), "the assistant ends once it runs again")
        after = self.folder_digests()
        self.assertEqual(before, {p: after.get(p) for p in before}, "no file of the package changed")
        self.uninstall()
        self.assert_clean("uninstall leaves the prefix as it was", assistant_ran=True)


if __name__ == "__main__":
    unittest.main()
