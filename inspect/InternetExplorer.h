// Internet Explorer's settings as the e-banking site needs them: the
// browser-settings item (zone policies of the trusted-sites zone, the secure
// protocols, the SSL and URL caches, the proxy flag, the browser versions)
// and the trusted-sites item (the bank's and the CA's sites in the trusted
// zone), with the browser library beneath them.
//
// Every library function returns 0 or an HRESULT (DeleteInternetTempFiles
// and CheckTrustedSites excepted); a null out-pointer gives 0x80070057. The
// zone functions create urlmon's objects, so COM must be initialised on the
// calling thread.
#pragma once

#include <windows.h>

#include <array>
#include <string>
#include <vector>

struct IInternetSecurityManager;

// The state of one setting.
typedef DWORD SettingState;
constexpr SettingState SETTING_STATE_NORMAL = 1;         // as the bank wants it
constexpr SettingState SETTING_STATE_ABNORMAL = 2;       // wrong, or unreadable
constexpr SettingState SETTING_STATE_REPAIRED = 3;
constexpr SettingState SETTING_STATE_REPAIR_FAILED = 4;

// BrowserCheckResult.Platform.
constexpr DWORD BROWSER_PLATFORM_32BIT = 1;
constexpr DWORD BROWSER_PLATFORM_64BIT = 2;
constexpr DWORD BROWSER_PLATFORM_UNKNOWN = 3;

// Characters of a version text, terminator included.
constexpr size_t BROWSER_VERSION_CHARS = 64;

// One record per scan: CheckBrowserInfo fills Platform to Proxy,
// CheckCustomTrustSites the last two; the repairs update the states.
struct BrowserCheckResult {
    DWORD Platform;
    wchar_t IEVersion32[BROWSER_VERSION_CHARS];   // empty when unreadable
    wchar_t IEVersion64[BROWSER_VERSION_CHARS];   // only on 64-bit Windows
    wchar_t FirefoxVersion[BROWSER_VERSION_CHARS];  // empty when not found
    wchar_t ChromeVersion[BROWSER_VERSION_CHARS];
    wchar_t SafariVersion[BROWSER_VERSION_CHARS];
    wchar_t OperaVersion[BROWSER_VERSION_CHARS];
    SettingState ActiveXRun;
    SettingState BehaviorRun;
    SettingState AppletScripting;
    SettingState ActiveXOptInOverride;
    SettingState SafeForScriptingActiveX;
    SettingState SignedActiveXDownload;
    SettingState SecureProtocols;
    SettingState SSLCacheClearing;
    SettingState IECacheClearing;
    SettingState Proxy;  // 1 no proxy in use, 2 a proxy in use or unreadable
    SettingState BankSiteTrusted;
    SettingState CASiteTrusted;
};

// The sites that must be in the trusted zone, from the deployment profile:
// the e-banking server by address, the e-banking host, the CA's web host.
constexpr size_t TRUSTED_SITE_URL_COUNT = 3;
extern const wchar_t* const TrustedSiteUrls[TRUSTED_SITE_URL_COUNT];

// ---------------------------------------------------------------------------
// The two items. Each always returns 0; failures show only in the states and
// in the trace.

// Fills Platform to Proxy. Clears the SSL cache and the URL cache (cookies
// stay) and reports whether that worked.
HRESULT CheckBrowserInfo(BrowserCheckResult* pstResult);
// Repairs ActiveXRun to IECacheClearing where their state is 2 or 4 (3 on
// success, 4 on failure), then tells the browser that its settings changed.
HRESULT RepairBrowserInfo(BrowserCheckResult* pstResult);
// Fills BankSiteTrusted (both the address and the host URL mapped) and
// CASiteTrusted.
HRESULT CheckCustomTrustSites(BrowserCheckResult* pstResult);
// Maps the missing sites into the trusted zone, then refreshes the browser.
HRESULT RepairCustomTrustSites(BrowserCheckResult* pstResult);

// Item states as the scan judges them: the browser-settings item is
// abnormal when ActiveXRun to IECacheClearing has a 2 (the proxy never
// counts); the trusted-sites item when either site state is 2. After a
// repair, the browser-settings repair succeeded when none of those nine is 4,
// the trusted-sites repair when neither site state is 2 or 4.
bool IsBrowserSettingsAbnormal(const BrowserCheckResult& result);
bool IsTrustedSitesAbnormal(const BrowserCheckResult& result);
bool IsBrowserSettingsRepairDone(const BrowserCheckResult& result);
bool IsTrustedSitesRepairDone(const BrowserCheckResult& result);

// ---------------------------------------------------------------------------
// Zone action policies through the URL zone manager.

// Arguments of the setters below.
constexpr DWORD IE_ACTIONPOLICY_ENABLE = 0;
constexpr DWORD IE_ACTIONPOLICY_DISABLE = 1;

// GetZoneActionPolicy / SetZoneActionPolicy with a 4-byte policy. dwRegistry
// is a URLZONEREG value. Where urlmon does not implement the setter the zone
// registry key is written instead.
HRESULT GetIEInternetZoneActionPolicy(DWORD dwZone, DWORD dwAction, DWORD dwRegistry, DWORD* pdwPolicy);
HRESULT SetIEInternetZoneActionPolicy(DWORD dwZone, DWORD dwAction, DWORD dwRegistry, DWORD dwPolicy);

