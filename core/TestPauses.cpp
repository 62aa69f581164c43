/*
 * Gives the length of a pause. When VARDEN_HONOUR_ENVIRONMENT is set, a shorter value from the
 * pause's environment variable wins.
 */
#include "core/TestPauses.h"

#include "VardenProfile.h"

DWORD PauseMs(TestPause pause, DWORD dwStandardMs)
{
#if VARDEN_HONOUR_ENVIRONMENT
    LPCWSTR lpwVariable = nullptr;
    switch (pause) {
    case TestPause::ScanItem:
        lpwVariable = L"VARDEN_SCAN_PAUSE_MS";
        break;
    case TestPause::UpdaterRetry:
        lpwVariable = L"VARDEN_UPDATER_RETRY_MS";
        break;
    }
    wchar_t wszValue[8] = {};
    const DWORD cch = lpwVariable ? GetEnvironmentVariableW(lpwVariable, wszValue, ARRAYSIZE(wszValue)) : 0;
    // At most 7 digits fit in the buffer, so the number cannot overflow. An unset, empty or longer
    // value keeps the standard length.
    if (cch == 0 || cch >= ARRAYSIZE(wszValue)) {
        return dwStandardMs;
    }
    DWORD dwValue = 0;
    for (DWORD i = 0; i < cch; ++i) {
        if (wszValue[i] < L'0' || wszValue[i] > L'9') {
            return dwStandardMs;
        }
        dwValue = dwValue * 10 + static_cast<DWORD>(wszValue[i] - L'0');
    }
    // For example, "50" with a standard of 1000 gives 50, while "5000" gives 1000.
    return dwValue < dwStandardMs ? dwValue : dwStandardMs;
#else
    (void)pause;
    return dwStandardMs;
#endif
}
