// The bank certificates: the validity judgement, days left, serial numbers,
// the filters over the current user's "MY" store and the USB-key test.
#include "inspect/Certificate.h"

#include "CertTestSupport.h"
#include "platform/Memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace certtest;

namespace {

// FILETIME counts 100-nanosecond ticks, so one second is 10^7 ticks and a day is 864 * 10^9.
constexpr ULONGLONG kSecond = 10000000ULL;
constexpr ULONGLONG kHour = 3600ULL * kSecond;
constexpr ULONGLONG kDay = 24ULL * kHour;

// Joins the two 32-bit halves into a single tick count; FileTime below splits it again.
ULONGLONG Ticks(const FILETIME& time)
{
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

FILETIME FileTime(ULONGLONG ticks)
{
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(ticks);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return time;
}

// The certificate's expiry instant in ticks, which every time case below is built from.
ULONGLONG NotAfter(PCCERT_CONTEXT pCertificate)
{
    return Ticks(pCertificate->pCertInfo->NotAfter);
}

// The current time in UTC, the same scale as the certificate's validity fields.
FILETIME NowUtc()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return now;
}

}  // namespace

TEST(CheckCertifcateTime, WarningSpanBoundaries)
{
    const UniqueCertContext cert = LoadCertificate(L"alice.pem");
    ASSERT_TRUE(cert.valid());
    const ULONGLONG end = NotAfter(cert.get());
    struct TimeCase {
        const char* name;
        ULONGLONG reference;
        DWORD hours;
        DWORD state;
    };
    // The cases pin down three rules. The state is expired only once the reference is past
    // NotAfter, so the reference equal to end still only will expire. It will expire when
    // reference plus span exceeds NotAfter, so exactly equal stays valid. 0xFFFFFFFF hours is
    // about 1.5 * 10^20 ticks, more than 64 bits hold, and the expected WILL_EXPIRE shows that the
    // sum must not wrap to a small value.
    const TimeCase cases[] = {
        {"expires exactly at reference + span", end - 72 * kHour, 72, CERT_TIME_VALID},
        {"one second earlier", end - 72 * kHour + kSecond, 72, CERT_TIME_WILL_EXPIRE},
        {"long before the span", end - 400 * kDay, 72, CERT_TIME_VALID},
        {"expires at the reference", end, 72, CERT_TIME_WILL_EXPIRE},
        {"expired a tick ago", end + 1, 72, CERT_TIME_EXPIRED},
        {"no span, still valid", end - kSecond, 0, CERT_TIME_VALID},
        {"the largest span does not wrap", end - kDay, 0xFFFFFFFF, CERT_TIME_WILL_EXPIRE},
    };
    for (const TimeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const FILETIME reference = FileTime(c.reference);
        // No expected state here is 99, so an output that was never written cannot pass by
        // accident.
        DWORD state = 99;
        ASSERT_EQ(S_OK, CheckCertifcateTime(cert.get(), &reference, c.hours, &state));
        EXPECT_EQ(c.state, state);
    }
    const FILETIME now = NowUtc();
    DWORD state = 0;
    // A null certificate or a null reference time is refused.
    EXPECT_EQ(E_INVALIDARG, CheckCertifcateTime(nullptr, &now, 72, &state));
    EXPECT_EQ(E_INVALIDARG, CheckCertifcateTime(cert.get(), nullptr, 72, &state));
}

