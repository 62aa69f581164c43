// The browser-settings item: checking and repairing the record, and the lines
// that the scan list shows for both browser items.
#include "InternetExplorer.h"
#include "NonIEBrowser.h"

#include "engine/ComponentFiles.h"

#include "platform/Step.h"

#include <cwchar>

namespace {

// The settings that the item checks and repairs, in record order.
struct ZoneSetting {
    SettingState BrowserCheckResult::*state;
    HRESULT (*get)(DWORD*);
    HRESULT (*set)(DWORD);
    const char* lpGetStep;
    const char* lpSetStep;
};

const ZoneSetting kPolicySettings[] = {
    {&BrowserCheckResult::ActiveXRun, GetIEZoneActiveXPluginsActionPolicy, SetIEZoneActiveXPluginsActionPolicy,
     "GetIEZoneActiveXPluginsActionPolicy", "SetIEZoneActiveXPluginsActionPolicy"},
    {&BrowserCheckResult::BehaviorRun, GetIEZoneBinaryScriptActionPolicy, SetIEZoneBinaryScriptActionPolicy,
     "GetIEZoneBinaryScriptActionPolicy", "SetIEZoneBinaryScriptActionPolicy"},
    {&BrowserCheckResult::AppletScripting, GetIEJavascriptActionPolicy, SetIEJavascriptActionPolicy,
     "GetIEJavascriptActionPolicy", "SetIEJavascriptActionPolicy"},
    {&BrowserCheckResult::ActiveXOptInOverride, GetIEActiveXPreviouslyActionPolicy, SetIEActiveXPreviouslyPolicy,
     "GetIEActiveXPreviouslyActionPolicy", "SetIEActiveXPreviouslyPolicy"},
    {&BrowserCheckResult::SafeForScriptingActiveX, GetIEZoneScriptSafeActiveXPolicy, SetIEZoneScriptSafeActiveXPolicy,
     "GetIEZoneScriptSafeActiveXPolicy", "SetIEZoneScriptSafeActiveXPolicy"},
    {&BrowserCheckResult::SignedActiveXDownload, GetIEZoneDownloadSignedActiveXPolicy,
     SetIEZoneDownloadSignedActiveXPolicy, "GetIEZoneDownloadSignedActiveXPolicy",
     "SetIEZoneDownloadSignedActiveXPolicy"},
    {&BrowserCheckResult::SecureProtocols, GetIESSLActionPolicyEx, SetIESSLActionPolicyEx, "GetIESSLActionPolicyEx",
     "SetIESSLActionPolicyEx"},
};

bool NeedsRepair(SettingState state) { return state == SETTING_STATE_ABNORMAL || state == SETTING_STATE_REPAIR_FAILED; }

// Copies a version into its record field; one that does not fit is no
// version the record can hold, and stays empty.
void StoreVersion(const TraceHelper& trace, const std::wstring& version, wchar_t (&field)[BROWSER_VERSION_CHARS])
{
    field[0] = L'\0';
    if (version.size() >= BROWSER_VERSION_CHARS) {
        LOG_STEP_FAILURE("Check version length", "version.size() >= BROWSER_VERSION_CHARS",
                         HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
        return;
    }
    wcscpy(field, version.c_str());
}

SettingState StateOf(HRESULT hr, bool bNormal)
{
    return hr == S_OK && bNormal ? SETTING_STATE_NORMAL : SETTING_STATE_ABNORMAL;
}

HRESULT ClearSSLCacheLogged(const TraceHelper& trace)
{
    const HRESULT hr = ClearSSLCache();
    if (FAILED(hr)) {
        LOG_STEP_FAILURE("ClearSSLCache", "FAILED(hResult)", hr);
    }
    return hr;
}

DWORD DeleteInternetTempFilesLogged(const TraceHelper& trace)
{
    const DWORD dwResult = DeleteInternetTempFiles();
    if (dwResult != 1) {
        LOG_STEP_FAILURE("DeleteInternetTempFiles", "FALSE == bResult", E_FAIL);
    }
    return dwResult;
}

}  // namespace

HRESULT CheckBrowserInfo(BrowserCheckResult* pstResult)
{
    TraceHelper trace("CheckBrowserInfo");
    STEP_IF("Check parameter", pstResult == NULL, E_INVALIDARG);

    // A failure here is only logged; the scan goes on and the record gets no field for it.
    HRESULT hr = SetXPAndIE8DEP();
    if (FAILED(hr)) {
        LOG_STEP_FAILURE("SetXPAndIE8DEP", "FAILED(hResult)", hr);
    }

    // The platform decides which version lookups run below, so it is set first; an unknown
    // platform skips both the 64-bit IE lookup and the other-browser lookup.
    BOOL bX86Windows = FALSE;
    hr = GetWindowsOSPlatform(&bX86Windows);
    if (FAILED(hr)) {
        LOG_STEP_FAILURE("GetWindowsOSPlatform", "FAILED(hResult)", hr);
        pstResult->Platform = BROWSER_PLATFORM_UNKNOWN;
    } else {
        pstResult->Platform = bX86Windows ? BROWSER_PLATFORM_32BIT : BROWSER_PLATFORM_64BIT;
    }

    std::wstring version;
    // The argument 1 asks for the 32-bit IE version, as the log label shows; on failure the string
    // is cleared so the field ends up empty.
    hr = GetInternetExplorerVersion(version, 1);
    if (FAILED(hr)) {
        LOG_STEP_FAILURE("GetInternetExplorerVersion(32 bit)", "FAILED(hResult)", hr);
        version.clear();
    }
    StoreVersion(trace, version, pstResult->IEVersion32);
    // Cleared before the platform test so a 32-bit or unknown platform leaves an empty 64-bit
    // version rather than whatever the caller's record held.
    pstResult->IEVersion64[0] = L'\0';
    if (pstResult->Platform == BROWSER_PLATFORM_64BIT) {
        hr = GetInternetExplorerVersion(version, 0);
        if (FAILED(hr)) {
            LOG_STEP_FAILURE("GetInternetExplorerVersion(64 bit)", "FAILED(hResult)", hr);
            version.clear();
        }
        StoreVersion(trace, version, pstResult->IEVersion64);
    }

    // All four fields are emptied up front, so a failed or skipped lookup leaves them empty, and
    // the display then drops their lines.
    pstResult->FirefoxVersion[0] = L'\0';
    pstResult->ChromeVersion[0] = L'\0';
    pstResult->SafariVersion[0] = L'\0';
    pstResult->OperaVersion[0] = L'\0';
    if (pstResult->Platform != BROWSER_PLATFORM_UNKNOWN) {
        NonIEBrowserList versions;
        // Here a 32-bit platform passes 0 and a 64-bit one passes 1, the reverse of the flag
        // values given to GetInternetExplorerVersion above.
        hr = GetNonIEBrowsersVersion(versions, pstResult->Platform == BROWSER_PLATFORM_32BIT ? 0 : 1);
        if (FAILED(hr)) {
            LOG_STEP_FAILURE("GetNonIEBrowsersVersion", "FAILED(hResult)", hr);
        } else {
            StoreVersion(trace, versions[NON_IE_FIREFOX], pstResult->FirefoxVersion);
            StoreVersion(trace, versions[NON_IE_OPERA], pstResult->OperaVersion);
            StoreVersion(trace, versions[NON_IE_CHROME], pstResult->ChromeVersion);
            StoreVersion(trace, versions[NON_IE_SAFARI], pstResult->SafariVersion);
        }
    }

    for (const ZoneSetting& setting : kPolicySettings) {
        // Starting at DISABLE means a get that fails without writing the value still reads as not
        // enabled.
        DWORD dwActionPolicy = IE_ACTIONPOLICY_DISABLE;
        hr = setting.get(&dwActionPolicy);
        if (FAILED(hr)) {
            LOG_STEP_FAILURE(setting.lpGetStep, "FAILED(hResult)", hr);
        }
        // Writes through the table's member pointer into the matching record field; a setting is
        // NORMAL only when the read returned exactly S_OK and the policy is ENABLE.
        pstResult->*setting.state = StateOf(hr, dwActionPolicy == IE_ACTIONPOLICY_ENABLE);
    }

    // The scan clears both caches every time and reports whether it worked.
    pstResult->SSLCacheClearing = StateOf(ClearSSLCacheLogged(trace), true);
    // Success here is a return of exactly 1; any other value, including 0 or another nonzero
    // number, makes the field ABNORMAL.
    pstResult->IECacheClearing = DeleteInternetTempFilesLogged(trace) == 1 ? SETTING_STATE_NORMAL
                                                                            : SETTING_STATE_ABNORMAL;

    // Starting at 1 means a read that fails without writing counts as a proxy in use; the field is
    // NORMAL only when the call returns S_OK and reports 0.
    DWORD dwProxy = 1;
    hr = GetIENetworkProxyStatus(&dwProxy);
    if (FAILED(hr)) {
        LOG_STEP_FAILURE("GetIENetworkProxyStatus", "FAILED(hResult)", hr);
    }
    pstResult->Proxy = StateOf(hr, dwProxy == 0);
    // Always S_OK once the parameter passes; each outcome is carried by the record fields, not by
    // the return value.
    return S_OK;
}

HRESULT RepairBrowserInfo(BrowserCheckResult* pstResult)
{
    TraceHelper trace("RepairBrowserInfo");
    STEP_IF("Check parameter", pstResult == NULL, E_INVALIDARG);
    // Only the seven policies in the table and the two cache clearings are acted on; Proxy and the
    // trusted-site fields are never changed here.
    for (const ZoneSetting& setting : kPolicySettings) {
        SettingState& state = pstResult->*setting.state;
        if (!NeedsRepair(state)) {
            continue;
        }
        // Each policy that needs repair is set to ENABLE, the value the check treats as normal.
        const HRESULT hr = setting.set(IE_ACTIONPOLICY_ENABLE);
        if (FAILED(hr)) {
            LOG_STEP_FAILURE(setting.lpSetStep, "FAILED(hResult)", hr);
        }
        // Any success code counts as repaired here, while the check above requires exactly S_OK.
        state = SUCCEEDED(hr) ? SETTING_STATE_REPAIRED : SETTING_STATE_REPAIR_FAILED;
    }
    // The cache steps are run again rather than set, since their check state only records whether
    // the last clearing worked.
    if (NeedsRepair(pstResult->SSLCacheClearing)) {
        pstResult->SSLCacheClearing =
            SUCCEEDED(ClearSSLCacheLogged(trace)) ? SETTING_STATE_REPAIRED : SETTING_STATE_REPAIR_FAILED;
    }
    if (NeedsRepair(pstResult->IECacheClearing)) {
        pstResult->IECacheClearing =
            DeleteInternetTempFilesLogged(trace) == 1 ? SETTING_STATE_REPAIRED : SETTING_STATE_REPAIR_FAILED;
    }
    // The refresh runs once after all writes, whether or not any repair happened; its failure is
    // logged and does not change the S_OK result.
    const HRESULT hrRefresh = RefreshIESetting();
    if (FAILED(hrRefresh)) {
        LOG_STEP_FAILURE("RefreshIESetting", "FAILED(hResult)", hrRefresh);
    }
    return S_OK;
}

namespace {

// The nine settings that make the browser-settings item.
const SettingState BrowserCheckResult::* const kItemSettings[] = {
    &BrowserCheckResult::ActiveXRun,         &BrowserCheckResult::BehaviorRun,
    &BrowserCheckResult::AppletScripting,    &BrowserCheckResult::ActiveXOptInOverride,
    &BrowserCheckResult::SafeForScriptingActiveX, &BrowserCheckResult::SignedActiveXDownload,
    &BrowserCheckResult::SecureProtocols,    &BrowserCheckResult::SSLCacheClearing,
    &BrowserCheckResult::IECacheClearing,
};

// Scans only the nine fields of kItemSettings, so Proxy never affects the item's verdicts.
bool AnySettingIs(const BrowserCheckResult& result, SettingState state)
{
    for (const auto field : kItemSettings) {
        if (result.*field == state) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Only ABNORMAL counts; a field left at REPAIR_FAILED does not make the item abnormal by this
// test.
bool IsBrowserSettingsAbnormal(const BrowserCheckResult& result)
{
    return AnySettingIs(result, SETTING_STATE_ABNORMAL);
}

bool IsTrustedSitesAbnormal(const BrowserCheckResult& result)
{
    return result.BankSiteTrusted == SETTING_STATE_ABNORMAL || result.CASiteTrusted == SETTING_STATE_ABNORMAL;
}

// Done means no field is REPAIR_FAILED; a field still at ABNORMAL, one that repair never touched,
// does not stop this from returning true.
bool IsBrowserSettingsRepairDone(const BrowserCheckResult& result)
{
    return !AnySettingIs(result, SETTING_STATE_REPAIR_FAILED);
}

bool IsTrustedSitesRepairDone(const BrowserCheckResult& result)
{
    // Unlike the settings item, the two site fields must both be free of ABNORMAL and of
    // REPAIR_FAILED.
    return !NeedsRepair(result.BankSiteTrusted) && !NeedsRepair(result.CASiteTrusted);
}

// ---------------------------------------------------------------------------
// Display

namespace {

// Pairs one record field with its display id and text for each outcome; bAbnormalWarns tells
// whether the abnormal line is shown as a warning.
struct SettingText {
    SettingState BrowserCheckResult::*state;
    DWORD dwNormalId;
    const wchar_t* lpwNormal;
    DWORD dwAbnormalId;
    const wchar_t* lpwAbnormal;
    bool bAbnormalWarns;
};

// Table order is the order of the lines on screen.
const SettingText kSettingTexts[] = {
    {&BrowserCheckResult::ActiveXRun, 7063, L"Running ActiveX controls and plug-ins is enabled", 7064,
     L"Running ActiveX controls and plug-ins is disabled", true},
    {&BrowserCheckResult::BehaviorRun, 8066, L"Binary and script behaviors is enabled", 8067,
     L"Binary and script behaviors is disabled", true},
    {&BrowserCheckResult::AppletScripting, 7035, L"Scripting of Java applets is enabled", 7036,
     L"Scripting of Java applets is disabled", true},
    {&BrowserCheckResult::ActiveXOptInOverride, 8047, L"Running previouly unused ActiveX is enabled", 8048,
     L"Running previouly unused ActiveX controls is disabled", true},
    {&BrowserCheckResult::SafeForScriptingActiveX, 8068,
     L"Script ActiveX controls marked as safe for scripting is enabled", 8069,
     L"Script ActiveX controls marked as safe for scripting is disabled", true},
    {&BrowserCheckResult::SignedActiveXDownload, 8070, L"Downloading signed ActiveX controls is enabled", 8071,
     L"Downloading signed ActiveX controls is disabled", true},
    {&BrowserCheckResult::SecureProtocols, 7065, L"SSL is enabled", 7066, L"SSL is disabled", true},
    {&BrowserCheckResult::SSLCacheClearing, 8049, L"Clear SSL cache  successfully", 8050, L"Clear SSL cache failed",
     true},
    {&BrowserCheckResult::IECacheClearing, 8051, L"Clear IE cache successfully", 8052, L"Clear IE cache failed", true},
    // A proxy is told, never warned about.
    {&BrowserCheckResult::Proxy, 8054, L"Unuse network proxy", 8053, L"Using network proxy", false},
};

const SettingText kSiteTexts[] = {
    {&BrowserCheckResult::BankSiteTrusted, 7037, L"Varden is already in trusted sites", 7038,
     L"Varden is not in trusted sites", true},
    {&BrowserCheckResult::CASiteTrusted, 7039, L"CFCA is already in trusted sites", 7040,
     L"CFCA is not in trusted sites", true},
};

void AddSettingLine(const BrowserCheckResult& result, const SettingText& text, std::vector<BrowserDisplayLine>& lines)
{
    // NORMAL and REPAIRED give the normal text with no warning; every other state, REPAIR_FAILED
    // included, gives the abnormal text and its warning flag.
    const SettingState state = result.*text.state;
    if (state == SETTING_STATE_NORMAL || state == SETTING_STATE_REPAIRED) {
        lines.push_back({text.dwNormalId, text.lpwNormal, false});
    } else {
        lines.push_back({text.dwAbnormalId, text.lpwAbnormal, text.bAbnormalWarns});
    }
}

}  // namespace

void GetBrowserInfoLines(const BrowserCheckResult& result, std::vector<BrowserDisplayLine>& lines)
{
    // Cleared first so the list holds only this call's lines, not what the caller passed in.
    lines.clear();
    for (const SettingText& text : kSettingTexts) {
        AddSettingLine(result, text, lines);
    }
    // The version lines follow all the setting lines.
    lines.push_back({7056, L"Browser Information", false});
    lines.push_back({7057, std::wstring(L"IE(32 bit) Version : ") + result.IEVersion32, false});
    // The 64-bit IE line appears only on a 64-bit platform, matching the check, which fills that
    // field only there.
    if (result.Platform == BROWSER_PLATFORM_64BIT) {
        lines.push_back({7058, std::wstring(L"IE(64 bit) Version : ") + result.IEVersion64, false});
    }
    struct VersionText {
        DWORD dwId;
        const wchar_t* lpwPrefix;
        const wchar_t* lpwVersion;
    };
    // The display order here is Chrome, Firefox, Safari, Opera, which differs from the order of
    // their ids.
    const VersionText versions[] = {
        {7059, L"Chrome Version: ", result.ChromeVersion},
        {7061, L"Firefox Version: ", result.FirefoxVersion},
        {7060, L"Safari Version: ", result.SafariVersion},
        {7062, L"Opera Version: ", result.OperaVersion},
    };
    for (const VersionText& version : versions) {
        // A browser whose version is empty, because it was not found, failed to fit or the
        // platform was unknown, gets no line.
        if (version.lpwVersion[0] != L'\0') {
            lines.push_back({version.dwId, std::wstring(version.lpwPrefix) + version.lpwVersion, false});
        }
    }
}

void GetTrustSitesLines(const BrowserCheckResult& result, std::vector<BrowserDisplayLine>& lines)
{
    // Cleared first, then one line per trusted-site field in kSiteTexts order.
    lines.clear();
    for (const SettingText& text : kSiteTexts) {
        AddSettingLine(result, text, lines);
    }
}
