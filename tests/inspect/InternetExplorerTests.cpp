/*
 * Tests the Internet Explorer inspection functions against the current user's live registry and
 * the WinINet URL cache. The fixture snapshots the Trusted zone key, the ZoneMap key and two
 * Internet Settings values, then restores them after each test. kPolicySettings links each zone
 * action value name to its BrowserCheckResult field and its getter and setter, so one loop can
 * cover all six policies. Other tests build results by hand to check display lines, or pass
 * platform facts straight to the IE8/XP check.
 */
#include "inspect/InternetExplorer.h"
#include "inspect/Registry.h"

#include "platform/UrlZones.h"
#include "support/WindowsBits.h"

#include "RegistrySnapshot.h"

#include <gtest/gtest.h>
#include <urlmon.h>
#include <wininet.h>

#include <string>
#include <vector>

namespace {

// kTrustedZone is zone 2's key. The action values such as "1200" and the Flags value sit directly
// under it.
const std::wstring kSettings = kInternetSettingsKey;
const std::wstring kTrustedZone = kSettings + L"\\Zones\\2";

// A failed ASSERT here returns only from this helper, not from the calling test, so the caller
// goes on after a failed write.
void WriteDword(HKEY hRoot, const std::wstring& key, LPCWSTR lpwName, DWORD dwValue)
{
    ASSERT_EQ(S_OK, WriteRegistryData(hRoot, key.c_str(), lpwName, reinterpret_cast<const BYTE*>(&dwValue), REG_DWORD,
                                      sizeof(dwValue), 0));
}

DWORD ReadDword(HKEY hRoot, const std::wstring& key, LPCWSTR lpwName)
{
    // The marker stays in place if the read fails, and it matches none of the values the tests
    // expect (0, 1, 3 or the SecureProtocols masks).
    DWORD dwValue = 0xDEADBEEF;
    // This uses EXPECT rather than ASSERT so the helper can still return a value. The key path is
    // added to the failure message.
    EXPECT_EQ(S_OK, ReadRegistryDword(hRoot, key.c_str(), lpwName, &dwValue, 0)) << key.c_str();
    return dwValue;
}

struct PolicySetting {
    const wchar_t* action;  // the zone key's value name
    // Pointer to member, read as result.*field, so one loop can check whichever state
    // CheckBrowserInfo stored for this action.
    SettingState BrowserCheckResult::*field;
    HRESULT (*get)(DWORD*);
    HRESULT (*set)(DWORD);
};

// The getters and setters here take the IE_ACTIONPOLICY_* values, while the registry holds raw
// URLPOLICY values. The tests below check how each maps to the other.
const PolicySetting kPolicySettings[] = {
    {L"1200", &BrowserCheckResult::ActiveXRun, GetIEZoneActiveXPluginsActionPolicy,
     SetIEZoneActiveXPluginsActionPolicy},
    {L"2000", &BrowserCheckResult::BehaviorRun, GetIEZoneBinaryScriptActionPolicy, SetIEZoneBinaryScriptActionPolicy},
    {L"1402", &BrowserCheckResult::AppletScripting, GetIEJavascriptActionPolicy, SetIEJavascriptActionPolicy},
    {L"1208", &BrowserCheckResult::ActiveXOptInOverride, GetIEActiveXPreviouslyActionPolicy,
     SetIEActiveXPreviouslyPolicy},
    {L"1405", &BrowserCheckResult::SafeForScriptingActiveX, GetIEZoneScriptSafeActiveXPolicy,
     SetIEZoneScriptSafeActiveXPolicy},
    {L"1001", &BrowserCheckResult::SignedActiveXDownload, GetIEZoneDownloadSignedActiveXPolicy,
     SetIEZoneDownloadSignedActiveXPolicy},
};

// The current user's browser settings, put back after each test.
class BrowserSettingsTest : public ::testing::Test {
protected:
    // The whole zone and ZoneMap keys are snapshotted because tests write Flags and every action
    // value there. Internet Settings is shared with many other values, so only the two values the
    // tests change are captured.
    RegistrySnapshot m_zone{HKEY_CURRENT_USER, kTrustedZone};
    RegistrySnapshot m_zoneMap{HKEY_CURRENT_USER, kSettings + L"\\ZoneMap"};
    RegistryValueSnapshot m_secure{HKEY_CURRENT_USER, kSettings, L"SecureProtocols"};
    RegistryValueSnapshot m_proxy{HKEY_CURRENT_USER, kSettings, L"ProxyEnable"};

