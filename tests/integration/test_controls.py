"""vardenctl check/repair controls against the demo bank: the browser controls
of the signed test template (component "01") checked and repaired in the
prefix's system and program-files folders and registry."""

import os
import shutil
import unittest

from varden_harness import TempDirTest, vardenctl

DEMO_TREE = os.environ.get("VARDEN_DEMO_TREE", "")
SERVER = "https://ebank.varden.test:9444/perdemo/qmtx"
HERE = os.path.dirname(os.path.abspath(__file__))
PREFIX = os.environ.get("VARDEN_WINEPREFIX", os.path.join(HERE, "..", "..", "build", "wine", "prefix64"))
WINE_RUN = os.environ.get("WINE_RUN", "")


def is_32bit_prefix():
    with open(os.path.join(PREFIX, "system.reg"), encoding="utf-8", errors="replace") as f:
        return any(line.startswith("#arch=win32") for line in f)


def drive_c(*parts):
    return os.path.join(PREFIX, "drive_c", *parts)


def folders():
    """The 32-bit system and program-files folders (host paths) and their
    Windows names."""
    if is_32bit_prefix():
        return drive_c("windows", "system32"), drive_c("Program Files"), "C:\\windows\\system32"
    return drive_c("windows", "syswow64"), drive_c("Program Files (x86)"), "C:\\windows\\syswow64"


