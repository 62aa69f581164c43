// The browser library: zone action policies, the secure-protocol mask, the
// SSL and URL caches, the proxy flag, versions, security levels, the DEP
// switch.
#include "InternetExplorer.h"

#include "Registry.h"

#include "platform/Owners.h"
#include "platform/Step.h"
#include "platform/UrlZones.h"

#include <urlmon.h>
#include <wininet.h>

#include <cwctype>
#include <vector>

namespace {

// Value names read and written under the current user's kInternetSettingsKey.
constexpr wchar_t kSecureProtocolsValue[] = L"SecureProtocols";
constexpr wchar_t kProxyEnableValue[] = L"ProxyEnable";
// HKLM key read by GetInternetExplorerVersion for "svcVersion" and "Version".
constexpr wchar_t kInternetExplorerKey[] = L"Software\\Microsoft\\Internet Explorer";
// HKLM key that receives "DEPOff" in SetXPAndIE8DEP.
constexpr wchar_t kInternetExplorerMainKey[] = L"SOFTWARE\\Microsoft\\Internet Explorer\\Main";

// SSL 2.0, SSL 3.0 and TLS 1.0 in the low byte of "SecureProtocols".
constexpr DWORD kSsl2 = 0x08;
constexpr DWORD kSsl3 = 0x20;
constexpr DWORD kTls10 = 0x80;

// Each caller creates its own zone manager. CLSCTX_INPROC_SERVER loads urlmon's implementation
// into this process, so COM must already be initialised on the calling thread.
HRESULT CreateZoneManager(ComPtr<IInternetZoneManager>& zoneManager)
{
    return CoCreateInstance(kClsidInternetZoneManager, NULL, CLSCTX_INPROC_SERVER, kIidInternetZoneManager,
                            zoneManager.put_void());
}

// The getter and setter behind the six trusted-zone settings; `trace` is the
// public function's own, so the steps carry its name.
HRESULT GetTrustedZonePolicy(const TraceHelper& trace, const char* lpStep, DWORD dwAction, DWORD* pdwActionPolicy)
{
    STEP_IF("Check parameter", pdwActionPolicy == NULL, E_INVALIDARG);
    DWORD dwPolicy = 0;
    // Only URLPOLICY_ALLOW maps to IE_ACTIONPOLICY_ENABLE (0). Any other policy, such as
    // URLPOLICY_QUERY or URLPOLICY_DISALLOW, maps to IE_ACTIONPOLICY_DISABLE (1). The out value is
    // written only after the read succeeded.
    STEP_HR(lpStep, GetIEInternetZoneActionPolicy(URLZONE_TRUSTED, dwAction, URLZONEREG_HKCU, &dwPolicy));
    *pdwActionPolicy = dwPolicy == URLPOLICY_ALLOW ? IE_ACTIONPOLICY_ENABLE : IE_ACTIONPOLICY_DISABLE;
    return S_OK;
}

HRESULT SetTrustedZonePolicy(const TraceHelper& trace, const char* lpStep, DWORD dwAction, DWORD dwActionPolicy)
{
    // ENABLE is 0 and DISABLE is 1, so any value above 1 is rejected before COM is touched; 0
    // writes URLPOLICY_ALLOW and 1 writes URLPOLICY_DISALLOW.
    STEP_IF("Check parameter", dwActionPolicy>1, E_INVALIDARG);
    const DWORD dwPolicy = dwActionPolicy == IE_ACTIONPOLICY_ENABLE ? URLPOLICY_ALLOW : URLPOLICY_DISALLOW;
    STEP_HR(lpStep, SetIEInternetZoneActionPolicy(URLZONE_TRUSTED, dwAction, URLZONEREG_HKCU, dwPolicy));
    return S_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// Zone action policies

HRESULT GetIEInternetZoneActionPolicy(DWORD dwZone, DWORD dwAction, DWORD dwRegistry, DWORD* pdwPolicy)
{
    TraceHelper trace("GetIEInternetZoneActionPolicy");
    STEP_IF("Check parameter", pdwPolicy == NULL, E_INVALIDARG);
    ComPtr<IInternetZoneManager> zoneManager;
    STEP_HR("CoCreateInstance(IID_IInternetZoneManager)", CreateZoneManager(zoneManager));
    DWORD dwPolicy = 0;
    // The policy buffer is exactly one DWORD, and *pdwPolicy is left untouched when the call
    // fails.
    STEP_HR("IInternetZoneManager::GetZoneActionPolicy",
            zoneManager->GetZoneActionPolicy(dwZone, dwAction, reinterpret_cast<BYTE*>(&dwPolicy), sizeof(dwPolicy),
                                             static_cast<URLZONEREG>(dwRegistry)));
    *pdwPolicy = dwPolicy;
    return S_OK;
}

HRESULT SetIEInternetZoneActionPolicy(DWORD dwZone, DWORD dwAction, DWORD dwRegistry, DWORD dwPolicy)
{
    TraceHelper trace("SetIEInternetZoneActionPolicy");
    ComPtr<IInternetZoneManager> zoneManager;
    STEP_HR("CoCreateInstance(IID_IInternetZoneManager)", CreateZoneManager(zoneManager));
    // dwPolicy is passed by address as a 4-byte buffer, with the same zone, action and registry
    // arguments the interface method takes.
    STEP_HR("IInternetZoneManager::SetZoneActionPolicy",
            SetZoneActionPolicyWithFallback(zoneManager.get(), dwZone, dwAction, reinterpret_cast<BYTE*>(&dwPolicy),
                                            sizeof(dwPolicy), static_cast<URLZONEREG>(dwRegistry)));
    return S_OK;
}

HRESULT GetIEZoneActiveXPluginsActionPolicy(DWORD* pdwActionPolicy)
{
    TraceHelper trace("GetIEZoneActiveXPluginsActionPolicy");
    // The six pairs below differ only in the URLACTION and the step text; all of them act on
    // URLZONE_TRUSTED under HKCU.
    return GetTrustedZonePolicy(trace, "GetIEInternetZoneActionPolicy(URLACTION_ACTIVEX_RUN)", URLACTION_ACTIVEX_RUN,
                                pdwActionPolicy);
}

HRESULT SetIEZoneActiveXPluginsActionPolicy(DWORD dwActionPolicy)
{
    TraceHelper trace("SetIEZoneActiveXPluginsActionPolicy");
    return SetTrustedZonePolicy(trace, "SetIEInternetZoneActionPolicy(URLACTION_ACTIVEX_RUN)", URLACTION_ACTIVEX_RUN,
                                dwActionPolicy);
}

HRESULT GetIEZoneBinaryScriptActionPolicy(DWORD* pdwActionPolicy)
{
    TraceHelper trace("GetIEZoneBinaryScriptActionPolicy");
    return GetTrustedZonePolicy(trace, "GetIEInternetZoneActionPolicy(URLACTION_BEHAVIOR_RUN)", URLACTION_BEHAVIOR_RUN,
                                pdwActionPolicy);
}

HRESULT SetIEZoneBinaryScriptActionPolicy(DWORD dwActionPolicy)
{
    TraceHelper trace("SetIEZoneBinaryScriptActionPolicy");
    return SetTrustedZonePolicy(trace, "SetIEInternetZoneActionPolicy(URLACTION_BEHAVIOR_RUN)", URLACTION_BEHAVIOR_RUN,
                                dwActionPolicy);
}

HRESULT GetIEJavascriptActionPolicy(DWORD* pdwActionPolicy)
{
    TraceHelper trace("GetIEJavascriptActionPolicy");
    return GetTrustedZonePolicy(trace, "GetIEInternetZoneActionPolicy(URLACTION_SCRIPT_JAVA_USE)",
                                URLACTION_SCRIPT_JAVA_USE, pdwActionPolicy);
}

HRESULT SetIEJavascriptActionPolicy(DWORD dwActionPolicy)
{
    TraceHelper trace("SetIEJavascriptActionPolicy");
    return SetTrustedZonePolicy(trace, "SetIEInternetZoneActionPolicy(URLACTION_SCRIPT_JAVA_USE)",
                                URLACTION_SCRIPT_JAVA_USE, dwActionPolicy);
}

HRESULT GetIEActiveXPreviouslyActionPolicy(DWORD* pdwActionPolicy)
{
    TraceHelper trace("GetIEActiveXPreviouslyActionPolicy");
    return GetTrustedZonePolicy(trace, "GetIEInternetZoneActionPolicy(URLACTION_ACTIVEX_OVERRIDE_OPTIN)",
                                URLACTION_ACTIVEX_OVERRIDE_OPTIN, pdwActionPolicy);
}

HRESULT SetIEActiveXPreviouslyPolicy(DWORD dwActionPolicy)
{
    TraceHelper trace("SetIEActiveXPreviouslyPolicy");
    return SetTrustedZonePolicy(trace, "SetIEInternetZoneActionPolicy(URLACTION_ACTIVEX_OVERRIDE_OPTIN)",
                                URLACTION_ACTIVEX_OVERRIDE_OPTIN, dwActionPolicy);
}

HRESULT GetIEZoneScriptSafeActiveXPolicy(DWORD* pdwActionPolicy)
{
    TraceHelper trace("GetIEZoneScriptSafeActiveXPolicy");
    return GetTrustedZonePolicy(trace, "GetIEInternetZoneActionPolicy(URLACTION_SCRIPT_SAFE_ACTIVEX)",
                                URLACTION_SCRIPT_SAFE_ACTIVEX, pdwActionPolicy);
}

HRESULT SetIEZoneScriptSafeActiveXPolicy(DWORD dwActionPolicy)
{
    TraceHelper trace("SetIEZoneScriptSafeActiveXPolicy");
    return SetTrustedZonePolicy(trace, "SetIEInternetZoneActionPolicy(URLACTION_SCRIPT_SAFE_ACTIVEX)",
                                URLACTION_SCRIPT_SAFE_ACTIVEX, dwActionPolicy);
}

HRESULT GetIEZoneDownloadSignedActiveXPolicy(DWORD* pdwActionPolicy)
{
    TraceHelper trace("GetIEZoneDownloadSignedActiveXPolicy");
    return GetTrustedZonePolicy(trace, "GetIEInternetZoneActionPolicy(URLACTION_DOWNLOAD_SIGNED_ACTIVEX)",
                                URLACTION_DOWNLOAD_SIGNED_ACTIVEX, pdwActionPolicy);
}

HRESULT SetIEZoneDownloadSignedActiveXPolicy(DWORD dwActionPolicy)
{
    TraceHelper trace("SetIEZoneDownloadSignedActiveXPolicy");
    return SetTrustedZonePolicy(trace, "SetIEInternetZoneActionPolicy(URLACTION_DOWNLOAD_SIGNED_ACTIVEX)",
                                URLACTION_DOWNLOAD_SIGNED_ACTIVEX, dwActionPolicy);
}

// ---------------------------------------------------------------------------
// Secure protocols

HRESULT GetIESSLActionPolicyEx(DWORD* pdwActionPolicy)
{
    TraceHelper trace("GetIESSLActionPolicyEx");
    STEP_IF("Check parameter", pdwActionPolicy == NULL, E_INVALIDARG);
    DWORD dwMask = 0;
    STEP_HR("ReadRegistryData",
            ReadRegistryDword(HKEY_CURRENT_USER, kInternetSettingsKey, kSecureProtocolsValue, &dwMask, 0));
    // Example: a mask of 0xA0 (SSL 3.0 and TLS 1.0 on, SSL 2.0 off) reports ENABLE (0). A mask of
    // 0xA8 or 0x80 reports DISABLE (1).
    const bool bNormal = (dwMask & kSsl2) == 0 && (dwMask & kSsl3) != 0 && (dwMask & kTls10) != 0;
    *pdwActionPolicy = bNormal ? IE_ACTIONPOLICY_ENABLE : IE_ACTIONPOLICY_DISABLE;
    return S_OK;
}

HRESULT SetIESSLActionPolicyEx(DWORD dwActionPolicy)
{
    TraceHelper trace("SetIESSLActionPolicyEx");
    STEP_IF("Check parameter",
            dwActionPolicy != IE_ACTIONPOLICY_ENABLE && dwActionPolicy != IE_ACTIONPOLICY_DISABLE, E_INVALIDARG);
    DWORD dwMask = 0;
    if (dwActionPolicy == IE_ACTIONPOLICY_ENABLE) {
        // Only the enable path reads the current mask, so that unrelated bits survive. A read
        // failure is logged rather than returned, and the mask then starts from 0, giving 0xA0.
        const HRESULT hr = ReadRegistryDword(HKEY_CURRENT_USER, kInternetSettingsKey, kSecureProtocolsValue, &dwMask, 0);
        if (FAILED(hr)) {
            LOG_STEP_FAILURE("ReadRegistryData", "FAILED(hResult)", hr);
            dwMask = 0;
        }
        // Example: a stored 0x808 becomes (0x808 & ~0x08) | 0x20 | 0x80 = 0x8A0.
        dwMask = (dwMask & ~kSsl2) | kSsl3 | kTls10;
    }
    // With IE_ACTIONPOLICY_DISABLE dwMask is still 0 here, so the value is overwritten with 0 and
    // every protocol bit is cleared.
    STEP_HR("WriteRegistryData",
            WriteRegistryData(HKEY_CURRENT_USER, kInternetSettingsKey, kSecureProtocolsValue,
                              reinterpret_cast<const BYTE*>(&dwMask), REG_DWORD, sizeof(dwMask), 0));
    return S_OK;
}

// ---------------------------------------------------------------------------
// Caches, proxy, refresh

HRESULT ClearSSLCache()
{
    TraceHelper trace("ClearSSLCache");
    // From the system folder only, never from wherever the search path leads.
    wchar_t systemFolder[MAX_PATH] = {};
    const UINT cchSystem = GetSystemDirectoryW(systemFolder, MAX_PATH);
    STEP_IF("GetSystemDirectory", cchSystem == 0, LastErrorResult());
    // When the buffer is too small, GetSystemDirectoryW returns the size it needs, terminator
    // included, so a count of MAX_PATH or more means the path would be cut.
    STEP_IF("Check length", cchSystem >= MAX_PATH, HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE));
    const std::wstring path = std::wstring(systemFolder, cchSystem) + L"\\Schannel.dll";
    // A full path is passed, so the flags of 0 do not let the search path choose the file.
    UniqueLibrary schannel(LoadLibraryExW(path.c_str(), NULL, 0));
    STEP_IF("LoadLibrary(Schannel.dll)", !schannel, LastErrorResult());
    typedef BOOL(WINAPI * SslEmptyCacheFn)(LPWSTR, DWORD);
    // GetProcAddress yields a FARPROC; the cast through void* turns it into the typed pointer.
    const SslEmptyCacheFn pfnEmptyCache =
        reinterpret_cast<SslEmptyCacheFn>(reinterpret_cast<void*>(GetProcAddress(schannel.get(), "SslEmptyCacheW")));
    STEP_IF("GetProcAddress(SslEmptyCacheW)", pfnEmptyCache == NULL, LastErrorResult());
    // A null target name with zero flags asks Schannel to empty its whole session cache; a FALSE
    // result is reported as E_FAIL.
    const BOOL bResult = pfnEmptyCache(NULL, 0);
    STEP_IF("SslEmptyCacheW", FALSE == bResult, E_FAIL);
    return S_OK;
}

DWORD DeleteInternetTempFiles()
{
    TraceHelper trace("DeleteInternetTempFiles");
    // The buffer starts at 4096 bytes, is reused for every entry and only ever grows.
    std::vector<BYTE> buffer(4096);
    DWORD cbEntry = static_cast<DWORD>(buffer.size());
    HANDLE hFind = NULL;
    for (;;) {
        cbEntry = static_cast<DWORD>(buffer.size());
        hFind = FindFirstUrlCacheEntryW(NULL, reinterpret_cast<LPINTERNET_CACHE_ENTRY_INFOW>(buffer.data()), &cbEntry);
        // The loop retries only on ERROR_INSUFFICIENT_BUFFER; a handle or any other error ends it.
        if (hFind != NULL || GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            break;
        }
        // The buffer grows to the size the call reported, or doubles when that is not larger.
        // Example: 4096 with a reported 6000 becomes 6000; 4096 with a reported 4096 becomes 8192.
        buffer.assign(cbEntry > buffer.size() ? cbEntry : buffer.size() * 2, 0);
    }
    if (hFind == NULL) {
        const DWORD dwError = GetLastError();
        if (dwError == ERROR_NO_MORE_ITEMS) {
            return 1;  // an empty cache
        }
        // A failure other than an empty cache returns 0 with no handle to close.
        LOG_STEP_FAILURE("FindFirstUrlCacheEntry", "hFind == NULL", HResultFromWin32Error(dwError));
        return 0;
    }
    DWORD dwResult = 0;
    for (;;) {
        // The entry pointer is taken again from buffer.data() each round, because assign may have
        // moved the storage.
        const auto* pEntry = reinterpret_cast<const INTERNET_CACHE_ENTRY_INFOW*>(buffer.data());
        // Entries carrying the cookie bit are kept. A failed delete is only logged and does not
        // change the return value.
        if ((pEntry->CacheEntryType & COOKIE_CACHE_ENTRY) == 0 && pEntry->lpszSourceUrlName != NULL) {
            if (!DeleteUrlCacheEntryW(pEntry->lpszSourceUrlName)) {
                LOG_STEP_FAILURE("DeleteUrlCacheEntry", "FALSE == bResult", LastErrorResult());
            }
        }
        BOOL bNext = FALSE;
        for (;;) {
            cbEntry = static_cast<DWORD>(buffer.size());
            bNext = FindNextUrlCacheEntryW(hFind, reinterpret_cast<LPINTERNET_CACHE_ENTRY_INFOW>(buffer.data()),
                                           &cbEntry);
            if (bNext || GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
                break;
            }
            buffer.assign(cbEntry > buffer.size() ? cbEntry : buffer.size() * 2, 0);
        }
        if (!bNext) {
            const DWORD dwError = GetLastError();
            if (dwError == ERROR_NO_MORE_ITEMS) {
                // Only reaching ERROR_NO_MORE_ITEMS counts as success; any other stop leaves the
                // result at 0.
                dwResult = 1;
            } else {
                LOG_STEP_FAILURE("FindNextUrlCacheEntry", "FALSE == bResult", HResultFromWin32Error(dwError));
            }
            break;
        }
    }
    // The handle is closed on both ways out of the loop; the early returns above happen before a
    // handle exists.
    FindCloseUrlCache(hFind);
    return dwResult;
}

HRESULT GetIENetworkProxyStatus(DWORD* pdwProxy)
{
    TraceHelper trace("GetIENetworkProxyStatus");
    STEP_IF("Check parameter", pdwProxy == NULL, E_INVALIDARG);
    DWORD dwEnable = 0;
    // The last argument 1 is the view that GetInternetExplorerVersion uses for 64-bit, whereas the
    // other reads in this file pass 0.
    const HRESULT hr = ReadRegistryDword(HKEY_CURRENT_USER, kInternetSettingsKey, kProxyEnableValue, &dwEnable, 1);
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
        // Never set: WinINet uses no proxy then.
        LOG_STEP("ReadRegistryData(no ProxyEnable)");
        dwEnable = 0;
    } else {
        // Any other failure, such as a wrong type or denied access, ends here. A stored 5 reports
        // 1 and a stored 0 reports 0.
        STEP_HR("ReadRegistryData", hr);
    }
    *pdwProxy = dwEnable != 0 ? 1 : 0;
    return S_OK;
}