TEST(GetCertWillExpireTimeSpan, StartedDaysCountWhole)
{
    const UniqueCertContext cert = LoadCertificate(L"alice.pem");
    ASSERT_TRUE(cert.valid());
    const ULONGLONG end = NotAfter(cert.get());
    struct SpanCase {
        const char* name;
        ULONGLONG left;
        DWORD days;
    };
    // Any day that has started counts as a whole day: one second left gives 1, exactly one day
    // gives 1, and a day plus one second gives 2.
    const SpanCase cases[] = {
        {"one second", kSecond, 1},
        {"a day less a second", kDay - kSecond, 1},
        {"exactly a day", kDay, 1},
        {"a day and a second", kDay + kSecond, 2},
        {"thirty days", 30 * kDay, 30},
    };
    for (const SpanCase& c : cases) {
        SCOPED_TRACE(c.name);
        const FILETIME now = FileTime(end - c.left);
        DWORD days = 0;
        ASSERT_EQ(S_OK, GetCertWillExpireTimeSpanFrom(cert.get(), &now, &days));
        EXPECT_EQ(c.days, days);
    }
    // At the expiry instant and one second after it, the call fails; days starts at 7 to show that
    // it is still set to 0.
    for (ULONGLONG past : {0ULL, kSecond}) {
        const FILETIME now = FileTime(end + past);
        DWORD days = 7;
        EXPECT_EQ(E_FAIL, GetCertWillExpireTimeSpanFrom(cert.get(), &now, &days));
        EXPECT_EQ(0u, days);
    }
    // Alice's certificate was made today for 30 days.
    DWORD days = 0;
    // Uses the current clock, and the bounds allow for time that has passed since the fixture was
    // made.
    ASSERT_EQ(S_OK, GetCertWillExpireTimeSpan(cert.get(), &days));
    EXPECT_GE(days, 29u);
    EXPECT_LE(days, 30u);
}

TEST(QuerySerialNumber, MostSignificantByteFirstLowerCase)
{
    const struct {
        const wchar_t* file;
        const wchar_t* serial;
    } cases[] = {{L"alice.pem", L"0a0b0c"}, {L"carol.pem", L"01"}, {L"fixture-root.pem", L"7001"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.file)));
        const UniqueCertContext cert = LoadCertificate(c.file);
        LPWSTR lpwSerial = nullptr;
        ASSERT_EQ(S_OK, QuerySerialNumber(cert.get(), &lpwSerial));
        EXPECT_STREQ(c.serial, lpwSerial);
        // The serial string belongs to the caller and is released with FreeBuffer.
        FreeBuffer(lpwSerial);
    }
    LPWSTR lpwSerial = nullptr;
    EXPECT_EQ(E_INVALIDARG, QuerySerialNumber(nullptr, &lpwSerial));
}

TEST(ParseFilters, SplitsAtHashAndDropsEmptyEntries)
{
    const struct {
        const wchar_t* filter;
        std::vector<std::wstring> entries;
    } cases[] = {
        {nullptr, {}},
        {L"", {}},
        {L"OU=vrdb", {L"OU=vrdb"}},
        {L"OU=vrdb#O=Varden", {L"OU=vrdb", L"O=Varden"}},
        {L"#a##b#", {L"a", L"b"}},
    };
    for (const auto& c : cases) {
        // Starting with "stale" shows that ParseFilters empties the output first, even for a null
        // or empty filter. The "#a##b#" case shows that leading, doubled and trailing separators
        // leave no empty entries.
        std::vector<std::wstring> entries{L"stale"};
        ParseFilters(c.filter, entries);
        EXPECT_EQ(c.entries, entries);
    }
}

// Three fixture certificates in the current user's "MY" store: Alice
// (OU=vrdb, 30 days), Carol (OU=VRDB, 400 days), Bob (OU=other). None has a
// private key; a judge stands in for the USB key.
class BankCertificates : public ::testing::Test {
protected:
    void SetUp() override
    {
        // If a load fails, the ASSERT stops SetUp there, and the remaining fixtures are not added.
        for (const wchar_t* name : {L"alice.pem", L"carol.pem", L"bob.pem"}) {
            certs_.push_back(LoadCertificate(name));
            ASSERT_TRUE(certs_.back().valid());
            AddToMy(certs_.back().get());
        }
    }
    void TearDown() override
    {
        // The judge is cleared first, so any later test runs the USB-key test itself.
        SetUsbKeyCertificateJudge(nullptr);
        for (const UniqueCertContext& cert : certs_) {
            RemoveFromMy(cert.get());
        }
    }

