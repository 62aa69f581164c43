// The window tests' display. The suite runs them on a display of its own
// (scripts/test-windows, or xvfb-run): there a window that cannot be made is
// a failure that says why, never a skip.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

// The failure text for a window or drawing surface that could not be made;
// dwError is the failed call's last error, taken before anything else runs.
inline std::string NoDisplayMessage(DWORD dwError)
{
    char szDisplay[256] = {};
    const DWORD cch = GetEnvironmentVariableA("DISPLAY", szDisplay, sizeof(szDisplay));
    return "no display: run the window tests under scripts/test-windows or xvfb-run (error " +
           std::to_string(dwError) + ", DISPLAY " +
           (cch > 0 && cch < sizeof(szDisplay) ? std::string(szDisplay) : std::string("unset")) + ")";
}

// Ends the test with that failure when the window is not there.
#define ASSERT_WINDOW_MADE(hWnd, dwError) ASSERT_NE(HWND(NULL), (hWnd)) << NoDisplayMessage(dwError)