    // Writes the same raw value to all six actions, so a case changes every policy at once.
    void SetAllPolicies(DWORD dwPolicy)
    {
        for (const PolicySetting& setting : kPolicySettings) {
            WriteDword(HKEY_CURRENT_USER, kTrustedZone, setting.action, dwPolicy);
        }
    }
    // Everything but the case under test as the bank wants it.
    void SetGoodDefaults()
    {
        // URLPOLICY_ALLOW is 0, and 0x0AA0 and ProxyEnable 0 are the values the other tests treat
        // as normal. Only the setting under test can then make the result abnormal.
        SetAllPolicies(URLPOLICY_ALLOW);
        WriteDword(HKEY_CURRENT_USER, kSettings, L"SecureProtocols", 0x0AA0);
        WriteDword(HKEY_CURRENT_USER, kSettings, L"ProxyEnable", 0);
    }
};

// Only policy 0 (allow) is normal: 1 (prompt) and 3 (disallow) are not.
TEST_F(BrowserSettingsTest, ZonePoliciesOnlyAllowIsNormal)
{
    SetGoodDefaults();
    const struct {
        DWORD policy;
        DWORD reported;
        SettingState state;
    } cases[] = {{0, IE_ACTIONPOLICY_ENABLE, SETTING_STATE_NORMAL},
                 {1, IE_ACTIONPOLICY_DISABLE, SETTING_STATE_ABNORMAL},
                 {3, IE_ACTIONPOLICY_DISABLE, SETTING_STATE_ABNORMAL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy);
        SetAllPolicies(c.policy);
        for (const PolicySetting& setting : kPolicySettings) {
            SCOPED_TRACE(setting.action);
            // 0xFF is neither reported value, so the check fails if the getter leaves its output
            // unwritten.
            DWORD dwReported = 0xFF;
            EXPECT_EQ(S_OK, setting.get(&dwReported));
            EXPECT_EQ(c.reported, dwReported);
        }
        BrowserCheckResult result = {};
        EXPECT_EQ(S_OK, CheckBrowserInfo(&result));
        for (const PolicySetting& setting : kPolicySettings) {
            SCOPED_TRACE(setting.action);
            EXPECT_EQ(c.state, result.*setting.field);
        }
        // SetGoodDefaults keeps SecureProtocols and the proxy normal, so the overall verdict
        // depends only on the six policies.
        EXPECT_EQ(c.state == SETTING_STATE_ABNORMAL, IsBrowserSettingsAbnormal(result));
    }
}

// A policy that is not there at all cannot be read: abnormal, and repaired.
TEST_F(BrowserSettingsTest, RepairAllowsEveryPolicyAndReadsBack)
{
    SetGoodDefaults();
    SetAllPolicies(URLPOLICY_DISALLOW);
    // With "1405" deleted, one action is missing while the other five read 3. Both cases must come
    // out as ABNORMAL.
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kTrustedZone.c_str(), L"1405");
    BrowserCheckResult result = {};
    ASSERT_EQ(S_OK, CheckBrowserInfo(&result));
    for (const PolicySetting& setting : kPolicySettings) {
        EXPECT_EQ(SETTING_STATE_ABNORMAL, result.*setting.field) << setting.action;
    }
    // The repair updates the same result in place, turning ABNORMAL into REPAIRED, and writes 0
    // (allow) to each action.
    ASSERT_EQ(S_OK, RepairBrowserInfo(&result));
    for (const PolicySetting& setting : kPolicySettings) {
        SCOPED_TRACE(setting.action);
        EXPECT_EQ(SETTING_STATE_REPAIRED, result.*setting.field);
        EXPECT_EQ(0u, ReadDword(HKEY_CURRENT_USER, kTrustedZone, setting.action));
    }
    EXPECT_TRUE(IsBrowserSettingsRepairDone(result));
    // A fresh check with a new result proves the repair reached the registry and is not just a
    // change to the result fields.
    BrowserCheckResult again = {};
    ASSERT_EQ(S_OK, CheckBrowserInfo(&again));
    for (const PolicySetting& setting : kPolicySettings) {
        EXPECT_EQ(SETTING_STATE_NORMAL, again.*setting.field) << setting.action;
    }
    EXPECT_FALSE(IsBrowserSettingsAbnormal(again));
}

