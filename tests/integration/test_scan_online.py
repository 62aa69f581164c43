"""vardenctl scan and repair online against the demo bank's scan tree, with
the soft USB key: the driver item (1004) over the template's component "02"
checks the key's provider file, its registry values and, for a type-1 key,
the certificate-registration tool in the prefix's own folders, and repairs
them from the bank.

Each test has its own key store and program folder; it takes the provider
file, the tool, the tool's Run value and its certificates out of the prefix
again and points the provider's registration back at dist."""

import os
import shutil
import subprocess
import time
import unittest
import uuid

from varden_harness import TempDirTest, Result, VARDENCTL, WINE_RUN, publish, trace_lines, vardenctl, windows_path

DEMO_TREE = os.environ.get("VARDEN_DEMO_TREE", "")
SOFTKEY = os.environ.get("SOFTKEY", "")
KEYTOOL = os.environ.get("KEYTOOL", "")
SERVER = "https://ebank.varden.test:9444/perdemo/qmtx/scan"
HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, "..", "..", "docs", "examples")
PREFIX = os.environ.get("VARDEN_WINEPREFIX", os.path.join(HERE, "..", "..", "build", "wine", "prefix64"))

CSP_DLL = "VardenSoftKeyCSP.dll"
TOOL = "VardenKeyCertReg.exe"
PROVIDER_KEY = r"HKLM\SOFTWARE\Microsoft\Cryptography\Defaults\Provider\Varden Soft Key CSP"
RUN_KEY = r"HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Run"
MY_KEY = r"HKCU\Software\Microsoft\SystemCertificates\MY\Certificates"
DRIVER = 1004
TYPE1_ITEM = "Soft USB key driver (type 1)"
OTHER_ITEM = "Soft USB key driver (types 2, 4, 8)"


def is_32bit_prefix():
    with open(os.path.join(PREFIX, "system.reg"), encoding="utf-8", errors="replace") as f:
        return any(line.startswith("#arch=win32") for line in f)


def drive_c(*parts):
    return os.path.join(PREFIX, "drive_c", *parts)


