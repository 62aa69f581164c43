/*
 * Exercises the check and repair of the bank's trusted sites against the current user's real zone
 * registry. The fixture snapshots the ZoneMap key and the trusted zone's key, and SetUp removes
 * every mapping of TrustedSiteUrls from every zone. Tests write mappings with
 * SetZoneMappingInRegistry, run CheckCustomTrustSites through Check, then repair or add sites.
 * Each result is confirmed through GetTrustSites and through urlmon's own
 * IInternetSecurityManager. CheckTrustedSites and the URL table are also tested alone, without the
 * registry.
 */
#include "inspect/InternetExplorer.h"
#include "inspect/Registry.h"

#include "platform/Owners.h"
#include "platform/UrlZones.h"

#include "RegistrySnapshot.h"

#include <gtest/gtest.h>
#include <urlmon.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// A std::wstring copy of the key, so subkey paths can be built with +.
const std::wstring kSettings = kInternetSettingsKey;

// Whole-string match that ignores letter case; a trailing slash or a different scheme still makes
// the strings differ here.
bool Contains(const std::vector<std::wstring>& sites, const wchar_t* lpwSite)
{
    return std::any_of(sites.begin(), sites.end(),
                       [&](const std::wstring& site) { return _wcsicmp(site.c_str(), lpwSite) == 0; });
}

// The current user's zone mappings and the trusted zone's flags, put back
// after each test; each test starts with none of the bank's sites mapped.
class TrustedSitesTest : public ::testing::Test {
protected:
    // Members are constructed before gtest calls SetUp, so both snapshots are taken before SetUp
    // deletes anything.
    RegistrySnapshot m_zoneMap{HKEY_CURRENT_USER, kSettings + L"\\ZoneMap"};
    RegistrySnapshot m_zone{HKEY_CURRENT_USER, kSettings + L"\\Zones\\2"};

    void SetUp() override
    {
        // Zones 0 through 4 are urlmon's standard zones, from local machine to restricted.
        // Deleting from each one clears a site whatever zone it was in, and the result of deleting
        // a missing mapping is ignored.
        for (const wchar_t* url : TrustedSiteUrls) {
            for (DWORD dwZone = 0; dwZone <= 4; ++dwZone) {
                SetZoneMappingInRegistry(dwZone, url, SZM_DELETE);
            }
        }
    }

    BrowserCheckResult Check()
    {
        // EXPECT is used because ASSERT cannot appear in a function that returns a value. A failed
        // check still returns the zeroed result.
        BrowserCheckResult result = {};
        EXPECT_EQ(S_OK, CheckCustomTrustSites(&result));
        return result;
    }
};

