/*
 * Tests the registry form of urlmon zone mappings and policies under the current user's Internet
 * Settings key. Host patterns go under ZoneMap\Domains as a domain key plus a subkey for the
 * leading labels, with one DWORD value per scheme holding the zone. IP addresses go under
 * ZoneMap\Ranges as numbered RangeN keys with a ":Range" value. The fixture snapshots ZoneMap and
 * the trusted zone's key, then clears Domains and Ranges before each test. Later tests check that
 * urlmon reads what is written, and that the fallbacks use the registry only when a security
 * manager answers E_NOTIMPL.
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

const std::wstring kSettings = kInternetSettingsKey;
const std::wstring kDomains = kSettings + L"\\ZoneMap\\Domains";
const std::wstring kRanges = kSettings + L"\\ZoneMap\\Ranges";

// Reads the DWORD value named after the scheme, which holds the zone number. Returns true only if
// the value exists and reads successfully.
bool ReadZone(const std::wstring& key, LPCWSTR lpwScheme, DWORD* pdwZone)
{
    return SUCCEEDED(ReadRegistryDword(HKEY_CURRENT_USER, key.c_str(), lpwScheme, pdwZone, 0));
}

// Checks that a key exists by opening it for reading. A key that exists but cannot be opened for
// reading also counts as missing.
bool KeyExists(const std::wstring& key)
{
    HKEY hKey = NULL;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(hKey);
    return true;
}

class ZoneRegistryTest : public ::testing::Test {
protected:
    // Constructed before SetUp runs, so the snapshots are taken before the deletions below.
    RegistrySnapshot m_zoneMap{HKEY_CURRENT_USER, kSettings + L"\\ZoneMap"};
    RegistrySnapshot m_zone{HKEY_CURRENT_USER, kSettings + L"\\Zones\\2"};

    void SetUp() override
    {
        // Errors from deleting an already missing tree are ignored. The tests need Domains and
        // Ranges empty so that RangeN numbering starts at Range1.
        RegDeleteTreeW(HKEY_CURRENT_USER, kDomains.c_str());
        RegDeleteTreeW(HKEY_CURRENT_USER, kRanges.c_str());
    }
};

// Each pattern lands where urlmon looks for it.
TEST_F(ZoneRegistryTest, PatternsLandInTheDocumentedLayout)
{
    // The last two labels form the domain key, and any others, joined by dots, form the subkey, so
    // "a.b.example.org" gives example.org\a.b. A one- or two-label host gets no subkey. Letter
    // case is folded, a trailing slash is dropped, and the wildcard scheme becomes a value named
    // "*".
    const struct {
        const wchar_t* pattern;
        std::wstring key;
        const wchar_t* scheme;
    } cases[] = {
        {L"https://ebank.varden.test", kDomains + L"\\varden.test\\ebank", L"https"},
        {L"https://WWW.Varden.Test/", kDomains + L"\\varden.test\\www", L"https"},
        {L"*://*.example.com", kDomains + L"\\example.com\\*", L"*"},
        {L"https://a.b.example.org", kDomains + L"\\example.org\\a.b", L"https"},
        {L"http://localhost", kDomains + L"\\localhost", L"http"},
        {L"https://example.net", kDomains + L"\\example.net", L"https"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        ASSERT_EQ(S_OK, SetZoneMappingInRegistry(URLZONE_TRUSTED, c.pattern, SZM_CREATE));
        DWORD dwZone = 0;
        ASSERT_TRUE(ReadZone(c.key, c.scheme, &dwZone));
        EXPECT_EQ(static_cast<DWORD>(URLZONE_TRUSTED), dwZone);
    }
    // The first address becomes Range1 and the next one Range2. The same address with a second
    // scheme reuses Range1 and adds an "http" value there instead of a new key.
    ASSERT_EQ(S_OK, SetZoneMappingInRegistry(URLZONE_TRUSTED, L"https://127.0.0.1", SZM_CREATE));
    ASSERT_EQ(S_OK, SetZoneMappingInRegistry(URLZONE_UNTRUSTED, L"https://10.1.2.3", SZM_CREATE));
    ASSERT_EQ(S_OK, SetZoneMappingInRegistry(URLZONE_TRUSTED, L"http://127.0.0.1", SZM_CREATE));
    std::wstring address;
    ASSERT_EQ(S_OK, ReadRegistryString(HKEY_CURRENT_USER, (kRanges + L"\\Range1").c_str(), L":Range", address, 0));
    EXPECT_EQ(L"127.0.0.1", address);
    DWORD dwZone = 0;
    EXPECT_TRUE(ReadZone(kRanges + L"\\Range1", L"https", &dwZone));
    EXPECT_TRUE(ReadZone(kRanges + L"\\Range1", L"http", &dwZone));
    ASSERT_EQ(S_OK, ReadRegistryString(HKEY_CURRENT_USER, (kRanges + L"\\Range2").c_str(), L":Range", address, 0));
    EXPECT_EQ(L"10.1.2.3", address);

    std::vector<std::wstring> trusted;
    ASSERT_EQ(S_OK, GetZoneMappingsFromRegistry(URLZONE_TRUSTED, trusted));
    std::sort(trusted.begin(), trusted.end());
    EXPECT_EQ((std::vector<std::wstring>{L"*://*.example.com", L"http://127.0.0.1", L"http://localhost",
                                         L"https://127.0.0.1", L"https://a.b.example.org", L"https://ebank.varden.test",
                                         L"https://example.net", L"https://www.varden.test"}),
              trusted);
    std::vector<std::wstring> restricted;
    // Zones are kept apart: only the Range2 address is listed as restricted.
    ASSERT_EQ(S_OK, GetZoneMappingsFromRegistry(URLZONE_UNTRUSTED, restricted));
    EXPECT_EQ((std::vector<std::wstring>{L"https://10.1.2.3"}), restricted);
}

TEST_F(ZoneRegistryTest, ExistingMappingsAreLeftAlone)
{
    ASSERT_EQ(S_OK, SetZoneMappingInRegistry(URLZONE_TRUSTED, L"https://ebank.varden.test", SZM_CREATE));
    // A pattern that already has a mapping is refused with ERROR_FILE_EXISTS whether the new zone
    // is the same or different. A change of letter case does not make it a new pattern, and the
    // first zone stays.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_EXISTS),
              SetZoneMappingInRegistry(URLZONE_TRUSTED, L"https://ebank.varden.test", SZM_CREATE));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_EXISTS),
              SetZoneMappingInRegistry(URLZONE_UNTRUSTED, L"https://EBANK.varden.test", SZM_CREATE));
    ASSERT_EQ(S_OK, SetZoneMappingInRegistry(URLZONE_UNTRUSTED, L"https://10.0.0.1", SZM_CREATE));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_EXISTS),
              SetZoneMappingInRegistry(URLZONE_TRUSTED, L"https://10.0.0.1", SZM_CREATE));
    DWORD dwZone = 0;
    ASSERT_TRUE(ReadZone(kDomains + L"\\varden.test\\ebank", L"https", &dwZone));
    EXPECT_EQ(static_cast<DWORD>(URLZONE_TRUSTED), dwZone);
    ASSERT_TRUE(ReadZone(kRanges + L"\\Range1", L"https", &dwZone));
    EXPECT_EQ(static_cast<DWORD>(URLZONE_UNTRUSTED), dwZone);
}

// Deleting takes the value and the keys it leaves empty, nothing else.
TEST_F(ZoneRegistryTest, DeleteRemovesOnlyThatMapping)
{
    ASSERT_EQ(S_OK, SetZoneMappingInRegistry(URLZONE_TRUSTED, L"https://ebank.varden.test", SZM_CREATE));
    ASSERT_EQ(S_OK, SetZoneMappingInRegistry(URLZONE_TRUSTED, L"https://ca.varden.test", SZM_CREATE));
    ASSERT_EQ(S_OK, SetZoneMappingInRegistry(URLZONE_TRUSTED, L"https://127.0.0.1", SZM_CREATE));
    // Deleting needs both the zone and the scheme to match. A wrong zone, or "http" instead of
    // "https", is not found and removes nothing.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
              SetZoneMappingInRegistry(URLZONE_UNTRUSTED, L"https://ebank.varden.test", SZM_DELETE));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
              SetZoneMappingInRegistry(URLZONE_TRUSTED, L"http://ebank.varden.test", SZM_DELETE));
    EXPECT_EQ(S_OK, SetZoneMappingInRegistry(URLZONE_TRUSTED, L"https://ebank.varden.test", SZM_DELETE));
    // The emptied subkey goes, while its sibling and their parent stay.
    EXPECT_FALSE(KeyExists(kDomains + L"\\varden.test\\ebank"));
    EXPECT_TRUE(KeyExists(kDomains + L"\\varden.test\\ca"));
    EXPECT_EQ(S_OK, SetZoneMappingInRegistry(URLZONE_TRUSTED, L"https://ca.varden.test", SZM_DELETE));
    // With its last subkey gone, the domain key itself is removed.
    EXPECT_FALSE(KeyExists(kDomains + L"\\varden.test"));
    EXPECT_EQ(S_OK, SetZoneMappingInRegistry(URLZONE_TRUSTED, L"https://127.0.0.1", SZM_DELETE));
    EXPECT_FALSE(KeyExists(kRanges + L"\\Range1"));
    // A second delete of the same range finds nothing.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
              SetZoneMappingInRegistry(URLZONE_TRUSTED, L"https://127.0.0.1", SZM_DELETE));
}

TEST_F(ZoneRegistryTest, MalformedPatternsAreRefused)
{
    // Refused patterns: no scheme separator, empty host, empty scheme, spaces, a path, a port, a
    // bare wildcard host, empty labels and a backslash.
    for (const wchar_t* pattern : {L"ebank.varden.test", L"https://", L"://ebank.varden.test", L"https://a b.test",
                                   L"https://ebank.varden.test/login", L"https://ebank.varden.test:443",
                                   L"https://*", L"https://a..varden.test", L"https://.varden.test",
                                   L"ht tp://ebank.varden.test", L"https://ebank.varden.test\\x"}) {
        SCOPED_TRACE(pattern);
        EXPECT_EQ(E_INVALIDARG, SetZoneMappingInRegistry(URLZONE_TRUSTED, pattern, SZM_CREATE));
    }
    EXPECT_EQ(E_INVALIDARG, SetZoneMappingInRegistry(URLZONE_TRUSTED, NULL, SZM_CREATE));
    // A flags value other than create or delete is refused.
    EXPECT_EQ(E_INVALIDARG, SetZoneMappingInRegistry(URLZONE_TRUSTED, L"https://ebank.varden.test", 7));
    // No refusal may write anything.
    EXPECT_FALSE(KeyExists(kDomains + L"\\varden.test"));
}

// urlmon reads back what the registry form writes: the zone of a URL and an
// action policy.
TEST_F(ZoneRegistryTest, UrlmonReadsWhatTheRegistryFormWrites)
{
    ASSERT_EQ(S_OK, SetZoneMappingInRegistry(URLZONE_TRUSTED, L"https://ebank.varden.test", SZM_CREATE));
    ComPtr<IInternetSecurityManager> manager;
    ASSERT_EQ(S_OK, CoCreateInstance(kClsidInternetSecurityManager, NULL, CLSCTX_INPROC_SERVER,
                                     kIidInternetSecurityManager, manager.put_void()));
    DWORD dwZone = 0;
    // A page path under the mapped host resolves to trusted, which shows that urlmon parses the
    // Domains layout as written.
    ASSERT_EQ(S_OK, manager->MapUrlToZone(L"https://ebank.varden.test/per/index.html", &dwZone, 0));
    EXPECT_EQ(static_cast<DWORD>(URLZONE_TRUSTED), dwZone);

    // Each value is written and read back. dwRead starts at 0xFF, which matches none of them, so a
    // read that never fills it fails. The order ends at 0, so each write changes the stored value.
    for (DWORD dwPolicy : {3u, 1u, 0u}) {
        ASSERT_EQ(S_OK, SetZoneActionPolicyInRegistry(URLZONE_TRUSTED, URLACTION_ACTIVEX_RUN,
                                                      reinterpret_cast<const BYTE*>(&dwPolicy), sizeof(dwPolicy),
                                                      URLZONEREG_HKCU));
        DWORD dwRead = 0xFF;
        ASSERT_EQ(S_OK, GetIEInternetZoneActionPolicy(URLZONE_TRUSTED, URLACTION_ACTIVEX_RUN, URLZONEREG_HKCU, &dwRead));
        EXPECT_EQ(dwPolicy, dwRead);
    }
}

// A security manager that answers every zone-mapping call with a chosen code.
class FakeSecurityManager final : public IInternetSecurityManager {
public:
    explicit FakeSecurityManager(HRESULT hrAnswer) : m_hrAnswer(hrAnswer) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, kIidInternetSecurityManager)) {
            *ppv = this;
            return S_OK;
        }
        *ppv = NULL;
        return E_NOINTERFACE;
    }
    // Reference counts are not kept. The object lives on the test's stack for one row and is never
    // freed through Release.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    // The methods the fallbacks do not use return E_NOTIMPL.
    HRESULT STDMETHODCALLTYPE SetSecuritySite(IInternetSecurityMgrSite*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSecuritySite(IInternetSecurityMgrSite**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE MapUrlToZone(LPCWSTR, DWORD*, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSecurityId(LPCWSTR, BYTE*, DWORD*, DWORD_PTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ProcessUrlAction(LPCWSTR, DWORD, BYTE*, DWORD, BYTE*, DWORD, DWORD, DWORD) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE QueryCustomPolicy(LPCWSTR, REFGUID, BYTE**, DWORD*, BYTE*, DWORD, DWORD) override
    {
        return E_NOTIMPL;
    }
    // Both mapping methods count the call and return the chosen code.
    HRESULT STDMETHODCALLTYPE SetZoneMapping(DWORD, LPCWSTR, DWORD) override
    {
        ++m_cCalls;
        return m_hrAnswer;
    }
    HRESULT STDMETHODCALLTYPE GetZoneMappings(DWORD, IEnumString** ppEnum, DWORD) override
    {
        ++m_cCalls;
        *ppEnum = NULL;
        return m_hrAnswer;
    }
    // Public so the test can check how often the security manager was asked.
    int m_cCalls = 0;

private:
    HRESULT m_hrAnswer;
};

// The registry stands in only when urlmon says E_NOTIMPL; any other answer,
// success or failure, is urlmon's.
TEST_F(ZoneRegistryTest, RegistryOnlyForNotImplemented)
{
    // Each row gives the fake's answer, the expected result of the set call, and whether the
    // registry key should appear.
    const struct {
        HRESULT answer;
        HRESULT want;
        bool written;
    } cases[] = {
        {S_OK, S_OK, false},
        {E_ACCESSDENIED, E_ACCESSDENIED, false},
        {E_FAIL, E_FAIL, false},
        {E_NOTIMPL, S_OK, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // Clears Domains and Ranges for each row, so the key check sees only this row's write.
        SetUp();
        FakeSecurityManager fake(c.answer);
        EXPECT_EQ(c.want, SetZoneMappingWithFallback(&fake, URLZONE_TRUSTED, L"https://ebank.varden.test", SZM_CREATE));
        // Checked before the listing call, so exactly one SetZoneMapping call is counted per
        // fallback set.
        EXPECT_EQ(1, fake.m_cCalls);
        EXPECT_EQ(c.written, KeyExists(kDomains + L"\\varden.test\\ebank"));
        IEnumString* pEnum = NULL;
        // On E_NOTIMPL the listing enumerates the registry, which holds only the mapping just
        // written.
        const HRESULT hrList = GetZoneMappingsWithFallback(&fake, URLZONE_TRUSTED, &pEnum, 0);
        if (c.answer == E_NOTIMPL) {
            ASSERT_EQ(S_OK, hrList);
            ASSERT_NE(nullptr, pEnum);
            LPOLESTR lpSite = NULL;
            ULONG cFetched = 0;
            // Next gives one string with S_OK, then S_FALSE with zero fetched at the end. Each
            // string comes from the task allocator and is freed with CoTaskMemFree.
            ASSERT_EQ(S_OK, pEnum->Next(1, &lpSite, &cFetched));
            EXPECT_STREQ(L"https://ebank.varden.test", lpSite);
            CoTaskMemFree(lpSite);
            EXPECT_EQ(S_FALSE, pEnum->Next(1, &lpSite, &cFetched));
            EXPECT_EQ(0u, cFetched);
            pEnum->Release();
        } else {
            // Any other answer, S_OK included, passes through unchanged.
            EXPECT_EQ(c.answer, hrList);
        }
    }
}

}  // namespace
