"""The main window of the real program under Xvfb: its tabs, and a scan and a
quick repair from the page's buttons against the demo bank's scan tree, in a
throw-away prefix and program folder."""

import json
import os
import subprocess
import unittest

import varden_gui
from varden_gui import DriverError, GuiTest, WM_CLOSE, WM_SELECT_TAB, poll
from varden_harness import publish

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, "..", "..", "docs", "examples")
SCAN_SERVER = "https://ebank.varden.test:9444/perdemo/qmtx/scan"
MAIN_CLASS = "VardenAssistantMain"
PAGES = {1000: 401, 1001: 402, 1002: 403, 1003: 404, 1004: 405}
SCAN_PAGE, SCAN_LIST = 401, 206
BM_CLICK, IDOK = 0x00F5, 1
BUTTON_SKIN, BUTTON_SETTINGS = 1010, 1011
SETTINGS_LANGUAGE_ZH, SETTINGS_LANGUAGE_TW = 2109, 2110
SKIN_PICTURE_1 = 2201
NEWS_LIST, LVM_GETITEMCOUNT = 1063, 0x1004
HELP_TEXT, HELP_OPEN = 1066, 1067
BUTTON_SCAN, BUTTON_CANCEL, BUTTON_REPAIR, BUTTON_RESCAN = 1020, 1021, 1022, 1023
INTERNET_SETTINGS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"
TRUSTED_ZONE = INTERNET_SETTINGS + r"\Zones\2"
ACTIVEX_RUN = "1200"
SSL_2 = 0x8       # the SecureProtocols bit of SSL 2.0


def list_states(text):
    """{item id: state text} from the result list's window text."""
    states = {}
    for line in text.splitlines():
        head, _, state = line.rpartition(": ")
        if head:
            states[int(head.split(" ", 1)[0])] = state
    return states