// This test needs no defaults because each setter call overwrites its own value before it is read
// back.
TEST_F(BrowserSettingsTest, SettersWriteAllowOrDisallowAndRefuseOtherArguments)
{
    for (const PolicySetting& setting : kPolicySettings) {
        SCOPED_TRACE(setting.action);
        EXPECT_EQ(S_OK, setting.set(IE_ACTIONPOLICY_DISABLE));
        EXPECT_EQ(3u, ReadDword(HKEY_CURRENT_USER, kTrustedZone, setting.action));
        EXPECT_EQ(S_OK, setting.set(IE_ACTIONPOLICY_ENABLE));
        EXPECT_EQ(0u, ReadDword(HKEY_CURRENT_USER, kTrustedZone, setting.action));
        // 2 is neither ENABLE nor DISABLE and is refused. The 0 written by the step before stays
        // in place, which shows nothing was written.
        EXPECT_EQ(E_INVALIDARG, setting.set(2));
        EXPECT_EQ(0u, ReadDword(HKEY_CURRENT_USER, kTrustedZone, setting.action));
        // NULL is rejected before any registry read.
        EXPECT_EQ(E_INVALIDARG, setting.get(NULL));
    }
}

// SSL 2.0 must be off, SSL 3.0 and TLS 1.0 on; the repair keeps every other
// bit.
TEST_F(BrowserSettingsTest, SecureProtocolsMask)
{
    SetGoodDefaults();
    const struct {
        bool present;
        DWORD mask;
        SettingState state;
        DWORD repaired;
    } cases[] = {
        {true, 0x0AA0, SETTING_STATE_NORMAL, 0x0AA0},   // SSL 3.0, TLS 1.0 to 1.2
        {true, 0x0A80, SETTING_STATE_ABNORMAL, 0x0AA0}, // SSL 3.0 off
        {true, 0x0A28, SETTING_STATE_ABNORMAL, 0x0AA0}, // SSL 2.0 on
        {true, 0x00A8, SETTING_STATE_ABNORMAL, 0x00A0},
        {false, 0, SETTING_STATE_ABNORMAL, 0x00A0},     // unreadable counts as 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        if (c.present) {
            WriteDword(HKEY_CURRENT_USER, kSettings, L"SecureProtocols", c.mask);
        } else {
            // Deleting rather than writing 0 covers the unreadable path. The repair then creates
            // the value.
            RegDeleteKeyValueW(HKEY_CURRENT_USER, kSettings.c_str(), L"SecureProtocols");
        }
        BrowserCheckResult result = {};
        ASSERT_EQ(S_OK, CheckBrowserInfo(&result));
        EXPECT_EQ(c.state, result.SecureProtocols);
        EXPECT_EQ(c.state == SETTING_STATE_ABNORMAL, IsBrowserSettingsAbnormal(result));
        ASSERT_EQ(S_OK, RepairBrowserInfo(&result));
        // A NORMAL item stays NORMAL through repair, and its mask is left unchanged.
        EXPECT_EQ(c.state == SETTING_STATE_ABNORMAL ? SETTING_STATE_REPAIRED : SETTING_STATE_NORMAL,
                  result.SecureProtocols);
        EXPECT_EQ(c.repaired, ReadDword(HKEY_CURRENT_USER, kSettings, L"SecureProtocols"));
    }
    // The Ex setter with DISABLE writes a plain 0, not a masked value. It refuses 2 the same way
    // the policy setters do.
    EXPECT_EQ(S_OK, SetIESSLActionPolicyEx(IE_ACTIONPOLICY_DISABLE));
    EXPECT_EQ(0u, ReadDword(HKEY_CURRENT_USER, kSettings, L"SecureProtocols"));
    EXPECT_EQ(E_INVALIDARG, SetIESSLActionPolicyEx(2));
    EXPECT_EQ(0u, ReadDword(HKEY_CURRENT_USER, kSettings, L"SecureProtocols"));
}

