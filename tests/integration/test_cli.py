"""vardenctl's conventions as a help desk meets them: help and usage, errors
that name the file and the reason, JSON failures as JSON, one key style and a
trace that marks as errors only what is one."""

import os
import re
import shutil
import subprocess
import unittest

from varden_harness import TempDirTest, UNDECIPHERABLE, publish, vardenctl, windows_path, VARDENCTL

PKI_DIR = os.environ.get("VARDEN_PKI_DIR", "")
EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "examples")
UNREACHABLE = "https://localhost:1/perdemo/qmtx"
KEY_STYLE = re.compile(r"^[a-z][a-zA-Z0-9]*$")


def error_lines(dump):
    """The step lines a trace dump marks as errors (message 13)."""
    return [line for line in dump.splitlines() if re.search(r" E 13 0x", line)]


class HelpAndUsage(TempDirTest):

    def test_help_goes_to_stdout_and_exits_0(self):
        cases = [
            (["--help"], "usage: vardenctl [--program-dir DIR]"),
            (["-h"], "usage: vardenctl [--program-dir DIR]"),
            (["help"], "JSON (--json)"),
            (["settings", "--help"], "vardenctl settings set KEY VALUE"),
            (["help", "cipher"], "vardenctl cipher decrypt CIPHER PLAIN"),
            (["download", "-h"], "vardenctl download URL FILE"),
            (["template", "verify", "--help"], "vardenctl template verify FILE"),
        ]
        for args, says in cases:
            with self.subTest(args=args):
                r = vardenctl(*args)
                self.assertEqual(0, r.code, r.err)
                self.assertIn(says, r.out)
                self.assertEqual("", r.err)

    def test_usage_mistakes_exit_2_with_the_usage_line_and_a_hint(self):
        cases = [
            # (arguments, what is wrong, the usage shown, the hint)
            ([], "a command is missing", "usage: vardenctl [--program-dir DIR]", "vardenctl --help"),
            (["frobnicate"], "unknown command frobnicate", "usage: vardenctl [--program-dir DIR]",
             "vardenctl --help"),
            (["--colour", "red", "news"], "unknown option --colour", "usage: vardenctl", "vardenctl --help"),
            (["--trace"], "--trace needs a value", "usage: vardenctl", "vardenctl --help"),
            (["settings", "show", "extra"], "vardenctl settings: expected", "vardenctl settings show [--json]",
             "vardenctl settings --help"),
            (["settings", "set", "Theme", "9"], "Theme takes a number from 0 to 3", "vardenctl settings set KEY",
             "vardenctl settings --help"),
            (["cipher", "encrypt", "a"], "vardenctl cipher: expected", "vardenctl cipher encrypt PLAIN CIPHER",
             "vardenctl cipher --help"),
            (["hash", "a", "--alg", "crc"], "unknown algorithm crc", "vardenctl hash FILE", "vardenctl hash --help"),
            (["download", "https://x/", "f", "--size", "big"], "--size needs a number",
             "vardenctl download URL FILE", "vardenctl download --help"),
            (["post", "https://x/"], "expected 'post URL XMLFILE [--json]'", "vardenctl post URL XMLFILE",
             "vardenctl post --help"),
            (["trace", "show", "f"], "expected 'trace dump FILE [--json]'", "vardenctl trace dump FILE",
             "vardenctl trace --help"),
            (["update", "apply", "--json"], "expected 'update check [--json]'", "vardenctl update check",
             "vardenctl update --help"),
        ]
        for args, wrong, usage, hint in cases:
            with self.subTest(args=args):
                r = vardenctl(*args)
                self.assertEqual(2, r.code, r.out + r.err)
                self.assertIn(wrong, r.err)
                self.assertIn(usage, r.err)
                self.assertIn("Try '%s'." % hint, r.err)
                self.assertEqual("", r.out)