// Both bank URLs (address and host) are needed for the bank's field.
TEST_F(TrustedSitesTest, BothBankSitesRequired)
{
    // Each row names which of the three URLs to map as trusted and the states expected for the
    // bank and CA fields.
    const struct {
        const char* name;
        bool address, host, ca;
        SettingState bank, caState;
    } cases[] = {
        {"none", false, false, false, SETTING_STATE_ABNORMAL, SETTING_STATE_ABNORMAL},
        {"host only", false, true, false, SETTING_STATE_ABNORMAL, SETTING_STATE_ABNORMAL},
        {"address only", true, false, true, SETTING_STATE_ABNORMAL, SETTING_STATE_NORMAL},
        {"both", true, true, false, SETTING_STATE_NORMAL, SETTING_STATE_ABNORMAL},
        {"all three", true, true, true, SETTING_STATE_NORMAL, SETTING_STATE_NORMAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's SetUp ran once before the loop, so it is called again for each row to wipe
        // the previous row's mappings.
        SetUp();
        // Indexed like TrustedSiteUrls: address, host, CA.
        const bool wanted[] = {c.address, c.host, c.ca};
        for (size_t i = 0; i < TRUSTED_SITE_URL_COUNT; ++i) {
            if (wanted[i]) {
                ASSERT_EQ(S_OK, SetZoneMappingInRegistry(URLZONE_TRUSTED, TrustedSiteUrls[i], SZM_CREATE));
            }
        }
        const BrowserCheckResult result = Check();
        EXPECT_EQ(c.bank, result.BankSiteTrusted);
        EXPECT_EQ(c.caState, result.CASiteTrusted);
        // The overall result must be abnormal as soon as either field is not NORMAL. For example,
        // "host only" leaves the bank ABNORMAL, so the whole is abnormal.
        EXPECT_EQ(c.bank != SETTING_STATE_NORMAL || c.caState != SETTING_STATE_NORMAL, IsTrustedSitesAbnormal(result));
    }
}

TEST(CheckTrustedSites, CountsEachWantedSiteOnce)
{
    const LPCWSTR wanted[] = {L"https://127.0.0.1", L"https://ebank.varden.test"};
    // "one twice" shows that a repeated wanted site, even in another case, counts once and still
    // misses the other. "http is another site" shows that the scheme must match. The last row
    // shows that extra sites, letter case and a trailing slash do not stop a match.
    const struct {
        const char* name;
        std::vector<std::wstring> sites;
        SettingState want;
    } cases[] = {
        {"empty", {}, SETTING_STATE_ABNORMAL},
        {"one", {L"https://ebank.varden.test"}, SETTING_STATE_ABNORMAL},
        {"one twice", {L"https://ebank.varden.test", L"HTTPS://EBANK.VARDEN.TEST"}, SETTING_STATE_ABNORMAL},
        {"http is another site", {L"http://127.0.0.1", L"https://ebank.varden.test"}, SETTING_STATE_ABNORMAL},
        {"both, any case", {L"https://www.varden.test", L"HTTPS://127.0.0.1", L"https://Ebank.Varden.Test/"},
         SETTING_STATE_NORMAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.want, CheckTrustedSites(c.sites, 2, wanted));
    }
    // With nothing wanted the list always passes, even when it is empty.
    EXPECT_EQ(SETTING_STATE_NORMAL, CheckTrustedSites({}, 0, NULL));
}

// The repair maps the sites so that urlmon itself sees them trusted, and a
// site added again still succeeds.
TEST_F(TrustedSitesTest, RepairMapsTheSitesAndAddingAgainSucceeds)
{
    BrowserCheckResult result = Check();
    // The check starts abnormal because SetUp left none of the sites mapped.
    ASSERT_TRUE(IsTrustedSitesAbnormal(result));
    ASSERT_EQ(S_OK, RepairCustomTrustSites(&result));
    // REPAIRED is the state right after the repair; the fresh Check further down reports NORMAL.
    EXPECT_EQ(SETTING_STATE_REPAIRED, result.BankSiteTrusted);
    EXPECT_EQ(SETTING_STATE_REPAIRED, result.CASiteTrusted);
    EXPECT_TRUE(IsTrustedSitesRepairDone(result));

    std::vector<std::wstring> sites;
    ASSERT_EQ(S_OK, GetTrustSites(sites));
    for (const wchar_t* url : TrustedSiteUrls) {
        EXPECT_TRUE(Contains(sites, url)) << url;
    }
    ComPtr<IInternetSecurityManager> manager;
    // urlmon's own security manager confirms the repair independently of the code under test.
    ASSERT_EQ(S_OK, CoCreateInstance(kClsidInternetSecurityManager, NULL, CLSCTX_INPROC_SERVER,
                                     kIidInternetSecurityManager, manager.put_void()));
    DWORD dwZone = 0;
    // Index 1 is the host URL, so a page path under it must also resolve to the trusted zone.
    const std::wstring page = std::wstring(TrustedSiteUrls[1]) + L"/per/login.html";
    ASSERT_EQ(S_OK, manager->MapUrlToZone(page.c_str(), &dwZone, 0));
    EXPECT_EQ(static_cast<DWORD>(URLZONE_TRUSTED), dwZone);

    const BrowserCheckResult after = Check();
    EXPECT_EQ(SETTING_STATE_NORMAL, after.BankSiteTrusted);
    EXPECT_EQ(SETTING_STATE_NORMAL, after.CASiteTrusted);

    // Adding sites that are already trusted returns S_OK rather than ERROR_FILE_EXISTS. It also
    // adds no duplicate: the host is listed exactly once afterwards.
    for (const wchar_t* url : TrustedSiteUrls) {
        EXPECT_EQ(S_OK, AddTrustSite(url)) << url;
    }
    ASSERT_EQ(S_OK, GetTrustSites(sites));
    EXPECT_EQ(1, std::count_if(sites.begin(), sites.end(), [](const std::wstring& site) {
                  return _wcsicmp(site.c_str(), TrustedSiteUrls[1]) == 0;
              }));
}

// A bank site that someone put into the restricted zone is not moved, and the
// repair says it failed instead of claiming success.
TEST_F(TrustedSitesTest, SiteInAnotherZoneIsAFailedRepair)
{
    // The CA site goes into the restricted zone first. AddTrustSite then reports ERROR_FILE_EXISTS
    // instead of moving it.
    ASSERT_EQ(S_OK, SetZoneMappingInRegistry(URLZONE_UNTRUSTED, TrustedSiteUrls[2], SZM_CREATE));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_EXISTS), AddTrustSite(TrustedSiteUrls[2]));
    BrowserCheckResult result = Check();
    ASSERT_EQ(SETTING_STATE_ABNORMAL, result.CASiteTrusted);
    ASSERT_EQ(S_OK, RepairCustomTrustSites(&result));
    // The bank field is still repaired; only the CA field fails, so the repair as a whole is not
    // done.
    EXPECT_EQ(SETTING_STATE_REPAIRED, result.BankSiteTrusted);
    EXPECT_EQ(SETTING_STATE_REPAIR_FAILED, result.CASiteTrusted);
    EXPECT_FALSE(IsTrustedSitesRepairDone(result));
    std::vector<std::wstring> restricted;
    ComPtr<IInternetSecurityManager> manager;
    ASSERT_EQ(S_OK, CoCreateInstance(kClsidInternetSecurityManager, NULL, CLSCTX_INPROC_SERVER,
                                     kIidInternetSecurityManager, manager.put_void()));
    // The site is still listed in the restricted zone afterwards.
    ASSERT_EQ(S_OK, GetSites(URLZONE_UNTRUSTED, manager.get(), restricted));
    EXPECT_TRUE(Contains(restricted, TrustedSiteUrls[2]));
}