// A proxy is told (8053) but never makes the item abnormal, and the repair
// leaves it alone.
TEST_F(BrowserSettingsTest, ProxyIsShownNotRepaired)
{
    SetGoodDefaults();
    WriteDword(HKEY_CURRENT_USER, kSettings, L"ProxyEnable", 1);
    BrowserCheckResult result = {};
    ASSERT_EQ(S_OK, CheckBrowserInfo(&result));
    EXPECT_EQ(SETTING_STATE_ABNORMAL, result.Proxy);
    // Proxy is the one item whose ABNORMAL state is left out of IsBrowserSettingsAbnormal.
    EXPECT_FALSE(IsBrowserSettingsAbnormal(result));
    std::vector<BrowserDisplayLine> lines;
    GetBrowserInfoLines(result, lines);
    // Index 9 is the proxy line, the tenth in the fixed order that DisplayLines checks in full.
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ(8053u, lines[9].StringId);
    EXPECT_EQ(L"Using network proxy", lines[9].Text);
    EXPECT_FALSE(lines[9].Warning);
    ASSERT_EQ(S_OK, RepairBrowserInfo(&result));
    // Repair neither changes the Proxy state nor writes ProxyEnable.
    EXPECT_EQ(SETTING_STATE_ABNORMAL, result.Proxy);
    EXPECT_EQ(1u, ReadDword(HKEY_CURRENT_USER, kSettings, L"ProxyEnable"));

    WriteDword(HKEY_CURRENT_USER, kSettings, L"ProxyEnable", 0);
    ASSERT_EQ(S_OK, CheckBrowserInfo(&result));
    EXPECT_EQ(SETTING_STATE_NORMAL, result.Proxy);
    // The vector is reused. GetBrowserInfoLines replaces its contents rather than appending, so
    // index 9 is again the proxy line.
    GetBrowserInfoLines(result, lines);
    EXPECT_EQ(8054u, lines[9].StringId);

    // Never set means no proxy; a value of the wrong type is unreadable.
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kSettings.c_str(), L"ProxyEnable");
    ASSERT_EQ(S_OK, CheckBrowserInfo(&result));
    EXPECT_EQ(SETTING_STATE_NORMAL, result.Proxy);
    const wchar_t text[] = L"1";
    // A REG_SZ "1" cannot be read as a DWORD, so it counts as ABNORMAL even though its text would
    // mean on.
    ASSERT_EQ(S_OK, WriteRegistryData(HKEY_CURRENT_USER, kSettings.c_str(), L"ProxyEnable",
                                      reinterpret_cast<const BYTE*>(text), REG_SZ, sizeof(text), 1));
    ASSERT_EQ(S_OK, CheckBrowserInfo(&result));
    EXPECT_EQ(SETTING_STATE_ABNORMAL, result.Proxy);
}

// The platform decides whether a 64-bit IE version is read and shown.
TEST_F(BrowserSettingsTest, PlatformAndVersions)
{
    BrowserCheckResult result = {};
    ASSERT_EQ(S_OK, CheckBrowserInfo(&result));
    std::wstring version32;
    // The second argument chooses the view: 1 gives the value stored as IEVersion32, and 0 gives
    // the one stored as IEVersion64.
    ASSERT_EQ(S_OK, GetInternetExplorerVersion(version32, 1));
    EXPECT_FALSE(version32.empty());
    EXPECT_EQ(version32, result.IEVersion32);
    std::vector<BrowserDisplayLine> lines;
    GetBrowserInfoLines(result, lines);
    bool b64BitLine = false;
    for (const BrowserDisplayLine& line : lines) {
        // String id 7058 is the 64-bit version line. It must appear exactly when the platform is
        // 64-bit.
        b64BitLine = b64BitLine || line.StringId == 7058;
        if (line.StringId == 7057) {
            // The 32-bit line's text is the fixed label followed by the version as read.
            EXPECT_EQ(L"IE(32 bit) Version : " + version32, line.Text);
        }
    }
    if (WindowsIs64BitByEnvironment()) {
        EXPECT_EQ(BROWSER_PLATFORM_64BIT, result.Platform);
        std::wstring version64;
        ASSERT_EQ(S_OK, GetInternetExplorerVersion(version64, 0));
        EXPECT_EQ(version64, result.IEVersion64);
        EXPECT_TRUE(b64BitLine);
    } else {
        EXPECT_EQ(BROWSER_PLATFORM_32BIT, result.Platform);
        EXPECT_STREQ(L"", result.IEVersion64);
        EXPECT_FALSE(b64BitLine);
    }
}