class FileErrors(TempDirTest):
    """Each kind of file failure names the path and the reason."""

    def test_each_failure_names_the_path_and_the_reason(self):
        os.makedirs(self.path("folder"))
        self.write("random.dat", UNDECIPHERABLE)
        self.write("text.txt", "not a program\n")
        self.write("not-a-trace.trc", "x" * 100)
        unsigned = self.path("unsigned.exe")
        r = subprocess.run(["osslsigncode", "remove-signature", "-in", VARDENCTL, "-out", unsigned],
                           capture_output=True)
        self.assertEqual(0, r.returncode, r.stderr)
        os.makedirs(self.path(os.path.join("settings-folder", "CustomConfig.dat")))

        def p(*names):
            return windows_path(self.path(os.path.join(*names)))

        cases = [
            # (arguments, the error line's text after "error 0x........: ")
            (["hash", p("missing.bin")], "cannot hash %s: not found" % p("missing.bin")),
            (["hash", p("no-folder", "a.bin")],
             "cannot hash %s: not found (its folder does not exist)" % p("no-folder", "a.bin")),
            (["hash", p("folder")], "cannot hash %s: is a folder, not a file" % p("folder")),
            (["cipher", "decrypt", p("random.dat"), p("out.txt")],
             "cannot decipher %s: damaged file or wrong key" % p("random.dat")),
            (["cipher", "encrypt", p("missing.txt"), p("out.dat")],
             "cannot encipher %s: not found" % p("missing.txt")),
            (["cipher", "decrypt", p("folder"), p("out.txt")],
             "cannot decipher %s: is a folder, not a file" % p("folder")),
            (["verify-exe", p("unsigned.exe")],
             "cannot verify %s: not a signed program" % p("unsigned.exe")),
            (["verify-exe", p("missing.exe")], "cannot verify %s: not found" % p("missing.exe")),
            (["trace", "dump", p("not-a-trace.trc")],
             "cannot read the trace file %s: not a trace file, or damaged" % p("not-a-trace.trc")),
            (["trace", "dump", p("missing.trc")], "cannot read the trace file %s: not found" % p("missing.trc")),
            (["post", "https://localhost:1/per/cfcacomm.do", p("missing.xml")],
             "cannot read %s: not found" % p("missing.xml")),
            (["template", "show", p("folder")], "cannot use the template %s: is a folder" % p("folder")),
            (["--program-dir", p("no-such-dir"), "settings", "show"],
             "cannot use the program directory %s: not found" % p("no-such-dir")),
            (["--program-dir", p("text.txt"), "settings", "show"],
             "cannot use the program directory %s: a file, not a folder" % p("text.txt")),
            (["--program-dir", p("settings-folder"), "settings", "set", "Theme", "1"],
             "cannot save the settings to %s: is a folder" % p("settings-folder", "CustomConfig.dat")),
        ]
        for args, says in cases:
            with self.subTest(args=args):
                r = vardenctl(*args)
                self.assertEqual(1, r.code, r.out + r.err)
                self.assertRegex(r.err, r"error 0x[0-9A-F]{8}: " + re.escape(says))
                self.assertEqual("", r.out)
        self.assertFalse(os.path.exists(self.path("no-such-dir")), "a missing program folder is not made")

    def test_a_settings_file_that_does_not_decipher_shows_the_defaults_with_a_warning(self):
        self.write("CustomConfig.dat", UNDECIPHERABLE[:40])
        r = vardenctl("settings", "show", program_dir=self.dir)
        self.assertSucceeded(r)
        self.assertIn("Theme           0", r.out)
        self.assertEqual("warning: cannot read the settings file %s: damaged file or wrong key (it does not "
                         "decipher with this program's configuration key); these are the defaults\n"
                         % windows_path(self.path("CustomConfig.dat")), r.err.replace("\r\n", "\n"))


