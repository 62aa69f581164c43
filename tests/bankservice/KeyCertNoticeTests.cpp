/*
 * Tests the notice raised when a USB key arrives with certificates close to expiry. DaysUntil
 * turns the time left before a certificate's NotAfter into whole days. FormatCertExpiryNotice
 * fills a template with a certificate label and that count. GetArrivalNewKeyWillExpireCert
 * compares the previous key list with the current one and writes one line per qualifying
 * certificate on keys it did not know before. All times are 100-ns tick counts around the single
 * reference kNow, turned into FILETIME or SYSTEMTIME by the small helpers, and the fixture pins
 * the display language to English per test.
 */
#include "bankservice/KeyCertNotice.h"

#include <gtest/gtest.h>

#include "core/Settings.h"

namespace {

// FILETIME counts 100-ns ticks, so one second is 10,000,000 ticks and one day is 864,000,000,000.
constexpr ULONGLONG kSecond = 10000000ULL;
constexpr ULONGLONG kDay = 86400ULL * kSecond;

// Splits a tick count into its two 32-bit halves; for 2^32 + 5 the high part is 1 and the low part
// is 5.
FILETIME Ft(ULONGLONG ull)
{
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ull);
    ft.dwHighDateTime = static_cast<DWORD>(ull >> 32);
    return ft;
}

// The inverse of Ft for a SYSTEMTIME. If the conversion fails, the zeroed FILETIME gives 0.
ULONGLONG Ull(const SYSTEMTIME& st)
{
    FILETIME ft = {};
    SystemTimeToFileTime(&st, &ft);
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

SYSTEMTIME St(ULONGLONG ull)
{
    const FILETIME ft = Ft(ull);
    SYSTEMTIME st = {};
    FileTimeToSystemTime(&ft, &st);
    return st;
}

// 2026-12-01 00:00:00 UTC as the reference of every case.
const ULONGLONG kNow = Ull(SYSTEMTIME{2026, 12, 2, 1, 0, 0, 0, 0});

// DisplayText is built as "cn, SN=keySN", the label the notices print between brackets.
USBKeyCertificateInfo Cert(const wchar_t* cn, const wchar_t* keySN, ULONGLONG notAfter, DWORD timeState)
{
    USBKeyCertificateInfo cert;
    cert.CommonName = cn;
    cert.DisplayText = std::wstring(cn) + L", SN=" + keySN;
    cert.NotAfter = St(notAfter);
    cert.TimeState = timeState;
    return cert;
}

USBKeyCSPInfo Key(DWORD type, const wchar_t* sn, std::vector<USBKeyCertificateInfo> certs)
{
    USBKeyCSPInfo key;
    key.Type = type;
    key.KeySN = sn;
    key.Certificates = std::move(certs);
    return key;
}

// Saves the language index before switching to English and puts it back in TearDown, so a test
// that changes the language leaves nothing behind for later tests.
class KeyCertNotice : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_language = GetLanguageIndex();
        SetLanguageIndex(LANGUAGE_ENGLISH);
    }
    void TearDown() override { SetLanguageIndex(m_language); }
    DWORD m_language = 0;
};

}  // namespace

// Any started day counts. One tick, one second and exactly one day all give 1, and a day and a
// second gives 2. Zero or negative time left gives 0, and so does a null reference.
TEST(DaysUntil, StartedDaysCountWhole)
{
    struct Case {
        const char* name;
        LONGLONG left;   // NotAfter - reference, in 100 ns
        DWORD want;
    };
    const Case kCases[] = {
        {"one tick", 1, 1},
        {"one second", static_cast<LONGLONG>(kSecond), 1},
        {"exactly one day", static_cast<LONGLONG>(kDay), 1},
        {"one day and a second", static_cast<LONGLONG>(kDay + kSecond), 2},
        {"thirty days", static_cast<LONGLONG>(30 * kDay), 30},
        {"now", 0, 0},
        {"expired a day ago", -static_cast<LONGLONG>(kDay), 0},
    };
    const SYSTEMTIME stNotAfter = St(kNow);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Subtracting the time left from the fixed NotAfter makes NotAfter minus the reference
        // equal to c.left.
        const FILETIME ftRef = Ft(kNow - c.left);
        EXPECT_EQ(c.want, DaysUntil(stNotAfter, &ftRef));
    }
    EXPECT_EQ(0u, DaysUntil(stNotAfter, nullptr));
}

