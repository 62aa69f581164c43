"""The component update end to end under Wine: a program folder with version 1
files, the demo bank serving version 2, and "vardenctl update apply" run from
that folder. It fetches what differs into Download\\, hands over to the
vardenctl there in updater mode, which replaces the program and the package
files and starts the program again. Afterwards every file matches the index
and Download\\ holds nothing stale.

Each test publishes its version 2 below the bank's download root
(VARDEN_DEMO_TREE/update-e2e/<name>) and points the program at it with
--server, which the updater inherits."""

import hashlib
import os
import shutil
import struct
import subprocess
import time
import unittest
import uuid

from varden_harness import VARDENCTL, WINE_RUN, Result, TempDirTest, publish, windows_path

DEMO_TREE = os.environ.get("VARDEN_DEMO_TREE", "")
PKI_DIR = os.environ.get("VARDEN_PKI_DIR", "")
SERVER = "https://ebank.varden.test:9444/perdemo/qmtx"

# The trace file's records (platform/TraceFile.h).
TRACE_HEADER = struct.Struct("<IIHHIIIIiHH")
TRACE_MAGIC = 0x31525456
MSG_LEAVE = 11


def read_trace(path):
    """(message, process id, code, function, text) of every complete record."""
    records = []
    if not os.path.exists(path):
        return records
    with open(path, "rb") as f:
        data = f.read()
    offset = 0
    while offset + TRACE_HEADER.size <= len(data):
        magic, size, message, _flag, pid, _tid, _lo, _hi, code, cb_function, cch_text = \
            TRACE_HEADER.unpack_from(data, offset)
        if magic != TRACE_MAGIC or size < TRACE_HEADER.size or offset + size > len(data):
            break
        start = offset + TRACE_HEADER.size
        function = data[start:start + cb_function].decode("ascii", "replace")
        text = data[start + cb_function:start + cb_function + 2 * cch_text].decode("utf-16-le", "replace")
        records.append((message, pid, code, function, text))
        offset += size
    return records


def sha1(path):
    with open(path, "rb") as f:
        return hashlib.sha1(f.read()).hexdigest()


def read_index(path):
    """The index's entries as dictionaries, in index order (a plain reading)."""
    sections, current = {}, None
    with open(path, encoding="ascii") as f:
        for line in f.read().splitlines():
            line = line.strip()
            if line.startswith("[") and line.endswith("]"):
                current = sections.setdefault(line[1:-1], {})
            elif "=" in line and current is not None:
                key, value = line.split("=", 1)
                current[key] = value
    count = int(sections["ComponentsUpdate"]["Count"])
    return [dict(sections[sections["ComponentsUpdate"]["File%02d" % i]],
                 Name=sections["ComponentsUpdate"]["File%02d" % i]) for i in range(1, count + 1)]


def resign(source, target, description, signer="code-signer"):
    """A copy of a signed program signed again by the test code signer: the
    same program with other bytes, a valid "version 2". Another signer of
    the test PKI ("server") gives a program that must not verify."""
    unsigned = target + ".unsigned"
    for args in (["remove-signature", "-in", source, "-out", unsigned],
                 ["sign", "-certs", os.path.join(PKI_DIR, signer + ".pem"),
                  "-key", os.path.join(PKI_DIR, signer + ".key"), "-h", "sha256", "-n", description,
                  "-in", unsigned, "-out", target]):
        result = subprocess.run(["osslsigncode"] + args, capture_output=True)
        if result.returncode != 0:
            raise AssertionError("osslsigncode %s failed: %s" % (args[0], result.stderr.decode()))
    os.remove(unsigned)


