// The certificate pages' report line: which text and colour each state
// shows on each page, how "%ws" is filled, and what a 5013 reply leads to.
#include "ui/CertPageReport.h"

#include "VardenProfile.h"
#include "core/Settings.h"
#include "platform/StringIds.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A COLORREF is 0x00BBGGRR, so kRed is red 0xFE alone and kGreen is red 0x75, green 0xB0 and blue
// 0x18.
constexpr COLORREF kRed = 0x000000FE;
constexpr COLORREF kGreen = 0x0018B075;

// One row per state: the string table id of its text, its colour, and whether the service phone
// number follows the text.
struct StateCase {
    int state;
    UINT stringId;
    COLORREF color;
    bool phone;
};

// In each table only state 37, a failed request, has the phone flag set.
const StateCase kRetrieveCases[] = {
    {1, 7091, kRed, false},   {2, 8029, kRed, false},   {5, 7092, kRed, false},   {6, 7093, kRed, false},
    {7, 6042, kGreen, false}, {8, 6040, kRed, false},   {10, 7098, kRed, false},  {11, 7094, kRed, false},
    {12, 7107, kRed, false},  {13, 7108, kRed, false},  {14, 6043, kRed, false},  {15, 7128, kRed, false},
    {16, 6044, kRed, false},  {24, 6162, kRed, false},  {25, 7103, kRed, false},  {27, 6019, kRed, false},
    {28, 6036, kRed, false},  {29, 8130, kGreen, false}, {30, 8037, kRed, false}, {31, 6159, kGreen, false},
    {32, 7088, kGreen, false}, {37, 7095, kRed, true},  {50, 7137, kGreen, false},
};

// The renew page shares several state numbers with the retrieve page with the same ids, but its
// state 37 uses a different text id.
const StateCase kRenewCases[] = {
    {1, 7091, kRed, false},   {2, 8029, kRed, false},    {10, 7098, kRed, false},  {11, 7094, kRed, false},
    {12, 7107, kRed, false},  {13, 7108, kRed, false},   {20, 8030, kRed, false},  {21, 8031, kRed, false},
    {22, 8032, kRed, false},  {23, 8033, kRed, false},   {24, 6162, kRed, false},  {30, 8037, kRed, false},
    {33, 6160, kGreen, false}, {34, 7089, kGreen, false}, {35, 7106, kRed, false}, {36, 7105, kGreen, false},
    {37, 7096, kRed, true},   {51, 7138, kGreen, false},
};

// An ASSERT inside a helper returns only from the helper, so a state with no row stops the
// remaining rows of that table.
void ExpectStates(CertPageKind page, const StateCase* cases, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const StateCase& c = cases[i];
        SCOPED_TRACE("state " + std::to_string(c.state));
        CertReportStyle style;
        ASSERT_TRUE(GetCertReportStyle(page, c.state, &style));
        EXPECT_EQ(c.stringId, style.uStringId);
        EXPECT_EQ(c.color, style.color);
        EXPECT_EQ(c.phone, style.bServicePhone);
    }
}

TEST(CertPageReport, EveryStateOfTheRetrievePageHasItsTextAndColour)
{
    ExpectStates(CertPageKind::Retrieve, kRetrieveCases, std::size(kRetrieveCases));
}

TEST(CertPageReport, EveryStateOfTheRenewPageHasItsTextAndColour)
{
    ExpectStates(CertPageKind::Renew, kRenewCases, std::size(kRenewCases));
}