// svcVersion wins; an empty one falls back to Version. Written into the
// 32-bit view's key and put back afterwards.
TEST(InternetExplorerVersion, EmptySvcVersionFallsBackToVersion)
{
    // Passing 0 as the view writes the key that the cleanup below opens with KEY_WOW64_32KEY on
    // 64-bit Windows.
    const DWORD dwView = 0;
    const std::wstring key = L"Software\\Microsoft\\Internet Explorer";
    std::wstring oldSvc, oldVersion;
    // The old values are read first, so cleanup can either restore each one or delete it if it did
    // not exist before.
    const bool bHadSvc = SUCCEEDED(ReadRegistryString(HKEY_LOCAL_MACHINE, key.c_str(), L"svcVersion", oldSvc, dwView));
    const bool bHadVersion =
        SUCCEEDED(ReadRegistryString(HKEY_LOCAL_MACHINE, key.c_str(), L"Version", oldVersion, dwView));
    auto writeString = [&](LPCWSTR lpwName, const std::wstring& value) {
        return WriteRegistryData(HKEY_LOCAL_MACHINE, key.c_str(), lpwName,
                                 reinterpret_cast<const BYTE*>(value.c_str()),
                                 REG_SZ, static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)), dwView);
    };
    // An empty svcVersion must make the reader fall back to Version.
    ASSERT_EQ(S_OK, writeString(L"svcVersion", L""));
    ASSERT_EQ(S_OK, writeString(L"Version", L"9.11.9600.1"));
    std::wstring version;
    EXPECT_EQ(S_OK, GetInternetExplorerVersion(version, 1));
    EXPECT_EQ(L"9.11.9600.1", version);
    // Once svcVersion is non-empty it takes priority over Version.
    ASSERT_EQ(S_OK, writeString(L"svcVersion", L"11.0.9600.1"));
    EXPECT_EQ(S_OK, GetInternetExplorerVersion(version, 1));
    EXPECT_EQ(L"11.0.9600.1", version);

    HKEY hKey = NULL;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0,
                                           KEY_SET_VALUE | (WindowsIs64BitByEnvironment() ? KEY_WOW64_32KEY : 0), &hKey));
    if (bHadSvc) {
        writeString(L"svcVersion", oldSvc);
    } else {
        // A value that did not exist before is deleted rather than left as the test's string.
        RegDeleteValueW(hKey, L"svcVersion");
    }
    if (bHadVersion) {
        writeString(L"Version", oldVersion);
    } else {
        RegDeleteValueW(hKey, L"Version");
    }
    RegCloseKey(hKey);
}

