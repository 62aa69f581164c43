"""The certificate pages of the real program under Xvfb: each opens from its
tab with its inputs and buttons; an input that fails its check shows the
check's text in the page's report line without anything going to the bank,
and the program still ends cleanly with both page workers running.

VARDEN_SCREENSHOT_DIR, when set, keeps a screenshot of each page there."""

import os
import unittest

import varden_gui
from varden_gui import GuiTest, WM_CLOSE, WM_SELECT_TAB, poll, windows_path
from varden_harness import trace_lines

MAIN_CLASS = "VardenAssistantMain"
RETRIEVE_PAGE, RENEW_PAGE = 402, 403
ID_NUMBER, CARD_NUMBER, CODE, GET_SMS, SMS_CODE, RETRIEVE = 1101, 1102, 1104, 1106, 1107, 1108
RENEW, VERIFY, REPORT = 1112, 1113, 1120

STATE_5 = "Inputed ID number format error, should to be 15 or 18 digits. Please input again..."
STATE_6 = "Inputed BankCard number format error. Please input again..."
STATE_11 = "Inputed verification code is error. Please input again..."

# What sends a request of either flow to the bank's certificate service.
REQUEST_FUNCTIONS = ("CCertRetrievePage::SubmitSMSCodeRequest", "CCertRetrievePage::SubmitRetrieveCertificateRequest",
                     "CCertRenewPage::SubmitRenewCertificateRequest", "CheckKeyRetrieveRequest",
                     "CheckCertRetrieveRequest", "CheckKeyRenewRequest", "CheckCertRenewRequest")


class CertPagesTest(GuiTest):
    def setUp(self):
        super().setUp()
        r = self.session.run_tool("settings", "set", "Language", "2")
        self.assertEqual(0, r.returncode, r.stderr)
        self.trace = os.path.join(self.session.dir, "program.trc")
        self.session.env["VARDEN_ASSISTANT_TRACE"] = windows_path(self.trace)

    def open_page(self, main, tab, page_id):
        s = self.session
        s.post(main, WM_SELECT_TAB, 0, tab)
        page = s.item(main, page_id)
        self.assertTrue(page)
        self.assertTrue(s.wait_visible(page, True, 5000), page_id)
        return page

    def report(self, page, expected):
        s = self.session
        line = s.item(page, REPORT)
        return poll(lambda: s.text(line) == expected, 15) or s.text(line)

    def shoot(self, main, name):
        out = os.environ.get("VARDEN_SCREENSHOT_DIR")
        path = os.path.join(out or self.session.dir, name)
        self.session.screenshot(path, main)
        self.assertTrue(os.path.getsize(path) > 0)

    def test_input_errors_show_in_the_report_line(self):
        s = self.session
        proc = s.start()
        main = s.wait_window(MAIN_CLASS, "", 90000)
        self.assertNotEqual(0, main, "no main window")
        self.assertTrue(s.wait_visible(main, True, 30000))

        page = self.open_page(main, 1001, RETRIEVE_PAGE)
        for control in (ID_NUMBER, CARD_NUMBER, CODE, GET_SMS, SMS_CODE, RETRIEVE):
            self.assertTrue(s.item(page, control), control)
        self.assertFalse(s.state(s.item(page, SMS_CODE))[2], "the SMS code waits for its request")
        self.assertFalse(s.state(s.item(page, RETRIEVE))[2])
        # 17 characters: neither 15 nor 18.
        s.set_text(s.item(page, ID_NUMBER), "11010119900307451")
        s.command(page, GET_SMS)
        self.assertEqual(True, self.report(page, STATE_5))
        # A good identity number moves the check on to the bank card.
        s.set_text(s.item(page, ID_NUMBER), "110101199003074518")
        s.set_text(s.item(page, CARD_NUMBER), "6" * 36)
        s.command(page, GET_SMS)
        self.assertEqual(True, self.report(page, STATE_6))
        self.assertTrue(s.state(s.item(page, ID_NUMBER))[2], "inputs stay open after an input error")
        self.shoot(main, "retrieve.png")

        page = self.open_page(main, 1002, RENEW_PAGE)
        for control in (CODE, RENEW, VERIFY):
            self.assertTrue(s.item(page, control), control)
        # The certificate list loads when the page first opens; the buttons
        # wait for it.
        self.assertTrue(poll(lambda: s.state(s.item(page, RENEW))[2], 60), "the list never came")
        s.set_text(s.item(page, CODE), "12-4")
        s.command(page, RENEW)
        self.assertEqual(True, self.report(page, STATE_11))
        self.shoot(main, "renew.png")

        s.post(main, WM_CLOSE, 0, 1)
        self.assertEqual(1, varden_gui.wait_exit(proc, 30))

        # The whole trace of the ended program: each click was handled, and
        # no request of either flow was ever started.
        lines = trace_lines(self.trace, last=10 ** 6)
        text = "\n".join(lines)
        self.assertEqual(2, sum("CCertRetrievePage::OnBnClickedGetSMSIDCode" in line and line.startswith("11 ")
                                for line in lines), text[-4000:])
        self.assertIn("CCertRenewPage::OnBnClickedRenewCert", text)
        for function in REQUEST_FUNCTIONS:
            self.assertNotIn(function, text)


if __name__ == "__main__":
    unittest.main()
