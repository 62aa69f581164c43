"""The update from the tray of the real program under Xvfb, end to end: the
automatic check once it is due, its balloons, the click on the balloon, the
hand-over to the updater and the restart into version 2; and the failure
balloon, with the running version and its folder left as they were, when the
bank does not answer or the new program does not verify.

The check is due at once (LastUpdateTime long past); the test build starts
its first test a second after the start (VARDEN_ASSISTANT_UPDATE_DUE_MS)
instead of three minutes later. Version 2 is published with the bank's kit
below the demo bank's download root (VARDEN_DEMO_TREE/tray-update/<name>): a
copy of the program whose version record says the next major version,
signed again by the test code signer, and a changed package file. The
balloons themselves are not visible under Xvfb; the trace tells which the
tray window showed, and which process did what."""

import json
import os
import shutil
import socket
import struct
import unittest
import uuid

from varden_gui import GuiTest, WM_TRAY_NOTIFY, poll, wait_exit, windows_path
from varden_harness import publish
from test_update import read_index, read_trace, resign, sha1

DEMO_TREE = os.environ.get("VARDEN_DEMO_TREE", "")
PKI_DIR = os.environ.get("VARDEN_PKI_DIR", "")
SERVER = "https://ebank.varden.test:9444/perdemo/qmtx"
PROGRAM = "VardenAssistant.exe"
TRAY_TITLE = "VardenAssistantTray"
BALLOON_CLICK = 0x405                   # NIN_BALLOONUSERCLICK
LONG_AGO = "20200101000000"
VERSION_RECORD = struct.pack("<I", 0xFEEF04BD)   # VS_FIXEDFILEINFO's signature
# A package file that version 1 has and version 2 changes.
PACKAGE_FILE = "data/rules.txt"
PACKAGE_1 = b"rules, version 1\r\n"
PACKAGE_2 = b"rules, version 2\r\n"

# The balloons as the trace names them: update state, text id, icon.
CHECKING = "state 2 text 7074 icon 1"
DOWNLOADING = "state 3 text 7075 icon 1"
FAILED = "state 10 text 7076 icon 2"
ASK = "state 12 text 7078 icon 1"
# The failed step of a program whose signer is none of ours.
SIGNER_REFUSED = "VerifyExecutableFileSignedCertValidation - CheckSignerChainNames"

# The settings: a run saves the check's time there.
SETTINGS = "CustomConfig.dat"
# What a run writes beside the package: the help document of its language,
# the fetched index and the first-start marker.
WRITTEN_BY_A_RUN = {"CustomHelpEn.html", "RemedraUpdateIndex.ini", "bankx"}


def file_version(data):
    """The file version of a program's version record, "a.b.c.d"."""
    at = data.find(VERSION_RECORD)
    if at < 0 or data.find(VERSION_RECORD, at + 1) >= 0:
        raise AssertionError("not one version record")
    ms, ls = struct.unpack_from("<II", data, at + 8)
    return "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)


def next_major_version(data):
    """A copy of the program whose version record (numbers and texts) says
    the next major version; its signature no longer fits."""
    data = bytearray(data)
    old = file_version(data)
    at = data.find(VERSION_RECORD)
    ms = ((struct.unpack_from("<I", data, at + 8)[0] >> 16) + 1) << 16
    struct.pack_into("<IIII", data, at + 8, ms, 0, ms, 0)   # file and product version
    new = file_version(data)
    if len(new) == len(old):
        data = bytes(data).replace(old.encode("utf-16-le"), new.encode("utf-16-le"))
    return bytes(data)