// Needs no registry. The result is filled by hand to cover all four setting states and the version
// fields.
TEST(DisplayLines, StatesChooseTextAndColour)
{
    BrowserCheckResult result = {};
    result.Platform = BROWSER_PLATFORM_32BIT;
    wcscpy(result.IEVersion32, L"11.0");
    wcscpy(result.FirefoxVersion, L"115.0.2.0");
    wcscpy(result.OperaVersion, L"12.16.0.1");
    result.ActiveXRun = SETTING_STATE_NORMAL;
    // State-to-line mapping: NORMAL and REPAIRED give the "enabled" text without a warning.
    // ABNORMAL and REPAIR_FAILED give "disabled" with a warning.
    result.BehaviorRun = SETTING_STATE_ABNORMAL;
    result.AppletScripting = SETTING_STATE_REPAIRED;
    result.ActiveXOptInOverride = SETTING_STATE_REPAIR_FAILED;
    result.SafeForScriptingActiveX = SETTING_STATE_NORMAL;
    result.SignedActiveXDownload = SETTING_STATE_NORMAL;
    result.SecureProtocols = SETTING_STATE_ABNORMAL;
    // The cache items use success/failure wording instead: NORMAL gives the success line and
    // ABNORMAL gives the failed line with a warning.
    result.SSLCacheClearing = SETTING_STATE_NORMAL;
    result.IECacheClearing = SETTING_STATE_ABNORMAL;
    result.Proxy = SETTING_STATE_NORMAL;
    std::vector<BrowserDisplayLine> lines;
    GetBrowserInfoLines(result, lines);
    const struct {
        DWORD id;
        const wchar_t* text;
        bool warning;
    } want[] = {
        {7063, L"Running ActiveX controls and plug-ins is enabled", false},
        {8067, L"Binary and script behaviors is disabled", true},
        {7035, L"Scripting of Java applets is enabled", false},
        {8048, L"Running previouly unused ActiveX controls is disabled", true},
        {8068, L"Script ActiveX controls marked as safe for scripting is enabled", false},
        {8070, L"Downloading signed ActiveX controls is enabled", false},
        {7066, L"SSL is disabled", true},
        {8049, L"Clear SSL cache  successfully", false},
        {8052, L"Clear IE cache failed", true},
        {8054, L"Unuse network proxy", false},
        {7056, L"Browser Information", false},
        {7057, L"IE(32 bit) Version : 11.0", false},
        {7061, L"Firefox Version: 115.0.2.0", false},
        {7062, L"Opera Version: 12.16.0.1", false},
    };
    // The texts are compared character for character, so any change to the line strings must be
    // matched here.
    ASSERT_EQ(ARRAYSIZE(want), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(want[i].id, lines[i].StringId);
        EXPECT_EQ(want[i].text, lines[i].Text);
        EXPECT_EQ(want[i].warning, lines[i].Warning);
    }
    EXPECT_TRUE(IsBrowserSettingsAbnormal(result));
    // A single REPAIR_FAILED item is enough to make IsBrowserSettingsRepairDone false.
    EXPECT_FALSE(IsBrowserSettingsRepairDone(result));  // one repair failed

    // 64-bit Windows adds the 64-bit line right after the 32-bit one; every
    // version that is there is shown, Chrome first.
    result.Platform = BROWSER_PLATFORM_64BIT;
    wcscpy(result.IEVersion64, L"11.1");
    wcscpy(result.ChromeVersion, L"120.0.1.2");
    wcscpy(result.SafariVersion, L"5.34.57.2");
    // Chrome and Safari were empty before and so had no lines. Now they appear, along with 7058.
    GetBrowserInfoLines(result, lines);
    std::vector<DWORD> tail;
    for (size_t i = 10; i < lines.size(); ++i) {
        tail.push_back(lines[i].StringId);
    }
    // Order after the header: IE 32-bit, IE 64-bit, Chrome 7059, Firefox 7061, Safari 7060, Opera
    // 7062. The ids are not in ascending order.
    EXPECT_EQ((std::vector<DWORD>{7056, 7057, 7058, 7059, 7061, 7060, 7062}), tail);
    // lines[12] is 7058, right after 7056 at index 10 and 7057 at index 11.
    EXPECT_EQ(L"IE(64 bit) Version : 11.1", lines[12].Text);
}

// Security levels: zones 1 to 4 only, the URLTEMPLATE levels only, and a zone
// that asks for server verification keeps asking.
TEST_F(BrowserSettingsTest, SecurityLevelOfTheTrustedZone)
{
    DWORD dwLevel = 0;
    // Zones 0 and 5 lie outside 1 to 4, and a NULL output is rejected as well.
    EXPECT_EQ(E_INVALIDARG, GetInternetExplorerSecurityLevel(0, &dwLevel));
    EXPECT_EQ(E_INVALIDARG, GetInternetExplorerSecurityLevel(5, &dwLevel));
    EXPECT_EQ(E_INVALIDARG, GetInternetExplorerSecurityLevel(2, NULL));
    // 0x10001 is not one of the URLTEMPLATE levels, so the setter refuses it.
    EXPECT_EQ(E_INVALIDARG, SetInternetExplorerSecurityLevel(2, 0x10001));
    EXPECT_EQ(E_INVALIDARG, SetInternetExplorerSecurityLevel(5, URLTEMPLATE_HIGH));

    // Flags is set before the level changes so the test can show that setting a level leaves Flags
    // exactly as written.
    WriteDword(HKEY_CURRENT_USER, kTrustedZone, L"Flags", 0x47);  // with ZAFLAGS_REQUIRE_VERIFICATION
    // Setting a higher level and then a lower one checks both directions on the same zone.
    for (DWORD dwWanted : {static_cast<DWORD>(URLTEMPLATE_MEDHIGH), static_cast<DWORD>(URLTEMPLATE_LOW)}) {
        ASSERT_EQ(S_OK, SetInternetExplorerSecurityLevel(URLZONE_TRUSTED, dwWanted));
        ASSERT_EQ(S_OK, GetInternetExplorerSecurityLevel(URLZONE_TRUSTED, &dwLevel));
        EXPECT_EQ(dwWanted, dwLevel);
        EXPECT_EQ(0x47u, ReadDword(HKEY_CURRENT_USER, kTrustedZone, L"Flags"));
    }
}

