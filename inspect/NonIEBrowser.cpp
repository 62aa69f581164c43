/*
 * Finds the install folders of Firefox, Opera, Safari and Chrome from the machine's uninstall
 * entries in the chosen registry view, then reads each browser executable's fixed file version.
 * GetNonIEBrowsersVersion calls GetNonIEBrowsersInstallLocation, which scans the entry names and
 * reads "InstallLocation" for the first match of each browser. It then appends a backslash so that
 * the file name in kExecutables can be added directly. The list index ties each location to its
 * executable name.
 */
#include "NonIEBrowser.h"

#include "Registry.h"

#include "platform/Step.h"

#include <cwchar>
#include <vector>

const wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

namespace {

// A missing key or value is read as "not installed", not as a failure.
constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

// Ordered to match the NON_IE_ index constants, so locations[i] + kExecutables[i] names browser
// i's program.
const wchar_t* const kExecutables[NON_IE_BROWSER_COUNT] = {L"firefox.exe", L"launcher.exe", L"Safari.exe",
                                                           L"chrome.exe"};

// "InstallLocation" of one uninstall entry; a missing entry or value leaves
// the location empty and succeeds.
HRESULT ReadInstallLocation(const std::wstring& entry, std::wstring& location, DWORD dwView)
{
    location.clear();
    const std::wstring key = std::wstring(kUninstallKey) + L"\\" + entry;
    const HRESULT hr = ReadRegistryString(HKEY_LOCAL_MACHINE, key.c_str(), L"InstallLocation", location, dwView);
    // Only a missing entry or value becomes success with an empty location; any other registry
    // error is passed on.
    return hr == kNotFound ? S_OK : hr;
}

}  // namespace

void AddBackSlantAtEndofString(std::wstring& path)
{
    if (!path.empty() && path.back() != L'\\') {
        path += L'\\';
    }
}

HRESULT GetFileVersionText(LPCWSTR lpwPath, std::wstring& version)
{
    TraceHelper trace("GetFileVersionText");
    version.clear();
    STEP_IF("Check parameter", lpwPath == NULL || lpwPath[0] == L'\0', E_INVALIDARG);
    DWORD dwHandle = 0;
    const DWORD cbInfo = GetFileVersionInfoSizeW(lpwPath, &dwHandle);
    STEP_IF("GetFileVersionInfoSize", cbInfo == 0, LastErrorResult());
    std::vector<BYTE> info(cbInfo);
    STEP_BOOL("GetFileVersionInfo", GetFileVersionInfoW(lpwPath, 0, cbInfo, info.data()));
    VS_FIXEDFILEINFO* pFixed = NULL;
    UINT cbFixed = 0;
    STEP_IF("VerQueryValue",
            !VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&pFixed), &cbFixed) || pFixed == NULL ||
                cbFixed < sizeof(VS_FIXEDFILEINFO),
            HRESULT_FROM_WIN32(ERROR_RESOURCE_TYPE_NOT_FOUND));
    wchar_t text[64];
    swprintf(text, 64, L"%u.%u.%u.%u", HIWORD(pFixed->dwFileVersionMS), LOWORD(pFixed->dwFileVersionMS),
             HIWORD(pFixed->dwFileVersionLS), LOWORD(pFixed->dwFileVersionLS));
    version = text;
    return S_OK;
}

HRESULT ReadChromeInstallLocationfromRegistry(std::wstring& location, DWORD dwView)
{
    TraceHelper trace("ReadChromeInstallLocationfromRegistry");
    STEP_HR("ReadRegistryData(Google Chrome)", ReadInstallLocation(L"Google Chrome", location, dwView));
    return S_OK;
}

HRESULT GetNonIEBrowsersInstallLocation(NonIEBrowserList& locations, DWORD dwView)
{
    TraceHelper trace("GetNonIEBrowsersInstallLocation");
    for (std::wstring& location : locations) {
        location.clear();
    }
    std::vector<std::wstring> entries;
    const HRESULT hrNames = ReadRegistryName(HKEY_LOCAL_MACHINE, kUninstallKey, entries, dwView);
    if (hrNames == kNotFound) {
        LOG_STEP("ReadRegistryName(no uninstall key)");
        return S_OK;
    }
    STEP_HR("ReadRegistryName", hrNames);
    for (const std::wstring& entry : entries) {
        std::wstring location;
        size_t index = NON_IE_BROWSER_COUNT;
        // Firefox and Opera are matched by case-sensitive substrings of the entry name; Safari
        // needs a DisplayName read, compared without regard to letter case.
        if (entry.find(L"Mozilla Firefox") != std::wstring::npos) {
            index = NON_IE_FIREFOX;
        } else if (entry.find(L"Opera") != std::wstring::npos) {
            index = NON_IE_OPERA;
        } else {
            std::wstring displayName;
            const std::wstring key = std::wstring(kUninstallKey) + L"\\" + entry;
            if (SUCCEEDED(ReadRegistryString(HKEY_LOCAL_MACHINE, key.c_str(), L"DisplayName", displayName, dwView)) &&
                _wcsicmp(displayName.c_str(), L"Safari") == 0) {
                index = NON_IE_SAFARI;
            }
        }
        // The first entry giving a browser a non-empty location wins; an entry whose
        // InstallLocation is empty leaves the slot open for a later one.
        if (index == NON_IE_BROWSER_COUNT || !locations[index].empty()) {
            continue;  // not a browser, or found already
        }
        STEP_HR("ReadRegistryData(InstallLocation)", ReadInstallLocation(entry, location, dwView));
        locations[index] = location;
    }
    // Chrome comes only from the fixed "Google Chrome" entry, which replaces anything in its slot,
    // after the scan.
    STEP_HR("ReadChromeInstallLocationfromRegistry",
            ReadChromeInstallLocationfromRegistry(locations[NON_IE_CHROME], dwView));
    for (std::wstring& location : locations) {
        AddBackSlantAtEndofString(location);
    }
    return S_OK;
}

HRESULT GetNonIEBrowsersVersion(NonIEBrowserList& versions, DWORD dwPlatformType)
{
    TraceHelper trace("GetNonIEBrowsersVersion");
    for (std::wstring& version : versions) {
        version.clear();
    }
    // The platform type is passed on as the registry view, so only 0 (32-bit view) and 1 (64-bit
    // view) are accepted.
    STEP_IF("Check parameter", dwPlatformType>1, E_INVALIDARG);
    NonIEBrowserList locations;
    STEP_HR("GetNonIEBrowsersInstallLocation", GetNonIEBrowsersInstallLocation(locations, dwPlatformType));
    for (size_t i = 0; i < NON_IE_BROWSER_COUNT; ++i) {
        if (locations[i].empty()) {
            continue;
        }
        const std::wstring path = locations[i] + kExecutables[i];
        LogValue(trace.Name(), "browser", path.c_str());
        // A browser whose version cannot be read is logged and keeps an empty version; the others
        // are still read.
        const HRESULT hr = GetFileVersionText(path.c_str(), versions[i]);
        if (FAILED(hr)) {
            LOG_STEP_FAILURE("GetFileVersionText", "FAILED(hResult)", hr);
        }
    }
    return S_OK;
}