def closed_port():
    """A loopback port that nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TrayUpdateTest(GuiTest):
    def setUp(self):
        super().setUp()
        if not (DEMO_TREE and PKI_DIR):
            self.fail("VARDEN_DEMO_TREE and VARDEN_PKI_DIR must be set")
        s = self.session
        for key, value in (("Language", "2"), ("UpdateInterval", "0"), ("LastUpdateTime", LONG_AGO)):
            r = s.run_tool("settings", "set", key, value)
            self.assertEqual(0, r.returncode, r.stderr)
        self.trace = os.path.join(s.dir, "program.trc")
        s.env["VARDEN_ASSISTANT_TRACE"] = windows_path(self.trace)
        s.env["VARDEN_ASSISTANT_UPDATE_DUE_MS"] = "1000"
        self.package_file = os.path.join(s.program_dir, *PACKAGE_FILE.split("/"))
        os.makedirs(os.path.dirname(self.package_file))
        with open(self.package_file, "wb") as f:
            f.write(PACKAGE_1)
        self.server_dir = None

    def tearDown(self):
        if self.server_dir:
            shutil.rmtree(self.server_dir, ignore_errors=True)
        super().tearDown()

    # ---- helpers --------------------------------------------------------------------------

    def program_bytes(self):
        with open(self.session.program_path(), "rb") as f:
            return f.read()

    def publish(self, files):
        """Publishes the files with the kit's index and points the program at them."""
        name = uuid.uuid4().hex[:12]
        self.server_dir = os.path.join(DEMO_TREE, "tray-update", name)
        for relative, data in files.items():
            path = os.path.join(self.server_dir, *relative.split("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        r = publish("index", "build", self.server_dir)
        self.assertEqual(0, r.code, r.err)
        self.session.env["VARDEN_ASSISTANT_SERVER"] = SERVER + "/tray-update/" + name
        return read_index(os.path.join(self.server_dir, "RemedraUpdateIndex.ini"))

    def signed(self, data, name, signer="code-signer"):
        """data as a program signed by one of the test PKI's signers."""
        source = os.path.join(self.session.dir, name + ".in")
        with open(source, "wb") as f:
            f.write(data)
        target = os.path.join(self.session.dir, name)
        resign(source, target, "Varden Assistant", signer)
        with open(target, "rb") as f:
            return f.read()

    def program_files(self):
        """{path: SHA-1} of the program folder outside "Download"."""
        files = {}
        for folder, dirs, names in os.walk(self.session.program_dir):
            relative = os.path.relpath(folder, self.session.program_dir)
            if relative == "Download":
                dirs[:] = []
                continue
            for name in names:
                files[os.path.normpath(os.path.join(relative, name))] = sha1(os.path.join(folder, name))
        return files

    def assertNothingReplaced(self, before):
        """Every file of the folder is still there as it was, but for the
        settings; the run added only what any run writes."""
        after = self.program_files()
        del before[SETTINGS]
        self.assertEqual(before, {path: after.get(path) for path in before})
        self.assertLessEqual(set(after) - set(before) - {SETTINGS}, WRITTEN_BY_A_RUN)

    def downloaded(self):
        download = os.path.join(self.session.program_dir, "Download")
        return sorted(os.path.relpath(os.path.join(folder, name), download)
                      for folder, _dirs, names in os.walk(download) for name in names)

    def records(self, pid=None):
        """The trace texts, of one process or of all."""
        return [text for (_m, p, _c, _f, text) in read_trace(self.trace) if pid is None or p == pid]

    def values(self, pid, name):
        """The values that the process traced under "... - name: value"."""
        marker = " - %s: " % name
        return [text.split(marker, 1)[1] for text in self.records(pid) if marker in text]

    def ran(self, pid, function):
        """Whether the process (None: any) traced the function."""
        return any(pid in (None, p) and f == function for (_m, p, _c, f, _t) in read_trace(self.trace))

    def trace_text(self):
        return "\n".join("%d %s" % (p, text) for (_m, p, _c, _f, text) in read_trace(self.trace))

    def wait_balloons(self, pid, count, timeout=120):
        """The balloons the process has shown, once there are count of them."""
        poll(lambda: len(self.values(pid, "Balloon")) >= count, timeout, 0.25)
        return self.values(pid, "Balloon")

    def start(self):
        """The program started; (process, tray window, Windows process id)."""
        s = self.session
        proc = s.start()
        tray = s.wait_window("", TRAY_TITLE, 90000)
        self.assertNotEqual(0, tray, "no tray window\n" + self.trace_text())
        return proc, tray, s.pid(tray)

    def last_update_time(self):
        r = self.session.run_tool("settings", "show", "--json")
        self.assertEqual(0, r.returncode, r.stderr)
        return json.loads(r.stdout)["lastUpdateTime"]

    def assertStillRunning(self, proc, tray, pid):
        """The old version goes on: its process and its tray window."""
        self.assertIsNone(wait_exit(proc, 3), "the program ended\n" + self.trace_text())
        self.assertEqual(pid, self.session.pid(tray))
        self.assertFalse(self.ran(None, "UpdateRemedraFiles"), "an updater ran")

    # ---- tests ----------------------------------------------------------------------------

    def test_the_due_check_finds_version_2_and_the_balloon_click_restarts_into_it(self):
        s = self.session
        version_1 = self.program_bytes()
        program_2 = self.signed(next_major_version(version_1), "version2.exe")
        self.assertNotEqual(file_version(version_1), file_version(program_2))
        index = self.publish({PROGRAM: program_2, PACKAGE_FILE: PACKAGE_2})

        proc, tray, pid = self.start()
        self.assertEqual([CHECKING, DOWNLOADING, ASK], self.wait_balloons(pid, 3), self.trace_text())
        self.assertNotEqual(LONG_AGO, self.last_update_time())
        self.assertEqual([file_version(version_1)], self.values(pid, "Version"))
        self.assertEqual(version_1, self.program_bytes(), "replaced before the click")

        s.post(tray, WM_TRAY_NOTIFY, 0, BALLOON_CLICK)
        # The old version hands over and ends as after a quit.
        self.assertEqual(1, wait_exit(proc, 60), self.trace_text())
        started = self.values(pid, "Process id")
        self.assertEqual(1, len(started), self.trace_text())
        updater = int(started[0])
        self.assertTrue(any("\\Download\\Updater.{" in line for line in self.values(pid, "Command line")))

        # The updater puts version 2 in place of the program and starts it.
        new_pid = poll(lambda: self.values(updater, "Process id"), 120, 0.5)
        self.assertTrue(new_pid, "the updater started nothing\n" + self.trace_text())
        new_pid = int(new_pid[0])
        self.assertEqual({windows_path(s.program_path()).lower()},
                         {path.lower() for path in self.values(updater, "Program")})
        new_tray = s.wait_window("", TRAY_TITLE, 90000)
        self.assertNotEqual(0, new_tray, "version 2 shows no tray window\n" + self.trace_text())
        self.assertEqual(new_pid, s.pid(new_tray))
        self.assertTrue(poll(lambda: self.values(new_pid, "Version"), 60, 0.5), self.trace_text())
        self.assertEqual([file_version(program_2)], self.values(new_pid, "Version"))

        self.assertEqual(program_2, self.program_bytes())
        for entry in index:
            target = os.path.join(s.program_dir, *entry["TargetPath"].split("\\"))
            self.assertEqual(entry["SHA1"], sha1(target), entry["TargetPath"])
        with open(self.package_file, "rb") as f:
            self.assertEqual(PACKAGE_2, f.read())
        # Version 2 finds nothing due: the check's time was saved before the update.
        self.assertTrue(poll(lambda: self.ran(new_pid, "CheckApplicationUpdateDue"), 30, 0.5), self.trace_text())
        self.assertEqual([], self.values(new_pid, "Balloon"))

    def test_a_bank_that_does_not_answer_gives_the_failure_balloon_and_changes_nothing(self):
        s = self.session
        s.env["VARDEN_ASSISTANT_SERVER"] = "https://ebank.varden.test:%d/perdemo/qmtx" % closed_port()
        before = self.program_files()

        proc, tray, pid = self.start()
        self.assertEqual([CHECKING, FAILED], self.wait_balloons(pid, 2), self.trace_text())
        self.assertNotEqual(LONG_AGO, self.last_update_time())
        self.assertStillRunning(proc, tray, pid)
        self.assertEqual([], self.downloaded())
        self.assertNothingReplaced(before)

    def test_a_new_program_that_does_not_verify_gives_the_failure_balloon_and_changes_nothing(self):
        # Signed under the trusted root, but by the TLS server's key: no code signer of ours.
        s = self.session
        foreign = self.signed(next_major_version(self.program_bytes()), "foreign.exe", "server")
        self.publish({PROGRAM: foreign, PACKAGE_FILE: PACKAGE_2})
        before = self.program_files()

        proc, tray, pid = self.start()
        # The download's failure is only traced: the balloon still offers the update.
        self.assertEqual([CHECKING, DOWNLOADING, ASK], self.wait_balloons(pid, 3), self.trace_text())
        s.post(tray, WM_TRAY_NOTIFY, 0, BALLOON_CLICK)
        self.assertEqual([CHECKING, DOWNLOADING, ASK, FAILED], self.wait_balloons(pid, 4), self.trace_text())
        # Refused for its signer, both times it was fetched, and not kept.
        refusals = [text for (_m, p, code, _f, text) in read_trace(self.trace)
                    if p == pid and code != 0 and SIGNER_REFUSED in text]
        self.assertEqual(2, len(refusals), self.trace_text())
        self.assertStillRunning(proc, tray, pid)
        self.assertNotIn(PROGRAM, self.downloaded())
        self.assertNothingReplaced(before)


if __name__ == "__main__":
    unittest.main()