// Over every state number a page could be given: exactly the states above
// have a row, each is red or green, and each shows a text in every language.
TEST(CertPageReport, OnlyThePagesStatesHaveRowsAndEachShowsATextInEveryLanguage)
{
    struct Page {
        CertPageKind kind;
        const StateCase* cases;
        size_t count;
    };
    const Page pages[] = {{CertPageKind::Retrieve, kRetrieveCases, std::size(kRetrieveCases)},
                          {CertPageKind::Renew, kRenewCases, std::size(kRenewCases)}};
    for (const Page& page : pages) {
        // The range -2 to 64 covers every listed state, the highest being 51, with a margin on
        // both sides.
        for (int state = -2; state <= 64; ++state) {
            SCOPED_TRACE("state " + std::to_string(state));
            bool bListed = false;
            // A linear search that decides whether the page's table lists this state.
            for (size_t i = 0; i < page.count; ++i)
                bListed = bListed || page.cases[i].state == state;
            CertReportStyle style;
            const bool bRow = GetCertReportStyle(page.kind, state, &style);
            EXPECT_EQ(bListed, bRow);
            if (!bRow)
                continue;
            EXPECT_TRUE(style.color == kRed || style.color == kGreen) << std::hex << style.color;
            for (DWORD language : {0u, 1u, 2u}) {
                SCOPED_TRACE("language " + std::to_string(language));
                // With E_FAIL and an empty message, each template is filled with that language's
                // unknown-error text, so only a missing template yields an empty string.
                EXPECT_NE(L"", GetCertReportText(page.kind, state, E_FAIL, L"", language));
            }
        }
    }
}

TEST(CertPageReport, StatesOfTheOtherPageOrNoneAreUnknown)
{
    CertReportStyle style;
    // These states have a row on neither page.
    for (int state : {0, 3, 4, 9, 26, 38, 99, -1}) {
        EXPECT_FALSE(GetCertReportStyle(CertPageKind::Retrieve, state, &style)) << state;
        EXPECT_FALSE(GetCertReportStyle(CertPageKind::Renew, state, &style)) << state;
    }
    // Renew-only states must be unknown on the retrieve page, and the next loop checks
    // retrieve-only states on the renew page.
    for (int state : {20, 21, 22, 23, 33, 34, 35, 36, 51})
        EXPECT_FALSE(GetCertReportStyle(CertPageKind::Retrieve, state, &style)) << state;
    for (int state : {5, 6, 7, 8, 14, 15, 16, 25, 27, 28, 29, 31, 32, 50})
        EXPECT_FALSE(GetCertReportStyle(CertPageKind::Renew, state, &style)) << state;
    // A state unknown to the page gives empty text, even with S_OK.
    EXPECT_EQ(L"", GetCertReportText(CertPageKind::Renew, 5, S_OK, L"", LANGUAGE_ENGLISH));
}

TEST(CertPageReport, FillsTheServiceMessageOrTheUnknownErrorWithItsCode)
{
    struct Case {
        LPCWSTR templ;
        HRESULT hr;
        LPCWSTR message;
        LPCWSTR phone;
        LPCWSTR expected;
    };
    // The rules these rows show: a non-empty message fills %ws; an empty one is replaced by the
    // unknown-error text with the code as eight lowercase hex digits, even 0x00000000 for S_OK. A
    // non-empty phone number is appended after one space, a template without %ws ignores the
    // message, and only the first %ws is filled.
    const Case cases[] = {
        {L"Failed(%ws).", E_FAIL, L"Card blocked", L"", L"Failed(Card blocked)."},
        {L"Failed(%ws).", static_cast<HRESULT>(0x80072EFD), L"", L"", L"Failed(Unknown error(0x80072efd))."},
        {L"Failed(%ws).", S_OK, L"", L"", L"Failed(Unknown error(0x00000000))."},
        {L"Failed(%ws).", E_FAIL, L"ER05", L"400-1", L"Failed(ER05). 400-1"},
        {L"Done.", E_FAIL, L"ignored", L"", L"Done."},
        {L"Done.", S_OK, L"", L"400-1", L"Done. 400-1"},
        // The bank's text is placed as it is, never read as a format.
        {L"Failed(%ws).", E_FAIL, L"%s%n%ws%08x", L"", L"Failed(%s%n%ws%08x)."},
        {L"%ws and %ws", E_FAIL, L"one", L"", L"one and %ws"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.templ)) + " / " +
                     testing::PrintToString(std::wstring(c.message)));
        EXPECT_EQ(c.expected, FormatCertReportText(c.templ, c.hr, c.message, L"Unknown error", c.phone));
    }
}

