// The time message: its fixed request, reply check A with the service's
// error codes, and the time reply's fields.
#include "bankservice/HttpsXMLDataProcess.h"

#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Runs the time reader on a reply and copies the FILETIME and passtime out only when the caller
// gives somewhere to put them. They are copied whatever the result, so after a failure the caller
// gets the reader's locals: a zero time and an empty string unless the reader wrote to them.
HRESULT ParseTime(const std::string& reply, FILETIME* pTime = NULL, std::wstring* pPass = NULL)
{
    FILETIME ft = {};
    std::wstring pass;
    const HRESULT hr = ParseStandardTimeResponseXML(reply.data(), static_cast<DWORD>(reply.size()), &ft, pass);
    if (pTime != NULL) {
        *pTime = ft;
    }
    if (pPass != NULL) {
        *pPass = pass;
    }
    return hr;
}

// Wraps the given fields in the XML declaration and a response element. The not-XML cases in
// BadReplies build their strings by hand so that they avoid this shape.
std::string Reply(const std::string& fields)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><response>" + fields + "</response>";
}

}  // namespace

// The request is compared byte for byte: the declaration, a request element and the numeric type,
// with no whitespace. A type outside the known ones, such as 10000, is refused with E_INVALIDARG.
TEST(ComposeFixedRequestXML, ExactlyTheDeclarationAndTheType)
{
    std::string request;
    ASSERT_EQ(S_OK, ComposeFixedRequestXML(SERVICE_TYPE_STANDARD_TIME, request));
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><request><type>1001</type></request>", request);
    ASSERT_EQ(S_OK, ComposeFixedRequestXML(SERVICE_TYPE_IDENTIFYING_CODE, request));
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><request><type>2001</type></request>", request);
    EXPECT_EQ(E_INVALIDARG, ComposeFixedRequestXML(10000, request));
}

// Reply check A through the time reader: every code of the table, the
// success code, and codes outside the table.
TEST(CheckHttpsXMLResponseCodeValue, ServiceCodesAsResultCodes)
{
    // Each case pairs the code text with the HRESULT the reader must return. Several codes share a
    // result; for example, ER13 and ER14 both give 0xA000FF0B.
    struct Case {
        const char* code;
        DWORD want;
    };
    const Case cases[] = {
        {"ER01", 0x80070057}, {"ER02", 0x800705B9}, {"ER03", 0xA0002A02}, {"ER04", 0xA000FF01},
        {"ER05", 0xA000FF02}, {"ER06", 0xA000FF03}, {"ER07", 0xA000FF04}, {"ER08", 0x80073602},
        {"ER09", 0xA0002A03}, {"ER10", 0x80070520}, {"ER11", 0xA000FF05}, {"ER12", 0xA000FF06},
        {"ER13", 0xA000FF0B}, {"ER14", 0xA000FF0B}, {"ER15", 0xA000FF10}, {"ER16", 0xA000FF10},
        {"ER17", 0xA000FF04}, {"ER18", 0xA000FF0D}, {"ER19", 0xA000FF0D}, {"ER20", 0xA000FF0E},
        {"ER21", 0xA000FF0C}, {"ER22", 0xA000FF09}, {"ER23", 0xA000FF0A}, {"ER24", 0xA000FF09},
        {"ER25", 0xA000FF09}, {"ER26", 0xA000FF05}, {"ER27", 0x80073602}, {"ER28", 0xA000FF06},
        {"ER29", 0x80073602}, {"ER30", 0xA000FF11}, {"ER31", 0xA000FF12}, {"ER32", 0xA000FF13},
        {"ER33", 0xA000FF14}, {"ER99", 0xA000FF07},
        // Not in the table: compared exactly, letter case included.
        {"er26", 0x80072F78}, {"ER34", 0x80072F78}, {"ER00", 0x80072F78}, {"E R01", 0x80072F78},
        {"ER001", 0x80072F78}, {"2001", 0x80072F78}, {"", 0x80072F78},
    };
    // Every reply carries a valid time and passtime, so only the code decides the result.
    // SCOPED_TRACE names the code in any failure message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(static_cast<HRESULT>(c.want),
                  ParseTime(Reply(std::string("<code>") + c.code + "</code><time>20260101120000</time>"
                                                                   "<passtime>1</passtime>")));
    }
}

