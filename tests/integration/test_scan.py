"""vardenctl scan and repair all|ID: the scan page's run without windows, on a
throw-away program folder whose local template describes the browser
controls but no USB-key driver component."""

import os
import shutil

from varden_harness import TempDirTest, publish, vardenctl

DEMO_TREE = os.environ.get("VARDEN_DEMO_TREE", "")
EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "examples")


class ScanTest(TempDirTest):
    def setUp(self):
        super().setUp()
        if not DEMO_TREE:
            self.fail("VARDEN_DEMO_TREE must be set")
        self.program_dir = self.path("program")
        os.makedirs(os.path.join(self.program_dir, "xml"))
        shutil.copyfile(os.path.join(DEMO_TREE, "controls", "XMLTemplate.xml"),
                        os.path.join(self.program_dir, "xml", "XMLTemplate.xml"))
        r = publish("cipher", "encrypt", os.path.join(EXAMPLES, "CustomEncrypt.ini"),
                    os.path.join(self.program_dir, "CustomEncrypt.dat"))
        self.assertEqual(0, r.code, r.err)

    def scan(self, *args):
        return vardenctl("scan", "--offline", *args, program_dir=self.program_dir, timeout=300)

    def test_a_template_without_the_driver_component_ends_the_scan_at_its_item(self):
        r = self.scan("--lang", "en", "--json")
        self.assertEqual(1, r.code, r.err)
        doc = r.json()
        self.assertEqual((4, "template-failed"), (doc["result"], doc["resultName"]))
        self.assertFalse(doc["online"])
        self.assertEqual(-1, doc["score"])
        states = {item["id"]: item.get("stateName") for item in doc["items"]}
        for done in (1000, 1001, 1002, 1003):
            self.assertIn(states[done], ("normal", "warning", "abnormal"), done)
        for left in (1004, 1005, 1006, 1007):
            self.assertEqual("unidentified", states[left], left)
        self.assertEqual(["Check Failed", "Fail to read template configuration file."], doc["summary"])
        titles = [item["title"] for item in doc["items"]]
        self.assertEqual("Network Connection", titles[0])
        os_rows = [d["text"] for d in doc["items"][1]["details"]]
        self.assertTrue(os_rows[0].startswith("OS Ver: "), os_rows)
        # Nothing was written for an unfinished scan.
        self.assertFalse(os.path.exists(os.path.join(self.program_dir, "CustomConfig.dat")))

    def test_text_output_shows_progress_items_and_summary_in_the_language(self):
        r = self.scan("--lang", "sc")
        self.assertEqual(1, r.code, r.err)
        self.assertIn("正在检测网络", r.out)          # the status line of item 1000
        self.assertIn("1000  网络连接", r.out)        # the item table
        self.assertIn("读取模板配置文件失败。", r.out)  # the summary

    def test_usage_mistakes_exit_2(self):
        for args in (["scan", "--lang", "fr"], ["scan", "extra"], ["repair", "1003"], ["repair", "all", "9999"]):
            r = vardenctl(*args, program_dir=self.program_dir)
            self.assertEqual(2, r.code, args)
            self.assertIn("vardenctl", r.err, args)