class OnlineScanTest(TempDirTest):
    """A program folder with the offline configuration and the key libraries;
    the template comes from the bank with every scan."""

    def setUp(self):
        super().setUp()
        if not (DEMO_TREE and SOFTKEY and KEYTOOL):
            self.fail("VARDEN_DEMO_TREE, SOFTKEY and KEYTOOL must be set")
        self.served = os.path.join(DEMO_TREE, "scan", "keydriver")
        # What a 32-bit process sees as "%SYSTEM32%" and "%PROGRAMFILES%".
        if is_32bit_prefix():
            self.system, program_files = drive_c("windows", "system32"), drive_c("Program Files")
            self.system_win = "C:\\windows\\system32"
            self.program_files_win = "C:\\Program Files"
        else:
            self.system, program_files = drive_c("windows", "syswow64"), drive_c("Program Files (x86)")
            self.system_win = "C:\\windows\\syswow64"
            self.program_files_win = "C:\\Program Files (x86)"
        self.tool_dir = os.path.join(program_files, "Varden", "SoftKey")
        self.tool_win = self.program_files_win + "\\Varden\\SoftKey\\" + TOOL

        self.program_dir = self.path("program")
        os.makedirs(self.program_dir)
        shutil.copytree(os.path.join(os.path.dirname(VARDENCTL), "USBKey"), os.path.join(self.program_dir, "USBKey"))
        r = publish("cipher", "encrypt", os.path.join(EXAMPLES, "CustomEncrypt.ini"),
                    os.path.join(self.program_dir, "CustomEncrypt.dat"))
        self.assertEqual(0, r.code, r.err)

        self.store = self.path("store")
        os.makedirs(self.store)
        self.env = dict(os.environ, VARDEN_SOFTKEY_STORE=windows_path(self.store))
        self.thumbprints = []
        self.clean()
        self.addCleanup(self.clean)

    # ---- the prefix ---------------------------------------------------------------

    def windows(self, exe, *args, timeout=300):
        return Result(subprocess.run([WINE_RUN, exe] + list(args), capture_output=True, timeout=timeout,
                                     env=self.env))

    def reg(self, *args):
        """The prefix's 32-bit reg.exe, which sees the 32-bit registry view."""
        return self.windows(os.path.join(self.system, "reg.exe"), *args, timeout=120)

    def reg_value(self, key, name):
        """(type, data in lower case) of a value, or None."""
        r = self.reg("query", key, "/v", name)
        if r.code != 0:
            return None
        for line in r.out.splitlines():
            line = line.strip()
            if line.lower().startswith(name.lower() + " "):
                kind, _, data = line[len(name):].strip().partition(" ")
                return kind, data.strip().lower()
        return None

    def softkey(self, *args):
        r = self.windows(SOFTKEY, *args)
        self.assertSucceeded(r)
        return r

    def clean(self):
        for thumbprint in self.thumbprints:
            self.reg("delete", MY_KEY + "\\" + thumbprint, "/f")
        self.reg("delete", RUN_KEY, "/v", "VardenKeyCertReg", "/f")
        for path in (os.path.join(self.system, CSP_DLL), os.path.join(self.tool_dir, TOOL)):
            if os.path.exists(path):
                os.remove(path)
        shutil.rmtree(os.path.dirname(self.tool_dir), ignore_errors=True)
        # The registration the other tests expect: the provider in dist.
        self.assertSucceeded(self.windows(SOFTKEY, "register"))

    def install_driver(self, tool=True):
        """The provider file in the system folder, registered from there (its
        own DllRegisterServer writes the three values), and the tool."""
        shutil.copyfile(os.path.join(self.served, CSP_DLL), os.path.join(self.system, CSP_DLL))
        r = self.windows(os.path.join(self.system, "regsvr32.exe"), "/s", self.system_win + "\\" + CSP_DLL)
        self.assertEqual(0, r.code, r.out + r.err)
        if tool:
            os.makedirs(self.tool_dir, exist_ok=True)
            shutil.copyfile(os.path.join(self.served, TOOL), os.path.join(self.tool_dir, TOOL))

    def provision(self, serial, key_type):
        self.softkey("insert", str(key_type), serial)
        r = self.softkey("provision", serial, "--cn", "Scan Holder " + uuid.uuid4().hex[:8], "--json")
        thumbprint = r.json()["thumbprint"]
        self.thumbprints.append(thumbprint)
        return thumbprint

    def in_my_store(self, thumbprint):
        return self.reg("query", MY_KEY + "\\" + thumbprint).code == 0

    def wait_for_my_store(self, thumbprint, seconds=60):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if self.in_my_store(thumbprint):
                return True
            time.sleep(1)
        return False

    def sign_with(self, thumbprint):
        """Signs through the certificate's private key: CryptoAPI follows the
        certificate's provider information to the registered provider."""
        data = self.write("order.txt", "transfer 1.00\n")
        return self.windows(KEYTOOL, "sign", thumbprint, windows_path(data), windows_path(self.path("order.sig")))

    # ---- the program --------------------------------------------------------------

    def run_ctl(self, *args, trace=None):
        return vardenctl("--server", SERVER, *args, program_dir=self.program_dir, env=self.env, timeout=600,
                         trace=trace)

    def scan(self, trace=None):
        r = self.run_ctl("scan", "--lang", "en", "--json", trace=trace)
        self.assertSucceeded(r)
        doc = r.json()
        self.assertTrue(doc["online"])
        return doc

    def traced(self, path):
        """Every line of a finished run's trace file."""
        return "\n".join(trace_lines(path, last=10 ** 6))

    def driver(self, doc):
        """Item 1004's state name and its rows: item tag -> result name."""
        item = next(i for i in doc["items"] if i["id"] == DRIVER)
        return item["stateName"], {row["text"]: row.get("resultName") for row in item["details"]}