TEST(FormatCertExpiryNotice, FillsLabelAndDaysWithoutPrintf)
{
    // The %ws and %d markers are replaced by the label and the number as text; the label itself is
    // inserted literally, as the next call shows.
    EXPECT_EQ(L"Certificate [Alice, SN=K1] will expire, it remains [3] days.",
              FormatCertExpiryNotice(L"Certificate [%ws] will expire, it remains [%d] days.", L"Alice, SN=K1", 3));
    // A label that looks like a format stays as it is.
    EXPECT_EQ(L"[%d %s %n] 7", FormatCertExpiryNotice(L"[%ws] %d", L"%d %s %n", 7));
    // A null template yields an empty string rather than an error.
    EXPECT_EQ(L"", FormatCertExpiryNotice(nullptr, L"x", 1));
}

// Only certificates with TimeState 1 give a line here: Alice at 3 days, and Bob at 10 days less a
// second, which rounds up to 10. Old, at 90 days with state 0, and Gone, expired with state 2, are
// left out. Lines follow the key and certificate order and are joined by CRLF, with none after the
// last.
TEST_F(KeyCertNotice, NewKeyWithExpiringCertificateGivesOneLinePerCertificate)
{
    const USBKeyCSPInfoList known;
    const USBKeyCSPInfoList fresh = {
        Key(1, L"K1", {Cert(L"Alice", L"K1", kNow + 3 * kDay, 1), Cert(L"Old", L"K1", kNow + 90 * kDay, 0),
                       Cert(L"Gone", L"K1", kNow - kDay, 2)}),
        Key(2, L"K2", {Cert(L"Bob", L"K2", kNow + 10 * kDay - kSecond, 1)}),
    };
    const FILETIME ftNow = Ft(kNow);
    std::wstring text;
    ASSERT_EQ(S_OK, GetArrivalNewKeyWillExpireCert(known, fresh, &ftNow, text));
    EXPECT_EQ(L"Certificate [Alice, SN=K1] will expire, it remains [3] days.\r\n"
              L"Certificate [Bob, SN=K2] will expire, it remains [10] days.",
              text);
}

// A key is matched on both type and serial, and only the same pair counts as already known.
TEST_F(KeyCertNotice, KeysAlreadyKnownAreNotAnnouncedAgain)
{
    const FILETIME ftNow = Ft(kNow);
    struct Case {
        const char* name;
        USBKeyCSPInfoList known;
        USBKeyCSPInfoList fresh;
        HRESULT want;
        const wchar_t* text;
    };
    const Case kCases[] = {
        {"same key still inserted", {Key(1, L"K1", {})}, {Key(1, L"K1", {Cert(L"A", L"K1", kNow + kDay, 1)})},
         S_FALSE, L""},
        {"same serial, other type is a new key", {Key(1, L"K1", {})},
         {Key(2, L"K1", {Cert(L"A", L"K1", kNow + kDay, 1)})}, S_OK,
         L"Certificate [A, SN=K1] will expire, it remains [1] days."},
        {"second key added", {Key(1, L"K1", {Cert(L"A", L"K1", kNow + kDay, 1)})},
         {Key(1, L"K1", {Cert(L"A", L"K1", kNow + kDay, 1)}), Key(1, L"K9", {Cert(L"Z", L"K9", kNow + 2 * kDay, 1)})},
         S_OK, L"Certificate [Z, SN=K9] will expire, it remains [2] days."},
        {"new key without expiring certificate", {}, {Key(1, L"K1", {Cert(L"A", L"K1", kNow + 99 * kDay, 0)})},
         S_FALSE, L""},
        {"key removed", {Key(1, L"K1", {Cert(L"A", L"K1", kNow + kDay, 1)})}, {}, S_FALSE, L""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Starting from stale text shows that the function empties it when it returns S_FALSE.
        std::wstring text = L"left over";
        EXPECT_EQ(c.want, GetArrivalNewKeyWillExpireCert(c.known, c.fresh, &ftNow, text));
        EXPECT_EQ(c.text, text);
    }
}

TEST_F(KeyCertNotice, NullReferenceTimeIsRefused)
{
    std::wstring text;
    // A null reference time is refused even though the key has no certificates.
    EXPECT_EQ(E_INVALIDARG, GetArrivalNewKeyWillExpireCert({}, {Key(1, L"K1", {})}, nullptr, text));
}

// After the switch, the whole line comes from the other language's template, brackets and day
// count included. The fixture still restores the original language afterwards.
TEST_F(KeyCertNotice, TextFollowsTheDisplayLanguage)
{
    SetLanguageIndex(LANGUAGE_SIMPLIFIED_CHINESE);
    const FILETIME ftNow = Ft(kNow);
    std::wstring text;
    ASSERT_EQ(S_OK, GetArrivalNewKeyWillExpireCert({}, {Key(1, L"K1", {Cert(L"A", L"K1", kNow + 5 * kDay, 1)})},
                                                   &ftNow, text));
    EXPECT_EQ(std::wstring(L"\u8bc1\u4e66 [A, SN=K1] \u5373\u5c06\u8fc7\u671f\uff0c\u5269\u4f59 [5] \u5929\u3002"),
              text);
}