    // Marks every certificate as having its key in hardware.
    static HRESULT AllInHardware(PCCERT_CONTEXT, DWORD* pdwUsbKey)
    {
        *pdwUsbKey = 1;
        return S_OK;
    }
    // Compares the common name exactly. If the lookup fails, it reports 0 and passes the error on.
    static HRESULT CarolInHardware(PCCERT_CONTEXT pCertificate, DWORD* pdwUsbKey)
    {
        LPWSTR lpwName = nullptr;
        const HRESULT hr = GetCertificateCN(pCertificate, &lpwName);
        *pdwUsbKey = SUCCEEDED(hr) && wcscmp(lpwName, L"Carol Fixture") == 0 ? 1 : 0;
        FreeBuffer(lpwName);
        return hr;
    }
    // A judge that always fails, used to show that its error ends the listing.
    static HRESULT FailingJudge(PCCERT_CONTEXT, DWORD*) { return NTE_BAD_KEYSET; }

    // Other tests in the same prefix put bank certificates of their own into
    // "MY" at any time: a test here counts only its fixtures, by name.
    static bool IsFixture(const std::wstring& commonName)
    {
        return commonName == L"Alice Fixture" || commonName == L"Bob Fixture" || commonName == L"Carol Fixture";
    }

    // The common names of the listed fixture certificates, sorted.
    static std::vector<std::wstring> Names(const std::vector<UniqueCertContext>& list)
    {
        // Certificates other than the fixtures are dropped, and the sort makes the result
        // independent of store order.
        std::vector<std::wstring> names;
        for (const UniqueCertContext& cert : list) {
            LPWSTR lpwName = nullptr;
            EXPECT_EQ(S_OK, GetCertificateCN(cert.get(), &lpwName));
            if (lpwName != nullptr) {
                if (IsFixture(lpwName)) {
                    names.emplace_back(lpwName);
                }
                FreeBuffer(lpwName);
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // The listed entries of the fixtures.
    static std::vector<BankCertificateEntry> Fixtures(const std::vector<BankCertificateEntry>& entries)
    {
        // Keeps the fixture entries in the order they were listed.
        std::vector<BankCertificateEntry> own;
        for (const BankCertificateEntry& entry : entries) {
            if (IsFixture(entry.CommonName)) {
                own.push_back(entry);
            }
        }
        return own;
    }

    std::vector<UniqueCertContext> certs_;
};

TEST_F(BankCertificates, SubjectIssuerAndOtherFilters)
{
    CertificateOtherFilter signing;
    signing.dwKeyUsage = CERT_DIGITAL_SIGNATURE_KEY_USAGE | CERT_NON_REPUDIATION_KEY_USAGE;
    CertificateOtherFilter encipher;
    encipher.dwKeyUsage = CERT_KEY_ENCIPHERMENT_KEY_USAGE;
    CertificateOtherFilter privateKey;
    privateKey.bPrivateKey = TRUE;
    CertificateOtherFilter provider;
    provider.lpwProvider = L"Microsoft Enhanced Cryptographic Provider v1.0";
    struct FilterCase {
        const char* name;
        const wchar_t* subject;
        const wchar_t* issuer;
        const CertificateOtherFilter* other;
        std::vector<std::wstring> names;
    };
    const std::vector<std::wstring> bank = {L"Alice Fixture", L"Carol Fixture"};
    // The subject filter ignores letter case (OU=vrdb matches Carol's OU=VRDB), and '#'-separated
    // entries match if any one does. Issuer, key usage, private key and provider each narrow the
    // result further; the fixtures have no private key, so the last two filters leave nothing.
    const FilterCase cases[] = {
        {"bank subject, any letter case", L"OU=vrdb", nullptr, nullptr, bank},
        {"either of two entries", L"CN=Bob Fixture#OU=vrdb", nullptr, nullptr,
         {L"Alice Fixture", L"Bob Fixture", L"Carol Fixture"}},
        {"issuer matches", L"OU=vrdb", L"CN=Varden Fixture CA", nullptr, bank},
        {"issuer does not match", L"OU=vrdb", L"CN=Somebody Else", nullptr, {}},
        {"key usage held", L"OU=vrdb", nullptr, &signing, bank},
        {"key usage not held", L"OU=vrdb", nullptr, &encipher, {}},
        {"private key wanted, none there", L"OU=vrdb", nullptr, &privateKey, {}},
        {"provider wanted, none there", L"OU=vrdb", nullptr, &provider, {}},
        {"subject not there", L"OU=nobody", nullptr, nullptr, {}},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UniqueCertContext> list;
        // A fresh list for each case, so results cannot carry over.
        ASSERT_EQ(S_OK, GetSignCertificateList(c.subject, c.issuer, c.other, list));
        EXPECT_EQ(c.names, Names(list));
    }
}

TEST_F(BankCertificates, ListsUsbKeyCertificatesWithTheirTimeState)
{
    SetUsbKeyCertificateJudge(AllInHardware);
    const FILETIME now = NowUtc();
    std::vector<BankCertificateEntry> entries;
    // The span is in hours: 60 * 24 = 1440, or 60 days. Alice's 30 days fall inside it, so she
    // will expire; Carol's 400 days do not, so she is valid. Bob is absent although the judge
    // accepts every key.
    ASSERT_EQ(S_OK, GetSpecifyBankCertificates(&now, 60 * 24, entries));  // warn 60 days ahead
    entries = Fixtures(entries);
    // Sorting by common name fixes which index holds which fixture.
    std::sort(entries.begin(), entries.end(),
              [](const BankCertificateEntry& a, const BankCertificateEntry& b) { return a.CommonName < b.CommonName; });
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ(L"Alice Fixture", entries[0].CommonName);
    EXPECT_EQ(L"0a0b0c", entries[0].SerialNumber);
    // The label is the common name, then ", SN=" and the serial.
    EXPECT_EQ(L"Alice Fixture, SN=0a0b0c", entries[0].Label);
    EXPECT_EQ(CERT_TIME_WILL_EXPIRE, entries[0].TimeState);
    EXPECT_EQ(1u, entries[0].WillExpire);
    EXPECT_EQ(1u, entries[0].UsbKey);
    EXPECT_EQ(L"CN=Alice Fixture, OU=vrdb, O=Varden Fixture", entries[0].Subject);
    EXPECT_EQ(L"CN=Varden Fixture CA, O=Varden Fixture", entries[0].Issuer);
    EXPECT_EQ(L"Carol Fixture, SN=01", entries[1].Label);
    EXPECT_EQ(CERT_TIME_VALID, entries[1].TimeState);
    EXPECT_EQ(0u, entries[1].WillExpire);

    // A year on, Alice's has expired and Carol's will expire.
    const FILETIME later = FileTime(Ticks(now) + 365 * kDay);
    // The vector is reused; getting exactly two fixtures back shows that the call replaces its
    // contents rather than appending.
    ASSERT_EQ(S_OK, GetSpecifyBankCertificates(&later, 60 * 24, entries));
    entries = Fixtures(entries);
    ASSERT_EQ(2u, entries.size());
    for (const BankCertificateEntry& entry : entries) {
        EXPECT_EQ(entry.CommonName == L"Alice Fixture" ? CERT_TIME_EXPIRED : CERT_TIME_WILL_EXPIRE, entry.TimeState)
            << testing::PrintToString(entry.Label);
    }
}

TEST_F(BankCertificates, SoftwareKeysAreSkippedAndAFailingJudgeEndsTheList)
{
    const FILETIME now = NowUtc();
    std::vector<BankCertificateEntry> entries;
    // Without a judge the real test runs: no certificate here has a key in
    // hardware.
    ASSERT_EQ(S_OK, GetSpecifyBankCertificates(&now, 72, entries));
    // The fixtures have no private key, so the USB-key test accepts none of them.
    EXPECT_TRUE(Fixtures(entries).empty());

    SetUsbKeyCertificateJudge(CarolInHardware);
    ASSERT_EQ(S_OK, GetSpecifyBankCertificates(&now, 72, entries));
    entries = Fixtures(entries);
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(L"Carol Fixture", entries[0].CommonName);

    SetUsbKeyCertificateJudge(FailingJudge);
    // The judge's own error is returned, and the list is left empty instead of partial.
    EXPECT_EQ(NTE_BAD_KEYSET, GetSpecifyBankCertificates(&now, 72, entries));
    EXPECT_TRUE(entries.empty());
    // A null reference time is refused.
    EXPECT_EQ(E_INVALIDARG, GetSpecifyBankCertificates(nullptr, 72, entries));
}

// A certificate whose key sits in a software provider: the key is found, and
// the provider says it is software.
TEST(IsUsbKeyCertifciate, SoftwareProviderAndNoKeyGiveZero)
{
    const UniqueCertContext file = LoadCertificate(L"alice.pem");
    ASSERT_TRUE(file.valid());
    DWORD dwUsbKey = 7;
    // A certificate loaded from a file has no key property; the call still succeeds and reports 0.
    ASSERT_EQ(S_OK, IsUsbKeyCertifciate(file.get(), &dwUsbKey));
    EXPECT_EQ(0u, dwUsbKey) << "no key at all";

    const wchar_t kContainer[] = L"varden-inspect-test-softkey";
    HCRYPTPROV hProv = 0;
    // Deletes any container an earlier run left behind. The result is ignored, since normally
    // there is none.
    CryptAcquireContextW(&hProv, kContainer, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
    ASSERT_TRUE(CryptAcquireContextW(&hProv, kContainer, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    UniqueCryptProv prov(hProv);
    UniqueCryptKey key;
    // A signature key, matching the AT_SIGNATURE key spec set in the property below.
    ASSERT_TRUE(CryptGenKey(prov.get(), AT_SIGNATURE, 0, key.put()));

    // A copy of the certificate in a memory store, bound to that key.
    UniqueCertStore memory(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, NULL));
    PCCERT_CONTEXT pCopy = nullptr;
    // pCopy is the memory store's own context, and copy takes ownership of it.
    ASSERT_TRUE(CertAddCertificateContextToStore(memory.get(), file.get(), CERT_STORE_ADD_NEW, &pCopy));
    UniqueCertContext copy(pCopy);
    CRYPT_KEY_PROV_INFO info = {};
    info.pwszContainerName = const_cast<LPWSTR>(kContainer);
    info.pwszProvName = const_cast<LPWSTR>(MS_ENHANCED_PROV_W);
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = AT_SIGNATURE;
    ASSERT_TRUE(CertSetCertificateContextProperty(copy.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info));

    dwUsbKey = 7;
    EXPECT_EQ(S_OK, IsUsbKeyCertifciate(copy.get(), &dwUsbKey));
    EXPECT_EQ(0u, dwUsbKey) << "a software provider";

    // The provider filter sees the same key.
    CertificateOtherFilter provider;
    // The filter is a '#' list in which any entry may match, so the unknown first provider does
    // not stop the match.
    provider.lpwProvider = L"nobody#" MS_ENHANCED_PROV_W;
    provider.bPrivateKey = TRUE;
    // Empty subject and issuer lists, so only the provider and private-key conditions apply.
    EXPECT_TRUE(FilterCertificates(copy.get(), {}, {}, &provider));

    // Key and provider handles are released before the container is deleted.
    key.reset();
    prov.reset();
    CryptAcquireContextW(&hProv, kContainer, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
    EXPECT_EQ(E_INVALIDARG, IsUsbKeyCertifciate(nullptr, &dwUsbKey));
}