HRESULT RefreshIESetting()
{
    TraceHelper trace("RefreshIESetting");
    // SETTINGS_CHANGED comes first so that the following REFRESH reloads the new values. With a
    // NULL handle both options act globally, not on one connection.
    STEP_BOOL("InternetSetOption(INTERNET_OPTION_SETTINGS_CHANGED)",
              InternetSetOptionW(NULL, INTERNET_OPTION_SETTINGS_CHANGED, NULL, 0));
    STEP_BOOL("InternetSetOption(INTERNET_OPTION_REFRESH)", InternetSetOptionW(NULL, INTERNET_OPTION_REFRESH, NULL, 0));
    return S_OK;
}

// ---------------------------------------------------------------------------
// Versions and security levels

HRESULT GetInternetExplorerVersion(std::wstring& version, DWORD dw32Bit)
{
    TraceHelper trace("GetInternetExplorerVersion");
    // The string is cleared first, so a failed read never leaves the caller's old text in place.
    version.clear();
    // Non-zero dw32Bit selects view 0, the 32-bit view; zero selects view 1, the 64-bit view.
    const DWORD dwView = dw32Bit != 0 ? 0 : 1;
    const HRESULT hr = ReadRegistryString(HKEY_LOCAL_MACHINE, kInternetExplorerKey, L"svcVersion", version, dwView);
    // A failed or empty "svcVersion" falls back to "Version" without a log entry; only a failing
    // "Version" read is reported.
    if (SUCCEEDED(hr) && !version.empty()) {
        return S_OK;
    }
    STEP_HR("ReadRegistryData(Version)",
            ReadRegistryString(HKEY_LOCAL_MACHINE, kInternetExplorerKey, L"Version", version, dwView));
    return S_OK;
}

