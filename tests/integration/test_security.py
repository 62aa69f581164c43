"""vardenctl check services|antivirus|firewall and collect: the shipped
program under Wine, which has the services but no Security Center."""

import os
import unittest

from varden_harness import TempDirTest, vardenctl, windows_path

NO_SECURITY_CENTER = "0x8004100E"

# The report's sections under Wine: no Security Center leaves out the
# antivirus and firewall sections, no template the controls and drivers.
SECTION_ORDER = [
    "Operating System", "Auto Run", "System Services", "Running Process", "Internet Explorer",
    "User Certificate Info", "Certificate Chain", "Network Info", "Essential Service",
]


def report_sections(data):
    """Section names and their key lines, in file order, from a UTF-16 report."""
    assert data[:2] == b"\xff\xfe", "the report is UTF-16 with its byte-order mark"
    sections = []
    for line in data[2:].decode("utf-16-le").split("\r\n"):
        if line.startswith("[") and line.endswith("]"):
            sections.append((line[1:-1], []))
        elif line:
            sections[-1][1].append(line)
    return sections


class SecurityChecks(TempDirTest):
    def test_services_are_read_and_shown_with_their_lines(self):
        r = vardenctl("check", "services", "--json", program_dir=self.dir)
        self.assertSucceeded(r)
        doc = r.json()
        for key in ("windowsUpdate", "wmi"):
            self.assertIn(doc[key], (0, 1))
            self.assertEqual({0: "abnormal", 1: "normal"}[doc[key]], doc[key + "Name"])
        self.assertEqual(["Windows Update Service is " + doc["windowsUpdateName"],
                          "WMI Service is " + doc["wmiName"]], doc["lines"])
        text = vardenctl("check", "services", program_dir=self.dir)
        self.assertSucceeded(text)
        self.assertEqual(doc["lines"], text.out.splitlines())

    def test_products_without_security_center_fail_with_the_namespace_code(self):
        for target in ("antivirus", "firewall"):
            with self.subTest(target=target):
                r = vardenctl("check", target, program_dir=self.dir)
                self.assertEqual(1, r.code, r.out + r.err)
                self.assertIn("error " + NO_SECURITY_CENTER, r.err)
                self.assertIn("Security Center", r.err)
                j = vardenctl("check", target, "--json", program_dir=self.dir)
                self.assertEqual(1, j.code)
                self.assertEqual(NO_SECURITY_CENTER, j.json()["code"])

    def test_usage_mistakes_exit_2(self):
        for args in (["check", "services", "extra"], ["check", "firewall", "--all"],
                     ["check", "antivirus", "stray"], ["collect", "--out"], ["collect", "--out", ""],
                     ["collect", "--lang"], ["collect", "--lang", "fr"],
                     ["collect", "stray"]):
            with self.subTest(args=args):
                r = vardenctl(*args, program_dir=self.dir)
                self.assertEqual(2, r.code, r.out + r.err)


class Collect(TempDirTest):
    def report(self):
        return report_sections(self.read(os.path.join("Log", "AssistantLog.txt")))

    def test_default_place_every_section_in_order_and_replaced(self):
        r = vardenctl("collect", "--json", program_dir=self.dir)
        self.assertSucceeded(r)
        self.assertEqual(windows_path(self.path("Log/AssistantLog.txt")), r.json()["path"])
        names = [name for name, _ in self.report()]
        self.assertEqual(SECTION_ORDER, names)
        self.assertEqual(names, r.json()["sections"])
        # A second run replaces the first report.
        with open(self.path("Log/AssistantLog.txt"), "ab") as f:
            f.write("[Stale]\r\nKey=old\r\n".encode("utf-16-le"))
        self.assertSucceeded(vardenctl("collect", program_dir=self.dir))
        self.assertEqual(SECTION_ORDER, [name for name, _ in self.report()])

    def test_out_file_and_a_folder_in_its_place(self):
        out = self.path("sub/dir/report.txt")
        r = vardenctl("collect", "--out", windows_path(out), program_dir=self.dir)
        self.assertSucceeded(r)
        self.assertIn(windows_path(out), r.out)
        with open(out, "rb") as f:
            self.assertEqual("Operating System", report_sections(f.read())[0][0])

        os.mkdir(self.path("folder"))
        r = vardenctl("collect", "--out", windows_path(self.path("folder")), program_dir=self.dir)
        self.assertEqual(1, r.code)
        self.assertIn(windows_path(self.path("folder")), r.err)
        self.assertIn("is a folder", r.err)

    def test_names_in_the_language_asked_for(self):
        for lang, first, service in (("sc", "\u64cd\u4f5c\u7cfb\u7edf", "\u57fa\u7840\u670d\u52a1"),
                                     ("tc", "\u4f5c\u696d\u7cfb\u7d71", "\u57fa\u672c\u670d\u52d9"),
                                     ("en", "Operating System", "Essential Service")):
            with self.subTest(lang=lang):
                r = vardenctl("collect", "--lang", lang, "--json", program_dir=self.dir)
                self.assertSucceeded(r)
                names = [name for name, _ in self.report()]
                self.assertEqual(len(SECTION_ORDER), len(names))
                self.assertEqual(first, names[0])
                self.assertEqual(service, names[-1])
                self.assertEqual(names, r.json()["sections"])


if __name__ == "__main__":
    unittest.main()