// The trusted-sites zone of the current user. A getter reports 0 when the
// policy is URLPOLICY_ALLOW and 1 for any other; a setter takes
// IE_ACTIONPOLICY_ENABLE (writes URLPOLICY_ALLOW) or IE_ACTIONPOLICY_DISABLE
// (writes URLPOLICY_DISALLOW), anything else gives 0x80070057.
HRESULT GetIEZoneActiveXPluginsActionPolicy(DWORD* pdwActionPolicy);   // URLACTION_ACTIVEX_RUN
HRESULT SetIEZoneActiveXPluginsActionPolicy(DWORD dwActionPolicy);
HRESULT GetIEZoneBinaryScriptActionPolicy(DWORD* pdwActionPolicy);     // URLACTION_BEHAVIOR_RUN
HRESULT SetIEZoneBinaryScriptActionPolicy(DWORD dwActionPolicy);
HRESULT GetIEJavascriptActionPolicy(DWORD* pdwActionPolicy);           // URLACTION_SCRIPT_JAVA_USE
HRESULT SetIEJavascriptActionPolicy(DWORD dwActionPolicy);
HRESULT GetIEActiveXPreviouslyActionPolicy(DWORD* pdwActionPolicy);    // URLACTION_ACTIVEX_OVERRIDE_OPTIN
HRESULT SetIEActiveXPreviouslyPolicy(DWORD dwActionPolicy);
HRESULT GetIEZoneScriptSafeActiveXPolicy(DWORD* pdwActionPolicy);      // URLACTION_SCRIPT_SAFE_ACTIVEX
HRESULT SetIEZoneScriptSafeActiveXPolicy(DWORD dwActionPolicy);
HRESULT GetIEZoneDownloadSignedActiveXPolicy(DWORD* pdwActionPolicy);  // URLACTION_DOWNLOAD_SIGNED_ACTIVEX
HRESULT SetIEZoneDownloadSignedActiveXPolicy(DWORD dwActionPolicy);

// ---------------------------------------------------------------------------
// Secure protocols, caches, proxy, refresh.

// The "SecureProtocols" mask of the current user (32-bit view). The getter
// reports 0 when SSL 2.0 (0x08) is off and SSL 3.0 (0x20) and TLS 1.0 (0x80)
// are on, else 1. The setter with IE_ACTIONPOLICY_ENABLE clears 0x08 and sets
// 0x20 and 0x80, keeping every other bit (a value that cannot be read counts
// as 0); with IE_ACTIONPOLICY_DISABLE it writes 0.
HRESULT GetIESSLActionPolicyEx(DWORD* pdwActionPolicy);
HRESULT SetIESSLActionPolicyEx(DWORD dwActionPolicy);

// Empties Schannel's SSL session cache.
HRESULT ClearSSLCache();
// Deletes every URL cache entry that is not a cookie. Returns 1 when the
// enumeration ran to its end, 0 otherwise.
DWORD DeleteInternetTempFiles();
// *pdwProxy = 1 when "ProxyEnable" of the current user is non-zero, else 0;
// a value that was never set means no proxy. A value that cannot be read
// (wrong type, access) fails.
HRESULT GetIENetworkProxyStatus(DWORD* pdwProxy);
// Tells WinINet that the settings changed and to read them again.
HRESULT RefreshIESetting();

// ---------------------------------------------------------------------------
// Versions and security levels.

// "svcVersion", or "Version" when that is missing or empty, of HKLM
// "Software\Microsoft\Internet Explorer": the 32-bit view when dw32Bit is
// non-zero, else the 64-bit view.
HRESULT GetInternetExplorerVersion(std::wstring& version, DWORD dw32Bit);
// The zone's current template level (URLTEMPLATE_*); zone 1 to 4 (intranet,
// trusted, internet, restricted), else 0x80070057.
HRESULT GetInternetExplorerSecurityLevel(DWORD dwZone, DWORD* pdwLevel);
// Sets the zone's current template level: one of URLTEMPLATE_LOW, _MEDLOW,
// _MEDIUM, _MEDHIGH, _HIGH or _CUSTOM, else 0x80070057.
HRESULT SetInternetExplorerSecurityLevel(DWORD dwZone, DWORD dwLevel);

// On Windows XP with Internet Explorer 8 sets "DEPOff" = 1 under HKLM
// "SOFTWARE\Microsoft\Internet Explorer\Main"; elsewhere it changes nothing.
HRESULT SetXPAndIE8DEP();
// The decision itself: Windows NT 5.1 and an IE version that begins with "8".
bool IsXPWithIE8(DWORD dwPlatformId, DWORD dwMajor, DWORD dwMinor, LPCWSTR lpwIEVersion);

// ---------------------------------------------------------------------------
// Trusted sites.

// The patterns mapped into a zone ("https://ebank.example.com"), in the
// order the security manager gives them.
HRESULT GetSites(DWORD dwZone, IInternetSecurityManager* pSecurityManager, std::vector<std::wstring>& sites);
// The trusted zone's mappings.
HRESULT GetTrustSites(std::vector<std::wstring>& sites);
// Maps one URL into the trusted zone. A URL that is already there succeeds.
// A URL mapped to another zone fails with 0x80070050 and stays where it is.
HRESULT AddTrustSite(LPCWSTR lpwUrl);
// SETTING_STATE_NORMAL when at least dwCount of the dwCount wanted URLs are
// among the sites (letter case aside), else SETTING_STATE_ABNORMAL.
SettingState CheckTrustedSites(const std::vector<std::wstring>& sites, DWORD dwCount, const LPCWSTR* lpwWanted);

// ---------------------------------------------------------------------------
// Display: the lines the scan list shows for the two items, with their
// string ids (English texts).

struct BrowserDisplayLine {
    DWORD StringId;
    std::wstring Text;
    bool Warning;  // drawn in the warning colour
};
// Item 1006: one line per setting (ActiveXRun to Proxy), then the browser
// versions.
void GetBrowserInfoLines(const BrowserCheckResult& result, std::vector<BrowserDisplayLine>& lines);
// Item 1007: one line per site state.
void GetTrustSitesLines(const BrowserCheckResult& result, std::vector<BrowserDisplayLine>& lines);
