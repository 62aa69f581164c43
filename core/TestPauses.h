// Pauses that the program keeps for its users (the scan's pause between
// items, the updater's wait for the old program to let go of its file) and
// that test builds may shorten through the environment, so that the tests
// need not sit through them. Release builds never read the environment: there
// every pause is its standard length.
#pragma once

#include <windows.h>

enum class TestPause {
    ScanItem,       // VARDEN_SCAN_PAUSE_MS
    UpdaterRetry,   // VARDEN_UPDATER_RETRY_MS
};

// dwStandardMs, or the test build's shorter value for the pause; never longer.
DWORD PauseMs(TestPause pause, DWORD dwStandardMs);
