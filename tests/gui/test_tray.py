"""The tray window of the real program under Xvfb: the first-start panel, the
quit question, the notification icon after a shell restart, the update
balloons, and the start without the skin library. What the notification area
and the balloons show is not visible under Xvfb; the program's trace (the file
sink, switched on in the throw-away prefix's registry) tells what it did."""

import os
import subprocess
import time
import unittest

from varden_gui import GuiTest, WM_SHOW_CONTROL_PANEL, WM_UPDATE_STATE, poll, wait_exit, windows_path
from varden_harness import trace_lines

TRAY_TITLE = "VardenAssistantTray"
MAIN_CLASS = "VardenAssistantMain"
DIALOG_CLASS = "#32770"
APP_TITLE = "Varden Assistant"          # string 8024 in English
IDOK = 1
TRACE_KEY = (r"HKLM\SYSTEM\CurrentControlSet\Control\Wmi\GlobalLogger"
             r"\{5C8F2A58-369A-44F0-9235-C05ECB1DD73E}")
PANEL_W, PANEL_H = 262, 182
SCREEN_W, SCREEN_H = 1280, 800
QUIT_AREA = (210, 135)                  # the middle of panel area 4


class TrayTest(GuiTest):
    def setUp(self):
        super().setUp()
        s = self.session
        r = s.run_tool("settings", "set", "Language", "2")
        self.assertEqual(0, r.returncode, r.stderr)
        self.trace = os.path.join(s.dir, "trace.trc")
        subprocess.run([os.environ["WINE_RUN"], "reg", "add", TRACE_KEY, "/v", "TraceFile", "/t", "REG_SZ",
                        "/d", windows_path(self.trace), "/f"],
                       env=s.env, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)

    def lines(self):
        return trace_lines(self.trace, last=100000)

    def wait_line(self, fragment, timeout=20.0, count=1):
        return poll(lambda: sum(fragment in line for line in self.lines()) >= count, timeout, 0.2)

    def start_tray(self, *args):
        s = self.session
        proc = s.start(*args)
        tray = s.wait_window("", TRAY_TITLE, 90000)
        self.assertNotEqual(0, tray, "no tray window")
        self.assertTrue(self.wait_line("CTrayDlg::AddNotifyIcon - Notification icon: added"))
        return proc, tray

    def boxes(self, pid):
        """The program's visible themed message boxes."""
        return [h for h, _, cls, visible, text in self.session.windows(pid)
                if cls == DIALOG_CLASS and visible and text == APP_TITLE]

    def quit(self, proc, tray):
        """Area 4 of the panel and OK in the question: the process ends."""
        s = self.session
        pid = s.pid(tray)
        s.click(tray, *QUIT_AREA)
        boxes = poll(lambda: self.boxes(pid), 20)
        self.assertTrue(boxes, "no quit question")
        s.command(boxes[0], IDOK)
        return wait_exit(proc, 5)

    def test_first_start_shows_the_panel_once(self):
        s = self.session
        marker = os.path.join(s.program_dir, "bankx")
        self.assertFalse(os.path.exists(marker))
        proc, tray = self.start_tray()
        self.assertTrue(s.wait_visible(tray, True, 20000), "the panel did not show on the first start")
        self.assertTrue(os.path.isfile(marker))
        # Bottom right of the work area (the whole screen under Xvfb).
        left, top, right, bottom = s.rect(tray)[:4]
        self.assertEqual((SCREEN_W - PANEL_W, SCREEN_H - PANEL_H, SCREEN_W, SCREEN_H), (left, top, right, bottom))
        self.assertIsNotNone(self.quit(proc, tray))

        # The next start is no first start: the panel stays hidden until asked for.
        proc, tray = self.start_tray()
        self.assertNotEqual(0, s.wait_window(MAIN_CLASS, "", 60000))
        # The tray window checks for a first start, and shows the panel then,
        # before the main window is made: the second start's main window
        # comes after that decision.
        self.assertTrue(poll(lambda: sum(line.startswith("11 ") and " CreateMainWindow:" in line
                                         for line in self.lines()) >= 2, 60, 0.2),
                        "the second start made no main window")
        self.assertEqual(2, sum(line.startswith("11 ") and " CheckFirstStart:" in line for line in self.lines()))
        self.assertEqual(1, sum("CTrayDlg::ShowPanel - Panel: shown" in line for line in self.lines()))
        self.assertFalse(s.visible(tray))
        s.post(tray, WM_SHOW_CONTROL_PANEL)
        self.assertTrue(s.wait_visible(tray, True, 10000))
        self.assertIsNotNone(self.quit(proc, tray))

    def test_second_quit_request_is_ignored_and_ok_ends_the_process(self):
        s = self.session
        proc, tray = self.start_tray()
        main = s.wait_window(MAIN_CLASS, "", 60000)
        self.assertNotEqual(0, main)
        pid = s.pid(tray)
        s.click(tray, *QUIT_AREA)
        boxes = poll(lambda: self.boxes(pid), 20)
        self.assertTrue(boxes, "no quit question")
        box = boxes[0]
        # While the question is open, another quit request asks nothing more.
        s.post(tray, WM_SHOW_CONTROL_PANEL)
        s.click(tray, *QUIT_AREA)
        self.assertTrue(self.wait_line("CTrayDlg::QuitFlow - Quit request: ignored"))
        self.assertEqual([box], self.boxes(pid))
        self.assertIsNone(proc.poll())
        started = time.monotonic()
        s.command(box, IDOK)
        code = wait_exit(proc, 5)
        self.assertIsNotNone(code, "the process still runs 5 s after OK")
        self.assertLess(time.monotonic() - started, 5.0)
        self.assertEqual(1, code)

    def test_taskbar_created_adds_the_icon_again(self):
        s = self.session
        proc, tray = self.start_tray("-min")
        taskbar_created = s.register_message("TaskbarCreated")
        self.assertTrue(0xC000 <= taskbar_created <= 0xFFFF)
        s.post(tray, taskbar_created)
        self.assertTrue(self.wait_line("CTrayDlg::AddNotifyIcon - Notification icon: added", count=2),
                        "the icon was not added again")
        self.assertTrue(any("CTrayDlg::OnTaskbarCreated" in line for line in self.lines()))
        self.assertIsNotNone(self.quit(proc, tray))

    def test_update_state_balloons(self):
        s = self.session
        proc, tray = self.start_tray("-min")
        for state in (2, 4, 10, 12, 0):
            s.post(tray, WM_UPDATE_STATE, 0, state)
        # 0 shows the last state (12) again; 4 shows nothing.
        self.assertTrue(self.wait_line("CTrayDlg::ShowBalloon - Balloon: state 12", count=2))
        balloons = [line.split("Balloon: ", 1)[1] for line in self.lines() if "ShowBalloon - Balloon: " in line]
        self.assertEqual(["state 2 text 7074 icon 1", "state 10 text 7076 icon 2", "state 12 text 7078 icon 1",
                          "state 12 text 7078 icon 1"], balloons)
        self.assertIsNotNone(self.quit(proc, tray))

    def test_missing_skin_library_installs_and_ends(self):
        s = self.session
        os.remove(os.path.join(s.program_dir, "VardenDynamicRes.dll"))
        # The update index cannot be written: the update fails whether or not
        # a bank answers.
        os.mkdir(os.path.join(s.program_dir, "RemedraUpdateIndex.ini"))
        proc = s.start()
        self.assertTrue(self.wait_line("CTrayDlg::InstallUpdate", 90), "no install on the missing skin")
        self.assertTrue(self.wait_line("ThemedMessageBox - Text: Important component update failed", 60))
        pid = None
        tray = s.wait_window("", TRAY_TITLE, 10000)
        if tray:
            pid = s.pid(tray)
        box = poll(lambda: [h for h, _, cls, visible, text in s.windows(pid or 0)
                            if cls == DIALOG_CLASS and visible and text == APP_TITLE], 20)
        self.assertTrue(box, "no message box")
        self.assertEqual(0, s.wait_window(MAIN_CLASS, "", 100), "a main window without a skin")
        s.command(box[0], IDOK)
        self.assertIsNotNone(wait_exit(proc, 10), "the process did not end")
        self.assertTrue(any("Essential Component abnormal!" in line for line in self.lines()))


if __name__ == "__main__":
    unittest.main()