class JsonRuns(TempDirTest):

    def test_every_failure_of_a_json_run_is_one_error_object(self):
        os.makedirs(self.path(os.path.join("settings-folder", "CustomConfig.dat")))
        missing = windows_path(self.path("missing"))
        cases = [
            ["settings", "set", "Theme", "1", "--json"],
            ["offline-config", "show", "--json"],
            ["cipher", "decrypt", missing, missing + ".txt", "--json"],
            ["trace", "dump", missing, "--json"],
            ["hash", missing, "--json"],
            ["verify-exe", missing, "--json"],
            ["template", "verify", missing, "--json"],
            ["template", "show", missing, "--json"],
            ["post", "https://localhost:1/per/cfcacomm.do", missing, "--json"],
            ["download", UNREACHABLE + "/a.bin", missing, "--json"],
            ["--server", UNREACHABLE, "news", "--json"],
            ["--server", UNREACHABLE, "update", "check", "--json"],
            ["--server", UNREACHABLE, "template", "fetch", "--json"],
        ]
        program = self.path("settings-folder")
        for args in cases:
            with self.subTest(args=args):
                r = vardenctl(*args, program_dir=program)
                self.assertEqual(1, r.code, r.out + r.err)
                error = r.json()
                self.assertEqual(["code", "message"], sorted(error))
                self.assertRegex(error["code"], r"^0x[0-9A-F]{8}$")
                self.assertNotEqual("0x00000000", error["code"])
                self.assertTrue(error["message"])
                self.assertNotIn("error 0x", r.err, "the failure is told once, as JSON")

    def test_one_key_style_in_every_document(self):
        if not PKI_DIR:
            self.fail("VARDEN_PKI_DIR must be set")
        program = self.path("program")
        os.makedirs(program)
        trace = self.path("run.trc")
        with open(os.path.join(EXAMPLES, "CustomEncrypt.ini"), encoding="utf-8") as f:
            self.encipher_into(os.path.join("program", "CustomEncrypt.dat"), f.read())
        signed = self.path("template.xml")
        self.assertSucceeded(publish("template", "sign", "--cert", os.path.join(PKI_DIR, "template-signer.pem"),
                                     "--key", os.path.join(PKI_DIR, "template-signer.key"),
                                     os.path.join(EXAMPLES, "XMLTemplate.xml"), signed))
        self.write("plain.ini", "[Basic]\r\nTheme=1\r\n")
        runs = [
            ["settings", "show", "--json"],
            ["settings", "set", "UpdateInterval", "1", "--json"],
            ["offline-config", "show", "--json"],
            ["cipher", "encrypt", windows_path(self.path("plain.ini")), windows_path(self.path("c.dat")), "--json"],
            ["hash", windows_path(self.path("plain.ini")), "--json"],
            ["verify-exe", windows_path(VARDENCTL), "--json"],
            ["template", "verify", windows_path(signed), "--json"],
            ["template", "show", windows_path(signed), "--json"],
        ]
        documents = []
        for args in runs:
            with self.subTest(args=args):
                r = vardenctl(*args, program_dir=program, trace=trace)
                self.assertSucceeded(r)
                documents.append(r.json())
        r = vardenctl("trace", "dump", windows_path(trace), "--json")
        self.assertSucceeded(r)
        documents.append(r.json())

        def walk(value, where):
            if isinstance(value, dict):
                folded = [key.lower() for key in value]
                self.assertEqual(len(folded), len(set(folded)), "keys that differ only in case at " + where)
                for key, item in value.items():
                    self.assertRegex(key, KEY_STYLE, where)
                    walk(item, where + "." + key)
            elif isinstance(value, list):
                for item in value:
                    walk(item, where + "[]")

        for args, document in zip(runs + [["trace", "dump"]], documents):
            walk(document, " ".join(args[:2]))
        self.assertEqual("weekly", documents[1]["updateIntervalName"])
        # The examples of docs/examples read as written.
        offline = documents[2]
        self.assertEqual((0.5, 7, 30), (offline["announcementPeriod"], offline["faqPeriod"],
                                        offline["certWarningSpan"]))
        self.assertEqual({"startPoint": 90, "endPoint": 100, "scDesc": "\u826f\u597d", "tcDesc": "\u826f\u597d",
                          "enDesc": "Good"}, offline["scoreStandards"][0])
        self.assertEqual((-1000, 59, "Needs repair"), tuple(offline["scoreStandards"][2][k]
                                                           for k in ("startPoint", "endPoint", "enDesc")))
        self.assertEqual(list(range(1000, 1008)), [w["id"] for w in offline["itemScoreWeights"]])
        self.assertEqual({"id": 1004, "warningWeight": 10, "errorWeight": 25}, offline["itemScoreWeights"][4])
        self.assertEqual(["127.0.0.1"], offline["trustedIps"])
        model = documents[7]
        self.assertEqual(["01", "02"], [c["id"] for c in model["components"]])
        actions = model["components"][0]["items"][0]["actions"]
        self.assertEqual([("Scan", 1, 0), ("Repair", 0, 1)],
                         [(a["typeName"], len(a["files"]), len(a["registry"])) for a in actions])
        self.assertEqual("VardenSign.ocx", actions[0]["files"][0]["fileName"])
        self.assertEqual("Version", actions[1]["registry"][0]["valueName"])
        self.assertEqual(["enter", "leave"], sorted({r["messageName"] for r in documents[-1]["records"]
                                                     if r["message"] in (10, 11)}))


class TraceMarksOnlyErrors(TempDirTest):

    def test_optional_things_that_are_absent_are_ordinary_steps(self):
        if not PKI_DIR:
            self.fail("VARDEN_PKI_DIR must be set")
        # The example template has actions without a FileList or a
        # RegistryList; the program folder has no settings saved yet.
        signed = self.path("template.xml")
        self.assertSucceeded(publish("template", "sign", "--cert", os.path.join(PKI_DIR, "template-signer.pem"),
                                     "--key", os.path.join(PKI_DIR, "template-signer.key"),
                                     os.path.join(EXAMPLES, "XMLTemplate.xml"), signed))
        trace = self.path("run.trc")
        self.assertSucceeded(vardenctl("settings", "show", program_dir=self.dir, trace=trace))
        self.assertSucceeded(vardenctl("template", "show", windows_path(signed), program_dir=self.dir, trace=trace))
        dump = vardenctl("trace", "dump", windows_path(trace))
        self.assertSucceeded(dump)
        self.assertEqual([], error_lines(dump.out))
        self.assertIn("LoadConfiguration - No settings file yet", dump.out)
        self.assertIn("No list FileList", dump.out)

        # A real failure still is one.
        os.remove(trace)
        vardenctl("cipher", "decrypt", windows_path(self.path("missing.dat")), windows_path(self.path("o.txt")),
                  trace=trace)
        dump = vardenctl("trace", "dump", windows_path(trace))
        self.assertTrue([line for line in error_lines(dump.out) if "DecryptConfigFile - CreateFile" in line],
                        dump.out)


if __name__ == "__main__":
    unittest.main()