TEST(CheckHttpsXMLResponseCodeValue, FailureLinesNameTheCode)
{
    TraceCapture capture;
    // The reply has no time or passtime. The result is still the code's own value and not the
    // missing-field result 0xA0001A30, so the code is checked before the fields are read.
    EXPECT_EQ(static_cast<HRESULT>(0xA000FF05), ParseTime(Reply("<code>ER26</code>")));
    EXPECT_TRUE(capture.FindStep(L"response code is ER26"));
    EXPECT_EQ(SERVICE_E_RESPONSE_CODE, ParseTime(Reply("<code>ER77</code>")));
    EXPECT_TRUE(capture.FindStep(L"response code is not 2000"));
}

TEST(ParseStandardTimeResponseXML, ReadsTimeAndPassTime)
{
    FILETIME ft = {};
    std::wstring pass;
    // Field order does not matter, and "passtime" is not "time".
    ASSERT_EQ(S_OK, ParseTime(Reply("<passtime>1767268800000</passtime><code>2000</code>"
                                    "<time>20260301090500</time>"),
                              &ft, &pass));
    // The time 20260301090500 is read as YYYYMMDDhhmmss, giving 2026, 03, 01, 09, 05 and 00, which
    // the SYSTEMTIME fields below check one by one.
    SYSTEMTIME st = {};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
    EXPECT_EQ(2026, st.wYear);
    EXPECT_EQ(3, st.wMonth);
    EXPECT_EQ(1, st.wDay);
    EXPECT_EQ(9, st.wHour);
    EXPECT_EQ(5, st.wMinute);
    EXPECT_EQ(0, st.wSecond);
    // The passtime comes back as the same digits in a wide string, not as a parsed number.
    EXPECT_EQ(L"1767268800000", pass);
}

// A time of 13 or 15 digits fails on length with 0xA0002A02. Fourteen digits with month 13 pass
// the length test and fail in the calendar conversion with 0x80070057. A missing code, time or
// passtime gives 0xA0001A30. Text that is not a whole document, or that declares a DTD, gives
// 0x800705B9.
TEST(ParseStandardTimeResponseXML, BadReplies)
{
    struct Case {
        std::string reply;
        DWORD want;
    };
    const Case cases[] = {
        {Reply("<code>2000</code><time>2026030109050</time><passtime>1</passtime>"), 0xA0002A02},   // 13
        {Reply("<code>2000</code><time>202603010905000</time><passtime>1</passtime>"), 0xA0002A02}, // 15
        {Reply("<code>2000</code><time>20261301090500</time><passtime>1</passtime>"), 0x80070057},  // month 13
        {Reply("<code>2000</code><passtime>1</passtime>"), 0xA0001A30},                             // no time
        {Reply("<code>2000</code><time>20260301090500</time>"), 0xA0001A30},                        // no passtime
        {Reply("<time>20260301090500</time><passtime>1</passtime>"), 0xA0001A30},                   // no code
        {"<response><code>2000</code>", 0x800705B9},                                                // not XML
        {"<!DOCTYPE r [<!ENTITY e \"x\">]><response><code>2000</code></response>", 0x800705B9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        FILETIME ft = {1, 2};
        std::wstring pass = L"before";
        EXPECT_EQ(static_cast<HRESULT>(c.want), ParseTime(c.reply, &ft, &pass));
    }
    FILETIME ft = {};
    std::wstring pass;
    // A null buffer is refused with E_INVALIDARG even when the length is nonzero.
    EXPECT_EQ(E_INVALIDARG, ParseStandardTimeResponseXML(NULL, 10, &ft, pass));
}

// The length is checked first, so four digits give SERVICE_E_TIME_FORMAT. Fourteen digits are then
// split and checked as a calendar date, so 29 February passes in 2024 and fails in 2023 with
// HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER). That is 0x80070057, the same value as month 13 in
// BadReplies.
TEST(ConvertStringTimetoFileTime, LengthAndPieces)
{
    FILETIME ft = {};
    EXPECT_EQ(SERVICE_E_TIME_FORMAT, ConvertStringTimetoFileTime(L"2026", &ft));
    ASSERT_EQ(S_OK, ConvertStringTimetoFileTime(L"20240229235959", &ft));
    SYSTEMTIME st = {};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
    EXPECT_EQ(29, st.wDay);
    EXPECT_EQ(59, st.wSecond);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER), ConvertStringTimetoFileTime(L"20230229235959", &ft));
}
