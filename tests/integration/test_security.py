"""vardenctl check services|antivirus|firewall: the shipped program under
Wine, which has the services but no Security Center."""

import unittest

from varden_harness import TempDirTest, vardenctl

NO_SECURITY_CENTER = "0x8004100E"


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
                     ["check", "antivirus", "stray"]):
            with self.subTest(args=args):
                r = vardenctl(*args, program_dir=self.dir)
                self.assertEqual(2, r.code, r.out + r.err)


if __name__ == "__main__":
    unittest.main()