class MainWindowTest(GuiTest):
    def setUp(self):
        super().setUp()
        s = self.session
        # The bank's example offline configuration gives the score its weights.
        plain = os.path.join(EXAMPLES, "CustomEncrypt.ini")
        r = publish("cipher", "encrypt", plain, os.path.join(s.program_dir, "CustomEncrypt.dat"))
        self.assertEqual(0, r.code, r.err)
        r = s.run_tool("settings", "set", "Language", "2")
        self.assertEqual(0, r.returncode, r.stderr)
        s.env["VARDEN_ASSISTANT_SERVER"] = SCAN_SERVER

    def start_main(self):
        s = self.session
        proc = s.start()
        main = s.wait_window(MAIN_CLASS, "", 90000)
        self.assertNotEqual(0, main, "no main window")
        self.assertTrue(s.wait_visible(main, True, 30000))

        # The window shows before its pages have their texts; on a busy
        # machine the texts come a while later.
        def texts_loaded():
            try:
                return bool(s.text(s.item(main, 1000))) and bool(s.text(s.item(main, SCAN_PAGE)))
            except DriverError:
                return False
        self.assertTrue(poll(texts_loaded, 60, 0.5), "the main window shows no texts")
        return proc, main

    def dialog(self, main, control_id):
        """The visible top-level dialog of the program that holds the control."""
        s = self.session

        def find():
            for hwnd, _, cls, visible, _ in s.windows(s.pid(main)):
                if cls == "#32770" and visible and s.item(hwnd, control_id):
                    return hwnd
            return 0
        return poll(find, 15)

    def settings(self):
        return json.loads(self.session.run_tool("settings", "show", "--json").stdout)

    def pixel(self, main, x, y):
        """The colour of a point of the main window's client area on screen."""
        s = self.session
        left, top = s.rect(main)[:2]
        shot = os.path.join(s.dir, "pixel.png")
        s.screenshot(shot)
        out = subprocess.run(["convert", shot, "-format", "%%[pixel:p{%d,%d}]" % (left + x, top + y), "info:"],
                             capture_output=True, text=True, check=True).stdout
        return out.strip()

    def reg(self, *args):
        """reg.exe in the session's own prefix."""
        return subprocess.run([os.environ["WINE_RUN"], "reg"] + list(args), env=self.session.env,
                              capture_output=True, timeout=120)

    def reg_dword(self, key, name):
        r = self.reg("query", key, "/v", name)
        for line in r.stdout.decode("utf-8", "replace").splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[0] == name and parts[1] == "REG_DWORD":
                return int(parts[2], 16)
        return None

    def end(self, proc, main):
        self.session.post(main, WM_CLOSE, 0, 1)
        self.assertEqual(1, varden_gui.wait_exit(proc, 30))

    def test_tabs_select_their_pages(self):
        s = self.session
        proc, main = self.start_main()
        self.assertEqual((681, 501), s.rect(main)[4:])
        pages = {tab: s.item(main, page) for tab, page in PAGES.items()}
        self.assertTrue(all(pages.values()), pages)
        self.assertTrue(s.visible(pages[1000]))
        for tab in (1003, 1001, 1004, 1002, 1000):
            s.post(main, WM_SELECT_TAB, 0, tab)
            self.assertTrue(s.wait_visible(pages[tab], True, 5000), tab)
            self.assertEqual([tab], [t for t, p in pages.items() if s.visible(p)])
        # A click on a tab button does the same; a tab id out of range nothing.
        s.command(main, 1004)
        self.assertTrue(s.wait_visible(pages[1004], True, 5000))
        s.post(main, WM_SELECT_TAB, 0, 1005)
        s.post(main, WM_SELECT_TAB, 0, 999)
        s.command(main, 1003)
        self.assertTrue(s.wait_visible(pages[1003], True, 5000))
        self.assertFalse(s.visible(pages[1004]))

        # The news page loaded the bank's five notices when it was created.
        news = s.item(pages[1003], NEWS_LIST)
        self.assertTrue(poll(lambda: s.visible(news) and s.send(news, LVM_GETITEMCOUNT) == 5, 60),
                        "news not listed")
        # Wine has no HTML engine here: the help page shows the document as
        # text in the display language, with the link that opens it.
        s.post(main, WM_SELECT_TAB, 0, 1004)
        self.assertTrue(s.wait_visible(pages[1004], True, 5000))
        help_text = s.item(pages[1004], HELP_TEXT)
        self.assertIn("Varden Assistant", s.text(help_text))
        self.assertTrue(s.visible(s.item(pages[1004], HELP_OPEN)))
        self.assertTrue(os.path.isfile(os.path.join(s.program_dir, "CustomHelpEn.html")))
        self.end(proc, main)

    def test_scan_then_quick_repair(self):
        s = self.session
        # The browser settings of a neglected PC: ActiveX may not run in the
        # trusted zone and SSL 2.0 is on.
        for key, name, value in ((TRUSTED_ZONE, ACTIVEX_RUN, 3), (INTERNET_SETTINGS, "SecureProtocols", 0xA28)):
            r = self.reg("add", key, "/v", name, "/t", "REG_DWORD", "/d", str(value), "/f")
            self.assertEqual(0, r.returncode, r.stderr)
        proc, main = self.start_main()
        page = s.item(main, SCAN_PAGE)
        items = s.item(page, SCAN_LIST)
        self.assertIn("No comprehensive scan is done yet.", s.text(page))
        self.assertTrue(s.visible(s.item(page, BUTTON_SCAN)))

        s.command(page, BUTTON_SCAN)
        rescan = s.item(page, BUTTON_RESCAN)
        self.assertTrue(poll(lambda: s.visible(rescan), 240, 0.5), "the scan did not end")
        summary = s.text(page)
        self.assertIn("Scan Result: ", summary)
        before = list_states(s.text(items))
        self.assertEqual(list(range(1000, 1008)), sorted(before))
        self.assertNotIn("Unidentified", before.values())
        # The neglected settings of a fresh prefix: the trusted sites are missing.
        self.assertEqual("Abnormal", before[1007], before)
        self.assertEqual("Abnormal", before[1006], before)
        shown = json.loads(s.run_tool("settings", "show", "--json").stdout)
        self.assertRegex(shown["lastScanTime"], r"^\d{14}$")

        repair = s.item(page, BUTTON_REPAIR)
        self.assertTrue(s.state(repair)[2], "quick repair is not offered")
        s.command(page, BUTTON_REPAIR)
        self.assertTrue(poll(lambda: "Repair Result: " in s.text(page), 300, 0.5), s.text(page))
        after = list_states(s.text(items))
        self.assertEqual("Normal", after[1007], after)
        self.assertEqual("Normal", after[1006], after)
        # What the repair wrote is in the registry...
        self.assertEqual(0, self.reg_dword(TRUSTED_ZONE, ACTIVEX_RUN))
        protocols = self.reg_dword(INTERNET_SETTINGS, "SecureProtocols")
        self.assertIsNotNone(protocols)
        self.assertEqual(0, protocols & SSL_2, hex(protocols))

        # ... and a new scan finds both items normal.
        self.assertTrue(poll(lambda: s.visible(rescan), 30, 0.5), "no rescan offered")
        s.command(page, BUTTON_RESCAN)
        self.assertTrue(poll(lambda: "Scan Result: " in s.text(page) and "Repair Result: " not in s.text(page),
                             240, 0.5), s.text(page))
        rescanned = list_states(s.text(items))
        self.assertEqual(list(range(1000, 1008)), sorted(rescanned))
        self.assertEqual("Normal", rescanned[1006], rescanned)
        self.assertEqual("Normal", rescanned[1007], rescanned)
        self.end(proc, main)

    def test_language_switch_reloads_every_text(self):
        s = self.session
        proc, main = self.start_main()
        page = s.item(main, SCAN_PAGE)
        self.assertEqual("Scan", s.text(s.item(main, 1000)))
        self.assertIn("No comprehensive scan is done yet.", s.text(page))
        s.command(main, BUTTON_SETTINGS)
        box = self.dialog(main, SETTINGS_LANGUAGE_ZH)
        self.assertTrue(box, "no settings dialog")
        s.post(s.item(box, SETTINGS_LANGUAGE_TW), BM_CLICK)
        s.command(box, IDOK)
        self.assertTrue(poll(lambda: s.text(s.item(main, 1000)) == "檢測", 15), s.text(s.item(main, 1000)))
        self.assertEqual(["檢測", "憑證找回", "憑證展期"],
                         [s.text(s.item(main, t)) for t in (1000, 1001, 1002)])
        self.assertNotIn("No comprehensive scan", s.text(page))
        self.assertEqual("Varden 網銀助手", s.text(main))
        self.assertEqual(1, self.settings()["language"])
        self.end(proc, main)

    def test_skin_switch_and_the_same_skin_saves_nothing(self):
        s = self.session
        proc, main = self.start_main()
        band = self.pixel(main, 400, 30)
        config = os.path.join(s.program_dir, "CustomConfig.dat")
        s.command(main, BUTTON_SKIN)
        chooser = self.dialog(main, SKIN_PICTURE_1)
        self.assertTrue(chooser, "no skin chooser")
        s.command(chooser, SKIN_PICTURE_1 + 1)
        self.assertTrue(poll(lambda: self.settings()["theme"] == 1, 15))
        self.assertTrue(s.wait_visible(chooser, False, 5000))
        self.assertTrue(poll(lambda: self.pixel(main, 400, 30) != band, 10), "the title band kept its colour")
        saved = os.stat(config).st_mtime_ns, open(config, "rb").read()
        s.command(main, BUTTON_SKIN)
        self.assertTrue(s.wait_visible(chooser, True, 5000))
        s.command(chooser, SKIN_PICTURE_1 + 1)
        self.assertTrue(s.wait_visible(chooser, False, 5000))
        self.assertEqual(saved, (os.stat(config).st_mtime_ns, open(config, "rb").read()))
        self.end(proc, main)


if __name__ == "__main__":
    unittest.main()