// The trusted zone's "sites need server verification" flag is lifted only for
// the mapping: it is set again afterwards, also when the mapping fails.
TEST_F(TrustedSitesTest, VerificationFlagIsKept)
{
    // Any distinctive value works here; the test only checks that it comes back unchanged.
    const DWORD dwFlags = 0x47;
    ASSERT_EQ(S_OK, WriteRegistryData(HKEY_CURRENT_USER, (kSettings + L"\\Zones\\2").c_str(), L"Flags",
                                      reinterpret_cast<const BYTE*>(&dwFlags), REG_DWORD, sizeof(dwFlags), 0));
    EXPECT_EQ(S_OK, AddTrustSite(TrustedSiteUrls[1]));
    // A failing add must also leave the flag as it was.
    EXPECT_NE(S_OK, AddTrustSite(L"not a url"));
    DWORD dwRead = 0;
    ASSERT_EQ(S_OK, ReadRegistryDword(HKEY_CURRENT_USER, (kSettings + L"\\Zones\\2").c_str(), L"Flags", &dwRead, 0));
    EXPECT_EQ(dwFlags, dwRead);
    // Null and empty sites are refused before any registry work.
    EXPECT_EQ(E_INVALIDARG, AddTrustSite(NULL));
    EXPECT_EQ(E_INVALIDARG, AddTrustSite(L""));
}

TEST(TrustedSiteUrls, EachIsHttpsAndAHost)
{
    for (const wchar_t* url : TrustedSiteUrls) {
        const std::wstring text = url;
        ASSERT_EQ(0u, text.find(L"https://")) << url;
        EXPECT_EQ(std::wstring::npos, text.find(L'/', 8)) << url;
        EXPECT_GT(text.size(), 8u);
    }
}

}  // namespace
