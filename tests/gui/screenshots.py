#!/usr/bin/env python3
"""Screenshots of the program for people to look at: every page of the main
window after a scan, the tray panel, the settings dialog and the skin chooser,
in each of the three languages. Runs the shipped program under Xvfb like the
GUI tests (the demo bank must serve its scan tree on the fixed ports).

    tests/gui/screenshots.py OUTDIR [--skin N]
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import varden_gui  # noqa: E402
from varden_harness import publish  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SCAN_SERVER = "https://ebank.varden.test:9444/perdemo/qmtx/scan"
LANGUAGES = {0: "zh-CN", 1: "zh-TW", 2: "en-US"}
TABS = {1000: "scan", 1001: "retrieve", 1002: "renew", 1003: "news", 1004: "help"}


def shoot_language(out, language, skin):
    s = varden_gui.Session()
    try:
        publish("cipher", "encrypt", os.path.join(HERE, "..", "..", "docs", "examples", "CustomEncrypt.ini"),
                os.path.join(s.program_dir, "CustomEncrypt.dat"))
        s.run_tool("settings", "set", "Language", str(language))
        s.run_tool("settings", "set", "Theme", str(skin))
        s.env["VARDEN_ASSISTANT_SERVER"] = SCAN_SERVER
        s.start()
        main = s.wait_window("VardenAssistantMain", "", 90000)
        s.wait_visible(main, True, 30000)
        page = s.item(main, 401)
        name = LANGUAGES[language]
        time.sleep(1)
        s.screenshot(os.path.join(out, "%s-scan-before.png" % name), main)
        s.command(page, 1020)
        rescan = s.item(page, 1023)
        varden_gui.poll(lambda: s.visible(rescan), 240, 0.5)
        for tab, tab_name in TABS.items():
            s.post(main, varden_gui.WM_SELECT_TAB, 0, tab)
            time.sleep(3 if tab == 1003 else 1)
            s.screenshot(os.path.join(out, "%s-%s.png" % (name, tab_name)), main)
        s.command(main, 1011)
        time.sleep(2)
        s.screenshot(os.path.join(out, "%s-settings.png" % name))
        s.post(main, varden_gui.WM_COMMAND, 2, 0)
        tray = s.wait_window("", "VardenAssistantTray", 10000)
        for hwnd, _, cls, visible, _ in s.windows(s.pid(main)):
            if cls == "#32770" and visible and hwnd != tray:
                s.post(hwnd, varden_gui.WM_COMMAND, 2, 0)
        time.sleep(1)
        s.command(main, 1010)
        time.sleep(2)
        s.screenshot(os.path.join(out, "%s-skins.png" % name))
        s.post(tray, varden_gui.WM_SHOW_CONTROL_PANEL)
        time.sleep(2)
        s.screenshot(os.path.join(out, "%s-panel.png" % name))
    finally:
        s.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--skin", type=int, default=0)
    parser.add_argument("--language", type=int, choices=[0, 1, 2])
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    for language in ([args.language] if args.language is not None else [0, 1, 2]):
        shoot_language(args.out, language, args.skin)


if __name__ == "__main__":
    main()
