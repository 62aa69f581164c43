// Whether the Windows a test runs on is 64-bit, found without the program's
// own helpers, so that tests of code that chooses registry views or system
// folders by it catch a wrong answer there.
#pragma once

#include <windows.h>

#include <string>

// What Windows puts into a process's environment: a 32-bit process on
// 64-bit Windows finds the machine's architecture in PROCESSOR_ARCHITEW6432,
// which 32-bit Windows never sets; a 64-bit process runs on 64-bit Windows
// only.
inline bool WindowsIs64BitByEnvironment()
{
    if (sizeof(void*) == 8) {
        return true;
    }
    wchar_t wszArch[32] = {};
    const DWORD cch = GetEnvironmentVariableW(L"PROCESSOR_ARCHITEW6432", wszArch, 32);
    return cch > 0 && cch < 32;
}

// What the Windows folder holds: a "SysWOW64" folder only on 64-bit Windows.
inline bool WindowsHasSysWow64Folder()
{
    wchar_t wszWindows[MAX_PATH] = {};
    const UINT cch = GetWindowsDirectoryW(wszWindows, MAX_PATH);
    if (cch == 0 || cch >= MAX_PATH) {
        return false;
    }
    const DWORD dwAttributes = GetFileAttributesW((std::wstring(wszWindows) + L"\\SysWOW64").c_str());
    return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The 32-bit system folder spelled from the Windows folder: "SysWOW64" on
// 64-bit Windows, "System32" on 32-bit Windows.
inline std::wstring ThirtyTwoBitSystemFolder(bool bWindows64)
{
    wchar_t wszWindows[MAX_PATH] = {};
    GetWindowsDirectoryW(wszWindows, MAX_PATH);
    return std::wstring(wszWindows) + (bWindows64 ? L"\\SysWOW64" : L"\\System32");
}