class DriverItemTest(OnlineScanTest):

    def test_a_type1_key_with_its_driver_in_place_is_normal_and_its_tool_registers_the_certificate(self):
        self.install_driver()
        thumbprint = self.provision("SCAN01", 1)
        # What the tool is there for: a certificate missing from "MY".
        self.reg("delete", MY_KEY + "\\" + thumbprint, "/f")
        self.assertFalse(self.in_my_store(thumbprint))

        trace = self.path("scan.trc")
        doc = self.scan(trace=trace)
        state, rows = self.driver(doc)
        self.assertEqual("normal", state, rows)
        self.assertEqual("normal", rows[TYPE1_ITEM])
        self.assertIn("StartupUSBKeyCertRegTool", self.traced(trace))
        self.assertEqual(("REG_SZ", '"%s"' % self.tool_win.lower()), self.reg_value(RUN_KEY, "VardenKeyCertReg"))
        self.assertTrue(self.wait_for_my_store(thumbprint), "the tool put the key's certificate back")
        r = self.sign_with(thumbprint)
        self.assertEqual(0, r.code, r.err)
        # The tool run by hand again changes nothing and says nothing.
        r = self.windows(os.path.join(self.tool_dir, TOOL))
        self.assertEqual((0, "", ""), (r.code, r.out, r.err))
        self.assertTrue(self.in_my_store(thumbprint))
        r = self.windows(os.path.join(self.tool_dir, TOOL), "startup")
        self.assertEqual(2, r.code)
        self.assertIn("takes no arguments", r.err)
        # Without its provider it says so and fails.
        self.softkey("unregister")
        r = self.windows(os.path.join(self.tool_dir, TOOL))
        self.assertEqual(1, r.code)
        self.assertIn('CryptAcquireContext("Varden Soft Key CSP") failed', r.err)

    def test_a_broken_driver_is_found_and_repaired_from_the_bank(self):
        def outdated_provider():
            with open(os.path.join(self.system, CSP_DLL), "ab") as f:
                f.write(b"\0old build")

        def provider_registered_elsewhere():
            self.softkey("register")  # "Image Path" now names dist's copy

        def tool_missing():
            os.remove(os.path.join(self.tool_dir, TOOL))

        with open(os.path.join(self.served, CSP_DLL), "rb") as f:
            served_csp = f.read()
        cases = [
            ("outdated provider", outdated_provider, "different"),
            ("provider registered elsewhere", provider_registered_elsewhere, "missing"),
            ("tool missing", tool_missing, "missing"),
        ]
        for what, damage, found in cases:
            with self.subTest(what):
                self.clean()
                self.install_driver()
                thumbprint = self.provision("SCAN-" + what.split()[0], 1)
                damage()
                state, rows = self.driver(self.scan())
                self.assertEqual("abnormal", state, rows)
                self.assertEqual(found, rows[TYPE1_ITEM])

                r = self.run_ctl("repair", str(DRIVER), "--lang", "en", "--json")
                self.assertSucceeded(r)
                doc = r.json()
                self.assertEqual([{"id": DRIVER, "repaired": True}], doc["repairs"])
                self.assertEqual("normal", self.driver(doc)[0])

                state, rows = self.driver(self.scan())
                self.assertEqual("normal", state, rows)
                with open(os.path.join(self.system, CSP_DLL), "rb") as f:
                    self.assertEqual(served_csp, f.read())
                self.assertTrue(os.path.exists(os.path.join(self.tool_dir, TOOL)))
                # The repair writes the folder a 32-bit process sees.
                self.assertEqual(("REG_SZ", (self.system_win + "\\" + CSP_DLL).lower()),
                                 self.reg_value(PROVIDER_KEY, "Image Path"))
                self.assertEqual(("REG_DWORD", "0x1"), self.reg_value(PROVIDER_KEY, "Type"))
                # The provider at its repaired place still signs.
                r = self.sign_with(thumbprint)
                self.assertEqual(0, r.code, r.err)
                self.softkey("remove", "SCAN-" + what.split()[0])

    def test_two_key_types_at_once_are_abnormal_and_the_repair_harms_nothing(self):
        self.install_driver()
        thumbprint = self.provision("TWO-A", 1)
        self.softkey("insert", "4", "TWO-B")
        doc = self.scan()
        state, rows = self.driver(doc)
        self.assertEqual("abnormal", state, rows)

        r = self.run_ctl("repair", str(DRIVER), "--lang", "en", "--json")
        doc = r.json()
        self.assertEqual([{"id": DRIVER, "repaired": False}], doc["repairs"])
        self.assertEqual("abnormal", self.driver(doc)[0])
        with open(os.path.join(self.served, CSP_DLL), "rb") as f, open(os.path.join(self.system, CSP_DLL), "rb") as g:
            self.assertEqual(f.read(), g.read())
        self.assertEqual(("REG_SZ", (self.system_win + "\\" + CSP_DLL).lower()),
                         self.reg_value(PROVIDER_KEY, "Image Path"))
        r = self.sign_with(thumbprint)
        self.assertEqual(0, r.code, r.err)

    def test_a_type4_key_is_checked_by_its_own_item_without_the_tool(self):
        self.install_driver(tool=False)
        thumbprint = self.provision("SCAN04", 4)
        self.reg("delete", MY_KEY + "\\" + thumbprint, "/f")
        trace = self.path("scan.trc")
        state, rows = self.driver(self.scan(trace=trace))
        self.assertEqual("normal", state, rows)
        self.assertEqual("normal", rows[OTHER_ITEM])
        self.assertEqual("not verified", rows[TYPE1_ITEM])
        self.assertIsNone(self.reg_value(RUN_KEY, "VardenKeyCertReg"))
        self.assertFalse(os.path.exists(self.tool_dir))
        # The scan has ended and its whole trace is there: it checked the
        # driver and never came to start the tool, so nothing can put the
        # certificate back later.
        text = self.traced(trace)
        self.assertIn("CheckKeyDriver", text)
        self.assertNotIn("StartupUSBKeyCertRegTool", text)
        self.assertFalse(self.in_my_store(thumbprint), "no registration tool ran for this key type")


if __name__ == "__main__":
    unittest.main()