TEST(CertPageReport, TextsFromTheStringTableWithTheServiceNumberAfterFailedRequests)
{
    const std::wstring phone = VARDEN_SERVICE_PHONE;
    // The expected tail mirrors the phone rule: a space and the number, or nothing when
    // VARDEN_SERVICE_PHONE is empty.
    const std::wstring tail = phone.empty() ? L"" : L" " + phone;
    COLORREF color = 0;
    EXPECT_EQ(L"Download certificate failed(Unknown error(0x8007000d))." + tail,
              GetCertReportText(CertPageKind::Retrieve, 37, static_cast<HRESULT>(0x8007000D), L"", LANGUAGE_ENGLISH,
                                &color));
    EXPECT_EQ(kRed, color);
    EXPECT_EQ(L"Renew certificate failed(Certificate not due)." + tail,
              GetCertReportText(CertPageKind::Renew, 37, E_FAIL, L"Certificate not due", LANGUAGE_ENGLISH));
    // State 28 has no phone flag, so no tail follows even though it reports a failure.
    EXPECT_EQ(L"Failed to get SMS Code(Wrong password)",
              GetCertReportText(CertPageKind::Retrieve, 28, static_cast<HRESULT>(0x80070032), L"Wrong password",
                                LANGUAGE_ENGLISH));
    EXPECT_EQ(L"Import the certificate into key failed(Unknown error(0x80090016)).",
              GetCertReportText(CertPageKind::Renew, 30, static_cast<HRESULT>(0x80090016), L"", LANGUAGE_ENGLISH));
    // State 35's template puts its own prefix before the unknown-error text inside the
    // parentheses.
    EXPECT_EQ(L"Failed to verify certificate(sign failed-Unknown error(0x80092004)).",
              GetCertReportText(CertPageKind::Renew, 35, static_cast<HRESULT>(0x80092004), L"", LANGUAGE_ENGLISH));
    EXPECT_EQ(L"Download certificate successfully.",
              GetCertReportText(CertPageKind::Retrieve, 32, S_OK, L"", LANGUAGE_ENGLISH, &color));
    EXPECT_EQ(kGreen, color);
    EXPECT_EQ(L"Inputed ID number format error, should to be 15 or 18 digits. Please input again...",
              GetCertReportText(CertPageKind::Retrieve, 5, S_OK, L"", LANGUAGE_ENGLISH));
    // The other languages fill their own unknown-error text.
    EXPECT_EQ(L"证书下载失败（未知错误(0x80072efd)）。" + tail,
              GetCertReportText(CertPageKind::Retrieve, 37, static_cast<HRESULT>(0x80072EFD), L"",
                                LANGUAGE_SIMPLIFIED_CHINESE));
}

TEST(CertPageReport, ShortOrFailedCertificateRepliesEndInState37)
{
    struct Case {
        HRESULT request;
        size_t cchCert;
        int state;
        HRESULT hr;
    };
    // A failing request keeps its own code and ends in 37 whatever the length. A succeeding
    // request with a reply shorter than 2 characters ends in 37 with 0x8007000D, while 2 or more
    // characters give state 0 and S_OK.
    const Case cases[] = {
        {S_OK, 0, 37, static_cast<HRESULT>(0x8007000D)},
        {S_OK, 1, 37, static_cast<HRESULT>(0x8007000D)},
        {S_OK, 2, 0, S_OK},
        {S_OK, 1200, 0, S_OK},
        {static_cast<HRESULT>(0xA000FF15), 1200, 37, static_cast<HRESULT>(0xA000FF15)},
        {static_cast<HRESULT>(0x80072EFD), 0, 37, static_cast<HRESULT>(0x80072EFD)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cchCert));
        // hr starts at 1, a value none of the rows expect, so an outcome that leaves hr unwritten
        // fails the check.
        HRESULT hr = 1;
        EXPECT_EQ(c.state, CertRequestOutcome(c.request, c.cchCert, &hr));
        EXPECT_EQ(c.hr, hr);
    }
}

TEST(CertPageReport, KeyLength256RenewsWithSM2)
{
    // Only a key length of 256 selects SM2; 1024, 2048 and even 0 all select RSA.
    EXPECT_STREQ(L"SM2", CertKeyAlgorithmForLength(256));
    EXPECT_STREQ(L"RSA", CertKeyAlgorithmForLength(1024));
    EXPECT_STREQ(L"RSA", CertKeyAlgorithmForLength(2048));
    EXPECT_STREQ(L"RSA", CertKeyAlgorithmForLength(0));
}

}  // namespace