TEST(BrowserCaches, CacheClearingKeepsCookies)
{
    // Clearing the SSL cache must report success even with nothing cached yet.
    EXPECT_EQ(S_OK, ClearSSLCache());

    // One page and one cookie entry in the URL cache.
    const wchar_t kPage[] = L"https://www.varden.test/cache-test.html";
    const wchar_t kCookie[] = L"Cookie:tester@www.varden.test/";
    wchar_t file[MAX_PATH] = {};
    // 4 is the expected size in bytes, matching the four bytes written to the file.
    ASSERT_TRUE(CreateUrlCacheEntryW(kPage, 4, L"html", file, 0));
    HANDLE hFile = CreateFileW(file, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, hFile);
    DWORD cbWritten = 0;
    WriteFile(hFile, "page", 4, &cbWritten, NULL);
    CloseHandle(hFile);
    FILETIME never = {};
    // Zero FILETIMEs are passed for both the expiry and the last-modified time.
    ASSERT_TRUE(CommitUrlCacheEntryW(kPage, file, never, never, NORMAL_CACHE_ENTRY, NULL, 0, NULL, NULL));
    wchar_t cookieFile[MAX_PATH] = {};
    ASSERT_TRUE(CreateUrlCacheEntryW(kCookie, 4, L"txt", cookieFile, 0));
    hFile = CreateFileW(cookieFile, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, hFile);
    WriteFile(hFile, "a=b\n", 4, &cbWritten, NULL);
    CloseHandle(hFile);
    ASSERT_TRUE(CommitUrlCacheEntryW(kCookie, cookieFile, never, never, COOKIE_CACHE_ENTRY, NULL, 0, NULL, NULL));

    // The return value is the number of entries deleted. Here it is only the page, because cookie
    // entries are skipped.
    EXPECT_EQ(1u, DeleteInternetTempFiles());
    DWORD cbInfo = 0;
    // With no buffer, a missing entry fails with ERROR_FILE_NOT_FOUND, which shows the page is
    // gone.
    EXPECT_FALSE(GetUrlCacheEntryInfoW(kPage, NULL, &cbInfo));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    cbInfo = 0;
    GetUrlCacheEntryInfoW(kCookie, NULL, &cbInfo);
    // An entry that still exists fails the size query with ERROR_INSUFFICIENT_BUFFER instead. That
    // is how the surviving cookie is detected.
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError()) << "the cookie entry is gone";
    // Removes the test cookie so it does not stay in the user's cache.
    DeleteUrlCacheEntryW(kCookie);
}

TEST(DepSwitch, OnlyWindowsXPWithIE8)
{
    const struct {
        DWORD platform, major, minor;
        const wchar_t* ie;
        bool want;
    } cases[] = {
        {VER_PLATFORM_WIN32_NT, 5, 1, L"8.0.6001.18702", true},
        {VER_PLATFORM_WIN32_NT, 5, 1, L"8", true},
        {VER_PLATFORM_WIN32_NT, 5, 1, L"7.0.5730.13", false},
        {VER_PLATFORM_WIN32_NT, 5, 1, L"", false},
        {VER_PLATFORM_WIN32_NT, 5, 2, L"8.0.6001.18702", false},  // XP x64, Server 2003
        {VER_PLATFORM_WIN32_NT, 6, 1, L"8.0.7601.17514", false},  // Windows 7
        {VER_PLATFORM_WIN32_WINDOWS, 5, 1, L"8.0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ie);
        // True only for an NT platform at version 5.1 with an IE version whose major part is 8. A
        // bare "8" counts, while 5.2, 6.1, the 9x platform, IE7 or an empty string do not.
        EXPECT_EQ(c.want, IsXPWithIE8(c.platform, c.major, c.minor, c.ie));
    }
    // A NULL version string gives false.
    EXPECT_FALSE(IsXPWithIE8(VER_PLATFORM_WIN32_NT, 5, 1, NULL));

    // This system is no Windows XP: nothing is written.
    DWORD dwOff = 0;
    // Only the read result is compared before and after, so the check also holds when DEPOff does
    // not exist.
    const HRESULT hrBefore =
        ReadRegistryDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Internet Explorer\\Main", L"DEPOff", &dwOff, 0);
    // On a system that is not XP with IE8, the call still returns S_OK while leaving DEPOff
    // unchanged.
    EXPECT_EQ(S_OK, SetXPAndIE8DEP());
    EXPECT_EQ(hrBefore,
              ReadRegistryDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Internet Explorer\\Main", L"DEPOff", &dwOff, 0));
}

}  // namespace