class ControlsTest(TempDirTest):

    def setUp(self):
        super().setUp()
        if not DEMO_TREE:
            self.fail("VARDEN_DEMO_TREE must be set")
        self.served = os.path.join(DEMO_TREE, "controls")
        self.system, self.program_files, self.system_win = folders()
        self.program_dir = self.path("program")
        os.makedirs(os.path.join(self.program_dir, "xml"))
        shutil.copyfile(os.path.join(self.served, "XMLTemplate.xml"),
                        os.path.join(self.program_dir, "xml", "XMLTemplate.xml"))
        self.log = self.path("control.log")
        self.env = dict(os.environ, VARDEN_TESTCTL_LOG="Z:" + self.log.replace("/", "\\"))
        self.env.pop("VARDEN_TESTCTL_FAIL_REGISTER", None)
        self.clean()
        self.addCleanup(self.clean)

    def regsvr32(self, windows_path, *switches):
        """The prefix's 32-bit regsvr32 on a file; its exit code."""
        import subprocess
        program = os.path.join(self.system, "regsvr32.exe")
        return subprocess.run([WINE_RUN, program, "/s"] + list(switches) + [windows_path],
                              capture_output=True, timeout=120, env=self.env).returncode

    def clean(self):
        # Unregistering any copy removes the class key wherever it points.
        served = os.path.join(self.served, "VardenTestCtl.dll")
        self.regsvr32("Z:" + served.replace("/", "\\"), "/u")
        shutil.rmtree(os.path.join(self.system, "VardenCtl"), ignore_errors=True)
        shutil.rmtree(os.path.join(self.program_files, "Varden"), ignore_errors=True)

    def run_ctl(self, *args, env=None):
        return vardenctl("--server", SERVER, *args, program_dir=self.program_dir, env=env or self.env)

    def results(self, doc):
        return {f["name"]: (f["result"], f["resultName"]) for item in doc["items"] for f in item["files"]}

    def test_check_repair_and_check_again(self):
        r = self.run_ctl("check", "controls", "--json")
        self.assertSucceeded(r)
        doc = r.json()
        self.assertEqual((3, "missing"), (doc["result"], doc["resultName"]))
        self.assertEqual({"ActiveX_VardenTestCtl.dll": (3, "missing"), "VardenCtlHelp.txt": (3, "missing"),
                          "VardenTestPlugin.dll": (3, "missing"), "VardenTestSetup.installed": (3, "missing")},
                         self.results(doc))
        control = doc["items"][0]["files"][0]
        self.assertEqual(self.system_win.lower() + "\\vardenctl\\vardentestctl.dll", control["path"].lower())

        r = self.run_ctl("repair", "controls", "--json")
        self.assertSucceeded(r)
        doc = r.json()
        self.assertEqual((4, "repaired"), (doc["result"], doc["resultName"]))
        self.assertEqual({"ActiveX_VardenTestCtl.dll": (4, "repaired"), "VardenCtlHelp.txt": (4, "repaired"),
                          "VardenTestPlugin.dll": (4, "repaired"), "VardenTestSetup.exe": (4, "repaired")},
                         self.results(doc))
        with open(os.path.join(self.served, "VardenTestCtl.dll"), "rb") as f, \
                open(os.path.join(self.system, "VardenCtl", "VardenTestCtl.dll"), "rb") as g:
            self.assertEqual(f.read(), g.read())
        with open(os.path.join(self.program_files, "Varden", "Setup", "VardenTestSetup.installed"), "rb") as f:
            self.assertEqual(b"installed\r\n", f.read())

        r = self.run_ctl("check", "controls")
        self.assertSucceeded(r)
        self.assertIn("Component 01 (E-banking controls): 1 valid", r.out)
        self.assertNotIn("missing", r.out)

    def test_a_stale_registration_is_replaced_and_a_failing_registration_reported(self):
        self.assertSucceeded(self.run_ctl("repair", "controls"))
        stale = os.path.join(self.system, "VardenCtl", "old", "VardenTestCtl.dll")
        os.makedirs(os.path.dirname(stale))
        shutil.copyfile(os.path.join(self.served, "VardenTestCtl.dll"), stale)
        stale_win = self.system_win + "\\VardenCtl\\old\\VardenTestCtl.dll"
        self.assertEqual(0, self.regsvr32(stale_win))
        if os.path.exists(self.log):
            os.remove(self.log)

        r = self.run_ctl("check", "controls", "--json")
        self.assertSucceeded(r)
        self.assertEqual((2, "different"), self.results(r.json())["ActiveX_VardenTestCtl.dll"])
        r = self.run_ctl("repair", "controls", "--json")
        self.assertSucceeded(r)
        self.assertEqual((4, "repaired"), self.results(r.json())["ActiveX_VardenTestCtl.dll"])
        with open(self.log, encoding="utf-8") as f:
            lines = [line.strip().lower() for line in f if line.strip()]
        new_win = (self.system_win + "\\VardenCtl\\VardenTestCtl.dll").lower()
        self.assertIn("unregister " + stale_win.lower(), lines)
        self.assertLess(lines.index("unregister " + stale_win.lower()), lines.index("register " + new_win))

        # The control registered to the stale path again, and its
        # registration now failing: copied, but the repair fails.
        self.assertEqual(0, self.regsvr32(stale_win))
        env = dict(self.env, VARDEN_TESTCTL_FAIL_REGISTER="1")
        r = self.run_ctl("repair", "controls", env=env)
        self.assertEqual(1, r.code, r.out + r.err)
        self.assertIn("5 repair failed", r.out)
        self.assertIn("could not be repaired", r.err)
        r = self.run_ctl("repair", "controls", "--json", env=env)
        self.assertEqual(1, r.code)
        doc = r.json()
        self.assertEqual(5, doc["result"])
        self.assertEqual((5, "repair failed"), self.results(doc)["ActiveX_VardenTestCtl.dll"])

    def test_errors_name_the_template_and_the_usage(self):
        os.remove(os.path.join(self.program_dir, "xml", "XMLTemplate.xml"))
        r = self.run_ctl("check", "controls")
        self.assertEqual(1, r.code)
        self.assertIn("XMLTemplate.xml", r.err)
        r = self.run_ctl("check", "controls", "extra")
        self.assertEqual(2, r.code)
        self.assertIn("check controls [--json]", r.err)


if __name__ == "__main__":
    unittest.main()