HRESULT GetInternetExplorerSecurityLevel(DWORD dwZone, DWORD* pdwLevel)
{
    TraceHelper trace("GetInternetExplorerSecurityLevel");
    // Only zones 1 to 4 are accepted; URLZONE_LOCAL_MACHINE (0) and any zone above
    // URLZONE_UNTRUSTED are rejected.
    STEP_IF("Check parameter", pdwLevel == NULL || dwZone < URLZONE_INTRANET || dwZone > URLZONE_UNTRUSTED,
            E_INVALIDARG);
    ComPtr<IInternetZoneManager> zoneManager;
    STEP_HR("CoCreateInstance(IID_IInternetZoneManager)", CreateZoneManager(zoneManager));
    ZONEATTRIBUTES attributes = {};
    // cbSize must be set before GetZoneAttributes fills the structure.
    attributes.cbSize = sizeof(attributes);
    STEP_HR("IInternetZoneManager::GetZoneAttributes", zoneManager->GetZoneAttributes(dwZone, &attributes));
    *pdwLevel = attributes.dwTemplateCurrentLevel;
    return S_OK;
}

HRESULT SetInternetExplorerSecurityLevel(DWORD dwZone, DWORD dwLevel)
{
    TraceHelper trace("SetInternetExplorerSecurityLevel");
    STEP_IF("Check parameter", dwZone < URLZONE_INTRANET || dwZone > URLZONE_UNTRUSTED, E_INVALIDARG);
    STEP_IF("Check parameter",
            dwLevel != URLTEMPLATE_LOW && dwLevel != URLTEMPLATE_MEDLOW && dwLevel != URLTEMPLATE_MEDIUM &&
                dwLevel != URLTEMPLATE_MEDHIGH && dwLevel != URLTEMPLATE_HIGH && dwLevel != URLTEMPLATE_CUSTOM,
            E_INVALIDARG);
    ComPtr<IInternetZoneManager> zoneManager;
    STEP_HR("CoCreateInstance(IID_IInternetZoneManager)", CreateZoneManager(zoneManager));
    ZONEATTRIBUTES attributes = {};
    attributes.cbSize = sizeof(attributes);
    // The whole attribute block is read first, so the write changes only the level and keeps the
    // zone's names, flags and minimum level.
    STEP_HR("IInternetZoneManager::GetZoneAttributes", zoneManager->GetZoneAttributes(dwZone, &attributes));
    if ((attributes.dwFlags & ZAFLAGS_REQUIRE_VERIFICATION) == 0) {
        attributes.dwTemplateCurrentLevel = dwLevel;
        STEP_HR("IInternetZoneManager::SetZoneAttributes", zoneManager->SetZoneAttributes(dwZone, &attributes));
        return S_OK;
    }
    // The zone asks for server verification: the level is written with the
    // flag cleared, and the flag is set again whatever happened.
    attributes.dwFlags &= ~ZAFLAGS_REQUIRE_VERIFICATION;
    STEP_HR("IInternetZoneManager::SetZoneAttributes(clear flag)", zoneManager->SetZoneAttributes(dwZone, &attributes));
    attributes.dwTemplateCurrentLevel = dwLevel;
    // hrLevel and hrFlag are captured without STEP_HR so the flag is restored even when the level
    // write failed. A failed clear above returns before the level is touched.
    const HRESULT hrLevel = zoneManager->SetZoneAttributes(dwZone, &attributes);
    attributes.dwFlags |= ZAFLAGS_REQUIRE_VERIFICATION;
    const HRESULT hrFlag = zoneManager->SetZoneAttributes(dwZone, &attributes);
    // Failures are reported in order, so the level write's code takes precedence over the flag
    // restore's.
    STEP_HR("IInternetZoneManager::SetZoneAttributes(level)", hrLevel);
    STEP_HR("IInternetZoneManager::SetZoneAttributes(set flag)", hrFlag);
    return S_OK;
}

