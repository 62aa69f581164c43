// The network error texts: each class of failure in words, with the URL, its
// host and its port. The transports' real failures are shown in
// DownloadTests and SSLTests; here the table itself and the record.
#include "core/NetError.h"

#include "core/NetUrl.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row for DescribeNetworkReason: the code, the HTTP status (0 where the row has none) and the
// redirect target (null where the row has none), passed to it in that order.
struct ReasonCase {
    HRESULT hr;
    DWORD dwStatus;
    const wchar_t* location;
    const wchar_t* want;  // the whole reason
};

// Several codes share one wording, so the rows check how codes are grouped as well as the texts.
// Under E_FAIL and 0x800710D8 a nonzero status decides the text: the status is named, 301 and 302
// add "redirect refused", and a given location is appended in parentheses. With status 0 under
// E_FAIL the text is the general "did not answer 200 OK".
const ReasonCase kReasons[] = {
    {static_cast<HRESULT>(0x80072EE7), 0, nullptr, L"cannot resolve the server's name"},
    {static_cast<HRESULT>(0x80072AF9), 0, nullptr, L"cannot resolve the server's name"},  // WSAHOST_NOT_FOUND
    {static_cast<HRESULT>(0x80072EFD), 0, nullptr, L"connection refused (nothing listens on that host and port)"},
    {static_cast<HRESULT>(0x8007274D), 0, nullptr, L"connection refused (nothing listens on that host and port)"},
    {static_cast<HRESULT>(0x80072EE2), 0, nullptr, L"timed out (the server did not answer in time)"},
    {static_cast<HRESULT>(0x8007274C), 0, nullptr, L"timed out (the server did not answer in time)"},
    {static_cast<HRESULT>(0x80072F0D), 0, nullptr,
     L"the server's certificate is not trusted (it does not chain to a trusted root)"},
    {static_cast<HRESULT>(0x80072F06), 0, nullptr, L"the server's certificate is for another name"},
    {static_cast<HRESULT>(0x80072F05), 0, nullptr, L"the server's certificate has expired or is not yet valid"},
    {static_cast<HRESULT>(0x80072EFE), 0, nullptr, L"the connection ended before the whole reply arrived"},
    {static_cast<HRESULT>(0x80070026), 0, nullptr, L"the connection ended before the announced length"},
    {NETWORK_E_NOT_HTTPS, 0, nullptr, L"refused: not an https URL (files are only fetched from https servers)"},
    // A status other than 200, from the downloads (0x80004005) and the service (0x800710D8).
    {E_FAIL, 404, nullptr, L"HTTP status 404"},
    {static_cast<HRESULT>(0x800710D8), 500, nullptr, L"HTTP status 500"},
    {E_FAIL, 302, L"http://www.varden.test/x", L"HTTP status 302: redirect refused (to http://www.varden.test/x)"},
    {static_cast<HRESULT>(0x800710D8), 301, nullptr, L"HTTP status 301: redirect refused"},
    {E_FAIL, 0, nullptr, L"the server did not answer 200 OK"},
};

}  // namespace

TEST(DescribeNetworkReason, NamesEachClassInWords)
{
    for (const auto& c : kReasons) {
        // std::dec is needed after std::hex because the base sticks to the stream; without it the
        // status would print in hex too.
        SCOPED_TRACE(testing::Message() << std::hex << static_cast<unsigned>(c.hr) << " status " << std::dec
                                        << c.dwStatus);
        EXPECT_EQ(std::wstring(c.want), DescribeNetworkReason(c.hr, c.dwStatus, c.location));
    }
}

TEST(DescribeNetworkReason, IsEmptyForCodesThatAreNoNetworkFailure)
{
    // A code outside the table gives an empty reason, and the full line is empty too even for a
    // well-formed URL: an empty string, not a general text, is what marks a failure as no network
    // one.
    for (const HRESULT hr : {S_OK, E_INVALIDARG, static_cast<HRESULT>(0x80070002), static_cast<HRESULT>(0x80070005)}) {
        SCOPED_TRACE(testing::Message() << std::hex << static_cast<unsigned>(hr));
        EXPECT_EQ(L"", DescribeNetworkReason(hr));
        EXPECT_EQ(L"", DescribeNetworkError(L"https://ebank.varden.test:9444/x", hr));
    }
}

struct LineCase {
    const wchar_t* url;
    HRESULT hr;
    const wchar_t* want;
};

