"""The process of the real program under Xvfb: the command line, the single
instance, the end by the named terminate event and the start without the
skin library, each in a throw-away prefix and program folder."""

import os
import time
import unittest

import varden_gui
from varden_gui import GuiTest, TERMINATE_EVENT, INSTANCE_EVENT, WM_CLOSE, poll, wait_exit
from varden_harness import trace_lines, windows_path

MAIN_CLASS = "VardenAssistantMain"
SKIN_LIBRARY = "VardenDynamicRes.dll"

class ProcessTest(GuiTest):
    def setUp(self):
        super().setUp()
        self.trace = os.path.join(self.session.dir, "program.trc")
        self.session.env["VARDEN_ASSISTANT_TRACE"] = windows_path(self.trace)

    def trace_text(self):
        return "\n".join(trace_lines(self.trace, last=100000))

    def wait_trace(self, fragment, timeout=60):
        """The first trace line that holds the fragment, once it is there."""
        def found():
            return next((line for line in trace_lines(self.trace, last=100000) if fragment in line), None)
        return poll(found, timeout, 0.2)

    def main_windows(self):
        return [w for w in self.session.windows() if w[2] == MAIN_CLASS]

    def start_running(self, *args):
        """The program started and up to its message loop: (process, main window)."""
        s = self.session
        proc = s.start(*args)
        main = s.wait_window(MAIN_CLASS, "", 90000)
        self.assertNotEqual(0, main, "no main window\n" + self.trace_text())
        return proc, main

    # ---- no instance ------------------------------------------------------------------------

    def test_any_other_command_line_is_the_updater_and_ends(self):
        s = self.session
        for args in (["other-arg"], ["-min", "x"], ["/min"]):
            with self.subTest(args=args):
                proc = s.start(*args)
                self.assertEqual(0, wait_exit(proc, 90), "the updater mode did not end")
        text = self.trace_text()
        self.assertEqual(3, text.count("App update finished"), text)
        self.assertNotIn("CheckExistedInstance", text)
        self.assertNotIn("CreateMainWindow", text)
        self.assertEqual([], self.main_windows())
        self.assertFalse(s.event_exists(INSTANCE_EVENT))

    def test_a_quoted_path_that_no_hand_over_wrote_is_left_alone(self):
        # The updater replaces the program its command line names; started
        # by hand with someone's path it must not overwrite that file.
        s = self.session
        victim = os.path.join(s.program_dir, "victim.exe")
        with open(victim, "wb") as f:
            f.write(b"not ours")
        proc = s.start('"%s"' % windows_path(victim))
        self.assertEqual(0, wait_exit(proc, 90))
        with open(victim, "rb") as f:
            self.assertEqual(b"not ours", f.read())
        self.assertIn("App update finished", self.trace_text())

    # ---- a running instance ---------------------------------------------------------------------

    def test_min_in_any_case_starts_hidden(self):
        s = self.session
        proc, main = self.start_running("-MIN")
        # The window exists before it is shown or not; the trace line comes
        # once that was decided.
        line = self.wait_trace("Run - Main window: ")
        self.assertIsNotNone(line, "the main window's show state was never decided\n" + self.trace_text())
        self.assertTrue(line.endswith("Run - Main window: hidden"), line)
        self.assertFalse(s.visible(main))
        self.assertIsNone(proc.poll())

    def test_second_start_restores_the_first_and_ends(self):
        s = self.session
        first, main = self.start_running()
        self.assertTrue(s.wait_visible(main, True, 30000))
        s.post(main, WM_CLOSE, 0, 0)          # put away, not ended
        self.assertTrue(s.wait_visible(main, False, 10000))

        # The second start records into a trace file of its own: two
        # processes appending to one file can lose each other's lines.
        second_trace = os.path.join(s.dir, "second.trc")
        s.env["VARDEN_ASSISTANT_TRACE"] = windows_path(second_trace)
        second = s.start()
        self.assertEqual(0, wait_exit(second, 90), "the second instance did not end")
        self.assertTrue(s.wait_visible(main, True, 10000), "the first instance was not restored")
        self.assertEqual([main], [w[0] for w in self.main_windows()])
        self.assertIsNone(first.poll())
        self.assertIn("App already running", "\n".join(trace_lines(second_trace, last=100000)))

    def test_terminate_event_ends_the_process_with_exit_code_1(self):
        s = self.session
        proc, main = self.start_running()
        self.assertTrue(s.wait_visible(main, True, 30000))
        started = time.monotonic()
        s.set_event(TERMINATE_EVENT)
        code = wait_exit(proc, 30)
        elapsed = time.monotonic() - started
        self.assertEqual(1, code, self.trace_text())
        # 5 s for the threads; the rest is Wine ending the process.
        self.assertLess(elapsed, 10.0)
        self.assertNotIn("dwWait == WAIT_TIMEOUT", self.trace_text())

    def test_without_skin_library_only_the_terminate_event_ends_it(self):
        s = self.session
        os.remove(os.path.join(s.program_dir, SKIN_LIBRARY))
        proc = s.start()
        self.assertTrue(poll(lambda: s.event_exists(TERMINATE_EVENT), 60), "the program did not get so far")
        time.sleep(3)
        self.assertIsNone(proc.poll())
        self.assertEqual([], self.main_windows())
        s.set_event(TERMINATE_EVENT)
        self.assertEqual(0, wait_exit(proc, 30))
        text = self.trace_text()
        self.assertIn("Essential Component abnormal!", text)
        self.assertNotIn("UpdateThread", text)
        self.assertNotIn("NotificationThread", text)


if __name__ == "__main__":
    unittest.main()