// ---------------------------------------------------------------------------
// The DEP switch

bool IsXPWithIE8(DWORD dwPlatformId, DWORD dwMajor, DWORD dwMinor, LPCWSTR lpwIEVersion)
{
    // Example: the NT platform, version 5.1 and "8.0.6001.18702" give true. "11.0" gives false
    // because only the first character is checked. A null version gives false.
    return dwPlatformId == VER_PLATFORM_WIN32_NT && dwMajor == 5 && dwMinor == 1 && lpwIEVersion != NULL &&
           towlower(lpwIEVersion[0]) == L'8';
}

HRESULT SetXPAndIE8DEP()
{
    TraceHelper trace("SetXPAndIE8DEP");
    OSVERSIONINFOEXW version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    // dwOSVersionInfoSize holds the EX size, so the extended fields are filled as well.
    STEP_BOOL("GetVersionEx", GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version)));
    // The constant "8" turns this into a check of the OS alone, so the registry is read only on NT
    // 5.1.
    if (!IsXPWithIE8(version.dwPlatformId, version.dwMajorVersion, version.dwMinorVersion, L"8")) {
        return S_OK;  // not Windows XP
    }
    std::wstring ieVersion;
    // The 32-bit view is read (dw32Bit = 1), and a failed read ends the function before anything
    // is written.
    STEP_HR("GetInternetExplorerVersion", GetInternetExplorerVersion(ieVersion, 1));
    if (!IsXPWithIE8(version.dwPlatformId, version.dwMajorVersion, version.dwMinorVersion, ieVersion.c_str())) {
        return S_OK;
    }
    const DWORD dwOff = 1;
    // The value goes to HKLM with view 0; it is written only when both the OS and the browser
    // version matched.
    STEP_HR("WriteRegistryData(DEPOff)", WriteRegistryData(HKEY_LOCAL_MACHINE, kInternetExplorerMainKey, L"DEPOff",
                                                           reinterpret_cast<const BYTE*>(&dwOff), REG_DWORD,
                                                           sizeof(dwOff), 0));
    return S_OK;
}