class UpdateEndToEndTest(TempDirTest):

    def setUp(self):
        super().setUp()
        if not (DEMO_TREE and PKI_DIR):
            self.fail("VARDEN_DEMO_TREE and VARDEN_PKI_DIR must be set")
        self.name = uuid.uuid4().hex[:12]
        self.server_dir = os.path.join(DEMO_TREE, "update-e2e", self.name)
        self.server = SERVER + "/update-e2e/" + self.name
        self.program_dir = self.path("program")
        self.trace = self.path("update.vtr")
        os.makedirs(self.server_dir)
        os.makedirs(self.program_dir)
        shutil.copy(VARDENCTL, os.path.join(self.program_dir, "vardenctl.exe"))

    def tearDown(self):
        shutil.rmtree(self.server_dir, ignore_errors=True)
        super().tearDown()

    # -- helpers -------------------------------------------------------------

    def put(self, root, relative, data):
        path = os.path.join(root, *relative.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode("utf-8"))
        return path

    def publish_version_2(self, files, *extra):
        for relative, data in files.items():
            self.put(self.server_dir, relative, data)
        r = publish("index", "build", self.server_dir, *extra)
        self.assertSucceeded(r)
        return read_index(os.path.join(self.server_dir, "RemedraUpdateIndex.ini"))

    def run_program(self, *args, timeout=180):
        cmd = [WINE_RUN, os.path.join(self.program_dir, "vardenctl.exe"), "--server", self.server,
               "--trace", windows_path(self.trace)] + list(args)
        return Result(subprocess.run(cmd, capture_output=True, timeout=timeout))

    def wait_for_restart(self, timeout=90):
        """The process id of the restarted program, once it has ended: the
        updater traces the id of the program it started, and that process
        traces its own end."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            records = read_trace(self.trace)
            updaters = {pid for (_m, pid, _c, function, _t) in records if function == "UpdateRemedraFiles"}
            started = [int(text.rsplit(":", 1)[1]) for (_m, pid, _c, function, text) in records
                       if pid in updaters and text.startswith("StartProgram - Process id:")]
            if started and any(m == MSG_LEAVE and pid == started[-1] and function == "wmain"
                               for (m, pid, _c, function, _t) in records):
                return started[-1]
            time.sleep(0.5)
        self.fail("the updater did not restart the program within %d s; trace:\n%s" %
                  (timeout, "\n".join("%d %s %s" % (pid, function, text)
                                      for (_m, pid, _c, function, text) in read_trace(self.trace))))

    def assertProgramMatchesIndex(self, index):
        for entry in index:
            target = os.path.join(self.program_dir, *entry["TargetPath"].split("\\"))
            self.assertTrue(os.path.isfile(target), entry["TargetPath"])
            self.assertEqual(int(entry["Size"]), os.path.getsize(target), entry["TargetPath"])
            self.assertEqual(entry["SHA1"], sha1(target), entry["TargetPath"])

    def updater_folders(self):
        download = os.path.join(self.program_dir, "Download")
        if not os.path.isdir(download):
            return []
        return sorted(name for name in os.listdir(download) if name.startswith("Updater.{"))

    def assertNothingStale(self):
        """Download\\ keeps only the updater's own folder: the updater cannot
        remove itself while it runs, and it is the installed program by now.
        No temporary or moved-aside file is left anywhere once a later run
        has started (the old program, still running while the updater put
        the new one in place, was moved aside)."""
        download = os.path.join(self.program_dir, "Download")
        folders = self.updater_folders()
        self.assertEqual(folders, sorted(os.listdir(download)))
        self.assertEqual(1, len(folders))
        self.assertEqual(["vardenctl.exe"], os.listdir(os.path.join(download, folders[0])))
        self.assertEqual(sha1(os.path.join(self.program_dir, "vardenctl.exe")),
                         sha1(os.path.join(download, folders[0], "vardenctl.exe")))
        for folder, _dirs, names in os.walk(self.program_dir):
            for name in names:
                self.assertFalse(name.endswith((".tmp", ".old")), os.path.join(folder, name))

    def assertRestartReported(self, pid, code):
        """The restarted program reported the update's outcome instead of
        printing its usage."""
        reported = [c for (_m, p, c, _f, text) in read_trace(self.trace)
                    if p == pid and text.startswith("Restarted after an update")]
        self.assertEqual([code], reported)

    def assertNoHandOver(self):
        """The runs so far have ended and their whole trace is there: none of
        them started another program, so no updater can change the folder
        after the test has looked."""
        started = [(pid, text) for (_m, pid, _c, function, text) in read_trace(self.trace)
                   if function == "StartProgram"]
        self.assertEqual([], started)

    def assertUpToDate(self):
        r = self.run_program("update", "check", "--json")
        self.assertSucceeded(r)
        self.assertFalse(r.json()["needUpdate"], r.out)

    # -- tests ---------------------------------------------------------------

    def test_package_files_update_and_the_running_program_hands_over(self):
        with open(VARDENCTL, "rb") as f:
            program = f.read()
        index = self.publish_version_2({
            "vardenctl.exe": program,
            "data/rules.txt": "rules, version 2\r\n",
            "USBKey/key.dat": b"\x00\x01key version 2",
            "notes.txt": "new in version 2\r\n",
        })
        self.put(self.program_dir, "data/rules.txt", "rules, version 1\r\n")
        key = self.put(self.program_dir, "USBKey/key.dat", b"\x00\x01key version 1")
        os.chmod(key, 0o444)
        self.put(self.program_dir, "untouched.txt", "not in the index")

        r = self.run_program("update", "apply")
        self.assertSucceeded(r)
        self.assertIn("handed over to", r.out)
        self.assertIn("update complete", r.out)
        self.assertRestartReported(self.wait_for_restart(), 0)

        self.assertProgramMatchesIndex(index)
        with open(os.path.join(self.program_dir, "untouched.txt")) as f:
            self.assertEqual("not in the index", f.read())
        self.assertUpToDate()
        self.assertNothingStale()

    def test_a_new_program_replaces_the_old_one(self):
        version_2 = self.path("vardenctl-2.exe")
        resign(VARDENCTL, version_2, "Varden Assistant, version 2")
        with open(version_2, "rb") as f:
            program = f.read()
        with open(VARDENCTL, "rb") as f:
            self.assertNotEqual(f.read(), program)
        index = self.publish_version_2({"vardenctl.exe": program, "data/rules.txt": "rules, version 2\r\n"})
        self.put(self.program_dir, "data/rules.txt", "rules, version 1\r\n")

        r = self.run_program("update", "apply")
        self.assertSucceeded(r)
        self.assertIn("fetched    vardenctl.exe", r.out)
        self.assertIn("update complete", r.out)
        self.assertRestartReported(self.wait_for_restart(), 0)

        self.assertProgramMatchesIndex(index)
        self.assertEqual(hashlib.sha1(program).hexdigest(), sha1(os.path.join(self.program_dir, "vardenctl.exe")))
        self.assertUpToDate()
        self.assertNothingStale()

    def test_a_quoted_path_outside_a_hand_over_is_not_the_updater(self):
        # Only the copy in "Download" beside a program updates that program;
        # the installed vardenctl given some other program's path must leave
        # that file alone.
        victim = self.put(self.path("elsewhere"), "victim.exe", b"not to be overwritten")
        r = Result(subprocess.run([WINE_RUN, os.path.join(self.program_dir, "vardenctl.exe"), windows_path(victim)],
                                  capture_output=True, timeout=180))
        self.assertEqual(2, r.code, r.out + r.err)
        self.assertIn("unknown command", r.err)
        with open(victim, "rb") as f:
            self.assertEqual(b"not to be overwritten", f.read())

    def test_a_copy_among_the_downloaded_files_is_not_the_updater(self):
        # "Download\\" holds files that needed no signature; a program there
        # could load a library planted beside it, so only a copy in a folder
        # that a hand-over made for it ("Download\\Updater.{GUID}\\") updates.
        program = os.path.join(self.program_dir, "vardenctl.exe")
        with open(program, "rb") as f:
            before = f.read()
        copy = self.put(self.program_dir, "Download/vardenctl.exe", before)
        r = Result(subprocess.run([WINE_RUN, copy, windows_path(program)], capture_output=True, timeout=180))
        self.assertEqual(2, r.code, r.out + r.err)
        self.assertIn("unknown command", r.err)
        self.assertFalse(any(name.endswith(".old") for name in os.listdir(self.program_dir)))

    def test_a_hostile_index_changes_nothing(self):
        self.publish_version_2({"data/rules.txt": "rules, version 2\r\n"},
                               "--set", "rules.txt:TargetPath=..\\outside.txt")
        self.put(self.program_dir, "data/rules.txt", "rules, version 1\r\n")
        before = sorted(os.listdir(self.program_dir))

        r = self.run_program("update", "apply")
        self.assertEqual(1, r.code, r.out + r.err)
        self.assertIn("error 0x80070057", r.err)
        self.assertNoHandOver()
        self.assertEqual(sorted(before + ["RemedraUpdateIndex.ini"]), sorted(os.listdir(self.program_dir)))
        self.assertFalse(os.path.exists(self.path("outside.txt")))
        with open(os.path.join(self.program_dir, "data", "rules.txt")) as f:
            self.assertEqual("rules, version 1\n", f.read())

    def test_a_file_that_is_not_the_indexed_one_stops_the_update_before_the_hand_over(self):
        # The server's file was replaced after the index was built: the
        # digest in the index no longer matches what is served.
        self.publish_version_2({"data/rules.txt": "rules, version 2\r\n", "notes.txt": "notes\r\n"})
        with open(os.path.join(self.server_dir, "data", "rules.txt"), "w") as f:
            f.write("rules, version 3\r\n")
        self.put(self.program_dir, "data/rules.txt", "rules, version 1\r\n")
        program_before = sha1(os.path.join(self.program_dir, "vardenctl.exe"))

        r = self.run_program("update", "apply")
        self.assertEqual(1, r.code, r.out + r.err)
        self.assertIn("error 0x8007000D", r.err)
        self.assertNotIn("fetched    rules.txt", r.out)
        self.assertNotIn("handed over", r.out)
        # The run refused the file it fetched, and started nothing.
        self.assertTrue(any("Check downloaded file" in text for (_m, _p, _c, _f, text) in read_trace(self.trace)))
        self.assertNoHandOver()
        self.assertEqual([], self.updater_folders())
        self.assertFalse(os.path.exists(os.path.join(self.program_dir, "Download", "rules.txt")))
        with open(os.path.join(self.program_dir, "data", "rules.txt")) as f:
            self.assertEqual("rules, version 1\n", f.read())
        self.assertFalse(os.path.exists(os.path.join(self.program_dir, "notes.txt")))
        self.assertEqual(program_before, sha1(os.path.join(self.program_dir, "vardenctl.exe")))

    def test_a_damaged_index_is_an_error(self):
        cases = {
            "random bytes": bytes((i * 7919 + (i >> 3) * 31) & 0xFF for i in range(4096)),
            "no ComponentsUpdate": b"[Other]\r\nCount=1\r\n",
            "Size not a number": b"[ComponentsUpdate]\r\nCount=1\r\nFile01=a.txt\r\n"
                                 b"[a.txt]\r\nSize=12a\r\nTargetPath=a.txt\r\n",
        }
        for why, data in cases.items():
            with self.subTest(why):
                self.put(self.server_dir, "RemedraUpdateIndex.ini", data)
                for command in (["update", "check"], ["update", "apply"]):
                    r = self.run_program(*command)
                    self.assertEqual(1, r.code, r.out + r.err)
                    self.assertIn("error 0x8007000D", r.err)
                    self.assertNotIn("needUpdate: no", r.out)
                self.assertEqual([], self.updater_folders())
                self.assertNoHandOver()

    def test_the_next_start_puts_back_a_file_that_a_crash_left_aside(self):
        # A replacement ended between moving the old file aside and renaming
        # the new one in: only the aside copy is there.
        guid = "{6B29FC40-CA47-1067-B31D-00DD010662DA}"
        self.put(self.program_dir, "USBKey/key.dll.%s.old" % guid, b"the whole old file")
        self.put(self.program_dir, "notes.txt", "current")
        self.put(self.program_dir, "notes.txt.%s.old" % guid, "an older copy, no longer in use")

        r = self.run_program("hash", windows_path(os.path.join(self.program_dir, "notes.txt")))
        self.assertSucceeded(r)
        with open(os.path.join(self.program_dir, "USBKey", "key.dll"), "rb") as f:
            self.assertEqual(b"the whole old file", f.read())
        self.assertEqual(["key.dll"], os.listdir(os.path.join(self.program_dir, "USBKey")))
        with open(os.path.join(self.program_dir, "notes.txt")) as f:
            self.assertEqual("current", f.read())
        self.assertFalse(os.path.exists(os.path.join(self.program_dir, "notes.txt.%s.old" % guid)))


if __name__ == "__main__":
    unittest.main()
