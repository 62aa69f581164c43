// The versions of the other browsers, found through their uninstall entries.
#pragma once

#include <windows.h>

#include <array>
#include <string>

// Indexes of the browser lists below.
constexpr size_t NON_IE_FIREFOX = 0;
constexpr size_t NON_IE_OPERA = 1;
constexpr size_t NON_IE_SAFARI = 2;
constexpr size_t NON_IE_CHROME = 3;
constexpr size_t NON_IE_BROWSER_COUNT = 4;

using NonIEBrowserList = std::array<std::wstring, NON_IE_BROWSER_COUNT>;

// HKLM "SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall", read through
// the registry view dwView (see Registry.h).
extern const wchar_t kUninstallKey[];

// The file versions ("major.minor.build.revision") of "firefox.exe",
// "launcher.exe" (Opera), "Safari.exe" and "chrome.exe" in the browsers'
// install locations; empty where a browser is not found. dwPlatformType is 0 on
// 32-bit Windows and 1 on 64-bit Windows and chooses the registry view of the
// uninstall entries; any other value gives 0x80070057.
HRESULT GetNonIEBrowsersVersion(NonIEBrowserList& versions, DWORD dwPlatformType);

// The install locations, each ending in a backslash: a subkey whose name
// contains "Mozilla Firefox" (letter case as written) gives Firefox's
// "InstallLocation", one containing "Opera" Opera's; among the other subkeys
// the one whose "DisplayName" is "Safari" (letter case aside) gives Safari's;
// Chrome's comes from subkey "Google Chrome". A missing uninstall key gives
// an empty list and success.
HRESULT GetNonIEBrowsersInstallLocation(NonIEBrowserList& locations, DWORD dwView);
HRESULT ReadChromeInstallLocationfromRegistry(std::wstring& location, DWORD dwView);

// Appends a backslash unless the text is empty or already ends in one.
void AddBackSlantAtEndofString(std::wstring& path);

// The fixed file version of a file as "%u.%u.%u.%u".
HRESULT GetFileVersionText(LPCWSTR lpwPath, std::wstring& version);
