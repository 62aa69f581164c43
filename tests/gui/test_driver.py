"""The GUI session itself: its own X server and prefix copy, the driver
finding, reading and closing a window of Wine's own notepad."""

import subprocess
import unittest

import varden_gui
from varden_gui import GuiTest, WM_CLOSE


class DriverTest(GuiTest):
    def test_finds_reads_and_closes_a_window(self):
        s = self.session
        proc = subprocess.Popen([varden_gui.WINE_RUN, "notepad"], env=s.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        s.programs.append(proc)
        hwnd = s.wait_window("Notepad", "", 60000)
        self.assertNotEqual(0, hwnd)
        self.assertTrue(s.wait_visible(hwnd, True, 20000))
        self.assertIn("Notepad", s.text(hwnd))
        left, top, right, bottom, width, height = s.rect(hwnd)
        self.assertGreater(width, 0)
        self.assertIn(hwnd, [w[0] for w in s.windows(s.pid(hwnd))])
        edit = [c for c in s.children(hwnd) if c[2].lower() == "edit"]
        self.assertEqual(1, len(edit), s.children(hwnd))
        self.assertFalse(s.event_exists("{00000000-0000-0000-0000-00000000BEEF}"))
        cpu_ms, peak, private, code = s.process(s.pid(hwnd))
        self.assertEqual(259, code)      # still running
        self.assertGreater(peak, 0)
        s.post(hwnd, WM_CLOSE)
        self.assertTrue(s.wait_gone(hwnd, 20000))
        self.assertEqual(0, varden_gui.wait_exit(proc, 30))


if __name__ == "__main__":
    unittest.main()