TEST(DescribeNetworkError, NamesTheUrlItsHostAndPortAndTheReason)
{
    // A record left on this thread by an earlier test with a matching code would otherwise replace
    // the URLs given here.
    ClearNetworkFailure();
    // Each line is the URL, its host and port in parentheses, then ": " and the reason; without a
    // port the scheme's default is shown, 443 for https and 80 for http.
    const LineCase cases[] = {
        {L"https://ebank.varden.test:9444/perdemo/qmtx/RemedraUpdateIndex.ini", static_cast<HRESULT>(0x80072F05),
         L"https://ebank.varden.test:9444/perdemo/qmtx/RemedraUpdateIndex.ini (ebank.varden.test:9444): "
         L"the server's certificate has expired or is not yet valid"},
        {L"https://nowhere.varden.test/x", static_cast<HRESULT>(0x80072EE7),
         L"https://nowhere.varden.test/x (nowhere.varden.test:443): cannot resolve the server's name"},
        {L"http://localhost/x", NETWORK_E_NOT_HTTPS,
         L"http://localhost/x (localhost:80): refused: not an https URL (files are only fetched from https servers)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.url)));
        EXPECT_EQ(std::wstring(c.want), DescribeNetworkError(c.url, c.hr));
    }
}

// A command knows its server; the request that failed (one file of many)
// and the status it got are what the recorded failure adds.
TEST(DescribeNetworkError, PrefersTheRecordedRequestWithTheSameCode)
{
    const wchar_t kFile[] = L"https://ebank.varden.test:9444/perdemo/qmtx/files/a.dll";
    // The record names the file that failed, its status and its redirect target. With the same
    // code, DescribeNetworkError builds the line from the record: the command's server URL passed
    // below does not appear in the expected text.
    RecordNetworkFailure(kFile, E_FAIL, 302, L"http://localhost:8080/a.dll");
    EXPECT_EQ(std::wstring(kFile) +
                  L" (ebank.varden.test:9444): HTTP status 302: redirect refused (to http://localhost:8080/a.dll)",
              DescribeNetworkError(L"https://ebank.varden.test:9444/perdemo/qmtx", E_FAIL));

    // Another code: the record belongs to another failure and is not used.
    EXPECT_EQ(L"https://ebank.varden.test:9444/perdemo/qmtx (ebank.varden.test:9444): timed out (the server did "
              L"not answer in time)",
              DescribeNetworkError(L"https://ebank.varden.test:9444/perdemo/qmtx", static_cast<HRESULT>(0x80072EE2)));

    // A new request clears it; then a code that also means other things is
    // not told as a network failure.
    ClearNetworkFailure();
    NetworkFailure failure;
    EXPECT_FALSE(GetLastNetworkFailure(&failure));
    // E_FAIL, 0x800710D8 and 0x80070026 all have texts in the reason table, yet with no record
    // DescribeNetworkError gives nothing for these codes, so for them a matching record is what
    // makes the line.
    for (const HRESULT hr : {E_FAIL, static_cast<HRESULT>(0x800710D8), static_cast<HRESULT>(0x8007000D),
                             static_cast<HRESULT>(0x800700DF), static_cast<HRESULT>(0x80070026)}) {
        SCOPED_TRACE(testing::Message() << std::hex << static_cast<unsigned>(hr));
        EXPECT_EQ(L"", DescribeNetworkError(L"https://h:1/", hr));
    }
}

// Runs on the second thread and writes through pv whether that thread sees a record; the test
// reads the flag only after waiting for the thread to end, so the write is complete by then.
DWORD WINAPI LookForRecord(void* pv)
{
    NetworkFailure failure;
    *static_cast<bool*>(pv) = GetLastNetworkFailure(&failure);
    return 0;
}

TEST(DescribeNetworkError, KeepsTheRecordPerThread)
{
    RecordNetworkFailure(L"https://a.varden.test/x", E_FAIL, 404, nullptr);
    // Starts true so that a thread that never ran its check leaves the test failing rather than
    // passing.
    bool bOtherSees = true;
    HANDLE hThread = CreateThread(nullptr, 0, LookForRecord, &bOtherSees, 0, nullptr);
    ASSERT_NE(nullptr, hThread);
    WaitForSingleObject(hThread, INFINITE);
    CloseHandle(hThread);
    EXPECT_FALSE(bOtherSees);
    NetworkFailure failure;
    // The recording thread still has its own record, with the status it was given.
    ASSERT_TRUE(GetLastNetworkFailure(&failure));
    EXPECT_EQ(404u, failure.dwHttpStatus);
    // Cleared so later tests on this thread start with no record.
    ClearNetworkFailure();
}

// Only https, in any letter case, with a nonempty host is accepted; a bracketed IPv6 address with
// a port passes. An empty port, port 0, port 65536, a port followed by letters, user info, a space
// and a backslash are refused. Every refusal, null and empty included, gives NETWORK_E_NOT_HTTPS
// rather than E_INVALIDARG.
TEST(CheckHttpsServerUrl, AcceptsOnlyWellFormedHttpsServers)
{
    const struct {
        const wchar_t* url;
        HRESULT want;
    } cases[] = {
        {L"https://ebank.varden.test:9444/perdemo/qmtx", S_OK},
        {L"HTTPS://localhost", S_OK},
        {L"https://localhost/", S_OK},
        {L"https://[::1]:9444/x", S_OK},
        {L"http://ebank.varden.test:9444/perdemo/qmtx", NETWORK_E_NOT_HTTPS},
        {L"ftp://ebank.varden.test/x", NETWORK_E_NOT_HTTPS},
        {L"ebank.varden.test/perdemo", NETWORK_E_NOT_HTTPS},
        {L"https://", NETWORK_E_NOT_HTTPS},
        {L"https:///x", NETWORK_E_NOT_HTTPS},
        {L"https://host:/x", NETWORK_E_NOT_HTTPS},
        {L"https://host:0/x", NETWORK_E_NOT_HTTPS},
        {L"https://host:65536/x", NETWORK_E_NOT_HTTPS},
        {L"https://host:9444x/x", NETWORK_E_NOT_HTTPS},
        {L"https://user@host/x", NETWORK_E_NOT_HTTPS},
        {L"https://host/a b", NETWORK_E_NOT_HTTPS},
        {L"https://host\\evil/x", NETWORK_E_NOT_HTTPS},
        {L"", NETWORK_E_NOT_HTTPS},
        {nullptr, NETWORK_E_NOT_HTTPS},
    };
    for (const auto& c : cases) {
        // std::wstring cannot be built from a null pointer, hence the placeholder text for the
        // trace.
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.url != nullptr ? c.url : L"(null)")));
        EXPECT_EQ(c.want, CheckHttpsServerUrl(c.url));
    }
}
