// The Windows version as one line of text, for the scan's "OS Ver" line and
// the diagnostic report.
#pragma once

#include <windows.h>

#include <string>

// What the version text is made of: GetVersionEx's record (with the true
// major, minor and build numbers of kernel32's file version when GetVersionEx
// says 6), the native processor architecture and the Server 2003 R2 metric.
struct WindowsVersionFacts {
    DWORD dwPlatformId = VER_PLATFORM_WIN32_NT;
    DWORD dwMajorVersion = 0;
    DWORD dwMinorVersion = 0;
    DWORD dwBuildNumber = 0;
    WORD wSuiteMask = 0;
    BYTE wProductType = VER_NT_WORKSTATION;
    WORD wProcessorArchitecture = PROCESSOR_ARCHITECTURE_INTEL;  // of the machine, not of this process
    bool bServerR2 = false;                                      // GetSystemMetrics(SM_SERVERR2) != 0
};

// "Microsoft " + release name + edition (Server 2003) + "Build N" + ", 64-bit"
// or ", 32-bit", e.g. "Microsoft Windows 7 Build 7601, 64-bit". A version
// that is not NT or is 4 or older fails with 0x8007047E; a version the table
// does not know is named by its numbers ("Windows 6.4 ").
HRESULT FormatWindowsOSVersion(const WindowsVersionFacts& facts, std::wstring& version);

// The facts of this machine. Above all the major version 6 that GetVersionEx
// reports to programs without a compatibility manifest from Windows 8 on is
// replaced by the version of "\Kernel32.dll" in the system directory.
HRESULT GetWindowsVersionFacts(WindowsVersionFacts* pFacts);

// The version text of this machine (the two above). On failure the text is
// left empty.
HRESULT GetWindowsOSVersion(std::wstring& version);
